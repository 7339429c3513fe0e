// Calls for the signed-in account (Bearer access token).
#include "app/core/strings.h"
#include "tools/account-service/common.h"

namespace account_service {

namespace {

Json switch_workspace(Service& s, Request& req, const Json& body) {
  // text() trims the value, so an id made only of whitespace is rejected like a missing one.
  std::string workspace_id = text(body, "workspace_id");
  if (workspace_id.empty()) fail(400, "请选择要进入的公司");
  Connection c = s.db();
  // The caller check, the revocation of the old token and the issue of the new one share one
  // transaction, so they are committed together.
  app::db::Transaction tx(c, true);
  Caller caller = require_caller(c, req);
  auto ws = find_workspace(c, workspace_id);
  auto m = find_membership(c, workspace_id, caller.account_id);
  // Membership is checked before the workspace. If the workspace is unknown and the caller has no
  // membership in it, the membership message is returned.
  if (!m || m->get_text("status") != "active") fail(403, "当前账号尚未加入工作空间");
  if (!ws || ws->get_text("lifecycle_status") == "disabled") fail(403, "当前账号不能进入该工作空间");
  // Only the token used for this call is revoked. sign_in_answer is then called with a non-empty
  // workspace_id, so it either fails with 403 or issues a new access token bound to that
  // workspace.
  c.execute("UPDATE tokens SET revoked = 1 WHERE token_hash = ?", {caller.token_hash});
  Json out = sign_in_answer(s, c, caller.account, workspace_id);
  tx.commit();
  return out;
}

Json change_password(Service& s, Request& req, const Json& body) {
  // raw_text does not trim, so leading or trailing spaces count as part of a password.
  std::string current = raw_text(body, "current_password");
  std::string next = raw_text(body, "new_password");
  std::string confirmation = raw_text(body, "confirm_password");
  Connection c = s.db();
  Caller caller = require_caller(c, req);
  // The current password is checked first, so a wrong one is reported before any problem with the
  // new password.
  if (!verify_password(current, caller.account.get_text("password_hash"))) fail(400, "原密码错误");
  // An empty confirmation skips the match check.
  if (!confirmation.empty() && confirmation != next) fail(400, "两次输入的新密码不一致");
  if (app::utf8_length(next) < MIN_PASSWORD_LENGTH) fail(400, "新密码至少需要 6 位");
  // Checks the new password against the stored hash, so reusing the same password is rejected.
  if (verify_password(next, caller.account.get_text("password_hash"))) fail(400, "新密码不能与原密码相同");
  // The PBKDF2 hash is computed before the write transaction opens, so the slow key derivation
  // does not run inside it.
  std::string hash = hash_password(s, next);
  app::db::Transaction tx(c, true);
  c.execute(
      "UPDATE accounts SET password_hash = ?, must_change_password = 0, updated_at = CURRENT_TIMESTAMP "
      "WHERE account_id = ?",
      {hash, caller.account_id});
  // Other sign-ins end; the caller's own token stays valid.
  c.execute("UPDATE tokens SET revoked = 1 WHERE account_id = ? AND token_hash <> ?",
            {caller.account_id, caller.token_hash});
  tx.commit();
  return Json{{"success", true}, {"message", "密码修改成功，请使用新密码重新登录"}};
}

Json logout(Service& s, Request& req) {
  Connection c = s.db();
  Caller caller = require_caller(c, req);
  // Ends only the presented token; the account's other tokens stay valid.
  c.execute("UPDATE tokens SET revoked = 1 WHERE token_hash = ?", {caller.token_hash});
  return Json{{"success", true}};
}

Json verify(Service& s, Request& req, const Json& body) {
  Connection c = s.db();
  Caller caller = require_caller(c, req);
  // The answer has success true even when the password is wrong; the result is carried in
  // "verified".
  bool ok = verify_password(raw_text(body, "password"), caller.account.get_text("password_hash"));
  return Json{{"success", true}, {"verified", ok}};
}

Json cloud_handoff(Service& s, Request& req) {
  Connection c = s.db();
  // Passing false means any active member may call, not only a super administrator. The workspace
  // is the one bound to the token, unless the path names another.
  auto [caller, m, ws] = require_workspace_caller(c, req, false);
  if (ws.get_text("data_location") != "cloud") fail(409, "当前公司数据未保存在云端");
  // A separate error code lets clients tell this 409 apart from the data-location 409 above.
  if (ws.get_int("cloud_ready") == 0)
    throw app::ApiError(409, Json{{"detail", Json{{"message", "云端空间待初始化"},
                                                  {"code", "cloud_awaiting_initialization"}}}});
  // Only the hash of the code is stored, with an absolute expiry of now plus HANDOFF_CODE_TTL
  // seconds. The plain code appears only in this answer.
  std::string code = random_token(36);
  c.execute("INSERT INTO cloud_handoffs (code_hash, account_id, workspace_id, expires_at) VALUES (?, ?, ?, ?)",
            {token_hash(code), caller.account_id, caller.workspace_id, now_seconds() + HANDOFF_CODE_TTL});
  return Json{{"success", true},
              {"handoff_code", code},
              {"cloud_business_url", s.options().cloud_business_url},
              {"expires_in", HANDOFF_CODE_TTL}};
}

Json cloud_context(Service& s, Request& req) {
  Connection c = s.db();
  auto [caller, m, ws] = require_workspace_caller(c, req, false);
  Json out{{"workspace_id", caller.workspace_id},
           {"account_id", caller.account_id},
           {"company_name", ws.get_text("company_name")},
           {"data_location", ws.get_text("data_location")},
           {"workspace_lifecycle_status", ws.get_text("lifecycle_status")},
           {"management_role", m.get_text("management_role")},
           {"business_role", m.get_text("business_role")}};
  // Adds the migration_id, migration_status and migration_target_location fields.
  out.update(migration_state(c, ws));
  return out;
}

}  // namespace

void add_account_routes(Service& s) {
  // Each route captures a raw pointer to the service, so the Service must outlive its router.
  Service* sp = &s;
  add_route(s, "POST", "/api/client/switch-workspace",
            [sp](Request& r, const Json& b) { return switch_workspace(*sp, r, b); });
  add_route(s, "POST", "/api/client/change-password",
            [sp](Request& r, const Json& b) { return change_password(*sp, r, b); });
  add_route(s, "POST", "/api/client/logout", [sp](Request& r, const Json&) { return logout(*sp, r); });
  add_route(s, "POST", "/api/client/verify-password", [sp](Request& r, const Json& b) { return verify(*sp, r, b); });
  add_route(s, "POST", "/api/client/cloud-handoff", [sp](Request& r, const Json&) { return cloud_handoff(*sp, r); });
  add_route(s, "GET", "/api/client/cloud-context", [sp](Request& r, const Json&) { return cloud_context(*sp, r); });
}

}  // namespace account_service
