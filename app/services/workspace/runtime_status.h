#pragma once
// The runtime status shown to a signed-in person: mode, database health and
// the company name.
#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::workspace {

// {mode, mode_label, connection, connection_label, company, data_notice}.
// Never fails: any database error reports connection "error".
Json runtime_status(const identity::CurrentUser& user);

}  // namespace app::services::workspace
