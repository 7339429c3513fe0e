#pragma once
// Read-only analyses of one project: the dashboard (summary, progress and
// incidents) and the tax burden risk board. Each loads the project's rows
// once and computes every figure once.
#include <cstdint>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::analysis {

// GET /api/projects/{id}/dashboard: the project guard (404), then the
// summary record with the dashboard keys.
Json project_dashboard(const identity::CurrentUser& user, int64_t project_id);
// GET /api/taxes/burden-risk.
Json tax_burden_risk(const identity::CurrentUser& user, int64_t project_id);

}  // namespace app::services::analysis
