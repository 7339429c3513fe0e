#pragma once
// Numbering of projects and units (a unit is numbered wherever it is made:
// reference data, a new company). Both read the greatest existing number and
// the caller inserts the next one: call them inside a BEGIN IMMEDIATE
// transaction on the connection that performs the insert, so that two
// concurrent creates cannot take the same number.
#include <string>

#include "app/db/database.h"

namespace app::services::numbering {

// Next "{prefix}{year}{serial}" code of `table`.`column`: the greatest value
// made of the head followed by exactly `width` digits (deleted rows included)
// plus one, or 1; zero-padded to `width`. Values whose tail is not all digits
// are skipped. Above 10^width - 1: 400 "编号流水已达到最大值".
// Only (projects, project_no) is accepted as table and column.
std::string next_year_code(db::Connection& conn, const std::string& table, const std::string& column,
                           const std::string& prefix, int width, int year);
// The same with the current local year.
std::string next_year_code(db::Connection& conn, const std::string& table, const std::string& column,
                           const std::string& prefix, int width);
// Next "U" + 6 digits unit code across the whole database.
std::string next_unit_code(db::Connection& conn);

}  // namespace app::services::numbering
