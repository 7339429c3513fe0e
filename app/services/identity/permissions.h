#pragma once
// Roles, the role ceiling, the company module matrix and the permission
// summaries handed to the front end.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/db/database.h"

namespace app::services::identity {

// The seven matrix actions, in order.
extern const std::vector<std::string> ACTION_CODES;
bool is_write_action(const std::string& action);  // ADMIN, CREATE, DELETE, UPDATE, APPROVE (upper case)

// Role functions over stored columns.
std::string effective_management_role(const std::string& role);
std::string effective_business_role(const std::string& role, const std::string& business_role);
// Refuse with ValidationError "管理身份无效" / "业务角色无效".
std::string normalize_management_role(const std::string& value);
std::string normalize_business_role(const std::string& value);

struct Decision {
  bool allowed = false;
  std::string reason;
  std::string reason_code;
  std::string effective_scope;  // with context: none, company, assigned
};

Decision role_action_decision(const std::string& management_role, const std::string& business_role,
                              const std::string& module, const std::string& action);
Decision check_module_permission(const std::string& role, const std::string& module, const std::string& action,
                                 std::optional<int64_t> company_id, const std::string& business_role);
Decision check_permission(const std::string& role, const std::string& module, const std::string& action,
                          std::optional<int64_t> company_id, const std::string& business_role,
                          const std::string& data_scope, bool include_context = false);

// {can_view, can_create, can_edit, can_delete, can_export, can_approve, can_admin}
Json build_permissions(const std::string& role, std::optional<int64_t> company_id, const std::string& business_role);
// {MODULE: {view, create, update, delete, export, approve, admin}} for every active module.
Json build_module_permissions(const std::string& role, std::optional<int64_t> company_id,
                              const std::string& business_role);

// Writes the default matrix of a self-registered company (inside the
// caller's transaction).
void ensure_default_module_permissions(db::Connection& conn, int64_t company_id);

}  // namespace app::services::identity
