/*
 * Builds an audit entry from the acting person, module, action and description, adds the changed
 * object and its after-state, then writes it.
 */
#include "app/services/projects/audit.h"

#include "app/services/audit/audit.h"

namespace app::services::projects {

void audit_change(const identity::CurrentUser& user, const std::string& module, const std::string& action,
                  const std::string& description, const std::string& object_type, int64_t object_id,
                  const Json& after_data) {
  audit::AuditEntry e = audit::audit_entry_for(user, module, action, description);
  e.object_type = object_type;
  // The object id is stored as text.
  e.object_id = std::to_string(object_id);
  e.after_data = after_data;
  audit::write_audit_log(e);
}

}  // namespace app::services::projects
