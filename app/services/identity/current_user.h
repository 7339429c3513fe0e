#pragma once
// The signed-in person of a request, and the project-access seam every
// project-scoped service uses. Built by the identity service from the token,
// the person row and the online session row; handed to services as a plain
// record (services never read HTTP).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/db/database.h"

namespace app::services::identity {

struct CurrentUser {
  int64_t user_id = 0;    // member id, or the local account id
  int64_t member_id = 0;  // same value as user_id
  std::optional<int64_t> legacy_user_id;
  std::string account_id;
  std::optional<int64_t> customer_company_id;
  std::string name;
  std::string phone;
  std::string role = "staff";           // effective management role: company_admin, staff, platform_admin
  std::string business_role = "staff";  // staff, viewer, approver, staff_approver
  std::string data_scope = "company";   // company or assigned
  std::string user_status;
  std::string avatar_updated_at;
  bool must_change_password = false;
  std::string company_status;
  std::string token_id;
  std::string workspace_id;
  std::string tenant_id;
  std::string ip;
  std::string user_agent;
  std::string permission_module;
  std::string permission_action;

  int64_t company_id() const { return customer_company_id.value_or(0); }
  bool is_company_admin() const { return role == "company_admin"; }
  bool assigned_scope() const { return data_scope == "assigned"; }
};

// SQL condition limiting a query over `projects` (under `alias`) to the
// projects the person may see, with its parameters. Members with data scope
// "assigned" see only their granted projects; "1=1" otherwise.
struct SqlClause {
  std::string sql;
  db::Params params;
};
SqlClause project_access_clause(const std::string& alias, const CurrentUser* user);

// Returns normally when the person may reach the project (and, with an
// action, perform it); 404 "项目不存在" for a project of another company or
// outside the person's grants, 403 for a refused action.
void ensure_project_access(int64_t project_id, const CurrentUser* user, const std::string& action = "");

}  // namespace app::services::identity
