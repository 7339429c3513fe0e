/*
 * Turns a request's bearer token into a CurrentUser and answers the permission and project-scope
 * checks that services call. build decodes the token and takes the person id from the member_id
 * claim or from sub. One query then loads either a workspace member or a local account, together
 * with the token's online session id and the company's status. Every failure inside build is a
 * Refusal, which get_current_user turns into 401 and optional_current_user into nullopt.
 * require_permission checks the role rules and, for ADMIN or BACKUP, also confirms with the
 * account service. project_access_clause (SQL for lists) and ensure_project_access (a lookup for
 * one project) apply the same company and assigned-project rule.
 */
#include "app/services/identity/current_user.h"

#include "app/core/config.h"
#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/services/accounts/authorization_tokens.h"
#include "app/services/accounts/client.h"
#include "app/services/identity/permissions.h"
#include "app/services/identity/sessions.h"
#include "app/services/identity/tokens.h"

namespace app::services::identity {

namespace {

// A missing column and a NULL both give nullopt, so the same reader serves member rows and account
// rows.
std::optional<int64_t> optional_int(const db::Row& row, std::string_view column) {
  if (!row.has(column) || row.is_null(column)) return std::nullopt;
  return row.get_int(column);
}

// A decimal integer written with digits only (an optional leading "-").
std::optional<int64_t> strict_int(const std::string& text) {
  // Rejects empty text, a lone "-", a "+" sign, spaces and any other non-digit. "42" gives 42,
  // "-7" gives -7, and "4x" or " 4" give nullopt.
  if (text.empty() || text.size() > 19) return std::nullopt;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return text[0] == '-' ? -v : v;
}

// Integer claims are used as they are; string claims are used only if strict_int accepts them. A
// float, a bool or a missing claim gives nullopt.
std::optional<int64_t> claim_int(const Json& claims, const char* name) {
  if (!claims.contains(name)) return std::nullopt;
  const Json& v = claims[name];
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) return strict_int(v.get<std::string>());
  return std::nullopt;
}

std::string claim_text(const Json& claims, const char* name) {
  if (!claims.contains(name) || !claims[name].is_string()) return "";
  return trim(claims[name].get<std::string>());
}

// Used only inside build, so each of the two public entry points can decide between 401 and
// nullopt.
struct Refusal {
  std::string message;
};

// Columns added to the person row `p`: the id of the token's online session
// (bound: token id, person id twice) and the status of the person's company.
constexpr const char* kSessionColumn = "signed_in_session_id";
constexpr const char* kCompanyStatusColumn = "signed_in_company_status";
// The session must be online and belong to this person: matched on member_id, or, for rows without
// a member id, on user_id. That is why the person id is bound twice after the token id.
constexpr const char* kSessionAndCompany =
    "(SELECT s.id FROM user_sessions s WHERE s.token_id = ? AND s.status = 'online' "
    "AND (s.member_id = ? OR (s.member_id IS NULL AND s.user_id = ?))) AS signed_in_session_id, "
    "(SELECT c.status FROM customer_companies c WHERE c.id = p.customer_company_id) AS signed_in_company_status";

CurrentUser build(const Credentials& credentials, bool with_company_status) {
  if (credentials.token.empty()) throw Refusal{"未登录，请先登录"};
  auto decoded = decode_access_token(credentials.token);
  if (!decoded) throw Refusal{"Token 无效或已过期"};
  const Json& claims = *decoded;

  // The person id is the member id claim when present and non-zero, else sub.
  auto member_claim = claim_int(claims, "member_id");
  // A member_id of 0 counts as absent, so sub is used instead. If there is no sub either,
  // person_id stays 0 and is refused below.
  bool has_member_claim = member_claim && *member_claim != 0;
  int64_t person_id = 0;
  if (has_member_claim) {
    person_id = *member_claim;
  } else if (claims.contains("sub")) {
    auto sub = claim_int(claims, "sub");
    if (!sub) throw Refusal{"Token 无效"};
    person_id = *sub;
  }
  std::string token_id = claim_text(claims, "jti");
  if (person_id == 0 || token_id.empty()) throw Refusal{"Token 无效"};
  std::string account_claim = claim_text(claims, "account_id");

  // The person, the token's online session and the company status in one
  // statement: every signed-in request runs it.
  // Only the columns the records read: never the avatar image.
  static const std::string member_query =
      std::string("SELECT p.member_id, p.workspace_id, p.account_id, p.legacy_user_id, p.customer_company_id, "
                  "p.display_name, p.management_role, p.business_role, p.data_scope, p.status, ") +
      kSessionAndCompany + " FROM workspace_members p WHERE p.member_id = ?";
  static const std::string account_query =
      std::string("SELECT p.id, p.customer_company_id, p.name, p.phone, p.role, p.business_role, p.data_scope, "
                  "p.status, p.avatar_updated_at, p.must_change_password, ") +
      kSessionAndCompany + " FROM auth_users p WHERE p.id = ?";
  std::optional<db::Row> person;
  // The bind order follows the query text: the token id, the person id twice for the session
  // subselect, then the person id for the outer WHERE.
  db::Params params = {token_id, person_id, person_id, person_id};
  // A token that names a member resolves only to that member: a member id is
  // never read as a local account id.
  const bool as_member = has_member_claim || !account_claim.empty();
  // An account_id claim on its own also selects the member table. For example, {sub: 5,
  // account_id: "a"} reads workspace member 5, not auth_users id 5.
  person = db::fetch_one(as_member ? member_query : account_query, params);
  if (!person) throw Refusal{"用户不存在"};
  CurrentUser user = as_member ? member_record(*person) : account_record(*person);

  // The person exists, but no online session matches this token id.
  if (person->is_null(kSessionColumn)) throw Refusal{"登录已失效，请重新登录"};
  if (user.user_status == "disabled") throw Refusal{"用户已被禁用"};
  if (user.customer_company_id) {
    // Null only when the company row is missing (its status is NOT NULL).
    if (person->is_null(kCompanyStatusColumn) || person->get_text(kCompanyStatusColumn) == "disabled")
      throw Refusal{"客户公司已被禁用"};
    // Only get_current_user asks for the status to be kept; the disabled check above runs either
    // way.
    if (with_company_status) user.company_status = person->get_text(kCompanyStatusColumn);
  }

  // Claims take precedence over the row: account_id, then the workspace (workspace_id, falling
  // back to workspace), then the tenant.
  if (!account_claim.empty()) user.account_id = account_claim;
  user.token_id = token_id;
  std::string workspace = claim_text(claims, "workspace_id");
  if (workspace.empty()) workspace = claim_text(claims, "workspace");
  if (!workspace.empty()) user.workspace_id = workspace;
  user.tenant_id = claim_text(claims, "tenant");
  user.ip = credentials.ip;
  user.user_agent = credentials.user_agent;
  return user;
}

std::string row_text(const db::Row& row, std::string_view column, const std::string& def = "") {
  if (!row.has(column) || row.is_null(column)) return def;
  return row.get_text(column);
}

}  // namespace

// For a member, user_id and member_id are both the member id, and legacy_user_id is the linked
// local account if there is one, which the avatar code relies on. Members get no phone, no avatar
// time and no forced password change, and a missing management role counts as staff.
CurrentUser member_record(const db::Row& m) {
  CurrentUser u;
  u.user_id = m.get_int("member_id");
  u.member_id = u.user_id;
  u.legacy_user_id = optional_int(m, "legacy_user_id");
  u.account_id = row_text(m, "account_id");
  u.customer_company_id = optional_int(m, "customer_company_id");
  u.name = row_text(m, "display_name");
  u.phone = "";
  std::string stored_role = row_text(m, "management_role", "staff");
  u.role = effective_management_role(stored_role);
  u.business_role = effective_business_role(stored_role, row_text(m, "business_role"));
  u.data_scope = row_text(m, "data_scope", "company");
  u.user_status = row_text(m, "status");
  u.avatar_updated_at = "";
  u.must_change_password = false;
  u.workspace_id = row_text(m, "workspace_id");
  return u;
}

// For a local account, all three ids are the account id and account_id is empty. The stored role
// goes through the same effective-role mapping that members use.
CurrentUser account_record(const db::Row& a) {
  CurrentUser u;
  u.user_id = a.get_int("id");
  u.member_id = u.user_id;
  u.legacy_user_id = u.user_id;
  u.account_id = "";
  u.customer_company_id = optional_int(a, "customer_company_id");
  u.name = row_text(a, "name");
  u.phone = row_text(a, "phone");
  std::string stored_role = row_text(a, "role");
  u.role = effective_management_role(stored_role);
  u.business_role = effective_business_role(stored_role, row_text(a, "business_role"));
  u.data_scope = row_text(a, "data_scope", "company");
  u.user_status = row_text(a, "status");
  u.avatar_updated_at = row_text(a, "avatar_updated_at");
  u.must_change_password = a.has("must_change_password") && a.get_int("must_change_password") != 0;
  return u;
}

CurrentUser get_current_user(const Credentials& credentials) {
  try {
    // Keeps the company status, and each refusal message becomes a 401 body.
    return build(credentials, true);
  } catch (const Refusal& r) {
    throw ApiError(401, r.message);
  }
}

std::optional<CurrentUser> optional_current_user(const Credentials& credentials) {
  try {
    // Only a Refusal becomes nullopt; any other exception thrown inside build still propagates.
    return build(credentials, false);
  } catch (const Refusal&) {
    return std::nullopt;
  }
}

namespace {

bool purely_local(const CurrentUser& user) {
  // The account service is skipped when there is no workspace, or when the account id carries one
  // of the local or platform-admin prefixes.
  return user.workspace_id.empty() || starts_with(user.account_id, "legacy-account-") ||
         starts_with(user.account_id, "platform-admin-");
}

}  // namespace

// Administrator actions are confirmed against the account service for
// members that come from it; purely local accounts pass.
void require_live_admin_authorization(const CurrentUser& user) {
  if (user.role != "company_admin") throw ApiError(403, "仅公司超级管理员可操作");
  if (purely_local(user)) return;
  if (user.account_id.empty()) throw ApiError(401, "账号身份不完整，请重新登录");
  // The account-service token stored for this sign-in. An empty result means none is kept for this
  // token id.
  std::string account_token = accounts::authorization_token_for(user.token_id);
  if (account_token.empty()) throw ApiError(401, "账号登录状态已失效，请重新登录");
  Json answer;
  try {
    answer = accounts::admin_authorization(account_token, user.workspace_id);
  } catch (const accounts::NetworkIdentityUnavailable&) {
    throw ApiError(503, "管理员专属操作需要联网验证，请恢复网络后重试");
  } catch (const accounts::NetworkIdentityRejected& r) {
    // A 401 from the service also ends this sign-in locally: the session is logged out, the stored
    // service token is dropped, and the client gets 401. Any other rejection gives 403.
    if (r.status() == 401) {
      // The account's sign-in has ended at the service: so does this one.
      logout(user.token_id);
      accounts::forget_authorization_token(user.token_id);
    }
    throw ApiError(r.status() == 401 ? 401 : 403, "管理员权限已经变更，请重新登录");
  }
  auto text = [&](const char* key) {
    return answer.contains(key) && answer[key].is_string() ? answer[key].get<std::string>() : std::string();
  };
  // Every field must match: authorized exactly true, management_role super_admin, and workspace
  // and account ids equal to this user's. A field of any non-string JSON type reads as empty and
  // fails.
  bool confirmed = answer.value("authorized", Json(false)) == Json(true) && text("management_role") == "super_admin" &&
                   constant_time_equals(text("workspace_id"), user.workspace_id) &&
                   constant_time_equals(text("account_id"), user.account_id);
  if (!confirmed) throw ApiError(403, "云端账号身份不一致，请重新登录");
}

void require_permission(CurrentUser& user, const std::string& module, const std::string& action) {
  Decision d = check_permission(user.role, module, action, user.customer_company_id, user.business_role,
                                user.data_scope);
  if (!d.allowed) throw ApiError(403, d.reason.empty() ? std::string("无权限执行此操作") : d.reason);
  std::string act = to_upper(trim(action));
  if (act == "ADMIN" || act == "BACKUP") require_live_admin_authorization(user);
  // The module and upper-cased action are recorded only after every check passes.
  // ensure_project_access falls back to this action when it is called without one.
  user.permission_module = module;
  user.permission_action = act;
}

SqlClause project_access_clause(const std::string& alias, const CurrentUser* user) {
  // With no user, or a platform admin, every project is visible; a user without a company sees
  // none. Company scope filters on the company id. Assigned scope also needs an active grant whose
  // member_id, or user_id when that is null, is the user. The parameters follow placeholder order:
  // company id, grant company id, user id.
  if (!user || user->role == "platform_admin") return {"1=1", {}};
  if (!user->customer_company_id) return {"1 = 0", {}};
  std::string company = alias + ".customer_company_id = ?";
  if (user->data_scope != "assigned") return {company, {*user->customer_company_id}};
  return {company +
              " AND EXISTS (SELECT 1 FROM project_user_access pua_scope WHERE pua_scope.project_id = " + alias +
              ".id AND pua_scope.customer_company_id = ? AND pua_scope.status = 'active' "
              "AND COALESCE(pua_scope.member_id, pua_scope.user_id) = ?)",
          {*user->customer_company_id, *user->customer_company_id, user->user_id}};
}

void ensure_project_access(int64_t project_id, const CurrentUser* user, const std::string& action) {
  auto conn = db::get_connection();
  auto project = conn.fetch_one("SELECT id, customer_company_id FROM projects WHERE id = ? AND is_deleted = 0",
                                {project_id});
  // Deleted projects, other companies' projects and ungranted projects all answer this same 404.
  if (!project) throw ApiError(404, "项目不存在");
  if (!user || user->role == "platform_admin") return;
  if (!user->customer_company_id || project->is_null("customer_company_id") ||
      project->get_int("customer_company_id") != *user->customer_company_id)
    throw ApiError(404, "项目不存在");
  if (user->data_scope != "assigned") return;
  auto grant = conn.fetch_one(
      "SELECT project_role FROM project_user_access WHERE project_id = ? AND customer_company_id = ? "
      "AND status = 'active' AND COALESCE(member_id, user_id) = ? ORDER BY id LIMIT 1",
      {project_id, *user->customer_company_id, user->user_id});
  if (!grant) throw ApiError(404, "项目不存在");
  // An empty action falls back to the action require_permission recorded, then to VIEW. A write
  // action needs the grant's project_role to be entry, so a read-only grant gets 403.
  std::string act = to_upper(trim(action));
  if (act.empty()) act = user->permission_action;
  if (act.empty()) act = "VIEW";
  if (is_write_action(act) && grant->get_text("project_role") != "entry")
    throw ApiError(403, "项目只读成员不能执行写操作");
}

}  // namespace app::services::identity
