// Company administration under /api/client/workspaces/{workspace}: the name,
// members and pre-registrations, the administrator check, the hand-over of
// the super administrator and feedback.
#include <algorithm>

#include "app/core/crypto.h"
#include "app/core/strings.h"
#include "tools/account-service/common.h"

namespace account_service {

namespace {

// Codes for the super-administrator hand-over are issued and checked under this purpose, so they
// cannot be used for sign-in or reset.
const std::string TRANSFER_PURPOSE = "admin_transfer";
// Sent with 409 whenever a request tries to set or change a management role outside the transfer
// flow.
constexpr const char* ADMIN_ROLE_CHANGE = "超级管理员只能通过专用转让流程变更";

// A missing parameter gives an empty string, which then matches no row.
std::string path_param(const Request& req, const char* name) {
  auto it = req.path_params.find(name);
  return it == req.path_params.end() ? "" : it->second;
}

// A management role sent for a new member: only "member" (or its older
// name "staff") may be given here.
void check_member_role(const std::string& role) {
  // The value is only checked, never stored: add_member always inserts 'member'. Administrator
  // role names get 409 and any other unknown value gets 400.
  if (role.empty() || role == "member" || role == "staff") return;
  if (role == "super_admin" || role == "company_admin") fail(409, ADMIN_ROLE_CHANGE);
  fail(400, "公司管理角色无效");
}

// A missing or empty business_role gives the default. Any other value must be in BUSINESS_ROLES,
// or the call ends with 400.
std::string business_role_or(const Json& body, const std::string& def) {
  std::string role = text(body, "business_role");
  if (role.empty()) return def;
  if (std::find(BUSINESS_ROLES.begin(), BUSINESS_ROLES.end(), role) == BUSINESS_ROLES.end())
    fail(400, "公司业务角色无效");
  return role;
}

// An absent key keeps the default, which callers pass as the stored status. A key that is present
// but empty counts as "active", so {"status": ""} re-enables a member. Any value outside the
// allowed list gives 400.
std::string status_or(const Json& body, const std::vector<std::string>& allowed, const std::string& def) {
  if (!has_key(body, "status")) return def;
  std::string status = text(body, "status");
  if (status.empty()) status = "active";
  if (std::find(allowed.begin(), allowed.end(), status) == allowed.end()) fail(400, "状态仅支持 active/disabled");
  return status;
}

// A grant is shown in member form with an empty account_id and the 'member' role. A disabled grant
// stays "disabled"; every other grant shows as "pending_registration".
Json pending_json(const Row& p) {
  return Json{{"account_id", ""},
              {"grant_id", p.get_text("grant_id")},
              {"name", p.get_text("name")},
              {"phone", p.get_text("phone")},
              {"management_role", "member"},
              {"business_role", p.get_text("business_role")},
              {"status", p.get_text("status") == "disabled" ? "disabled" : "pending_registration"},
              {"registration_status", "pending_registration"}};
}

// The member named in the path ({account}) of the administrator's company.
struct Target {
  std::string workspace_id;
  std::string account_id;
  Row membership;
  Row account;
};

// Called with true, like the other administration routes here. The member is looked up only in the
// caller's workspace, so an account id from another company gives 404.
Target member_target(Connection& c, const Request& req) {
  auto w = require_workspace_caller(c, req, true);
  std::string workspace_id = w.workspace.get_text("workspace_id");
  std::string account_id = path_param(req, "account");
  auto m = find_membership(c, workspace_id, account_id);
  if (!m) fail(404, "成员不存在");
  auto account = c.fetch_one("SELECT * FROM accounts WHERE account_id = ?", {account_id});
  return Target{workspace_id, account_id, *m, *account};
}

// Joined and cancelled grants are not found, so update_pending answers 404 for them.
std::optional<Row> find_pending(Connection& c, const std::string& workspace_id, const std::string& grant_id) {
  return c.fetch_one(
      "SELECT * FROM pending_members WHERE grant_id = ? AND workspace_id = ? AND status IN ('active', 'disabled')",
      {grant_id, workspace_id});
}

// The name must be 1 to 100 UTF-8 characters. Uniqueness is checked only against other workspaces,
// so keeping the current name passes.
Json rename(Service& s, Request& req, const Json& body) {
  Connection c = s.db();
  auto w = require_workspace_caller(c, req, true);
  std::string name = text(body, "company_name");
  if (name.empty()) fail(400, "公司名称不能为空");
  if (app::utf8_length(name) > 100) fail(400, "公司名称不能超过100字");
  std::string id = w.workspace.get_text("workspace_id");
  if (c.fetch_one("SELECT 1 FROM workspaces WHERE company_name = ? AND workspace_id <> ?", {name, id}))
    fail(409, "公司名称已存在");
  c.execute("UPDATE workspaces SET company_name = ?, updated_at = CURRENT_TIMESTAMP WHERE workspace_id = ?",
            {name, id});
  return Json{{"success", true}, {"workspace_id", id}, {"company_name", name}, {"warnings", Json::array()}};
}

// Members are ordered with the super_admin first, then by insertion order. Grants still active or
// disabled are listed separately in insertion order.
Json list_members(Service& s, Request& req) {
  Connection c = s.db();
  auto w = require_workspace_caller(c, req, true);
  std::string id = w.workspace.get_text("workspace_id");
  Json members = Json::array();
  for (const auto& r : c.fetch_all(
           "SELECT a.*, m.management_role, m.business_role, m.status AS membership_status FROM memberships m "
           "JOIN accounts a ON a.account_id = m.account_id WHERE m.workspace_id = ? "
           "ORDER BY m.management_role = 'super_admin' DESC, m.rowid",
           {id})) {
    Json j = member_json(r, r);
    // For an account that is not disabled, the membership's status replaces the account status. A
    // disabled account shows as disabled whatever its membership says.
    if (r.get_text("status") != "disabled") j["status"] = r.get_text("membership_status");
    members.push_back(j);
  }
  Json pending = Json::array();
  for (const auto& p : c.fetch_all(
           "SELECT * FROM pending_members WHERE workspace_id = ? AND status IN ('active', 'disabled') "
           "ORDER BY rowid",
           {id}))
    pending.push_back(pending_json(p));
  return Json{{"success", true}, {"members", members}, {"pending_registrations", pending}};
}

std::string initial_password() {
  static const std::string alphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string bytes = app::random_bytes(10);
  std::string out;
  for (unsigned char b : bytes) out.push_back(alphabet[b % alphabet.size()]);
  return out;
}

// Input is checked first, and a password is generated and hashed before the transaction even when
// the phone already has an account, in which case it goes unused. Inside the transaction, an
// existing member gives 409. A new account must change its password, and the membership is always
// 'member' with the requested business role.
Json add_member(Service& s, Request& req, const Json& body) {
  std::string name = text(body, "name");
  std::string phone_in = text(body, "phone");
  if (name.empty() || phone_in.empty()) fail(400, "姓名、手机号不能为空");
  check_member_role(text(body, "management_role"));
  std::string business_role = business_role_or(body, "viewer");
  std::string phone = clean_phone(phone_in);
  std::string password = initial_password();
  std::string hash = hash_password(s, password);
  Connection c = s.db();
  app::db::Transaction tx(c, true);
  auto w = require_workspace_caller(c, req, true);
  std::string id = w.workspace.get_text("workspace_id");
  auto account = find_account_by_phone(c, phone);
  bool created = !account;
  if (account && find_membership(c, id, account->get_text("account_id"))) fail(409, "该手机号已是本公司成员");
  if (created) {
    std::string account_id = app::uuid4();
    c.execute(
        "INSERT INTO accounts (account_id, phone, name, password_hash, must_change_password) VALUES (?, ?, ?, ?, 1)",
        {account_id, phone, name, hash});
    account = c.fetch_one("SELECT * FROM accounts WHERE account_id = ?", {account_id});
  }
  std::string account_id = account->get_text("account_id");
  c.execute(
      "INSERT INTO memberships (workspace_id, account_id, management_role, business_role) VALUES (?, ?, 'member', ?)",
      {id, account_id, business_role});
  // Every active or disabled grant for this phone in this workspace is now fulfilled by the
  // membership, so all of them become 'joined' and leave the pending list.
  c.execute(
      "UPDATE pending_members SET status = 'joined', updated_at = CURRENT_TIMESTAMP WHERE workspace_id = ? "
      "AND phone = ? AND status IN ('active', 'disabled')",
      {id, phone});
  Json out = member_json(*account, *find_membership(c, id, account_id));
  tx.commit();
  out["success"] = true;
  // Handed to the administrator once; only its hash is kept.
  if (created) out["initial_password"] = password;
  return out;
}

// A management_role equal to the stored one passes as no change. The business role and status are
// validated before the "nothing to change" check, so an invalid value gives 400 for that value
// first. Disabling revokes the account's tokens only for this workspace.
Json update_member(Service& s, Request& req, const Json& body) {
  Connection c = s.db();
  app::db::Transaction tx(c, true);
  auto [id, account_id, m, account] = member_target(c, req);
  if (has_key(body, "management_role") && text(body, "management_role") != m.get_text("management_role"))
    fail(409, ADMIN_ROLE_CHANGE);
  std::string business_role = business_role_or(body, m.get_text("business_role"));
  std::string status = status_or(body, {"active", "disabled"}, m.get_text("status"));
  if (!has_key(body, "business_role") && !has_key(body, "status")) fail(400, "无修改内容");
  // For example, a super_admin sent {"status": "disabled"} gets 409 until the role has been handed
  // over.
  if (m.get_text("management_role") == "super_admin" && status != "active") fail(409, "请先转让超级管理员");
  c.execute(
      "UPDATE memberships SET business_role = ?, status = ?, updated_at = CURRENT_TIMESTAMP "
      "WHERE workspace_id = ? AND account_id = ?",
      {business_role, status, id, account_id});
  if (status == "disabled") revoke_account_tokens(c, account_id, id);
  Json member = member_json(account, *find_membership(c, id, account_id));
  tx.commit();
  return Json{{"success", true}, {"member", member}};
}

// The super_admin cannot be removed. For anyone else only the membership row goes and tokens for
// this workspace are revoked; the account itself stays.
Json remove_member(Service& s, Request& req) {
  Connection c = s.db();
  app::db::Transaction tx(c, true);
  auto [id, account_id, m, account] = member_target(c, req);
  if (m.get_text("management_role") == "super_admin") fail(409, "请先转让超级管理员，再移出该成员");
  c.execute("DELETE FROM memberships WHERE workspace_id = ? AND account_id = ?", {id, account_id});
  revoke_account_tokens(c, account_id, id);
  tx.commit();
  return Json{{"success", true}, {"removed", true}, {"account_id", account_id}, {"name", account.get_text("name")}};
}

// Each field keeps its stored value unless the body carries it. Setting "cancelled" takes the
// grant out of find_pending and the list, so later calls for it answer 404.
Json update_pending(Service& s, Request& req, const Json& body) {
  Connection c = s.db();
  app::db::Transaction tx(c, true);
  auto w = require_workspace_caller(c, req, true);
  std::string id = w.workspace.get_text("workspace_id");
  std::string grant_id = path_param(req, "grant");
  auto p = find_pending(c, id, grant_id);
  if (!p) fail(404, "预录成员不存在");
  std::string business_role = business_role_or(body, p->get_text("business_role"));
  std::string status = status_or(body, {"active", "disabled", "cancelled"}, p->get_text("status"));
  // A name key that is present but empty gives 400 rather than keeping the old name.
  std::string name = has_key(body, "name") ? text(body, "name") : p->get_text("name");
  if (name.empty()) fail(400, "姓名不能为空");
  std::string phone = has_key(body, "phone") ? clean_phone(raw_text(body, "phone")) : p->get_text("phone");
  // A new phone that already belongs to a member of this workspace gives 409; an unchanged phone
  // skips the check.
  if (phone != p->get_text("phone")) {
    auto account = find_account_by_phone(c, phone);
    if (account && find_membership(c, id, account->get_text("account_id"))) fail(409, "该手机号已是本公司成员");
  }
  c.execute(
      "UPDATE pending_members SET business_role = ?, status = ?, name = ?, phone = ?, updated_at = CURRENT_TIMESTAMP "
      "WHERE grant_id = ?",
      {business_role, status, name, phone, grant_id});
  Json member = pending_json(*c.fetch_one("SELECT * FROM pending_members WHERE grant_id = ?", {grant_id}));
  tx.commit();
  // pending_json would show a cancelled grant as pending_registration, so the answer is corrected
  // after the commit.
  if (status == "cancelled") member["status"] = "cancelled";
  return Json{{"success", true}, {"member", member}};
}

// Any member may ask, since the caller check is made with false; "authorized" is true only for the
// super_admin.
Json admin_authorization(Service& s, Request& req) {
  Connection c = s.db();
  auto w = require_workspace_caller(c, req, false);
  std::string role = w.membership.get_text("management_role");
  return Json{{"authorized", role == "super_admin"},
              {"management_role", role},
              {"workspace_id", w.workspace.get_text("workspace_id")},
              {"account_id", w.caller.account_id}};
}

// An active member other than the caller, with an active account.
Row transfer_target(Connection& c, const WorkspaceCaller& w, const std::string& target) {
  // An empty id gives its own 400. A non-member, an inactive membership, a disabled account or the
  // caller themself all get the same 400.
  if (target.empty()) fail(400, "请选择新的超级管理员");
  auto row = c.fetch_one(
      "SELECT a.*, m.business_role FROM memberships m JOIN accounts a ON a.account_id = m.account_id "
      "WHERE m.workspace_id = ? AND m.account_id = ? AND m.status = 'active' AND a.status = 'active'",
      {w.workspace.get_text("workspace_id"), target});
  if (!row || target == w.caller.account_id) fail(400, "该成员不能接收超级管理员");
  return *row;
}

// Lists exactly the members that transfer_target accepts, with phones masked.
Json transfer_candidates(Service& s, Request& req) {
  Connection c = s.db();
  auto w = require_workspace_caller(c, req, true);
  Json items = Json::array();
  for (const auto& r : c.fetch_all(
           "SELECT a.account_id, a.name, a.phone, m.business_role FROM memberships m "
           "JOIN accounts a ON a.account_id = m.account_id WHERE m.workspace_id = ? AND m.account_id <> ? "
           "AND m.status = 'active' AND a.status = 'active' ORDER BY m.rowid",
           {w.workspace.get_text("workspace_id"), w.caller.account_id}))
    items.push_back(Json{{"account_id", r.get_text("account_id")},
                         {"name", r.get_text("name")},
                         {"phone_masked", mask_phone(r.get_text("phone"))},
                         {"business_role", r.get_text("business_role")}});
  return Json{{"success", true}, {"items", items}};
}

// The target is checked before any code is sent, and the code goes to the caller's own phone. The
// row in admin_transfer_codes ties the code's request_id to this workspace, caller and target, so
// transfer can find the code issued for this hand-over. The connection is released before
// issue_code.
Json transfer_code(Service& s, Request& req, const Json& body) {
  std::string target = text(body, "target_account_id");
  std::string phone;
  std::string workspace_id;
  std::string account_id;
  {
    Connection c = s.db();
    auto w = require_workspace_caller(c, req, true);
    transfer_target(c, w, target);
    phone = w.caller.account.get_text("phone");
    workspace_id = w.workspace.get_text("workspace_id");
    account_id = w.caller.account_id;
  }
  std::string request_id = issue_code(s, phone, TRANSFER_PURPOSE);
  app::db::execute(
      "INSERT INTO admin_transfer_codes (workspace_id, account_id, target_account_id, code_request_id, created_at) "
      "VALUES (?, ?, ?, ?, ?)",
      {workspace_id, account_id, target, request_id, now_seconds()}, s.db_path());
  return Json{{"success", true},
              {"request_id", request_id},
              {"phone_masked", mask_phone(phone)},
              {"message", "验证码已发送到当前超级管理员手机，" + std::to_string(CODE_TTL / 60) + "分钟内有效"}};
}

Json admin_json(const Row& account, const std::string& role, const std::string& business_role) {
  return Json{{"account_id", account.get_text("account_id")},
              {"name", account.get_text("name")},
              {"management_role", role},
              {"business_role", business_role},
              {"status", "active"}};
}

// The first phase only reads: the current password, the target and the matching code binding. The
// code is then checked against the bound request id. In the second phase, a write transaction
// checks the caller and target again, because either may change while the code is checked, and
// then swaps the roles.
Json transfer(Service& s, Request& req, const Json& body) {
  std::string target = text(body, "target_account_id");
  std::string request_id = text(body, "request_id");
  std::string phone;
  std::string code_request_id;
  {
    Connection c = s.db();
    auto w = require_workspace_caller(c, req, true);
    if (!verify_password(raw_text(body, "current_password"), w.caller.account.get_text("password_hash")))
      fail(400, "当前密码不正确");
    transfer_target(c, w, target);
    // With request_id "" the term ? = '' is true, so the newest binding for this caller and target
    // is taken. With a request_id given, only that binding matches.
    auto binding = c.fetch_one(
        "SELECT code_request_id FROM admin_transfer_codes WHERE workspace_id = ? AND account_id = ? "
        "AND target_account_id = ? AND (? = '' OR code_request_id = ?) ORDER BY request_id DESC LIMIT 1",
        {w.workspace.get_text("workspace_id"), w.caller.account_id, target, request_id, request_id});
    if (!binding) fail(400, "验证码错误或已过期");
    phone = w.caller.account.get_text("phone");
    code_request_id = binding->get_text("code_request_id");
  }
  check_code(s, phone, TRANSFER_PURPOSE, raw_text(body, "code"), code_request_id);
  Connection c = s.db();
  app::db::Transaction tx(c, true);
  auto w = require_workspace_caller(c, req, true);
  Row new_admin = transfer_target(c, w, target);
  std::string id = w.workspace.get_text("workspace_id");
  // The demotion and promotion commit together, so this step never commits a workspace with zero
  // or two super administrators.
  c.execute(
      "UPDATE memberships SET management_role = 'member', updated_at = CURRENT_TIMESTAMP "
      "WHERE workspace_id = ? AND account_id = ?",
      {id, w.caller.account_id});
  c.execute(
      "UPDATE memberships SET management_role = 'super_admin', updated_at = CURRENT_TIMESTAMP "
      "WHERE workspace_id = ? AND account_id = ?",
      {id, target});
  // Both sign in again with their new roles.
  revoke_account_tokens(c, w.caller.account_id, id);
  revoke_account_tokens(c, target, id);
  tx.commit();
  // previous_admin reports the caller's business role as read in the transaction, since the swap
  // does not change it.
  return Json{{"success", true},
              {"message", "超级管理员已转让"},
              {"previous_admin", admin_json(w.caller.account, "member", w.membership.get_text("business_role"))},
              {"new_admin", admin_json(new_admin, "super_admin", new_admin.get_text("business_role"))}};
}

// Lengths are counted in UTF-8 characters: content 1 to 500, contact name up to 50, contact phone
// up to 30. software_version is stored without a limit. Any member may send feedback, and the
// value returned by execute is sent back as feedback_id.
Json feedback(Service& s, Request& req, const Json& body) {
  std::string name = text(body, "contact_name");
  std::string phone = text(body, "contact_phone");
  std::string content = text(body, "content");
  if (content.empty()) fail(400, "反馈内容不能为空");
  if (app::utf8_length(content) > 500) fail(400, "反馈内容不能超过500字");
  if (app::utf8_length(name) > 50) fail(400, "联系人不能超过50字");
  if (app::utf8_length(phone) > 30) fail(400, "联系电话不能超过30字");
  Connection c = s.db();
  auto w = require_workspace_caller(c, req, false);
  int64_t id = c.execute(
      "INSERT INTO feedback (workspace_id, account_id, contact_name, contact_phone, content, software_version) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {w.workspace.get_text("workspace_id"), w.caller.account_id, name, phone, content,
       text(body, "software_version")});
  return Json{{"success", true}, {"feedback_id", id}, {"message", "反馈已提交，感谢您的意见"}};
}

}  // namespace

// Every route shares the {workspace} prefix; handlers read the {account} and {grant} segments
// through path_param.
void add_workspace_routes(Service& s) {
  Service* sp = &s;
  const std::string base = "/api/client/workspaces/{workspace}";
  add_route(s, "PATCH", base, [sp](Request& r, const Json& b) { return rename(*sp, r, b); });
  add_route(s, "GET", base + "/members", [sp](Request& r, const Json&) { return list_members(*sp, r); });
  add_route(s, "POST", base + "/members", [sp](Request& r, const Json& b) { return add_member(*sp, r, b); });
  add_route(s, "PATCH", base + "/members/{account}",
            [sp](Request& r, const Json& b) { return update_member(*sp, r, b); });
  add_route(s, "DELETE", base + "/members/{account}", [sp](Request& r, const Json&) { return remove_member(*sp, r); });
  add_route(s, "PATCH", base + "/pending-members/{grant}",
            [sp](Request& r, const Json& b) { return update_pending(*sp, r, b); });
  add_route(s, "GET", base + "/admin-authorization",
            [sp](Request& r, const Json&) { return admin_authorization(*sp, r); });
  add_route(s, "GET", base + "/admin-transfer/candidates",
            [sp](Request& r, const Json&) { return transfer_candidates(*sp, r); });
  add_route(s, "POST", base + "/admin-transfer/code",
            [sp](Request& r, const Json& b) { return transfer_code(*sp, r, b); });
  add_route(s, "POST", base + "/admin-transfer", [sp](Request& r, const Json& b) { return transfer(*sp, r, b); });
  add_route(s, "POST", base + "/feedback", [sp](Request& r, const Json& b) { return feedback(*sp, r, b); });
}

}  // namespace account_service
