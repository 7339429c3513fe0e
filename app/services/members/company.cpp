/*
 * Company administration over an external account service: branding, members, project grants and
 * super-admin transfer. Member writes go through remote(), which maps service refusals and outages
 * to API errors. They use the workspace id and token from context_of, and their results are
 * mirrored into workspace_members rows through upsert_member_projection. refresh_members reloads
 * the whole remote member list and rewrites every projection, keeping the local-only data scope
 * and remark; update_company_user calls it before and after its change. company_of limits each
 * public function to customer-company users, and a company without a workspace lists its members
 * from auth_users.
 */
#include "app/services/members/company.h"

#include <map>
#include <set>

#include "app/core/errors.h"
#include "app/core/request_context.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/services/accounts/authorization_tokens.h"
#include "app/services/accounts/client.h"
#include "app/services/audit/audit.h"
#include "app/services/confirmation/roles.h"
#include "app/services/identity/permissions.h"
#include "app/services/identity/sessions.h"
#include "app/services/members/projection.h"
#include "app/services/workspace/workspace.h"

namespace app::services::members {

namespace {

// Message for the 409 that require_context raises when the company has no workspace at the account
// service.
const char* NO_SERVICE = "当前公司尚未接入独立账号服务";
// Remark written to a projection whenever the local remark is blank.
const char* DEFAULT_REMARK = "账号服务成员投影";

// What an admin route needs to act at the account service.
struct Context {
  std::string workspace_id;
  std::string token;
};

// Nullopt for a company without account service; 401 when the session holds
// no account-service token.
std::optional<Context> context_of(const CurrentUser& user) {
  // A blank or whitespace-only workspace id means there is no account service; list_company_users
  // treats that as a fallback rather than an error.
  if (trim(user.workspace_id).empty()) return std::nullopt;
  std::string token = accounts::authorization_token_for(user.token_id);
  if (token.empty()) throw ApiError(401, "账号服务登录状态已失效，请重新登录");
  return Context{user.workspace_id, token};
}

// Turns an absent service into a 409 with the caller's message; the 401 for a missing token still
// comes from context_of.
Context require_context(const CurrentUser& user, const char* missing_message) {
  auto c = context_of(user);
  if (!c) throw ApiError(409, missing_message);
  return *c;
}

// Runs inside the caller's transaction. The cached account-service token of each online session is
// forgotten first, and then those sessions are marked offline with a logout time.
void end_sessions(db::Connection& conn, int64_t member_id) {
  for (const auto& row : conn.fetch_all("SELECT token_id FROM user_sessions WHERE member_id = ? AND status = 'online'",
                                        {member_id}))
    accounts::forget_authorization_token(row.get_text("token_id"));
  conn.execute(
      "UPDATE user_sessions SET status = 'offline', logout_at = CURRENT_TIMESTAMP WHERE member_id = ? AND "
      "status = 'online'",
      {member_id});
}

// A call at the account service: its refusal is answered with its own status
// and message, an outage with 503. A 401 means the account's sign-in has
// ended there, so the person's session here ends as well.
template <class F>
Json remote(const CurrentUser& user, F&& f) {
  try {
    // Exceptions other than the two account-service types pass through unchanged.
    return f();
  } catch (const accounts::NetworkIdentityRejected& r) {
    if (r.status() == 401) {
      // Only the caller's own session is logged out, since the service refused the caller's token.
      identity::logout(user.token_id);
      accounts::forget_authorization_token(user.token_id);
    }
    throw ApiError(r.status(), std::string(r.what()));
  } catch (const accounts::NetworkIdentityUnavailable& u) {
    throw ApiError(503, std::string(u.what()));
  }
}

void audit(const CurrentUser& user, const std::string& module, const std::string& action, const std::string& text,
           const Json& before = Json(), const Json& after = Json()) {
  auto entry = audit::audit_entry_for(user, module, action, text);
  entry.before_data = before;
  entry.after_data = after;
  audit::write_audit_log(entry);
}

// Every public entry point starts here, so users without a customer company get 403 before
// anything else happens.
int64_t company_of(const CurrentUser& user) {
  if (!user.customer_company_id) throw ApiError(403, "仅客户公司用户可操作");
  return *user.customer_company_id;
}

bool is_business_role(const std::string& r) {
  return r == "staff" || r == "viewer" || r == "approver" || r == "staff_approver";
}

// Key that matches a remote member to its local row. Registered members use account_id. A pending
// member becomes pending: followed by its grant_id, or by its phone when it has no grant; grant
// g1, for example, gives pending:g1.
std::string remote_account_id(const Json& m) {
  std::string account = trim(json_text(m, "account_id"));
  if (!account.empty()) return account;
  std::string grant = trim(json_text(m, "grant_id"));
  return "pending:" + (grant.empty() ? trim(json_text(m, "phone")) : grant);
}

// Mixes two sources. id, name, roles, scope, status and remark come from the local row; phone,
// account_id and grant_id come from the remote member. A blank business role is shown as viewer.
Json member_json(const db::Row& row, const Json& remote_member, const std::string& registration_status) {
  Json m = Json::object();
  m["id"] = row.get_int("member_id");
  m["customer_company_id"] = row["customer_company_id"].to_json();
  m["name"] = row.get_text("display_name");
  m["phone"] = json_text(remote_member, "phone");
  m["role"] = row.get_text("management_role");
  m["management_role"] = row.get_text("management_role");
  std::string business = row.get_text("business_role");
  m["business_role"] = business.empty() ? "viewer" : business;
  m["data_scope"] = row.get_text("data_scope", "company");
  m["status"] = row.get_text("status");
  m["registration_status"] = registration_status;
  m["account_id"] = json_text(remote_member, "account_id");
  m["grant_id"] = json_text(remote_member, "grant_id");
  m["remark"] = row.get_text("remark");
  return m;
}

// What the local rows of a workspace's members keep across refreshes from the
// account service, which knows neither: data scope and remark, by account id.
struct LocalSetting {
  std::string data_scope;
  std::string remark;
};
using LocalSettings = std::map<std::string, LocalSetting>;

// Reads every local row of the workspace once, keyed by account id, before the projections are
// rewritten.
LocalSettings local_settings_of(db::Connection& conn, const std::string& workspace_id) {
  LocalSettings out;
  conn.for_each("SELECT account_id, data_scope, remark FROM workspace_members WHERE workspace_id = ?", {workspace_id},
                [&](const db::Row& r) {
                  out[r.get_text("account_id")] = {r.get_text("data_scope", "company"), r.get_text("remark")};
                });
  return out;
}

// An account with no local row gets company scope and DEFAULT_REMARK, and a stored blank remark is
// also replaced by DEFAULT_REMARK.
void keep_local_settings(const LocalSettings& local, MemberProjection& p) {
  auto it = local.find(p.account_id);
  p.data_scope = it != local.end() ? it->second.data_scope : "company";
  const std::string remark = it != local.end() ? it->second.remark : "";
  p.remark = trim(remark).empty() ? DEFAULT_REMARK : remark;
}

struct RemoteMember {
  Json data;
  std::string registration_status;
  db::Row row;
};

// Refreshes every projection from the account service's member list, all in
// one transaction; registered members first.
std::vector<RemoteMember> refresh_members(const CurrentUser& user, const Context& ctx) {
  // The remote list is fetched before any transaction opens, so a failed call writes nothing
  // locally.
  Json answer = remote(user, [&] { return accounts::list_members(ctx.token, ctx.workspace_id); });
  std::vector<std::pair<Json, std::string>> remotes;
  // Both lists are read, and a member's own registration_status overrides the default status of
  // its list.
  for (const auto& [key, status] : {std::pair<const char*, const char*>{"members", "registered"},
                                    {"pending_registrations", "pending_registration"}}) {
    if (!answer.contains(key) || !answer[key].is_array()) continue;
    for (const auto& m : answer[key]) {
      std::string reg = json_text(m, "registration_status");
      remotes.emplace_back(m, reg.empty() ? status : reg);
    }
  }
  // Every entry is validated before the transaction, so one incomplete member aborts the refresh
  // with 502 and nothing is written.
  for (const auto& [m, reg] : remotes)
    if (trim(json_text(m, "phone")).empty() || trim(json_text(m, "name")).empty())
      throw ApiError(502, "账号服务成员数据不完整");
  int64_t company_id = company_of(user);
  return db::unit_of_work([&](db::Connection& conn) {
    const LocalSettings local = local_settings_of(conn, ctx.workspace_id);
    std::vector<RemoteMember> out;
    for (const auto& [m, reg] : remotes) {
      MemberProjection p;
      p.company_id = company_id;
      p.workspace_id = ctx.workspace_id;
      p.account_id = remote_account_id(m);
      keep_local_settings(local, p);
      p.display_name = json_text(m, "name");
      p.management_role = accounts::management_role_from_service(json_text(m, "management_role"));
      std::string business = json_text(m, "business_role");
      p.business_role = business.empty() ? "viewer" : business;
      std::string status = json_text(m, "status");
      // A pending registration always stores status pending_registration, whatever status the
      // service sends.
      p.status = reg == "pending_registration" ? "pending_registration" : (status.empty() ? "active" : status);
      // Local rows of members absent from both remote lists are not changed by this loop.
      out.push_back({m, reg, upsert_member_projection(conn, p)});
    }
    return out;
  });
}

std::optional<db::Row> member_row(int64_t company_id, int64_t member_id) {
  return db::fetch_one("SELECT * FROM workspace_members WHERE member_id = ? AND customer_company_id = ?",
                       {member_id, company_id});
}

// Matches by member id, or, for settings without a member id, by the older user id. When the
// member has no legacy id, that branch compares with NULL and never matches.
bool is_assigned_confirmer(int64_t company_id, const db::Row& member) {
  std::optional<int64_t> legacy;
  if (!member.is_null("legacy_user_id")) legacy = member.get_int("legacy_user_id");
  return db::fetch_one(
             "SELECT 1 FROM data_confirmation_settings WHERE customer_company_id = ? AND confirm_mode = "
             "'assigned_user' AND (assigned_member_id = ? OR (assigned_member_id IS NULL AND assigned_user_id = ?)) "
             "LIMIT 1",
             {company_id, member.get_int("member_id"), legacy})
      .has_value();
}

void check_confirmer_keeps_role(int64_t company_id, const db::Row& member, const std::string& new_business_role) {
  // Only approver and staff_approver keep a confirmer's assignment valid; any other role is
  // refused while the member is an assigned confirmer.
  if (new_business_role == "approver" || new_business_role == "staff_approver") return;
  if (is_assigned_confirmer(company_id, member))
    throw ApiError(400, "该用户已被指定为数据确认人员，不能改为其他数据权限角色。");
}

std::string body_text(const Json& body, const char* key) { return json_text(body, key); }
// Tells a field sent as text apart from one left out, so callers can distinguish "no change" from
// an empty value.
bool has_text(const Json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_string();
}

// Blank means company; anything other than company or assigned is 400.
std::string data_scope_of(const std::string& given) {
  std::string scope = trim(given);
  if (scope.empty()) scope = "company";
  if (scope != "company" && scope != "assigned") throw ApiError(400, "项目数据范围仅支持 company/assigned");
  return scope;
}

// The business role asked for: `business_role`, else an older `role` naming
// one, else "viewer"; outside the four: 400.
std::string business_role_of(const Json& body) {
  std::string role = trim(body_text(body, "business_role"));
  std::string older = trim(body_text(body, "role"));
  // An older role field counts only when it names a business role, so role company_admin is
  // ignored here and is handled as a management role instead.
  if (role.empty() && is_business_role(older)) role = older;
  if (role.empty()) role = "viewer";
  if (!is_business_role(role)) throw ApiError(400, "公司业务角色无效");
  return role;
}

// Both spellings count: the service's super_admin and the local company_admin.
bool names_super_admin(const std::string& role) { return role == "super_admin" || role == "company_admin"; }

// Updates only the local-only fields and re-reads the row in the same transaction. Callers have
// already found the row, so the fetch is dereferenced directly.
db::Row store_local_fields(int64_t member_id, const std::string& data_scope, const std::string& remark) {
  return db::unit_of_work([&](db::Connection& conn) {
    conn.execute(
        "UPDATE workspace_members SET data_scope = ?, remark = ?, updated_at = CURRENT_TIMESTAMP WHERE member_id = ?",
        {data_scope, remark, member_id});
    return *conn.fetch_one("SELECT * FROM workspace_members WHERE member_id = ?", {member_id});
  });
}

// has_logo is computed in SQL so the logo bytes are not fetched. The mime type and timestamp are
// blanked when there is no logo.
Json branding_of(int64_t company_id) {
  auto row = db::fetch_one(
      "SELECT id, company_name, logo_data IS NOT NULL AND length(logo_data) > 0 AS has_logo, logo_mime_type, "
      "logo_updated_at FROM customer_companies WHERE id = ?",
      {company_id});
  if (!row) throw ApiError(404, "公司不存在");
  bool has_logo = row->get_int("has_logo") != 0;
  Json b = Json::object();
  b["company_id"] = row->get_int("id");
  b["company_name"] = row->get_text("company_name");
  b["has_logo"] = has_logo;
  b["logo_mime_type"] = has_logo ? row->get_text("logo_mime_type") : "";
  b["logo_updated_at"] = has_logo ? row->get_text("logo_updated_at") : "";
  return b;
}

// Any image under 16 bytes fails. PNG and JPEG compare their format's leading signature bytes; the
// remaining type, WebP, needs RIFF at offset 0 and WEBP at offset 8.
bool logo_signature_fits(const std::string& type, const std::string& bytes) {
  if (bytes.size() < 16) return false;
  if (type == "image/png") return bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0;
  if (type == "image/jpeg") return bytes.compare(0, 3, "\xFF\xD8\xFF", 3) == 0;
  return bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WEBP") == 0;
}

}  // namespace

// Blank gives —, and fewer than 7 characters gives ****. Otherwise the first three and last four
// characters are kept: 12345678901 becomes 123****8901.
std::string masked_phone(const std::string& phone_in) {
  std::string phone = trim(phone_in);
  if (phone.empty()) return "—";
  if (utf8_length(phone) < 7) return "****";
  return phone.substr(0, 3) + "****" + phone.substr(phone.size() - 4);
}

Json company_branding(const CurrentUser& user) { return branding_of(company_of(user)); }

Json rename_company(const CurrentUser& user, const std::string& company_name) {
  int64_t company_id = company_of(user);
  std::string name = trim(company_name);
  if (name.empty()) throw ApiError(400, "公司名称不能为空");
  Context ctx = require_context(user, NO_SERVICE);
  Json answer = remote(user, [&] { return accounts::rename_workspace(ctx.token, ctx.workspace_id, name); });
  // The name the service stored wins over the requested one when the service sends one. The local
  // rename happens only after the remote call has succeeded.
  std::string stored = trim(json_text(answer, "company_name"));
  if (stored.empty()) stored = name;
  db::execute("UPDATE customer_companies SET company_name = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
              {stored, company_id});
  // The workspace registry is updated only when this request carries a workspace database.
  if (request_context().workspace_database)
    workspace::register_workspace(ctx.workspace_id, stored, *request_context().workspace_database);
  audit(user, "COMPANY_BRANDING", "RENAME", "修改公司名称：" + stored);
  Json b = branding_of(company_id);
  b["workspace_id"] = ctx.workspace_id;
  // Service warnings pass through only when they form an array.
  b["warnings"] = answer.contains("warnings") && answer["warnings"].is_array() ? answer["warnings"] : Json::array();
  return b;
}

Logo company_logo(const CurrentUser& user) {
  auto row = db::fetch_one("SELECT logo_data, logo_mime_type FROM customer_companies WHERE id = ?",
                           {company_of(user)});
  if (!row || row->is_null("logo_data") || row->get_text("logo_data").empty())
    throw ApiError(404, "公司尚未上传Logo");
  std::string type = row->get_text("logo_mime_type");
  // A blank stored mime type is served as image/png.
  return {row->get_text("logo_data"), type.empty() ? "image/png" : type};
}

Json upload_company_logo(const CurrentUser& user, const std::string& content_type, const std::string& bytes) {
  int64_t company_id = company_of(user);
  // Parameters after ; are dropped and the type is lower-cased, so image/PNG; charset=x is read as
  // image/png. The checks then run in order: type, size (413), signature.
  std::string type = to_lower(trim(content_type.substr(0, content_type.find(';'))));
  if (type != "image/png" && type != "image/jpeg" && type != "image/webp")
    throw ApiError(400, "Logo仅支持PNG、JPG/JPEG或WebP格式");
  if (bytes.size() > COMPANY_LOGO_MAX_BYTES) throw ApiError(413, "处理后的Logo不能超过1MB");
  if (!logo_signature_fits(type, bytes)) throw ApiError(400, "Logo图片内容与文件格式不一致");
  db::execute(
      "UPDATE customer_companies SET logo_data = ?, logo_mime_type = ?, logo_updated_at = CURRENT_TIMESTAMP, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      {db::Blob{bytes}, type, company_id});
  audit(user, "COMPANY_BRANDING", "UPDATE_LOGO", "更新公司Logo");
  return branding_of(company_id);
}

Json remove_company_logo(const CurrentUser& user) {
  int64_t company_id = company_of(user);
  db::execute(
      "UPDATE customer_companies SET logo_data = NULL, logo_mime_type = NULL, logo_updated_at = NULL, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      {company_id});
  audit(user, "COMPANY_BRANDING", "DELETE_LOGO", "恢复默认公司Logo");
  return branding_of(company_id);
}

Json my_permissions(const CurrentUser& user) {
  int64_t company_id = company_of(user);
  auto company = db::fetch_one("SELECT id, company_name FROM customer_companies WHERE id = ?", {company_id});
  if (!company) throw ApiError(404, "公司不存在");
  Json out = Json::object();
  out["user"] = Json{{"name", user.name},
                     {"phone_masked", masked_phone(user.phone)},
                     {"management_role", user.role},
                     {"business_role", user.business_role.empty() ? "viewer" : user.business_role},
                     {"data_scope", user.data_scope.empty() ? "company" : user.data_scope},
                     {"status", user.user_status.empty() ? "active" : user.user_status}};
  out["company"] = Json{{"company_id", company->get_int("id")}, {"company_name", company->get_text("company_name")}};
  // Each flag is evaluated with the user's full role, company, business role and data scope.
  auto allowed = [&](const char* module, const char* action) {
    return identity::check_permission(user.role, module, action, user.customer_company_id, user.business_role,
                                      user.data_scope)
        .allowed;
  };
  out["effective_actions"] = Json{{"create_project", allowed("PROJECT", "CREATE")},
                                  {"enter_data", allowed("BUSINESS", "CREATE")},
                                  {"approve", allowed("BUSINESS", "APPROVE")},
                                  {"export", allowed("REPORT", "EXPORT")},
                                  {"manage_company", user.role == "company_admin"}};
  Json projects = Json::array();
  // Non-admins with assigned scope see only active grants on live projects of their company.
  // COALESCE matches grants by member id, or by user id on rows that lack a member id. Everyone
  // else gets one entry standing for all projects, with an empty project_id.
  if (user.role != "company_admin" && user.data_scope == "assigned") {
    for (const auto& row : db::fetch_all(
             "SELECT p.id, p.project_name, a.project_role FROM project_user_access a JOIN projects p ON "
             "p.id = a.project_id WHERE a.customer_company_id = ? AND a.status = 'active' AND p.is_deleted = 0 "
             "AND p.customer_company_id = ? AND COALESCE(a.member_id, a.user_id) = ? ORDER BY p.project_name, p.id",
             {company_id, company_id, user.user_id}))
      projects.push_back(Json{{"project_id", row.get_int("id")},
                              {"project_name", row.get_text("project_name")},
                              {"project_role", row.get_text("project_role")}});
  } else {
    projects.push_back(Json{{"project_id", ""}, {"project_name", "全部项目"}, {"project_role", "company"}});
  }
  out["projects"] = projects;
  return out;
}

Json list_company_users(const CurrentUser& user) {
  int64_t company_id = company_of(user);
  Json items = Json::array();
  auto ctx = context_of(user);
  // With an account service, the list is refreshed from it, which also rewrites the local
  // projections; without one, the local auth_users rows are listed as they are.
  if (ctx) {
    for (const auto& m : refresh_members(user, *ctx)) items.push_back(member_json(m.row, m.data, m.registration_status));
  } else {
    for (const auto& row : db::fetch_all(
             "SELECT u.id, u.customer_company_id, c.company_name, u.name, u.phone, u.role, u.business_role, "
             "u.data_scope, u.status, u.last_login_at, u.created_at, u.updated_at, u.remark FROM auth_users u "
             "LEFT JOIN customer_companies c ON c.id = u.customer_company_id WHERE u.customer_company_id = ? "
             "ORDER BY u.id DESC",
             {company_id}))
      items.push_back(row.to_json());
  }
  return Json{{"items", items}};
}

Json create_company_user(const CurrentUser& user, const Json& body) {
  int64_t company_id = company_of(user);
  std::string name = trim(body_text(body, "name"));
  std::string phone = trim(body_text(body, "phone"));
  if (name.empty() || phone.empty()) throw ApiError(400, "姓名、手机号不能为空");
  std::string management = trim(body_text(body, "management_role"));
  if (management.empty()) management = "staff";
  // Only staff or member may be requested, and an older role naming a super admin is refused. The
  // service is always asked for a plain member.
  if ((management != "staff" && management != "member") || names_super_admin(trim(body_text(body, "role"))))
    throw ApiError(409, "超级管理员只能通过专用转让流程变更");
  std::string business = business_role_of(body);
  std::string scope = data_scope_of(body_text(body, "data_scope"));
  Context ctx = require_context(user, "请重新登录后通过独立账号服务预录公司成员");
  Json request = Json{{"name", name}, {"phone", phone}, {"management_role", "member"}, {"business_role", business}};
  Json answer = remote(user, [&] { return accounts::add_member(ctx.token, ctx.workspace_id, request); });
  // An answer without account_id is refused with 503, and one whose phone differs from the request
  // is refused with 502.
  if (trim(json_text(answer, "account_id")).empty())
    throw ApiError(503, "账号服务尚未完成初始密码升级，请稍后重试");
  if (trim(json_text(answer, "phone")) != phone) throw ApiError(502, "账号服务返回的成员手机号不一致");
  std::string remark = body_text(body, "remark");
  db::Row row = db::unit_of_work([&](db::Connection& conn) {
    MemberProjection p;
    p.company_id = company_id;
    p.workspace_id = ctx.workspace_id;
    p.account_id = trim(json_text(answer, "account_id"));
    // Remote values win for name and business role when the service sends them; data scope and
    // remark are local only.
    p.display_name = json_text(answer, "name").empty() ? name : json_text(answer, "name");
    p.management_role = accounts::management_role_from_service(json_text(answer, "management_role"));
    std::string remote_business = json_text(answer, "business_role");
    p.business_role = remote_business.empty() ? business : remote_business;
    p.data_scope = scope;
    std::string status = json_text(answer, "status");
    p.status = status.empty() ? "active" : status;
    p.remark = trim(remark).empty() ? DEFAULT_REMARK : remark;
    return upsert_member_projection(conn, p);
  });
  Json record = member_json(row, answer, "registered");
  // The initial password is returned to the caller when the service sends one as text; the audit
  // text carries only name and phone.
  if (answer.contains("initial_password") && answer["initial_password"].is_string())
    record["initial_password"] = answer["initial_password"];
  audit(user, "COMPANY_USER", "CREATE", "通过账号服务新增本公司成员：" + name + "（" + phone + "）");
  return record;
}

Json update_company_user(const CurrentUser& user, int64_t member_id, const Json& body) {
  int64_t company_id = company_of(user);
  auto row = member_row(company_id, member_id);
  if (!row) throw ApiError(404, "用户不存在");
  Context ctx = require_context(user, "请重新登录后通过独立账号服务修改公司成员");
  std::string account_id = row->get_text("account_id");
  // Matches by remote_account_id against the stored account_id, so a pending member is found by
  // its pending: key.
  auto find = [&](const std::vector<RemoteMember>& list) -> const RemoteMember* {
    for (const auto& m : list)
      if (remote_account_id(m.data) == account_id) return &m;
    return nullptr;
  };
  // Refreshing first both rewrites the local projections and gives the member's current remote
  // state for the checks below.
  auto before = refresh_members(user, ctx);
  const RemoteMember* current = find(before);
  if (!current) throw ApiError(404, "账号服务中不存在该公司成员");
  const Json& remote_member = current->data;
  bool pending = current->registration_status == "pending_registration";

  std::string older_role = trim(body_text(body, "role"));
  std::string current_service_role = json_text(remote_member, "management_role");
  // Any requested management role, mapped to the service's form, must equal the current one
  // (super_admin or member). A difference is 409, so this route never changes a management role.
  if (has_text(body, "management_role") || names_super_admin(older_role)) {
    std::string asked = has_text(body, "management_role") ? trim(body_text(body, "management_role")) : older_role;
    if (asked.empty()) asked = "staff";
    if (accounts::management_role_to_service(asked) !=
        accounts::management_role_to_service(current_service_role == "super_admin" ? "super_admin" : "member"))
      throw ApiError(409, "超级管理员只能通过专用转让流程变更");
  }
  Json changes = Json::object();
  // A business role change comes from business_role or from an older role naming one. It is
  // refused when an assigned confirmer would leave the approver roles.
  if (has_text(body, "business_role") || is_business_role(older_role)) {
    std::string business = business_role_of(body);
    check_confirmer_keeps_role(company_id, *row, business);
    changes["business_role"] = business;
  }
  if (has_text(body, "status")) {
    std::string status = trim(body_text(body, "status"));
    if (status.empty()) status = "active";
    if (status != "active" && status != "disabled") throw ApiError(400, "状态仅支持 active/disabled");
    changes["status"] = status;
  }
  std::string old_name = row->get_text("display_name");
  // Pending members may change name and phone at the service; for registered members these fields
  // may only repeat their current values.
  if (pending) {
    if (has_text(body, "name")) changes["name"] = trim(body_text(body, "name"));
    if (has_text(body, "phone")) changes["phone"] = trim(body_text(body, "phone"));
  } else {
    if (has_text(body, "name") && trim(body_text(body, "name")) != json_text(remote_member, "name"))
      throw ApiError(400, "已注册成员的姓名由本人账号资料维护");
    if (has_text(body, "phone") && trim(body_text(body, "phone")) != json_text(remote_member, "phone"))
      throw ApiError(400, "已注册成员的手机号由本人账号资料维护");
  }
  std::string scope = has_text(body, "data_scope") ? data_scope_of(body_text(body, "data_scope"))
                                                   : row->get_text("data_scope", "company");
  bool has_remark = has_text(body, "remark");
  // A body with nothing to change is 400; a change to data scope or remark alone skips the remote
  // call.
  if (changes.empty() && !has_text(body, "data_scope") && !has_remark) throw ApiError(400, "无修改内容");
  if (!changes.empty()) {
    // Pending members are addressed by grant_id, registered ones by account_id.
    std::string id = pending ? json_text(remote_member, "grant_id") : json_text(remote_member, "account_id");
    if (trim(id).empty()) throw ApiError(502, "账号服务成员编号缺失");
    remote(user, [&] {
      return pending ? accounts::update_pending_member(ctx.token, ctx.workspace_id, id, changes)
                     : accounts::update_member(ctx.token, ctx.workspace_id, id, changes);
    });
  }
  // Refreshing again picks up what the service stored. A member now absent, such as a cancelled
  // pre-registration, is disabled locally and answered with registration status cancelled.
  auto after = refresh_members(user, ctx);
  const RemoteMember* now = find(after);
  if (!now) {
    db::execute("UPDATE workspace_members SET status = 'disabled', updated_at = CURRENT_TIMESTAMP WHERE member_id = ?",
                {member_id});
    Json record = member_json(*row, remote_member, "cancelled");
    record["status"] = "disabled";
    return record;
  }
  // Local fields are written after the second refresh, because that refresh rewrites the
  // projections from the older local values.
  db::Row stored =
      store_local_fields(member_id, scope, has_remark ? body_text(body, "remark") : row->get_text("remark"));
  audit(user, "COMPANY_USER", "UPDATE", "通过账号服务修改本公司成员：" + old_name);
  return member_json(stored, now->data, now->registration_status);
}

Json remove_company_user(const CurrentUser& user, int64_t member_id) {
  int64_t company_id = company_of(user);
  auto row = member_row(company_id, member_id);
  if (!row) throw ApiError(404, "用户不存在");
  // Preconditions, in order: the member is not the company admin, is already disabled, has a
  // registered account rather than a pending: key, and is not an assigned confirmer (checked as a
  // move to viewer).
  if (row->get_text("management_role") == "company_admin") throw ApiError(409, "请先转让超级管理员，再移出该成员");
  if (row->get_text("status") != "disabled") throw ApiError(409, "请先停用该成员，再移出企业");
  std::string account_id = row->get_text("account_id");
  if (trim(account_id).empty() || starts_with(account_id, "pending:"))
    throw ApiError(409, "预录成员请在注册前取消预录");
  check_confirmer_keeps_role(company_id, *row, "viewer");
  Context ctx = require_context(user, "请重新登录后通过独立账号服务移出公司成员");
  Json answer = remote(user, [&] { return accounts::remove_member(ctx.token, ctx.workspace_id, account_id); });
  // Once the service has removed the member, one transaction disables the local row, deletes its
  // project grants and ends its sessions.
  db::unit_of_work([&](db::Connection& conn) {
    conn.execute("UPDATE workspace_members SET status = 'disabled', updated_at = CURRENT_TIMESTAMP WHERE member_id = ?",
                 {member_id});
    conn.execute("DELETE FROM project_user_access WHERE customer_company_id = ? AND member_id = ?",
                 {company_id, member_id});
    end_sessions(conn, member_id);
  });
  std::string name = row->get_text("display_name");
  audit(user, "COMPANY_USER", "DELETE", "通过账号服务将成员移出企业：" + name);
  // The service's answer is returned with removed, user_id and name added.
  Json out = answer.is_object() ? answer : Json::object();
  out["removed"] = true;
  out["user_id"] = member_id;
  out["name"] = name;
  return out;
}

Json project_access(const CurrentUser& user, int64_t member_id) {
  int64_t company_id = company_of(user);
  if (!member_row(company_id, member_id)) throw ApiError(404, "用户不存在");
  Json items = Json::array();
  // Every live project of the company is listed. The join keeps only active grants, so an
  // unassigned project shows role viewer, an empty access status and assigned false.
  for (const auto& row : db::fetch_all(
           "SELECT p.id, p.project_no, p.project_name, p.project_status, a.project_role, a.status AS access_status FROM "
           "projects p LEFT JOIN project_user_access a ON a.project_id = p.id AND a.customer_company_id = ? AND "
           "a.member_id = ? AND a.status = 'active' WHERE p.customer_company_id = ? AND p.is_deleted = 0 "
           "ORDER BY p.id DESC",
           {company_id, member_id, company_id})) {
    bool assigned = !row.is_null("access_status");
    items.push_back(Json{{"project_id", row.get_int("id")},
                         {"project_no", row.get_text("project_no")},
                         {"project_name", row.get_text("project_name")},
                         {"project_status", row.get_text("project_status")},
                         {"project_role", assigned ? row.get_text("project_role") : "viewer"},
                         {"access_status", assigned ? row.get_text("access_status") : ""},
                         {"assigned", assigned}});
  }
  return Json{{"user_id", member_id}, {"items", items}};
}

Json set_project_access(const CurrentUser& user, int64_t member_id, const Json& items) {
  int64_t company_id = company_of(user);
  auto row = member_row(company_id, member_id);
  if (!row) throw ApiError(404, "用户不存在");
  // The map collapses duplicate project ids, with the last role winning. An items value that is
  // not an array clears every grant.
  std::map<int64_t, std::string> grants;
  if (items.is_array())
    for (const auto& item : items) {
      std::string role = trim(json_text(item, "project_role"));
      if (role.empty()) role = "viewer";
      if (role != "entry" && role != "viewer") throw ApiError(400, "项目成员权限仅支持录入或只读");
      auto id = strict_integer(json_text(item, "project_id"));
      if (!id) throw ApiError(400, "包含不存在或不属于本公司的项目");
      grants[*id] = role;
    }
  Json before = project_access(user, member_id)["items"];
  std::optional<int64_t> legacy;
  if (!row->is_null("legacy_user_id")) legacy = row->get_int("legacy_user_id");
  // Project ids are validated inside the transaction before the delete, so one bad id leaves the
  // old grants untouched. The grant set is then replaced as a whole, with the legacy user id
  // stored next to the member id.
  db::unit_of_work([&](db::Connection& conn) {
    for (const auto& [project_id, role] : grants)
      if (!conn.fetch_one("SELECT 1 FROM projects WHERE id = ? AND customer_company_id = ? AND is_deleted = 0",
                          {project_id, company_id}))
        throw ApiError(400, "包含不存在或不属于本公司的项目");
    conn.execute("DELETE FROM project_user_access WHERE customer_company_id = ? AND member_id = ?",
                 {company_id, member_id});
    for (const auto& [project_id, role] : grants)
      conn.execute(
          "INSERT INTO project_user_access (customer_company_id, project_id, user_id, member_id, project_role, "
          "status) VALUES (?, ?, ?, ?, ?, 'active')",
          {company_id, project_id, legacy, member_id, role});
  });
  // Reading the grants again gives the after-state for the audit entry, paired with the
  // before-state read above.
  Json out = project_access(user, member_id);
  audit(user, "COMPANY_USER", "UPDATE", "设置用户项目范围：" + row->get_text("display_name"), before, out["items"]);
  return out;
}

Json admin_transfer_candidates(const CurrentUser& user) {
  // Called only for its 403 on users without a company.
  company_of(user);
  Context ctx = require_context(user, NO_SERVICE);
  return remote(user, [&] { return accounts::admin_transfer_candidates(ctx.token, ctx.workspace_id); });
}

Json admin_transfer_code(const CurrentUser& user, const std::string& target_account_id) {
  company_of(user);
  Context ctx = require_context(user, NO_SERVICE);
  return remote(user,
                [&] { return accounts::admin_transfer_code(ctx.token, ctx.workspace_id, trim(target_account_id)); });
}

Json transfer_admin(const CurrentUser& user, const Json& body) {
  int64_t company_id = company_of(user);
  Context ctx = require_context(user, NO_SERVICE);
  Json request = Json{{"target_account_id", body_text(body, "target_account_id")},
                      {"current_password", body_text(body, "current_password")},
                      {"request_id", body_text(body, "request_id")},
                      {"code", body_text(body, "code")}};
  // The transfer happens at the service first, and the local sync that follows cannot undo it.
  Json answer = remote(user, [&] { return accounts::admin_transfer(ctx.token, ctx.workspace_id, request); });
  bool synced = true;
  // Any exception in the local sync rolls the sync back and is reported as member_sync_status
  // pending rather than as an error.
  try {
    db::unit_of_work([&](db::Connection& conn) {
      const LocalSettings local = local_settings_of(conn, ctx.workspace_id);
      for (const char* key : {"previous_admin", "new_admin"}) {
        const Json admin = answer.value(key, Json::object());
        MemberProjection p;
        p.company_id = company_id;
        p.workspace_id = ctx.workspace_id;
        p.account_id = json_text(admin, "account_id");
        p.display_name = json_text(admin, "name");
        std::string role = json_text(admin, "management_role");
        // A missing role defaults to super_admin for the new admin and to member for the previous
        // one; a missing business role defaults to staff.
        if (role.empty()) role = std::string(key) == "new_admin" ? "super_admin" : "member";
        p.management_role = accounts::management_role_from_service(role);
        std::string business = json_text(admin, "business_role");
        p.business_role = business.empty() ? "staff" : business;
        std::string status = json_text(admin, "status");
        p.status = status.empty() ? "active" : status;
        keep_local_settings(local, p);
        db::Row row = upsert_member_projection(conn, p);
        // The sessions of both admins end, so each must sign in again under the new roles.
        end_sessions(conn, row.get_int("member_id"));
      }
    });
  } catch (const std::exception&) {
    synced = false;
  }
  // The caller's cached token is forgotten whether or not the sync succeeded.
  accounts::forget_authorization_token(user.token_id);
  Json out = answer;
  out["member_sync_status"] = synced ? "synced" : "pending";
  out["message"] = synced ? "超级管理员已转让，双方需要重新登录" : "超级管理员已转让，成员资料同步中；双方需要重新登录";
  return out;
}

}  // namespace app::services::members
