/*
 * Provides the shared code of the account service: route wrapping, JSON field readers, password
 * and token hashing, caller and workspace checks, verification codes, and the JSON shapes of
 * sign-in answers. add_route wraps every handler, so the body is parsed once, errors become JSON
 * answers and each non-control call is recorded with password fields masked. Authenticated
 * handlers call require_caller or require_workspace_caller. These find an unrevoked, unexpired
 * token by its SHA-256 hash, then load the account, membership and workspace rows. issue_code
 * stores verification codes as HMACs bound to phone and purpose, and check_code consumes each code
 * at most once.
 */
#include "tools/account-service/common.h"

#include <httplib.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "app/core/clock.h"
#include "app/core/crypto.h"
#include "app/core/strings.h"
#include "app/services/identity/passwords.h"

namespace account_service {

namespace {

// Matches any key that contains "password", so "current_password", "new_password" and
// "confirm_password" are all masked. Only top-level keys are checked; nested values are copied as
// they are.
bool is_masked_key(const std::string& key) { return key.find("password") != std::string::npos; }

Json masked(const Json& body) {
  if (!body.is_object()) return body;
  Json out = Json::object();
  for (auto it = body.begin(); it != body.end(); ++it)
    out[it.key()] = is_masked_key(it.key()) ? Json("***") : it.value();
  return out;
}

Json parse_body(const Request& req) {
  // An empty or whitespace-only body becomes {}, so routes that take no body still work. JSON that
  // is not an object, such as [] or 5, is rejected with 400.
  if (app::trim(req.body).empty()) return Json::object();
  auto parsed = app::parse_json(req.body);
  if (!parsed.ok() || !parsed.value.is_object()) fail(400, "请求内容必须是JSON对象");
  return parsed.value;
}

app::http::Response forced_answer(const Fault& f) {
  // A raw body lets a test force a non-JSON answer. Otherwise the fault's JSON body is used, or a
  // default detail when that body is null.
  if (f.raw_body) return app::http::Response::bytes(*f.raw_body, "text/plain; charset=utf-8", f.status);
  Json body = f.body.is_null() ? Json{{"detail", "测试控制强制的回答"}} : f.body;
  return app::http::Response::json(body, f.status);
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

std::string six_digit_code() {
  // Rejection sampling keeps the draw uniform below 10^6.
  const uint32_t limit = 4294000000u;  // a multiple of 10^6
  while (true) {
    std::string b = app::random_bytes(4);
    uint32_t v = 0;
    // The four random bytes are read big-endian into one 32-bit value.
    for (char ch : b) v = (v << 8) | static_cast<unsigned char>(ch);
    // Values from 4,294,000,000 to 4,294,967,295 are redrawn. Each remainder mod 10^6 then comes
    // from exactly 4294 accepted values.
    if (v >= limit) continue;
    std::string code = std::to_string(v % 1000000);
    // Pads with leading zeros: v % 10^6 = 42 gives "000042".
    return std::string(6 - code.size(), '0') + code;
  }
}

std::string code_hash(Service& s, const std::string& phone, const std::string& purpose, const std::string& code) {
  // The HMAC input joins phone, purpose and code with "|" and is keyed by the service's code
  // secret. A code issued for one purpose therefore has a different hash under any other purpose.
  return app::to_hex(app::hmac_sha256(s.code_secret(), phone + "|" + purpose + "|" + code));
}

void deliver_code(Service& s, const std::string& phone, const std::string& purpose, const std::string& code,
                  const std::string& request_id) {
  // The log line contains the plain code along with the phone, purpose and request id.
  std::string line = "verification code for " + phone + " (" + purpose + "): " + code + " request_id=" + request_id;
  s.log().line(line);
  // When a code file is set in the options, each code is also appended to it as one timestamped
  // line.
  if (!s.options().code_file.empty()) {
    std::ofstream f(s.options().code_file, std::ios::app);
    f << app::utc_timestamp() << " " << phone << " " << purpose << " " << code << " request_id=" << request_id
      << "\n";
  }
  s.remember_code(phone, SentCode{purpose, code, request_id});
}

void cloud_put(Service& s, const std::string& path, const Json& body) {
  const auto& o = s.options();
  // Without a cloud URL or service key, cloud calls only write a log line and return, so the
  // caller carries on.
  if (o.cloud_business_url.empty() || o.cloud_service_key.empty()) {
    s.log().line("cloud side not configured; skipped PUT " + path);
    return;
  }
  httplib::Client cli(o.cloud_business_url);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(15);
  httplib::Headers headers{{"X-Account-Service-Key", o.cloud_service_key}};
  auto res = cli.Put(path, headers, body.dump(), "application/json");
  // No response at all, such as a refused connection or a timeout, becomes a 502.
  if (!res) fail(502, "云端业务服务暂时无法连接");
  // Any status of 400 or above becomes a 502. Its detail is the cloud's string "detail" when there
  // is one, otherwise a generic message.
  if (res->status >= 400) {
    auto parsed = app::parse_json(res->body);
    std::string detail = "云端业务服务拒绝了请求";
    if (parsed.ok() && parsed.value.is_object() && parsed.value.contains("detail") &&
        parsed.value["detail"].is_string())
      detail = parsed.value["detail"].get<std::string>();
    s.log().line("cloud side answered " + std::to_string(res->status) + " to PUT " + path + ": " + detail);
    fail(502, detail);
  }
}

}  // namespace

void add_route(Service& s, const std::string& method, const std::string& pattern, JsonHandler h) {
  Service* sp = &s;
  app::http::Route r;
  r.method = method;
  r.pattern = pattern;
  r.access = app::http::anonymous();
  r.handler = [sp, h](Request& req) -> app::http::Response {
    // Paths under /_control/ skip fault injection and call recording, so control calls neither use
    // up a fault nor show up in the call record.
    const bool control = app::starts_with(req.path, "/_control/");
    CallRecord rec;
    rec.at = app::utc_timestamp();
    rec.method = req.method;
    rec.path = req.path;
    // Only the presence of a bearer token and of the named service-key header is recorded, never
    // their values.
    rec.bearer = bearer_token(req).has_value();
    rec.service_key = req.header("X-Cloud-Service-Key").has_value();
    app::http::Response res;
    // take_fault is asked for a fault matching this method and path.
    std::optional<Fault> fault = control ? std::nullopt : sp->take_fault(req.method, req.path);
    // The delay applies even when the fault has no status. In that case the handler still runs
    // afterwards, so the answer is real but late.
    if (fault && fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    // A positive status skips the handler and body parsing, so rec.body stays null for forced
    // answers.
    if (fault && fault->status > 0) {
      res = forced_answer(*fault);
    } else {
      try {
        Json body = parse_body(req);
        // The body is masked before the handler runs. If parse_body throws, rec.body stays null.
        rec.body = masked(body);
        res = app::http::Response::json(h(req, body));
      } catch (const app::ApiError& e) {
        res = app::http::Response::json(e.body(), e.status());
      } catch (const std::exception& e) {
        sp->log().line("internal error on " + req.method + " " + req.path + ": " + e.what());
        res = app::http::Response::json(Json{{"detail", "账号服务内部错误"}}, 500);
      }
    }
    // The status is recorded whichever branch produced the answer.
    rec.status = res.status;
    if (!control) sp->record_call(std::move(rec));
    return res;
  };
  // Every route is registered as anonymous. Authentication happens only inside handlers that call
  // require_caller or require_workspace_caller.
  s.app().router().add(std::move(r));
}

// Always throws, so code after a failing fail() call is never reached.
void fail(int status, const std::string& detail) { throw app::ApiError(status, detail); }

int64_t now_seconds() { return app::unix_now(); }

std::string iso_time(int64_t unix_seconds) {
  return app::utc_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
}

// A number is returned as its JSON text, so 123456 becomes "123456" and a numeric code still
// works. Other types and missing keys give "".
std::string raw_text(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return "";
  const Json& v = body[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return "";
}

std::string text(const Json& body, const char* key) { return app::trim(raw_text(body, key)); }

bool has_key(const Json& body, const char* key) {
  // A key whose value is null counts as absent.
  return body.is_object() && body.contains(key) && !body[key].is_null();
}

std::string clean_phone(const std::string& phone) {
  std::string p = app::trim(phone);
  if (p.empty()) fail(400, "手机号不能为空");
  // One leading plus is allowed, followed by 5 to 20 digits. "+8613800000000" passes, "138-0000"
  // fails, and the trimmed input is returned with its plus kept.
  std::string digits = p[0] == '+' ? p.substr(1) : p;
  if (!all_digits(digits) || digits.size() < 5 || digits.size() > 20) fail(400, "手机号格式不正确");
  return p;
}

void check_new_password(const std::string& password, const std::string& confirmation, const char* too_short,
                        const char* mismatch) {
  // Length is counted in UTF-8 characters, not bytes. The length check comes before the mismatch
  // check.
  if (app::utf8_length(password) < MIN_PASSWORD_LENGTH) fail(400, too_short);
  if (!confirmation.empty() && confirmation != password) fail(400, mismatch);
}

std::string hash_password(Service& s, const std::string& password) {
  int n = s.options().password_iterations;
  std::string salt = app::random_bytes(16);
  std::string key = app::pbkdf2_sha256(password, salt, n, 32);
  // The stored format is pbkdf2_sha256$iterations$salt$key. The 16-byte salt gives 32 hex
  // characters and the 32-byte key gives 64.
  return "pbkdf2_sha256$" + std::to_string(n) + "$" + app::to_hex(salt) + "$" + app::to_hex(key);
}

bool verify_password(const std::string& password, const std::string& stored) {
  return app::services::identity::verify_password(password, stored);
}

std::string random_token(size_t bytes) { return app::base64url_encode(app::random_bytes(bytes)); }

// Tokens are stored only as their SHA-256 hex, so each lookup hashes the token presented.
std::string token_hash(const std::string& token) { return app::sha256_hex(token); }

bool is_sha256_hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char ch : text)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return false;
  return true;
}

std::string percent_encode(const std::string& segment) { return httplib::detail::encode_query_param(segment); }

std::string issue_token(Connection& c, const std::string& kind, const std::string& account_id,
                        const std::string& workspace_id, int64_t ttl) {
  // Expiry is absolute: now plus ttl seconds. The plain token is returned only to the caller.
  std::string token = random_token(32);
  c.execute("INSERT INTO tokens (token_hash, kind, account_id, workspace_id, expires_at) VALUES (?, ?, ?, ?, ?)",
            {token_hash(token), kind, account_id, workspace_id, now_seconds() + ttl});
  return token;
}

std::optional<Row> find_token(Connection& c, const std::string& token, const std::string& kind) {
  // An empty token returns nullopt without a query.
  if (token.empty()) return std::nullopt;
  // The kind must match, so a selection token cannot be used where an access token is required.
  return c.fetch_one(
      "SELECT * FROM tokens WHERE token_hash = ? AND kind = ? AND revoked = 0 AND expires_at > ?",
      {token_hash(token), kind, now_seconds()});
}

void revoke_account_tokens(Connection& c, const std::string& account_id, const std::string& workspace_id) {
  // An empty workspace_id revokes every token of the account; otherwise only the tokens bound to
  // that workspace are revoked.
  if (workspace_id.empty())
    c.execute("UPDATE tokens SET revoked = 1 WHERE account_id = ?", {account_id});
  else
    c.execute("UPDATE tokens SET revoked = 1 WHERE account_id = ? AND workspace_id = ?", {account_id, workspace_id});
}

std::optional<std::string> bearer_token(const Request& req) {
  auto h = req.header("Authorization");
  // The prefix must be exactly "Bearer " in that case with one space, so "bearer abc" gives no
  // token.
  if (!h || !app::starts_with(*h, "Bearer ")) return std::nullopt;
  std::string t = app::trim(h->substr(7));
  if (t.empty()) return std::nullopt;
  return t;
}

Caller require_caller(Connection& c, const Request& req) {
  auto token = bearer_token(req);
  std::optional<Row> row = token ? find_token(c, *token, "access") : std::nullopt;
  // A missing, unknown, revoked or expired token and an inactive account all get the same 401
  // message.
  if (!row) fail(401, "登录状态已失效，请重新登录");
  auto account = c.fetch_one("SELECT * FROM accounts WHERE account_id = ?", {row->get_text("account_id")});
  if (!account || account->get_text("status") != "active") fail(401, "登录状态已失效，请重新登录");
  return Caller{row->get_text("token_hash"), row->get_text("account_id"), row->get_text("workspace_id"), *account};
}

std::optional<Row> find_workspace(Connection& c, const std::string& workspace_id) {
  return c.fetch_one("SELECT * FROM workspaces WHERE workspace_id = ?", {workspace_id});
}

std::optional<Row> find_membership(Connection& c, const std::string& workspace_id, const std::string& account_id) {
  return c.fetch_one("SELECT * FROM memberships WHERE workspace_id = ? AND account_id = ?",
                     {workspace_id, account_id});
}

std::optional<Row> find_account_by_phone(Connection& c, const std::string& phone) {
  return c.fetch_one("SELECT * FROM accounts WHERE phone = ?", {phone});
}

Row require_member(Connection& c, const Caller& caller, const std::string& workspace_id, bool admin) {
  auto ws = find_workspace(c, workspace_id);
  if (!ws) fail(404, "工作空间不存在");
  // The order of checks fixes the error: 404 for an unknown workspace first, then 403 when the
  // token is bound to a different workspace, then membership, lifecycle and role.
  if (caller.workspace_id != workspace_id) fail(403, "当前账号不能进入该工作空间");
  auto m = find_membership(c, workspace_id, caller.account_id);
  if (!m || m->get_text("status") != "active") fail(403, "当前账号尚未加入工作空间");
  if (ws->get_text("lifecycle_status") != "active") fail(403, "当前账号不能进入该工作空间");
  // With admin set, the management role must be exactly super_admin.
  if (admin && m->get_text("management_role") != "super_admin") fail(403, "仅公司超级管理员可操作");
  return *m;
}

WorkspaceCaller require_workspace_caller(Connection& c, const Request& req, bool admin) {
  Caller caller = require_caller(c, req);
  auto named = req.path_params.find("workspace");
  // A "workspace" path parameter takes priority over the workspace bound to the token.
  // require_member then requires the two to match anyway.
  std::string workspace_id = named != req.path_params.end() ? named->second : caller.workspace_id;
  if (workspace_id.empty()) fail(403, "当前账号尚未加入工作空间");
  Row m = require_member(c, caller, workspace_id, admin);
  // Dereferencing is valid because require_member has already failed with 404 if the workspace did
  // not exist.
  return WorkspaceCaller{caller, m, *find_workspace(c, workspace_id)};
}

std::string mask_phone(const std::string& phone) {
  // Inputs shorter than 7 characters are fully hidden. "13800001234" becomes "138****1234".
  if (phone.size() < 7) return "****";
  return phone.substr(0, 3) + "****" + phone.substr(phone.size() - 4);
}

std::string issue_code(Service& s, const std::string& phone, const std::string& purpose) {
  const int64_t now = now_seconds();
  const std::string code = six_digit_code();
  int64_t id = app::db::unit_of_work(
      [&](Connection& c) {
        auto recent = c.fetch_one("SELECT COUNT(*) AS n FROM verification_codes WHERE phone = ? AND created_at >= ?",
                                  {phone, now - CODE_RESEND_SECONDS});
        if (recent->get_int("n") > 0)
          fail(429, "同一手机号 " + std::to_string(CODE_RESEND_SECONDS) + " 秒内只能获取一次验证码");
        auto today = c.fetch_one("SELECT COUNT(*) AS n FROM verification_codes WHERE phone = ? AND created_at >= ?",
                                 {phone, now - now % 86400});
        if (today->get_int("n") >= CODE_DAILY_LIMIT)
          fail(429, "同一手机号当天最多获取 " + std::to_string(CODE_DAILY_LIMIT) + " 次验证码");
        return c.execute(
            "INSERT INTO verification_codes (phone, purpose, code_hash, created_at, expire_at) VALUES (?, ?, ?, ?, ?)",
            {phone, purpose, code_hash(s, phone, purpose, code), now, now + CODE_TTL});
      },
      true, s.db_path());
  // The new row id doubles as the request id that is delivered and returned.
  std::string request_id = std::to_string(id);
  // Delivery happens after the unit of work has ended, so the row already exists when the code is
  // logged.
  deliver_code(s, phone, purpose, code, request_id);
  return request_id;
}

void check_code(Service& s, const std::string& phone, const std::string& purpose, const std::string& code_in,
                const std::string& request_id_in) {
  const std::string code = app::trim(code_in);
  if (code.empty()) fail(400, "验证码不能为空");
  const std::string request_id = app::trim(request_id_in);
  const int64_t now = now_seconds();
  Connection c = s.db();
  app::db::Transaction tx(c, true);
  std::optional<Row> row;
  if (!request_id.empty()) {
    // A request id with non-digits, or with 18 or more digits, finds no row and ends in the 400
    // below. This also keeps stoll away from out-of-range input.
    if (all_digits(request_id) && request_id.size() < 18)
      row = c.fetch_one(
          "SELECT * FROM verification_codes WHERE id = ? AND phone = ? AND purpose = ? AND used_at IS NULL "
          "AND expire_at >= ?",
          {std::stoll(request_id), phone, purpose, now});
  } else {
    // Without a request id, the newest unused and unexpired code for this phone and purpose is
    // used.
    row = c.fetch_one(
        "SELECT * FROM verification_codes WHERE phone = ? AND purpose = ? AND used_at IS NULL AND expire_at >= ? "
        "ORDER BY id DESC LIMIT 1",
        {phone, purpose, now});
  }
  if (!row) fail(400, "验证码错误或已过期");
  // The lock is checked before the comparison, so even the right code is refused until
  // locked_until has passed.
  if (!row->is_null("locked_until") && row->get_int("locked_until") >= now)
    fail(429, "验证码尝试次数过多，请稍后再试");
  if (!app::constant_time_equals(row->get_text("code_hash"), code_hash(s, phone, purpose, code))) {
    int64_t failures = row->get_int("failure_count") + 1;
    // Each miss raises failure_count by one. From CODE_MAX_FAILURES on, the row is locked for
    // CODE_LOCK_SECONDS; below that, locked_until is set to NULL.
    app::db::Value locked = failures >= CODE_MAX_FAILURES ? app::db::Value(now + CODE_LOCK_SECONDS) : app::db::Value();
    c.execute("UPDATE verification_codes SET failure_count = ?, locked_until = ? WHERE id = ?",
              {failures, locked, row->get_int("id")});
    // Committing before fail() keeps the new failure count, even though the call then ends in an
    // error.
    tx.commit();
    fail(400, "验证码错误或已过期");
  }
  // Setting used_at means the same code can never match again.
  c.execute("UPDATE verification_codes SET used_at = ?, failure_count = 0, locked_until = NULL WHERE id = ?",
            {now, row->get_int("id")});
  tx.commit();
}

Json migration_state(Connection& c, const Row& workspace) {
  // The three keys are always present and default to empty strings.
  Json out{{"migration_id", ""}, {"migration_status", ""}, {"migration_target_location", ""}};
  std::string active = workspace.get_text("migration_id");
  // A workspace with an active migration id reports that migration. If the migration row is
  // missing, all three fields stay empty.
  if (!active.empty()) {
    if (auto m = c.fetch_one("SELECT * FROM migrations WHERE migration_id = ?", {active})) {
      out["migration_id"] = active;
      out["migration_status"] = m->get_text("status");
      out["migration_target_location"] = m->get_text("target_location");
    }
    return out;
  }
  // Otherwise only the status of the most recently updated migration with status cloud_active or
  // local_active is reported; the id and target stay empty.
  if (auto last = c.fetch_one("SELECT status FROM migrations WHERE workspace_id = ? AND status IN "
                              "('cloud_active', 'local_active') ORDER BY updated_at DESC, rowid DESC LIMIT 1",
                              {workspace.get_text("workspace_id")}))
    out["migration_status"] = last->get_text("status");
  return out;
}

Json company_json(Service& s, Connection& c, const Row& ws) {
  std::string id = ws.get_text("workspace_id");
  std::string lifecycle = ws.get_text("lifecycle_status");
  // The workspace id is repeated under workspace_id, company_code and cloud_tenant_id, and the
  // lifecycle under three keys.
  Json out{{"workspace_id", id},
           {"company_code", id},
           {"company_name", ws.get_text("company_name")},
           {"data_location", ws.get_text("data_location")},
           {"lifecycle_status", lifecycle},
           {"workspace_lifecycle_status", lifecycle},
           {"status", lifecycle},
           {"cloud_ready", ws.get_int("cloud_ready") != 0},
           {"cloud_tenant_id", id},
           {"cloud_api_base_url", s.options().cloud_business_url}};
  out.update(migration_state(c, ws));
  // Rows from sign_in_answer's join carry role columns; plain workspace rows do not, so these keys
  // are left out.
  if (ws.has("management_role")) {
    out["management_role"] = ws.get_text("management_role");
    out["business_role"] = ws.get_text("business_role");
  }
  return out;
}

Json account_json(const Row& a) {
  return Json{{"account_id", a.get_text("account_id")},
              {"name", a.get_text("name")},
              {"phone", a.get_text("phone")},
              {"status", a.get_text("status")},
              {"must_change_password", a.get_int("must_change_password") != 0}};
}

Json member_json(const Row& a, const Row& m) {
  // A disabled account shows as disabled whatever its membership status.
  std::string status = a.get_text("status") == "disabled" ? "disabled" : m.get_text("status");
  return Json{{"account_id", a.get_text("account_id")},
              {"grant_id", ""},
              {"name", a.get_text("name")},
              {"phone", a.get_text("phone")},
              {"management_role", m.get_text("management_role")},
              {"business_role", m.get_text("business_role")},
              {"status", status},
              {"registration_status", "registered"}};
}

Json sign_in_answer(Service& s, Connection& c, const Row& account, const std::string& workspace_id) {
  const std::string account_id = account.get_text("account_id");
  auto rows = c.fetch_all(
      "SELECT w.*, m.management_role, m.business_role FROM memberships m JOIN workspaces w "
      "ON w.workspace_id = m.workspace_id WHERE m.account_id = ? AND m.status = 'active' "
      "ORDER BY m.rowid",
      {account_id});
  std::optional<Row> selected;
  for (const auto& r : rows)
    if (!workspace_id.empty() && r.get_text("workspace_id") == workspace_id) selected = r;
  if (!workspace_id.empty() && !selected) fail(403, "当前账号尚未加入工作空间");
  // A single membership is chosen automatically. With none, nothing is selected, no selection is
  // required, and an access token without a workspace is issued.
  if (workspace_id.empty() && rows.size() == 1) selected = rows.front();
  // A selection is needed only when nothing was requested and there are at least two memberships.
  const bool requires_selection = !selected && rows.size() > 1;

  Json companies = Json::array();
  for (const auto& r : rows) companies.push_back(company_json(s, c, r));
  Json company = selected ? company_json(s, c, *selected) : Json(nullptr);
  // Without a selected workspace, the roles default to "member" and "staff".
  std::string role = selected ? selected->get_text("management_role") : "member";
  Json user = account_json(account);
  user["role"] = role;
  user["management_role"] = role;
  user["business_role"] = selected ? selected->get_text("business_role") : "staff";
  Json membership = nullptr;
  if (selected)
    membership = Json{{"workspace_id", selected->get_text("workspace_id")},
                      {"account_id", account_id},
                      {"management_role", role},
                      {"business_role", selected->get_text("business_role")},
                      {"status", "active"}};

  Json out{{"success", true},
           {"requires_workspace_selection", requires_selection},
           {"requires_company_selection", requires_selection},
           {"account", account_json(account)},
           {"membership", membership},
           {"workspace", company},
           {"workspaces", companies},
           {"user", user},
           {"company", company},
           {"companies", companies},
           {"workspace_lifecycle_status", selected ? selected->get_text("lifecycle_status") : "active"}};
  if (requires_selection) {
    // The selection token is bound to no workspace.
    out["selection_token"] = issue_token(c, "selection", account_id, "", SELECTION_TOKEN_TTL);
    out["selection_expires_in"] = SELECTION_TOKEN_TTL;
  } else {
    out["access_token"] = issue_token(c, "access", account_id, selected ? selected->get_text("workspace_id") : "",
                                      ACCESS_TOKEN_TTL);
    out["token_type"] = "bearer";
    out["expires_in"] = ACCESS_TOKEN_TTL;
  }
  return out;
}

void cloud_ensure_workspace(Service& s, const std::string& workspace_id) {
  // Percent-encoding keeps the workspace id inside one path segment.
  cloud_put(s, "/api/internal/cloud/workspaces/" + percent_encode(workspace_id) + "/ensure", Json::object());
}

void cloud_write_freeze(Service& s, const std::string& workspace_id, bool frozen, const std::string& migration_id) {
  cloud_put(s, "/api/internal/cloud/workspaces/" + percent_encode(workspace_id) + "/write-freeze",
            Json{{"frozen", frozen}, {"migration_id", migration_id}});
}

}  // namespace account_service
