#pragma once
// The project's archive, exception and penalty rows, as the dashboard and
// the final settlement read them.
#include <cstdint>

#include "app/db/database.h"
#include "app/services/calc/project_summary.h"

namespace app::services::analysis {

calc::ProjectIncidents load_project_incidents(db::Connection& conn, int64_t project_id);

}  // namespace app::services::analysis
