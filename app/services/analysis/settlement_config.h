#pragma once
// The settlement configuration of a project: the option catalogue, the
// settlement-mode summary, saving a change (with the second confirmation a
// retroactive package change needs) and a preview that saves nothing.
#include <cstdint>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::analysis {

Json settlement_mode_options();
// GET: the project guard (404), then the summary of the stored configuration.
Json settlement_config(const identity::CurrentUser& user, int64_t project_id);
// PUT: the project must be open; merge, validate, store, recompute the
// receipt deductions, audit; answers the new summary.
Json save_settlement_config(const identity::CurrentUser& user, int64_t project_id, const Json& payload);
// POST preview: without a body (null) the summary; with one, the summary of
// the stored configuration plus `preview_config` and `preview_only`.
Json preview_settlement_config(const identity::CurrentUser& user, int64_t project_id, const Json& payload);

}  // namespace app::services::analysis
