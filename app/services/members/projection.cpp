/*
 * Mirrors account-service identities into the workspace_members table. sync_identity_member
 * resolves the company id, derives the account id, keeps any stored data scope, links a local
 * auth_users row by phone and maps roles and status. It then hands the record to
 * upsert_member_projection, which normalizes the fields and inserts or updates the row keyed by
 * workspace and account. identity_member only reads that same row. When the service sends no
 * account id, one is derived from a hash of the workspace and phone.
 */
#include "app/services/members/projection.h"

#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/strings.h"

namespace app::services::members {

namespace {

bool is_business_role(const std::string& r) {
  return r == "staff" || r == "viewer" || r == "approver" || r == "staff_approver";
}

// A blank workspace_id falls back to company_code, so either field can key the member rows.
std::string company_workspace_id(const Json& company) {
  std::string w = trim(json_text(company, "workspace_id"));
  return w.empty() ? trim(json_text(company, "company_code")) : w;
}

}  // namespace

// Only an optional leading minus followed by digits is accepted after trimming: " 42 " gives 42,
// while "-", "+5" and "4.2" give nullopt. The 18-character cap keeps stoll from overflowing.
std::optional<int64_t> strict_integer(const std::string& text) {
  std::string t = trim(text);
  if (t.empty() || t.size() > 18) return std::nullopt;
  size_t start = t[0] == '-' ? 1 : 0;
  if (start == t.size()) return std::nullopt;
  for (size_t i = start; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  return std::stoll(t);
}

db::Row upsert_member_projection(db::Connection& conn, const MemberProjection& m) {
  std::string workspace = trim(m.workspace_id);
  std::string account = trim(m.account_id);
  if (workspace.empty() || account.empty()) throw ValidationError("成员投影缺少工作空间编号或账号编号");
  // Unrecognized values are replaced by defaults (staff, viewer, company, active), so stored rows
  // only ever hold known values.
  std::string management = m.management_role == "company_admin" ? "company_admin" : "staff";
  std::string business = is_business_role(m.business_role) ? m.business_role : "viewer";
  std::string scope = m.data_scope == "assigned" ? "assigned" : "company";
  std::string status = (m.status == "disabled" || m.status == "pending_registration") ? m.status : "active";
  auto existing = conn.fetch_one("SELECT member_id, legacy_user_id FROM workspace_members "
                                 "WHERE workspace_id = ? AND account_id = ?",
                                 {workspace, account});
  std::optional<int64_t> local = m.local_account_id;
  // A legacy_user_id already stored on the row overrides the one passed in, so an existing local
  // link survives later syncs.
  if (existing && !existing->is_null("legacy_user_id")) local = existing->get_int("legacy_user_id");
  // A local account may be linked to only one member. If any other row holds it, the link is
  // dropped. With no existing row, 0 stands in for the member id in the comparison.
  if (local && conn.fetch_one("SELECT 1 FROM workspace_members WHERE legacy_user_id = ? AND member_id != ?",
                              {*local, existing ? existing->get_int("member_id") : int64_t(0)}))
    local.reset();
  int64_t member_id = 0;
  if (existing) {
    member_id = existing->get_int("member_id");
    conn.execute(
        "UPDATE workspace_members SET customer_company_id = ?, display_name = ?, management_role = ?, "
        "business_role = ?, data_scope = ?, status = ?, legacy_user_id = ?, remark = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE member_id = ?",
        {m.company_id, m.display_name, management, business, scope, status, local, m.remark, member_id});
  } else {
    // The value returned by the insert is used as the new row's member_id for the final read.
    member_id = conn.execute(
        "INSERT INTO workspace_members (workspace_id, account_id, legacy_user_id, customer_company_id, display_name, "
        "management_role, business_role, data_scope, status, remark) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {workspace, account, local, m.company_id, m.display_name, management, business, scope, status, m.remark});
  }
  // The row is read back so the caller gets stored defaults and timestamps.
  return *conn.fetch_one("SELECT * FROM workspace_members WHERE member_id = ?", {member_id});
}

// The fallback is deterministic. The same workspace and phone always give "legacy-network:" plus
// the SHA-256 hex of "workspace\nphone", so repeated syncs reach the same row.
std::string identity_account_id(const Json& identity) {
  const Json user = identity.value("user", Json::object());
  std::string account = trim(json_text(user, "account_id"));
  if (!account.empty()) return account;
  std::string phone = trim(json_text(user, "phone"));
  std::string workspace = company_workspace_id(identity.value("company", Json::object()));
  if (phone.empty() || workspace.empty()) throw ValidationError("账号服务未返回账号编号");
  return "legacy-network:" + sha256_hex(workspace + "\n" + phone);
}

// Nothing is written. The result is empty when the identity has not been mirrored yet, and this
// throws like identity_account_id when no id can be derived.
std::optional<db::Row> identity_member(db::Connection& conn, const Json& identity) {
  std::string workspace = company_workspace_id(identity.value("company", Json::object()));
  return conn.fetch_one("SELECT * FROM workspace_members WHERE workspace_id = ? AND account_id = ?",
                        {workspace, identity_account_id(identity)});
}

db::Row sync_identity_member(db::Connection& conn, const Json& identity, std::optional<int64_t> company_id) {
  const Json company = identity.value("company", Json::object());
  const Json user = identity.value("user", Json::object());
  std::string workspace = company_workspace_id(company);
  // The company id is resolved in order: the caller's value, then the identity's numeric company
  // id, then a case-insensitive lookup by workspace id or company code.
  if (!company_id) company_id = strict_integer(json_text(company, "id"));
  if (!company_id && !workspace.empty()) {
    auto row = conn.fetch_one(
        "SELECT MIN(id) AS id FROM customer_companies WHERE lower(workspace_id) = lower(?) "
        "OR lower(company_code) = lower(?)",
        {workspace, workspace});
    // When several companies match, MIN picks the lowest id.
    if (row && !row->is_null("id")) company_id = row->get_int("id");
  }
  if (!company_id) throw ValidationError("业务数据库缺少当前公司投影");

  MemberProjection m;
  m.company_id = company_id;
  m.workspace_id = workspace;
  m.account_id = identity_account_id(identity);
  auto existing = conn.fetch_one("SELECT data_scope FROM workspace_members WHERE workspace_id = ? AND account_id = ?",
                                 {workspace, m.account_id});
  std::string scope = json_text(user, "data_scope");
  // A service scope is used only if it is valid. Otherwise the stored scope is kept, and "company"
  // is used for new members.
  if (scope != "company" && scope != "assigned") scope = existing ? existing->get_text("data_scope") : "company";
  m.data_scope = scope;
  std::string phone = trim(json_text(user, "phone"));
  if (!phone.empty()) {
    // The lowest-id local user with this phone in the company becomes the link candidate.
    auto local = conn.fetch_one("SELECT id FROM auth_users WHERE customer_company_id = ? AND phone = ? ORDER BY id "
                                "LIMIT 1",
                                {*company_id, phone});
    if (local) m.local_account_id = local->get_int("id");
  }
  m.display_name = json_text(user, "name");
  // The user's role is already in this system's words ("company_admin" for
  // the service's super administrator); a raw service role is mapped too.
  std::string role = json_text(user, "management_role");
  if (role.empty()) role = json_text(user, "role");
  m.management_role = (role == "company_admin" || role == "super_admin") ? "company_admin" : "staff";
  std::string business = json_text(user, "business_role");
  // An unknown business role passes through here and becomes "viewer" in the upsert.
  m.business_role = business.empty() ? "viewer" : business;
  std::string status = json_text(user, "registration_status");
  if (status.empty()) status = json_text(user, "status");
  // registration_status takes precedence over status. The upsert turns anything other than
  // disabled or pending_registration into active.
  m.status = status.empty() ? "active" : status;
  return upsert_member_projection(conn, m);
}

}  // namespace app::services::members
