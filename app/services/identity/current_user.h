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
#include "app/services/audit/actor.h"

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
  // The person as the audit trail names them; every audit call takes a
  // CurrentUser through this.
  operator audit::Actor() const {
    return {user_id, member_id, legacy_user_id, account_id, customer_company_id, name, ip, user_agent};
  }
};

// What a request offers to prove who it is (services never read HTTP).
struct Credentials {
  std::string token;  // see extract_token in tokens.h
  std::string ip;
  std::string user_agent;
};

// The person of a valid token with an online session; 401 ApiError otherwise
// ("未登录，请先登录", "Token 无效或已过期", "Token 无效", "用户不存在",
// "登录已失效，请重新登录", "用户已被禁用", "客户公司已被禁用").
CurrentUser get_current_user(const Credentials& credentials);
// The same steps; nullopt wherever get_current_user would refuse. The record
// carries no company_status.
std::optional<CurrentUser> optional_current_user(const Credentials& credentials);

// The route guard for a module and action: 403 with the decision's reason,
// then the live administrator check for ADMIN/BACKUP; records
// permission_module (as declared) and permission_action (trimmed, upper case).
void require_permission(CurrentUser& user, const std::string& module, const std::string& action);

// The person record of a workspace member row (phone "", no avatar time,
// must_change_password false).
CurrentUser member_record(const db::Row& member);
// The person record of a local account row.
CurrentUser account_record(const db::Row& account);

// SQL condition limiting a query over `projects` (under `alias`) to the
// projects the person may see, with its parameters. The text is a standalone
// condition to be joined with AND, e.g.
//   auto c = project_access_clause("p", &user);
//   "SELECT ... FROM projects p WHERE p.is_deleted = 0 AND (" + c.sql + ")"
// No person or a platform administrator: "1=1"; no company: "1 = 0";
// otherwise the company's projects, and for data scope "assigned" only those
// with an active grant to the person.
struct SqlClause {
  std::string sql;
  db::Params params;
};
SqlClause project_access_clause(const std::string& alias, const CurrentUser* user);

// Returns normally when the person may reach the project (and, with an
// action, perform it); 404 "项目不存在" for a project of another company or
// outside the person's grants, 403 for a refused action.
void ensure_project_access(int64_t project_id, const CurrentUser* user, const std::string& action = "");

// The company super-administrator, confirmed live for members that come from
// the account service: 403 "仅公司超级管理员可操作" for anyone else, 401 when
// the live confirmation cannot be had.
void require_live_admin_authorization(const CurrentUser& user);

}  // namespace app::services::identity
