#pragma once
// Loads one project's rows for the tax engine: one query per table, rows of
// the project with is_deleted = 0, ORDER BY id (every money sum of the engine
// runs in that order).
#include <cstdint>

#include "app/db/database.h"
#include "app/services/calc/project_rows.h"

namespace app::services::taxes {

// Throws ValidationError("项目不存在") for a missing or deleted project.
// `today` is the local date the surtax reduction expiry is compared with.
calc::ProjectData load_project_data(db::Connection& conn, int64_t project_id, const std::string& today);

}  // namespace app::services::taxes
