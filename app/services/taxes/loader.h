#pragma once
// Loads one project's rows for the tax engine: one query per table, rows of
// the project with is_deleted = 0, ORDER BY id (every money sum of the engine
// runs in that order).
#include <cstdint>
#include <span>
#include <string>

#include "app/db/database.h"
#include "app/services/calc/project_rows.h"

namespace app::services::taxes {

// Throws ValidationError("项目不存在") for a missing or deleted project.
// `today` is the local date the surtax reduction expiry is compared with.
calc::ProjectData load_project_data(db::Connection& conn, int64_t project_id, const std::string& today);

// The statements load_project_data runs, the project's own row first and
// then its business rows, each with one parameter (the project id), in the
// order it runs them (the benchmarks time SQLite alone on exactly these).
std::span<const char* const> project_row_statements();

// A column of a row as an optional value: NULL reads as nullopt.
calc::OptText opt_text(const db::Row& r, std::string_view col);
calc::OptReal opt_real(const db::Row& r, std::string_view col);

}  // namespace app::services::taxes
