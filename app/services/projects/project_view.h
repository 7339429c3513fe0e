#pragma once
// The view of a project: the object the list and the single read answer,
// with the parties' read-time fallbacks, the tax-bearing rules, fee plans,
// archive summary and rule-confirmation status. Child rows are read with one
// query per table for the whole set of projects.
#include <cstdint>
#include <string>

#include "app/core/json.h"
#include "app/db/database.h"

namespace app::services::projects {

// The live projects that `access_sql` (a condition on projects "p", with its
// parameters) admits, by id, in their list form.
Json project_list(db::Connection& conn, const std::string& access_sql, const db::Params& params);

}  // namespace app::services::projects
