/*
 * Runs the sign-in flows: password login, sending and checking verification codes,
 * self-registration, code login, password reset and change, and the me, check and sign-out
 * answers. Each successful sign-in takes one path: a person record built from the row, the
 * disabled checks, a token and session row sharing one token id, the last-login time, a login log
 * row and an audit entry. It then answers with the user, company and permission summaries. The
 * phone-based flows pass relay_point after their input checks, and every code check runs inside an
 * immediate transaction.
 */
#include "app/services/identity/sign_in.h"

#include <chrono>
#include <cstdio>

#include "app/core/clock.h"
#include "app/core/config.h"
#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/services/accounts/authorization_tokens.h"
#include "app/services/audit/audit.h"
#include "app/services/numbering/numbering.h"
#include "app/services/identity/passwords.h"
#include "app/services/identity/permissions.h"
#include "app/services/identity/sessions.h"
#include "app/services/identity/tokens.h"

namespace app::services::identity {

namespace {

using namespace std::chrono;

const char* ACCOUNT_SERVICE_UNREACHABLE = "暂时无法连接账号服务";

// Six digits from a uniform draw below 10^6 (rejection sampling over 32 bits).
std::string random_below_million() {
  // Rejecting draws at or above the largest multiple of 10^6 within 32 bits keeps each six-digit
  // value equally likely. 4294967295 mod 10^6 is 967295, so the limit is 4294000000. A draw of
  // 123456789 gives "456789", while a draw of 4294500000 is drawn again.
  const uint32_t limit = 4294967295u - (4294967295u % 1000000u);
  uint32_t v = 0;
  do {
    std::string b = random_bytes(4);
    v = (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) | (uint32_t(uint8_t(b[2])) << 8) |
        uint32_t(uint8_t(b[3]));
  } while (v >= limit);
  char buf[8];
  // %06u pads with zeros, so 42 becomes "000042"; six digits plus the terminator fit in buf.
  std::snprintf(buf, sizeof buf, "%06u", v % 1000000u);
  return buf;
}

std::string utc_after(int seconds) { return utc_timestamp(system_clock::now() + std::chrono::seconds(seconds)); }

// Past this point the phone-based flows belong to the account service.
void relay_point() {
  // Throws 503 unless the configuration is a test one, so in any other configuration these flows
  // end here, after their input checks.
  if (!config().is_test) throw ApiError(503, ACCOUNT_SERVICE_UNREACHABLE);
}

// Keyed with the token secret over phone, purpose and code, so a digest matches only the same
// three values. Its 32-byte result becomes 64 hex characters, which is_hex64 recognizes.
std::string code_digest(const std::string& phone, const std::string& purpose, const std::string& code) {
  return to_hex(hmac_sha256(get_jwt_secret(), phone + "|" + purpose + "|" + code));
}

// Tells a stored digest apart from a code stored as typed; verify_code compares the latter
// directly.
bool is_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

void write_login_log(std::optional<int64_t> user_id, std::optional<int64_t> member_id,
                     std::optional<int64_t> company_id, const std::string& phone, const std::string& result,
                     const std::string& reason, const Client& client) {
  db::execute(
      "INSERT INTO login_logs (user_id, member_id, customer_company_id, phone, result, fail_reason, ip, user_agent) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {user_id, member_id, company_id, phone, result, reason, client.ip, client.user_agent});
}

// Refuses a password sign-in while the phone or the client address has too
// many failed attempts in the recent window, so that passwords cannot be
// guessed at speed. The failed attempts are those of the sign-in log.
void check_sign_in_attempts(const std::string& phone, const Client& client) {
  // This is an SQLite datetime modifier: a window of N minutes becomes "-N minutes", counted back
  // from the database's current time.
  const std::string since = "-" + std::to_string(LOGIN_FAILURE_WINDOW_MINUTES) + " minutes";
  auto row = db::fetch_one(
      "SELECT (SELECT COUNT(*) FROM login_logs WHERE result = 'fail' AND phone = ? "
      "        AND created_at >= datetime('now', ?)) AS by_phone, "
      "       (SELECT COUNT(*) FROM login_logs WHERE result = 'fail' AND ip = ? "
      "        AND created_at >= datetime('now', ?)) AS by_address",
      {phone, since, client.ip, since});
  // A limit is reached at that many failures. With a limit of 5, the sixth attempt after five
  // failures in the window gets 429 before any password is checked.
  if (row->get_int("by_phone") >= LOGIN_MAX_FAILURES_PER_PHONE ||
      row->get_int("by_address") >= LOGIN_MAX_FAILURES_PER_ADDRESS)
    throw ApiError(429, "登录失败次数过多，请" + std::to_string(LOGIN_FAILURE_WINDOW_MINUTES) + "分钟后再试");
}

bool approval_enabled(std::optional<int64_t> company_id) {
  if (!company_id) return false;
  auto row = db::fetch_one("SELECT approval_enabled FROM company_approval_settings WHERE customer_company_id = ?",
                           {*company_id});
  // A company with no settings row has approval off.
  return row && row->get_int("approval_enabled") == 1;
}

// with_member_keys adds member_id and account_id; the password login answers without them.
Json user_json(const CurrentUser& u, bool with_member_keys) {
  Json user = Json::object();
  user["id"] = u.user_id;
  if (with_member_keys) {
    user["member_id"] = u.member_id;
    user["account_id"] = u.account_id;
  }
  user["name"] = u.name;
  user["phone"] = u.phone;
  user["role"] = u.role;
  user["business_role"] = u.business_role.empty() ? "staff" : u.business_role;
  user["data_scope"] = u.data_scope.empty() ? "company" : u.data_scope;
  user["status"] = u.user_status;
  user["avatar_updated_at"] = u.avatar_updated_at.empty() ? Json(nullptr) : Json(u.avatar_updated_at);
  user["must_change_password"] = u.must_change_password;
  return user;
}

void add_access_summaries(Json& out, const CurrentUser& u) {
  Json confirmation = Json::object();
  confirmation["approval_enabled"] = approval_enabled(u.customer_company_id);
  out["confirmation"] = confirmation;
  out["permissions"] = build_permissions(u.role, u.customer_company_id, u.business_role);
  out["module_permissions"] = build_module_permissions(u.role, u.customer_company_id, u.business_role);
}

// Refuses a disabled person or company (login log and 401).
void check_person_may_sign_in(const CurrentUser& person, std::optional<int64_t> user_id,
                              std::optional<int64_t> member_id, const std::string& phone, const Client& client) {
  // Disabled is the only person status refused here. A missing company row counts as a disabled
  // company.
  if (person.user_status == "disabled") {
    write_login_log(user_id, member_id, person.customer_company_id, phone, "fail", "用户已禁用", client);
    throw ApiError(401, "用户已被禁用");
  }
  if (person.customer_company_id) {
    auto company = db::fetch_one("SELECT status FROM customer_companies WHERE id = ?", {*person.customer_company_id});
    if (!company || company->get_text("status") == "disabled") {
      write_login_log(user_id, member_id, person.customer_company_id, phone, "fail", "客户公司已禁用", client);
      throw ApiError(401, "客户公司已被禁用");
    }
  }
}

struct Issued {
  std::string token;
  std::string token_id;
};

// Token id, expiry, token, then the session row.
Issued issue(int64_t person_id, const TokenOptions& base, const NewSession& session_base) {
  Issued out;
  // One fresh token id goes into both the token and the session row, and logout and heartbeat
  // later match sessions by it.
  out.token_id = uuid4();
  TokenOptions opt = base;
  opt.token_id = out.token_id;
  // The expiry is the configured hours in seconds from now; for example, 12 hours gives now +
  // 43200.
  opt.expires_at = unix_now() + config().token_expire_hours * 3600;
  out.token = create_access_token(person_id, opt);
  NewSession s = session_base;
  s.token_id = out.token_id;
  // create_session opens its own connection, so the row is written outside any caller transaction.
  create_session(s);
  return out;
}

void touch_last_login(int64_t account_id) {
  db::execute("UPDATE auth_users SET last_login_at = CURRENT_TIMESTAMP WHERE id = ?", {account_id});
}

void audit_login(const CurrentUser& person, const std::string& description, const Client& client) {
  // Copies the person so the audit entry carries this client's address and agent, which a record
  // built from a row lacks.
  CurrentUser actor = person;
  actor.ip = client.ip;
  actor.user_agent = client.user_agent;
  audit::write_audit_log(audit::audit_entry_for(actor, "AUTH", "LOGIN", description));
}

// The session row of a sign-in for the person from the client.
NewSession session_for(const CurrentUser& person, std::optional<int64_t> account_id, const Client& client) {
  NewSession s;
  // user_id holds the local account id, which is empty for a member with no linked account.
  s.user_id = account_id;
  s.company_id = person.customer_company_id;
  s.ip = client.ip;
  s.user_agent = client.user_agent;
  return s;
}

// The sign-in answer for the person and the issued token.
Json sign_in_answer(const std::string& token, const CurrentUser& person, bool with_member_keys) {
  Json out = Json::object();
  out["success"] = true;
  out["token"] = token;
  out["user"] = user_json(person, with_member_keys);
  out["company"] = company_summary(person.customer_company_id);
  add_access_summaries(out, person);
  return out;
}

// The sign-in completion for a local account (registration and code
// sign-in). The token names the account by `sub` alone: a local account id
// is never written where a member id is expected.
Json complete_local_sign_in(const db::Row& account, const std::string& label, const Client& client) {
  CurrentUser person = account_record(account);
  int64_t account_id = person.user_id;
  check_person_may_sign_in(person, account_id, account_id, person.phone, client);
  NewSession s = session_for(person, account_id, client);
  // The account id fills both the account and member positions of the session and the login log.
  s.member_id = account_id;
  // Default options carry no workspace, tenant or member claims.
  Issued issued = issue(account_id, TokenOptions{}, s);
  touch_last_login(account_id);
  write_login_log(account_id, account_id, person.customer_company_id, person.phone, "success", "", client);
  audit_login(person, label + "：" + person.name + "（" + person.phone + "）", client);

  return sign_in_answer(issued.token, person, true);
}

std::optional<db::Row> account_by_phone(const std::string& phone, bool active_only) {
  // Several accounts may share a phone, and the lowest id is used. Code sign-in and password
  // change ask only for active accounts.
  return db::fetch_one(active_only ? "SELECT * FROM auth_users WHERE phone = ? AND status = 'active' ORDER BY id LIMIT 1"
                                   : "SELECT * FROM auth_users WHERE phone = ? ORDER BY id LIMIT 1",
                       {phone});
}

// A hash that no password matches, verified when the phone is unknown so that
// an unknown phone costs as much time as a wrong password.
const std::string& timing_dummy_hash() {
  // Built once, on first use, at the full iteration count, so verifying against it costs what a
  // real check does.
  static const std::string hash = hash_password(random_hex(16));
  return hash;
}

}  // namespace

std::string clean_phone(const std::string& phone) {
  std::string p = trim(phone);
  if (p.empty()) throw ApiError(400, "手机号不能为空");
  return p;
}

void check_new_password(const std::string& password, const std::string& confirm) {
  if (utf8_length(password) < 6) throw ApiError(400, "密码至少6位");
  // An empty confirmation skips the match check.
  if (!confirm.empty() && confirm != password) throw ApiError(400, "两次输入的密码不一致");
}

MemberSignIn complete_member_sign_in(const db::Row& member, const std::string& label, const Client& client,
                                     const std::string& workspace_code, const std::string& tenant) {
  // The token names the member id as its subject and carries the workspace, tenant, account and
  // member claims. The local account id, when linked, goes only to the session, the log and the
  // last-login time.
  CurrentUser person = member_record(member);
  int64_t member_id = person.member_id;
  std::optional<int64_t> account_id = person.legacy_user_id;
  // A workspace code from the caller overrides the member's own workspace.
  std::string workspace = workspace_code.empty() ? person.workspace_id : workspace_code;
  check_person_may_sign_in(person, account_id, member_id, person.phone, client);
  TokenOptions opt;
  opt.workspace = workspace;
  opt.tenant = tenant;
  opt.account_id = person.account_id;
  opt.member_id = member_id;
  NewSession s = session_for(person, account_id, client);
  s.member_id = member_id;
  s.account_id = person.account_id;
  s.workspace_id = workspace;
  Issued issued = issue(member_id, opt, s);
  if (account_id) touch_last_login(*account_id);
  write_login_log(account_id, member_id, person.customer_company_id, person.phone, "success", "", client);
  audit_login(person, label + "：" + person.name + "（" + person.phone + "）", client);

  MemberSignIn out;
  out.token_id = issued.token_id;
  out.answer = sign_in_answer(issued.token, person, true);
  return out;
}

Json company_summary(std::optional<int64_t> company_id) {
  // No company id, or no company row, gives JSON null rather than an object.
  if (!company_id) return nullptr;
  auto row = db::fetch_one(
      "SELECT id, company_name, status, logo_data IS NOT NULL AND length(logo_data) > 0 AS has_logo, logo_updated_at, "
      "data_mode, cloud_tenant_id, cloud_api_base_url FROM customer_companies WHERE id = ?",
      {*company_id});
  if (!row) return nullptr;
  Json c = Json::object();
  c["id"] = row->get_int("id");
  c["company_name"] = row->get_text("company_name");
  c["status"] = row->get_text("status");
  c["has_logo"] = row->get_int("has_logo") != 0;
  c["logo_updated_at"] = (*row)["logo_updated_at"].to_json();
  // An empty data mode falls back to standalone.
  c["data_mode"] = row->get_text("data_mode", "standalone");
  c["cloud_tenant_id"] = (*row)["cloud_tenant_id"].to_json();
  c["cloud_api_base_url"] = (*row)["cloud_api_base_url"].to_json();
  return c;
}

Json send_code(const std::string& phone_in, const std::string& purpose_in) {
  std::string phone = clean_phone(phone_in);
  std::string purpose = trim(purpose_in);
  // An empty purpose means registration; only login, reset and register are accepted.
  if (purpose.empty()) purpose = "register";
  if (purpose != "login" && purpose != "reset" && purpose != "register") throw ApiError(400, "验证码用途不支持");
  relay_point();

  std::string code = random_below_million();
  auto now = system_clock::now();
  std::string now_text = utc_timestamp(now);
  std::string window_start = utc_timestamp(now - seconds(VERIFICATION_CODE_RESEND_SECONDS));
  // The date part of the UTC timestamp followed by midnight, so the daily limit counts codes since
  // midnight UTC.
  std::string day_start = now_text.substr(0, 10) + " 00:00:00";
  // In an immediate transaction the resend check, the daily check and the insert run under one
  // write lock, so two concurrent requests for a phone cannot both pass the checks.
  int64_t id = db::unit_of_work(
      [&](db::Connection& conn) {
        if (conn.fetch_one("SELECT 1 FROM verification_codes WHERE phone = ? AND created_at >= ? LIMIT 1",
                           {phone, window_start}))
          throw ApiError(429, "同一手机号 " + std::to_string(VERIFICATION_CODE_RESEND_SECONDS) + " 秒内只能获取一次验证码");
        auto count = conn.fetch_one("SELECT COUNT(*) AS n FROM verification_codes WHERE phone = ? AND created_at >= ?",
                                    {phone, day_start});
        if (count && count->get_int("n") >= VERIFICATION_CODE_DAILY_LIMIT)
          throw ApiError(429, "同一手机号当天最多获取 " + std::to_string(VERIFICATION_CODE_DAILY_LIMIT) + " 次验证码");
        // Only the digest is stored. execute returns the new row id, which is answered as
        // request_id for verify_code.
        return conn.execute(
            "INSERT INTO verification_codes (phone, purpose, code, expire_at, created_at) VALUES (?, ?, ?, ?, ?)",
            {phone, purpose, code_digest(phone, purpose, code),
             utc_timestamp(now + minutes(VERIFICATION_CODE_EXPIRE_MINUTES)), now_text});
      },
      /*immediate=*/true);
  Json out = Json::object();
  out["success"] = true;
  out["request_id"] = std::to_string(id);
  out["message"] = "验证码已发送，" + std::to_string(VERIFICATION_CODE_EXPIRE_MINUTES) + "分钟内有效";
  // The plain code is returned only when the debug flag is set outside production.
  if (config().dev_auth_show_verification_code && !config().is_production) out["debug_code"] = code;
  return out;
}

void verify_code(const std::string& phone, const std::string& purpose, const std::string& code_in,
                 const std::string& request_id_in) {
  std::string code = trim(code_in);
  if (code.empty()) throw ApiError(400, "验证码不能为空");
  std::string request_id = trim(request_id_in);
  std::string now = utc_timestamp();
  // One immediate transaction: concurrent wrong entries are counted one after
  // the other, and the count is committed before the refusal is answered.
  std::optional<ApiError> refusal;
  db::unit_of_work(
      [&](db::Connection& conn) {
        std::optional<db::Row> row;
        // A request id of up to 18 digits selects that row, and 18 digits keep stoll within range.
        // An empty id takes the newest usable code for the phone and purpose. Any other id, such
        // as "12a", finds no row and gets 400.
        bool numeric = !request_id.empty() && request_id.size() <= 18 &&
                       request_id.find_first_not_of("0123456789") == std::string::npos;
        if (numeric)
          row = conn.fetch_one(
              "SELECT * FROM verification_codes WHERE id = ? AND phone = ? AND purpose = ? AND used_at IS NULL "
              "AND expire_at >= ?",
              {std::stoll(request_id), phone, purpose, now});
        else if (request_id.empty())
          row = conn.fetch_one(
              "SELECT * FROM verification_codes WHERE phone = ? AND purpose = ? AND used_at IS NULL AND expire_at >= ? "
              "ORDER BY id DESC LIMIT 1",
              {phone, purpose, now});
        if (!row) {
          refusal = ApiError(400, "验证码错误或已过期");
          return;
        }
        std::string locked = row->get_text("locked_until");
        // Locks and now are both texts from utc_timestamp and are compared as text. While a lock
        // holds, even the right code gets 429.
        if (!locked.empty() && locked >= now) {
          refusal = ApiError(429, "验证码尝试次数过多，请稍后再试");
          return;
        }
        std::string stored = row->get_text("code");
        bool match = constant_time_equals(stored, code_digest(phone, purpose, code)) ||
                     (!is_hex64(stored) && constant_time_equals(stored, code));
        int64_t id = row->get_int("id");
        if (!match) {
          int64_t failures = row->get_int("failure_count") + 1;
          std::optional<std::string> lock;
          // With a maximum of 5, the fifth wrong entry sets locked_until to now plus the lock
          // minutes. The count is not reset on refusal, so after the lock ends every further miss
          // locks again.
          if (failures >= VERIFICATION_CODE_MAX_FAILURES) lock = utc_after(VERIFICATION_CODE_LOCK_MINUTES * 60);
          conn.execute("UPDATE verification_codes SET failure_count = ?, locked_until = ? WHERE id = ?",
                       {failures, lock, id});
          refusal = ApiError(400, "验证码错误或已过期");
          return;
        }
        // A match consumes the code: used_at is set, so the same row never matches twice, and the
        // counters are cleared.
        conn.execute("UPDATE verification_codes SET used_at = ?, failure_count = 0, locked_until = NULL WHERE id = ?",
                     {now, id});
      },
      /*immediate=*/true);
  if (refusal) throw *refusal;
}

Json register_company(const Registration& r, const Client& client) {
  std::string phone = clean_phone(r.phone);
  std::string password = trim(r.password);
  std::string confirm = trim(r.confirm_password);
  std::string name = trim(r.name);
  std::string company_name = trim(r.company_name);
  check_new_password(password, confirm);
  if (name.empty()) throw ApiError(400, "姓名不能为空");
  if (company_name.empty()) throw ApiError(400, "公司名称不能为空");
  relay_point();

  // The code is consumed in its own transaction before the registration transaction begins.
  verify_code(phone, "register", r.code, r.request_id);
  std::string hash = hash_password(password);
  int64_t account_id = db::unit_of_work(
      [&](db::Connection& conn) {
        // Duplicate phones and company names are checked inside the immediate transaction, so
        // concurrent registrations cannot both insert.
        if (conn.fetch_one("SELECT 1 FROM auth_users WHERE phone = ? LIMIT 1", {phone}))
          throw ApiError(400, "手机号已注册");
        if (conn.fetch_one("SELECT 1 FROM customer_companies WHERE company_name = ? LIMIT 1", {company_name}))
          throw ApiError(400, "公司名称已存在，请直接联系管理员开通用户");
        // The company, its default unit, the administrator account and the default matrix commit
        // together or not at all.
        int64_t company_id = conn.execute(
            "INSERT INTO customer_companies (company_name, contact_name, contact_phone, data_mode, status, remark) "
            "VALUES (?, ?, ?, 'standalone', 'active', '用户自助注册')",
            {company_name, name, phone});
        conn.execute(
            "INSERT INTO units (customer_company_id, unit_code, unit_name, unit_type, remark) "
            "VALUES (?, ?, ?, '业主单位', '自助注册默认单位')",
            {company_id, numbering::next_unit_code(conn), company_name});
        int64_t id = conn.execute(
            "INSERT INTO auth_users (customer_company_id, name, phone, password_hash, role, status, remark) "
            "VALUES (?, ?, ?, ?, 'company_admin', 'active', '自助注册普通用户')",
            {company_id, name, phone, hash});
        ensure_default_module_permissions(conn, company_id);
        return id;
      },
      /*immediate=*/true);
  // Re-read after commit, so the sign-in record is built from the stored row.
  auto account = db::fetch_one("SELECT * FROM auth_users WHERE id = ?", {account_id});
  return complete_local_sign_in(*account, "注册并登录", client);
}

Json login(const std::string& phone_in, const std::string& password, const Client& client) {
  // The cloud configuration has no password login and answers 404.
  if (config().is_cloud) throw ApiError(404, "页面不存在");
  std::string phone = trim(phone_in);
  relay_point();
  // Throttling runs before the lookup, so unknown phones and addresses are limited too.
  check_sign_in_attempts(phone, client);
  auto account = account_by_phone(phone, false);
  if (!account) {
    // The result is ignored; the call only spends the time a real check takes.
    verify_password(password, timing_dummy_hash());
    write_login_log(std::nullopt, std::nullopt, std::nullopt, phone, "fail", "用户不存在", client);
    // Uses the same message as a wrong password, so the answer does not reveal whether the phone
    // is registered.
    throw ApiError(401, "手机号或密码错误");
  }
  CurrentUser person = account_record(*account);
  int64_t id = person.user_id;
  if (!verify_password(password, account->get_text("password_hash"))) {
    write_login_log(id, std::nullopt, person.customer_company_id, phone, "fail", "密码错误", client);
    throw ApiError(401, "手机号或密码错误");
  }
  // The disabled checks follow the password check, so an account's disabled status is told only to
  // someone holding its password.
  check_person_may_sign_in(person, id, std::nullopt, phone, client);
  NewSession s = session_for(person, id, client);
  Issued issued = issue(id, TokenOptions{}, s);
  touch_last_login(id);
  write_login_log(id, std::nullopt, person.customer_company_id, phone, "success", "", client);
  audit_login(person, "用户登录：" + person.name + "（" + person.phone + "）", client);

  return sign_in_answer(issued.token, person, false);
}

Json sms_login(const std::string& phone_in, const std::string& code, const std::string& request_id,
               const Client& client) {
  std::string phone = clean_phone(phone_in);
  relay_point();
  verify_code(phone, "login", code, request_id);
  // Only an active account may sign in by code; the code is already consumed even when no account
  // is found.
  auto account = account_by_phone(phone, true);
  if (!account) throw ApiError(401, "当前账号不可用");
  return complete_local_sign_in(*account, "验证码登录", client);
}

Json reset_password(const std::string& phone_in, const std::string& code, const std::string& password_in,
                    const std::string& confirm_in, const std::string& request_id) {
  std::string phone = clean_phone(phone_in);
  std::string password = trim(password_in);
  check_new_password(password, trim(confirm_in));
  relay_point();
  verify_code(phone, "reset", code, request_id);
  std::string hash = hash_password(password);
  db::unit_of_work([&](db::Connection& conn) {
    // Every account sharing the phone receives the new hash and loses its online sessions, all in
    // one transaction.
    auto ids = conn.fetch_all("SELECT id FROM auth_users WHERE phone = ? ORDER BY id", {phone});
    if (ids.empty()) throw ApiError(404, "手机号未注册");
    conn.execute(
        "UPDATE auth_users SET password_hash = ?, must_change_password = 0, updated_at = CURRENT_TIMESTAMP "
        "WHERE phone = ?",
        {hash, phone});
    // A reset is the way back after a lost or stolen password: every session
    // that the old password opened ends with it.
    for (const auto& row : ids) end_account_sessions(conn, row.get_int("id"));
  });
  Json out = Json::object();
  out["success"] = true;
  out["message"] = "密码已重置，请重新登录";
  return out;
}

Json change_account_password(const std::string& phone_in, const std::string& current_password,
                             const std::string& new_password, const std::string& confirm_password) {
  std::string phone = clean_phone(phone_in);
  relay_point();
  // The current password is checked before any rule on the new one, so those errors are told only
  // to someone holding the current password.
  auto account = account_by_phone(phone, true);
  if (!account) {
    verify_password(current_password, timing_dummy_hash());
    throw ApiError(401, "手机号或原密码错误");
  }
  std::string old_hash = account->get_text("password_hash");
  if (!verify_password(current_password, old_hash)) throw ApiError(401, "手机号或原密码错误");
  if (new_password != confirm_password) throw ApiError(400, "两次输入的新密码不一致");
  if (utf8_length(new_password) < 6) throw ApiError(400, "新密码至少需要 6 位");
  // The new password is verified against the old hash, because only the hash is stored.
  if (verify_password(new_password, old_hash)) throw ApiError(400, "新密码不能与原密码相同");
  std::string hash = hash_password(new_password);
  int64_t id = account->get_int("id");
  db::unit_of_work([&](db::Connection& conn) {
    conn.execute(
        "UPDATE auth_users SET password_hash = ?, must_change_password = 0, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ?",
        {hash, id});
    // No token is kept, so the caller's own session ends too, and the answer asks for a new
    // sign-in.
    end_account_sessions(conn, id);
  });
  Json out = Json::object();
  out["success"] = true;
  out["message"] = "密码修改成功，请使用新密码重新登录";
  return out;
}

Json change_password(const CurrentUser& user, const std::string& current_password, const std::string& new_password) {
  if (utf8_length(new_password) < 6) throw ApiError(400, "新密码至少6位");
  // The person's own local account: never a member id read as an account id.
  std::optional<db::Row> account;
  // Without a linked local account there is nothing to check against, and the answer is 400.
  if (user.legacy_user_id)
    account = db::fetch_one("SELECT id, password_hash FROM auth_users WHERE id = ?", {*user.legacy_user_id});
  if (!account || !verify_password(current_password, account->get_text("password_hash")))
    throw ApiError(400, "当前密码不正确");
  std::string hash = hash_password(new_password);
  int64_t id = account->get_int("id");
  db::unit_of_work([&](db::Connection& conn) {
    conn.execute("UPDATE auth_users SET password_hash = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?", {hash, id});
    // The current session continues; every other session of the account ends.
    end_account_sessions(conn, id, user.token_id);
  });
  audit::write_audit_log(audit::audit_entry_for(user, "AUTH", "CHANGE_PASSWORD", "用户修改密码：" + user.name));
  Json out = Json::object();
  out["success"] = true;
  out["message"] = "密码已修改，请重新登录";
  return out;
}

// Unlike the sign-in answer, this includes the company status, workspace and tenant, and repeats
// the id as user_id.
Json me(const CurrentUser& user) {
  Json out = Json::object();
  Json u = Json::object();
  u["id"] = user.user_id;
  u["user_id"] = user.user_id;
  u["member_id"] = user.member_id;
  u["legacy_user_id"] = user.legacy_user_id ? Json(*user.legacy_user_id) : Json(nullptr);
  u["account_id"] = user.account_id;
  u["customer_company_id"] = user.customer_company_id ? Json(*user.customer_company_id) : Json(nullptr);
  u["name"] = user.name;
  u["phone"] = user.phone;
  u["role"] = user.role;
  u["business_role"] = user.business_role.empty() ? "staff" : user.business_role;
  u["data_scope"] = user.data_scope.empty() ? "company" : user.data_scope;
  u["status"] = user.user_status;
  u["user_status"] = user.user_status;
  u["avatar_updated_at"] = user.avatar_updated_at.empty() ? Json(nullptr) : Json(user.avatar_updated_at);
  u["must_change_password"] = user.must_change_password;
  u["company_status"] = user.company_status;
  u["workspace_id"] = user.workspace_id;
  u["tenant_id"] = user.tenant_id;
  out["user"] = u;
  out["company"] = company_summary(user.customer_company_id);
  add_access_summaries(out, user);
  return out;
}

Json check(const CurrentUser& user, const std::string& module, const std::string& action) {
  // include_context fills effective_scope; the summaries are computed whatever the decision is.
  Decision d = check_permission(user.role, module, action, user.customer_company_id, user.business_role,
                                user.data_scope, /*include_context=*/true);
  Json out = Json::object();
  out["allowed"] = d.allowed;
  out["reason"] = d.reason;
  out["reason_code"] = d.reason_code;
  out["effective_scope"] = d.effective_scope;
  out["module"] = module;
  out["action"] = action;
  out["permissions"] = build_permissions(user.role, user.customer_company_id, user.business_role);
  out["module_permissions"] = build_module_permissions(user.role, user.customer_company_id, user.business_role);
  return out;
}

void sign_out(const CurrentUser& user) {
  // The result of logout is not checked, so sign-out also answers for an already ended session.
  // The authorization token stored under this token id is then forgotten and the logout is
  // audited.
  logout(user.token_id);
  accounts::forget_authorization_token(user.token_id);
  audit::write_audit_log(audit::audit_entry_for(user, "AUTH", "LOGOUT", "用户退出：" + user.name));
}

}  // namespace app::services::identity
