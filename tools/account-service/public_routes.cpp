// Public calls: verification codes, registration, password reset, sign-in by
// password or code, and the choice of a company after sign-in.
#include "app/core/crypto.h"
#include "app/core/strings.h"
#include "tools/account-service/common.h"

namespace account_service {

namespace {

// The purposes a caller may request on the public route. Other purposes, such as the
// "admin_transfer" codes issued by the workspace routes, are refused here with 400.
const std::vector<std::string> SIGN_IN_PURPOSES = {"login", "reset", "register"};

// Pre-registrations waiting for this phone become memberships of the new
// account.
void join_pending_grants(Connection& c, const std::string& phone, const std::string& account_id) {
  // Only 'active' grants are taken; disabled or cancelled grants are left as they are. Each grant
  // is marked 'joined' after use, so a later call for the same phone does not apply it again.
  auto grants = c.fetch_all("SELECT * FROM pending_members WHERE phone = ? AND status = 'active'", {phone});
  for (const auto& g : grants) {
    // The primary key is (workspace_id, account_id). If this account already has a membership in
    // the grant's workspace, OR IGNORE keeps the existing row, and the grant is still marked
    // joined.
    c.execute(
        "INSERT OR IGNORE INTO memberships (workspace_id, account_id, management_role, business_role) "
        "VALUES (?, ?, 'member', ?)",
        {g.get_text("workspace_id"), account_id, g.get_text("business_role")});
    c.execute("UPDATE pending_members SET status = 'joined', updated_at = CURRENT_TIMESTAMP WHERE grant_id = ?",
              {g.get_text("grant_id")});
  }
}

// The account table decides which purposes are allowed: "register" needs an unknown phone (409),
// while "login" and "reset" need a known phone (404). A missing purpose counts as "register".
Json send_code(Service& s, const Json& body) {
  std::string phone = clean_phone(raw_text(body, "phone"));
  std::string purpose = text(body, "purpose");
  if (purpose.empty()) purpose = "register";
  if (std::find(SIGN_IN_PURPOSES.begin(), SIGN_IN_PURPOSES.end(), purpose) == SIGN_IN_PURPOSES.end())
    fail(400, "验证码用途不支持");
  {
    // The connection lives only in this block, so it is released before issue_code runs.
    Connection c = s.db();
    bool known = find_account_by_phone(c, phone).has_value();
    if (purpose == "register" && known) fail(409, "手机号已注册");
    if (purpose != "register" && !known) fail(404, "手机号未注册");
  }
  // The lifetime is shown in whole minutes by integer division: a CODE_TTL of 300 would read as 5.
  std::string request_id = issue_code(s, phone, purpose);
  return Json{{"success", true},
              {"request_id", request_id},
              {"message", "验证码已发送，" + std::to_string(CODE_TTL / 60) + "分钟内有效"}};
}

// All input checks and the code check run before any write, and the hash is computed before the
// unit of work opens. Inside it, uniqueness is checked again. Then the account, its workspace and
// a super_admin/staff membership are created, waiting grants are joined, and the sign-in answer is
// built for the new workspace.
Json register_account(Service& s, const Json& body) {
  std::string phone = clean_phone(raw_text(body, "phone"));
  std::string password = text(body, "password");
  std::string name = text(body, "name");
  std::string company_name = text(body, "company_name");
  check_new_password(password, text(body, "confirm_password"), "密码至少6位", "两次输入的密码不一致");
  check_person_name(name);
  check_company_name(company_name);
  check_code(s, phone, "register", raw_text(body, "code"), raw_text(body, "request_id"));
  std::string hash = hash_password(s, password);
  return app::db::unit_of_work(
      [&](Connection& c) {
        // Checked again inside the transaction because another registration may have taken the
        // phone or the company name after the code was checked.
        if (find_account_by_phone(c, phone)) fail(409, "手机号已注册");
        if (c.fetch_one("SELECT 1 FROM workspaces WHERE company_name = ?", {company_name}))
          fail(409, "公司名称已存在，请直接联系管理员开通用户");
        std::string account_id = app::uuid4();
        std::string workspace_id = app::uuid4();
        c.execute("INSERT INTO accounts (account_id, phone, name, password_hash) VALUES (?, ?, ?, ?)",
                  {account_id, phone, name, hash});
        c.execute("INSERT INTO workspaces (workspace_id, company_name) VALUES (?, ?)", {workspace_id, company_name});
        c.execute(
            "INSERT INTO memberships (workspace_id, account_id, management_role, business_role) "
            "VALUES (?, ?, 'super_admin', 'staff')",
            {workspace_id, account_id});
        // The workspace was just created with a fresh id, so it has no grants; only grants from
        // other companies can turn into memberships here.
        join_pending_grants(c, phone, account_id);
        auto account = c.fetch_one("SELECT * FROM accounts WHERE account_id = ?", {account_id});
        return sign_in_answer(s, c, *account, workspace_id);
      },
      true, s.db_path());
}

// The phone must be registered (404) before the code is checked and the password hashed. The
// update and the token revocation commit together. must_change_password is cleared because the
// owner has chosen this password.
Json reset_password(Service& s, const Json& body) {
  std::string phone = clean_phone(raw_text(body, "phone"));
  std::string password = text(body, "password");
  check_new_password(password, text(body, "confirm_password"), "密码至少6位", "两次输入的密码不一致");
  {
    Connection c = s.db();
    if (!find_account_by_phone(c, phone)) fail(404, "手机号未注册");
  }
  check_code(s, phone, "reset", raw_text(body, "code"), raw_text(body, "request_id"));
  std::string hash = hash_password(s, password);
  app::db::unit_of_work(
      [&](Connection& c) {
        auto account = find_account_by_phone(c, phone);
        c.execute(
            "UPDATE accounts SET password_hash = ?, must_change_password = 0, updated_at = CURRENT_TIMESTAMP "
            "WHERE account_id = ?",
            {hash, account->get_text("account_id")});
        // A reset is the way back from a stolen password: every token ends.
        revoke_account_tokens(c, account->get_text("account_id"));
      },
      true, s.db_path());
  return Json{{"success", true}, {"message", "密码已重置，请重新登录"}};
}

// A missing account gets the same 401 message as a wrong password.
Row usable_account(Connection& c, const std::string& phone) {
  auto account = find_account_by_phone(c, phone);
  if (!account) fail(401, "手机号或密码错误");
  return *account;
}

void require_active(const Row& account) {
  if (account.get_text("status") != "active") fail(403, "账号已被停用");
}

// An unknown phone and a wrong password give the same 401. The active check runs only after the
// password matches, so the 403 for a disabled account goes only to a caller who knows its
// password.
Json login(Service& s, const Json& body) {
  std::string phone = text(body, "phone");
  std::string password = raw_text(body, "password");
  if (phone.empty() || password.empty()) fail(400, "请输入手机号和密码");
  Connection c = s.db();
  auto found = find_account_by_phone(c, phone);
  if (!found || !verify_password(password, found->get_text("password_hash"))) fail(401, "手机号或密码错误");
  require_active(*found);
  app::db::Transaction tx(c, true);
  Json out = sign_in_answer(s, c, *found);
  tx.commit();
  return out;
}

// The code is checked before the account is read. The account checks then follow the same order as
// in password sign-in.
Json sms_login(Service& s, const Json& body) {
  std::string phone = clean_phone(raw_text(body, "phone"));
  check_code(s, phone, "login", raw_text(body, "code"), raw_text(body, "request_id"));
  Connection c = s.db();
  Row account = usable_account(c, phone);
  require_active(account);
  app::db::Transaction tx(c, true);
  Json out = sign_in_answer(s, c, account);
  tx.commit();
  return out;
}

// The token lookup, its revocation and the answer for the chosen workspace run in one transaction,
// which is committed only after sign_in_answer returns.
Json select_workspace(Service& s, const Json& body) {
  std::string token = text(body, "selection_token");
  std::string workspace_id = text(body, "workspace_id");
  if (workspace_id.empty()) fail(400, "请选择要进入的公司");
  Connection c = s.db();
  app::db::Transaction tx(c, true);
  auto row = find_token(c, token, "selection");
  if (!row) fail(401, "公司选择已失效，请重新登录");
  auto account = c.fetch_one("SELECT * FROM accounts WHERE account_id = ?", {row->get_text("account_id")});
  // A missing or disabled account makes the token count as expired, with the same 401 as an
  // unknown token.
  if (!account || account->get_text("status") != "active") fail(401, "公司选择已失效，请重新登录");
  // A selection token serves once.
  c.execute("UPDATE tokens SET revoked = 1 WHERE token_hash = ?", {row->get_text("token_hash")});
  Json out = sign_in_answer(s, c, *account, workspace_id);
  tx.commit();
  return out;
}

}  // namespace

// Each handler reaches the service through the captured pointer and ignores the Request, because
// these routes use only the body.
void add_public_routes(Service& s) {
  Service* sp = &s;
  add_route(s, "POST", "/api/client/sms/send", [sp](Request&, const Json& b) { return send_code(*sp, b); });
  add_route(s, "POST", "/api/client/register", [sp](Request&, const Json& b) { return register_account(*sp, b); });
  add_route(s, "POST", "/api/client/reset-password",
            [sp](Request&, const Json& b) { return reset_password(*sp, b); });
  add_route(s, "POST", "/api/client/login", [sp](Request&, const Json& b) { return login(*sp, b); });
  add_route(s, "POST", "/api/client/sms-login", [sp](Request&, const Json& b) { return sms_login(*sp, b); });
  add_route(s, "POST", "/api/client/select-workspace",
            [sp](Request&, const Json& b) { return select_workspace(*sp, b); });
}

}  // namespace account_service
