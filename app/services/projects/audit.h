#pragma once
// The audit entry of a project or reference change, written after the change
// has been committed (a failing entry fails the request; the change stays).
#include <cstdint>
#include <string>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::projects {

void audit_change(const identity::CurrentUser& user, const std::string& module, const std::string& action,
                  const std::string& description, const std::string& object_type, int64_t object_id,
                  const Json& after_data = Json());

}  // namespace app::services::projects
