/*
 * Calls the account service over HTTP and turns each answer into a JSON result or a
 * NetworkIdentityUnavailable or NetworkIdentityRejected exception. Each public call builds a path
 * and a JSON body; call_account_service sends it with send, then judges status and body by the
 * call's CallGroup. One lock-guarded struct holds the shared httplib client, its base URL and its
 * timeouts. The client is built on first use and dropped after a connect failure, on
 * set_client_timeouts and on close_account_client. normalize_sign_in_answer reshapes sign-in
 * answers from accounts, memberships and workspaces into user and company fields.
 */
#include "app/services/accounts/client.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "app/core/config.h"
#include "app/core/errors.h"
#include "app/core/logging.h"
#include "app/core/strings.h"

namespace app::services::accounts {

namespace {

// Messages for NetworkIdentityUnavailable: UNREACHABLE after a transport failure, ANSWER_BROKEN
// for an unreadable or unexpected answer, and SERVICE_DOWN for a status of 500 or more.
const char* UNREACHABLE = "暂时无法连接账号服务";
const char* ANSWER_BROKEN = "账号服务返回异常";
const char* SERVICE_DOWN = "账号服务暂时不可用";

// The shared client: created on first use, discarded after a failed
// connection and at shutdown, all under one lock. Callers hold a shared
// pointer for the length of their call.
struct SharedClient {
  std::mutex lock;
  std::shared_ptr<httplib::Client> client;
  std::string base_url;
  ClientTimeouts timeouts;
};

SharedClient& shared() {
  static SharedClient s;
  return s;
}

// Converts fractional seconds from the timeouts: 1.5 as microseconds is 1500000, and 0.25 as
// milliseconds is 250.
template <class Duration>
Duration seconds_of(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// Builds a client only when none is held or the base URL has changed, applying the timeouts held
// at that moment. The returned shared pointer keeps the client alive for the call, even if another
// thread discards it meanwhile.
std::shared_ptr<httplib::Client> acquire_client(const std::string& base_url) {
  auto& s = shared();
  std::lock_guard guard(s.lock);
  if (!s.client || s.base_url != base_url) {
    auto c = std::make_shared<httplib::Client>(base_url);
    c->set_connection_timeout(seconds_of<std::chrono::microseconds>(s.timeouts.connect_seconds));
    c->set_read_timeout(seconds_of<std::chrono::microseconds>(s.timeouts.request_seconds));
    c->set_write_timeout(seconds_of<std::chrono::microseconds>(s.timeouts.request_seconds));
    s.client = std::move(c);
    s.base_url = base_url;
  }
  return s.client;
}

// Resets only when the held client is still the one that failed, so a failure on an older client
// does not throw away a newer one.
void discard_client(const std::shared_ptr<httplib::Client>& failed) {
  auto& s = shared();
  std::lock_guard guard(s.lock);
  if (s.client == failed) s.client.reset();
}

// Only failures to connect are retried and discard the client; a read timeout or any other error
// is not retried.
bool is_connect_failure(httplib::Error e) {
  return e == httplib::Error::Connection || e == httplib::Error::ConnectionTimeout;
}

struct RawAnswer {
  int status = 0;
  JsonParse body;
};

// Sends one request; a refused or timed-out connection is retried once
// after the retry delay with a new client; every transport failure is
// "unreachable".
RawAnswer send(const std::string& method, const std::string& path, const Json& body, const std::string& bearer) {
  std::string base = account_service_url();
  if (base.empty()) throw NetworkIdentityUnavailable("未配置独立账号服务地址");
  httplib::Headers headers{{"Accept", "application/json"}};
  if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
  // A null body sends an empty payload; GET and DELETE send none at all.
  std::string payload = body.is_null() ? std::string() : body.dump();
  for (int attempt = 1;; ++attempt) {
    auto client = acquire_client(base);
    // A method outside the five leaves this Unknown error, which is not a connect failure, so it
    // raises UNREACHABLE at once.
    httplib::Result res{nullptr, httplib::Error::Unknown};
    if (method == "GET") res = client->Get(path, headers);
    else if (method == "POST") res = client->Post(path, headers, payload, "application/json");
    else if (method == "PUT") res = client->Put(path, headers, payload, "application/json");
    else if (method == "PATCH") res = client->Patch(path, headers, payload, "application/json");
    else if (method == "DELETE") res = client->Delete(path, headers);
    // Every HTTP answer returns here, 4xx and 5xx included; judging the status is left to the
    // readers.
    if (res) return {res->status, parse_json(res->body)};
    httplib::Error error = res.error();
    if (is_connect_failure(error)) discard_client(client);
    // A connect failure is retried until ACCOUNT_CONNECT_ATTEMPTS attempts have been made. Each
    // retry takes a fresh client, since the failed one was discarded.
    if (!is_connect_failure(error) || attempt >= ACCOUNT_CONNECT_ATTEMPTS) {
      logger()->warn("account service {} {} failed: {}", method, path, httplib::to_string(error));
      throw NetworkIdentityUnavailable(UNREACHABLE);
    }
    // The delay is read through client_timeouts, so no lock is held while sleeping.
    std::this_thread::sleep_for(seconds_of<std::chrono::milliseconds>(client_timeouts().retry_delay_seconds));
  }
}

// Uses the service's detail only when it is a string with something besides whitespace, and then
// returns it untrimmed.
std::string detail_text(const Json& body, const std::string& fallback) {
  if (body.is_object() && body.contains("detail") && body["detail"].is_string()) {
    std::string d = body["detail"].get<std::string>();
    if (!trim(d).empty()) return d;
  }
  return fallback;
}

// The body is checked before the status, so a 5xx with a non-JSON body reports ANSWER_BROKEN
// rather than SERVICE_DOWN. A 4xx becomes a rejection with the service's detail, or
// default_detail, and keeps the same status.
Json read_public(const RawAnswer& a, const std::string& default_detail) {
  if (!a.body.ok() || !a.body.value.is_object()) throw NetworkIdentityUnavailable(ANSWER_BROKEN);
  if (a.status >= 500) throw NetworkIdentityUnavailable(SERVICE_DOWN);
  if (a.status >= 400) throw NetworkIdentityRejected(detail_text(a.body.value, default_detail), a.status);
  return a.body.value;
}

Json read_for_account(const RawAnswer& a) {
  // A 401 is checked before the body, so an ended session is reported as such even when the answer
  // cannot be parsed.
  if (a.status == 401) throw NetworkIdentityRejected("登录状态已失效，请重新登录", 401);
  if (!a.body.ok() || !a.body.value.is_object()) throw NetworkIdentityUnavailable(ANSWER_BROKEN);
  if (a.status == 403) {
    std::string d = detail_text(a.body.value, "");
    // A 403 keeps the service's detail only when it is one of the two known texts. Anything else,
    // a blank detail included, becomes the first of them.
    if (d != "当前账号不能进入该工作空间" && d != "当前账号尚未加入工作空间") d = "当前账号不能进入该工作空间";
    throw NetworkIdentityRejected(d, 403);
  }
  // Any other 4xx or 5xx is treated as a broken answer, not a refusal.
  if (a.status >= 400) throw NetworkIdentityUnavailable(ANSWER_BROKEN);
  return a.body.value;
}

// Same rules as read_public, but with a fixed fallback detail.
Json read_workspace(const RawAnswer& a) {
  if (!a.body.ok() || !a.body.value.is_object()) throw NetworkIdentityUnavailable(ANSWER_BROKEN);
  if (a.status >= 500) throw NetworkIdentityUnavailable(SERVICE_DOWN);
  if (a.status >= 400) throw NetworkIdentityRejected(detail_text(a.body.value, "账号服务请求未通过"), a.status);
  return a.body.value;
}

// Returns the value of the first key, in the order given, that json_text reads as non-blank; ""
// when there is none.
std::string first_text(const Json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::string v = json_text(o, k);
    if (!trim(v).empty()) return v;
  }
  return "";
}

// True only for a JSON true; the text "true" and the number 1 count as false.
bool flag_of(const Json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_boolean() && o[key].get<bool>();
}

// Membership values win over account ones for role, business role and status. super_admin becomes
// company_admin, and a missing role is staff: a blank membership role with account role
// "super_admin" gives "company_admin". data_scope is set only when the membership has one.
Json normalized_user(const Json& account, const Json& membership) {
  Json user = Json::object();
  user["account_id"] = first_text(account, {"account_id", "id"});
  user["name"] = first_text(account, {"name", "display_name"});
  user["phone"] = json_text(account, "phone");
  std::string role = first_text(membership, {"management_role", "role"});
  if (role.empty()) role = first_text(account, {"management_role", "role"});
  user["role"] = role == "super_admin" ? "company_admin" : (role.empty() ? "staff" : role);
  std::string business = first_text(membership, {"business_role"});
  if (business.empty()) business = json_text(account, "business_role");
  user["business_role"] = business.empty() ? "staff" : business;
  std::string status = first_text(membership, {"status"});
  if (status.empty()) status = json_text(account, "status");
  user["status"] = status.empty() ? "active" : status;
  user["must_change_password"] = flag_of(account, "must_change_password");
  std::string scope = first_text(membership, {"data_scope"});
  if (!scope.empty()) user["data_scope"] = scope;
  return user;
}

Json finish(const RawAnswer& raw, CallGroup group, const std::string& default_detail) {
  switch (group) {
    case CallGroup::Public: return read_public(raw, default_detail);
    case CallGroup::ForAccount: return read_for_account(raw);
    case CallGroup::Workspace: return read_workspace(raw);
  }
  return Json::object();
}

// Every value becomes a JSON string.
Json body_of(std::initializer_list<std::pair<const char*, std::string>> fields) {
  Json b = Json::object();
  for (const auto& [k, v] : fields) b[k] = v;
  return b;
}

// The workspace id is percent-encoded, so "a/b" becomes "a%2Fb" and cannot reach a different path.
std::string workspace_path(const std::string& workspace_id, const std::string& tail = "") {
  return "/api/client/workspaces/" + path_segment(workspace_id) + tail;
}

}  // namespace

// Integers become decimal text, so an account id of 42 reads "42". Floats, booleans, null,
// objects, missing keys and a non-object all give "".
std::string json_text(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key)) return "";
  const Json& v = o[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return "";
}

// Dropping the client makes the next call build one with the new timeouts; calls already under way
// keep their old client.
void set_client_timeouts(const ClientTimeouts& timeouts) {
  auto& s = shared();
  std::lock_guard guard(s.lock);
  s.timeouts = timeouts;
  s.client.reset();
}

ClientTimeouts client_timeouts() {
  auto& s = shared();
  std::lock_guard guard(s.lock);
  return s.timeouts;
}

// Prefers account_public_url and falls back to identity_url, warning about the latter once per
// process. Trailing slashes are removed, so the base joins paths that start with "/" without a
// doubled slash.
std::string account_service_url() {
  std::string url = trim(config().account_public_url);
  if (url.empty()) {
    url = trim(config().identity_url);
    if (!url.empty()) {
      static std::once_flag warned;
      std::call_once(warned, [] {
        logger()->warn("PROJECT_SETTLEMENT_IDENTITY_URL 已弃用，请改用 PROJECT_SETTLEMENT_ACCOUNT_URL");
      });
    }
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void close_account_client() {
  auto& s = shared();
  std::lock_guard guard(s.lock);
  s.client.reset();
}

// Keeps letters, digits, -, _, . and ~, and writes every other byte as %XX in upper-case hex. A
// space becomes %20, and each byte of a multi-byte character is encoded on its own.
std::string path_segment(const std::string& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Json call_account_service(const std::string& method, const std::string& path, const Json& body,
                          const std::string& bearer, CallGroup group, const std::string& default_detail) {
  return finish(send(method, path, body, bearer), group, default_detail);
}

// Any role other than super_admin, an empty one included, becomes staff.
std::string management_role_from_service(const std::string& role) {
  return role == "super_admin" ? "company_admin" : "staff";
}

// Accepts both naming schemes; any other role is a 400 ApiError.
std::string management_role_to_service(const std::string& role) {
  if (role == "super_admin" || role == "company_admin") return "super_admin";
  if (role == "staff" || role == "member") return "member";
  throw ApiError(400, "公司管理角色无效");
}

// Returns null for a non-object. company_code repeats workspace_id, and a blank data_location
// becomes "unselected". data_mode is "standalone" for "local" and the location otherwise. With
// {"id":"w1","status":"suspended"}, workspace_id is w1, and lifecycle_status and status are both
// suspended.
Json normalize_company(const Json& company) {
  if (!company.is_object()) return nullptr;
  Json c = company;
  std::string workspace_id = first_text(company, {"workspace_id", "id"});
  c["workspace_id"] = workspace_id;
  c["company_code"] = workspace_id;
  if (!c.contains("company_name") || !c["company_name"].is_string()) c["company_name"] = json_text(company, "name");
  std::string location = trim(json_text(company, "data_location"));
  if (location.empty()) location = "unselected";
  c["data_location"] = location;
  c["data_mode"] = location == "local" ? "standalone" : location;
  std::string lifecycle = first_text(company, {"lifecycle_status", "workspace_lifecycle_status", "status"});
  if (lifecycle.empty()) lifecycle = "active";
  c["lifecycle_status"] = lifecycle;
  c["workspace_lifecycle_status"] = lifecycle;
  std::string status = json_text(company, "status");
  c["status"] = status.empty() ? lifecycle : status;
  return c;
}

// Answers without any of the identity keys are returned unchanged.
Json normalize_sign_in_answer(const Json& answer) {
  static const char* identity_keys[] = {"account", "workspace", "workspaces", "membership",
                                        "requires_workspace_selection"};
  bool identity = false;
  for (const char* k : identity_keys) identity = identity || answer.contains(k);
  if (!identity) return answer;
  Json out = Json::object();
  // Every other key is copied as it came. The identity keys are replaced by user, companies,
  // company, requires_company_selection and workspace_lifecycle_status.
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    const std::string& k = it.key();
    if (k == "account" || k == "workspace" || k == "workspaces" || k == "membership" ||
        k == "requires_workspace_selection")
      continue;
    out[k] = it.value();
  }
  Json account = answer.value("account", Json::object());
  Json membership = answer.value("membership", Json::object());
  out["user"] = normalized_user(account, membership);
  Json companies = Json::array();
  // Workspace entries that are not objects are skipped.
  if (answer.contains("workspaces") && answer["workspaces"].is_array())
    for (const auto& w : answer["workspaces"])
      if (w.is_object()) companies.push_back(normalize_company(w));
  out["companies"] = companies;
  Json company = answer.contains("workspace") ? normalize_company(answer["workspace"]) : Json(nullptr);
  // A current workspace whose lifecycle is cancelled refuses the sign-in, whatever other companies
  // are listed. That lifecycle may have come from the workspace's status.
  if (company.is_object() && company["lifecycle_status"] == "cancelled")
    throw NetworkIdentityRejected("该公司已撤销开户，不能继续登录", 403, "workspace_cancelled");
  out["company"] = company;
  out["requires_company_selection"] = flag_of(answer, "requires_workspace_selection");
  // Taken from the company when there is one, otherwise from the answer's own text.
  out["workspace_lifecycle_status"] =
      company.is_object() ? company["workspace_lifecycle_status"] : Json(json_text(answer, "workspace_lifecycle_status"));
  return out;
}

Json send_sms(const std::string& phone, const std::string& purpose) {
  return call_account_service("POST", "/api/client/sms/send", body_of({{"phone", phone}, {"purpose", purpose}}), "",
                              CallGroup::Public);
}

Json register_account(const RemoteRegistration& r) {
  Json b = body_of({{"phone", r.phone},
                    {"password", r.password},
                    {"confirm_password", r.confirm_password},
                    {"name", r.name},
                    {"company_name", r.company_name},
                    {"code", r.code},
                    {"request_id", r.request_id}});
  return normalize_sign_in_answer(call_account_service("POST", "/api/client/register", b, "", CallGroup::Public));
}

Json reset_password(const std::string& phone, const std::string& password, const std::string& confirm_password,
                    const std::string& code, const std::string& request_id) {
  Json b = body_of({{"phone", phone},
                    {"password", password},
                    {"confirm_password", confirm_password},
                    {"code", code},
                    {"request_id", request_id}});
  return call_account_service("POST", "/api/client/reset-password", b, "", CallGroup::Public);
}

Json login(const std::string& phone, const std::string& password) {
  return normalize_sign_in_answer(call_account_service(
      "POST", "/api/client/login", body_of({{"phone", phone}, {"password", password}}), "", CallGroup::Public,
      "登录请求未通过"));
}

Json sms_login(const std::string& phone, const std::string& code, const std::string& request_id) {
  return normalize_sign_in_answer(
      call_account_service("POST", "/api/client/sms-login",
                           body_of({{"phone", phone}, {"code", code}, {"request_id", request_id}}), "",
                           CallGroup::Public));
}

Json select_workspace(const std::string& selection_token, const std::string& workspace_id) {
  return normalize_sign_in_answer(call_account_service(
      "POST", "/api/client/select-workspace",
      body_of({{"selection_token", selection_token}, {"workspace_id", workspace_id}}), "", CallGroup::Public,
      "公司选择已失效，请重新登录"));
}

Json switch_workspace(const std::string& token, const std::string& workspace_id) {
  return normalize_sign_in_answer(call_account_service(
      "POST", "/api/client/switch-workspace", body_of({{"workspace_id", workspace_id}}), token, CallGroup::ForAccount));
}

// A wrong current password is the person's mistake, not an outage: 4xx
// answers other than 401 and 403 are refusals with the service's message.
Json change_password(const std::string& token, const std::string& current_password, const std::string& new_password,
                     const std::string& confirm_password) {
  // Calls send directly, so that other 4xx answers can be handled before read_for_account.
  RawAnswer raw = send("POST", "/api/client/change-password",
                       body_of({{"current_password", current_password},
                                {"new_password", new_password},
                                {"confirm_password", confirm_password}}),
                       token);
  // A 400 with a JSON body becomes a rejection carrying the service's detail. A 4xx with an
  // unreadable body still goes to read_for_account and reports a broken answer.
  if (raw.status >= 400 && raw.status < 500 && raw.status != 401 && raw.status != 403 && raw.body.ok() &&
      raw.body.value.is_object())
    throw NetworkIdentityRejected(detail_text(raw.body.value, "认证请求未通过"), raw.status);
  return read_for_account(raw);
}

void logout(const std::string& token) {
  try {
    call_account_service("POST", "/api/client/logout", Json::object(), token, CallGroup::ForAccount);
  } catch (const NetworkIdentityRejected& r) {
    // A 401 means the session has already ended, so logout counts it as done; other failures
    // propagate.
    if (r.status() != 401) throw;
  }
}

bool verify_password(const std::string& token, const std::string& password) {
  Json a = call_account_service("POST", "/api/client/verify-password", body_of({{"password", password}}), token,
                                CallGroup::ForAccount);
  // Only an explicit true in verified counts.
  return flag_of(a, "verified");
}

Json set_data_location(const std::string& token, const std::string& workspace_id, const std::string& location) {
  return call_account_service("PUT", workspace_path(workspace_id, "/data-location"),
                              body_of({{"data_location", location}}), token, CallGroup::Workspace);
}

Json list_members(const std::string& token, const std::string& workspace_id) {
  return call_account_service("GET", workspace_path(workspace_id, "/members"), nullptr, token, CallGroup::Workspace);
}

Json add_member(const std::string& token, const std::string& workspace_id, const Json& member) {
  return call_account_service("POST", workspace_path(workspace_id, "/members"), member, token, CallGroup::Workspace);
}

Json update_member(const std::string& token, const std::string& workspace_id, const std::string& account_id,
                   const Json& changes) {
  // Member ids are percent-encoded like the workspace id.
  return call_account_service("PATCH", workspace_path(workspace_id, "/members/" + path_segment(account_id)), changes,
                              token, CallGroup::Workspace);
}

Json remove_member(const std::string& token, const std::string& workspace_id, const std::string& account_id) {
  return call_account_service("DELETE", workspace_path(workspace_id, "/members/" + path_segment(account_id)), nullptr,
                              token, CallGroup::Workspace);
}

Json update_pending_member(const std::string& token, const std::string& workspace_id, const std::string& grant_id,
                           const Json& changes) {
  return call_account_service("PATCH", workspace_path(workspace_id, "/pending-members/" + path_segment(grant_id)),
                              changes, token, CallGroup::Workspace);
}

Json rename_workspace(const std::string& token, const std::string& workspace_id, const std::string& company_name) {
  return call_account_service("PATCH", workspace_path(workspace_id), body_of({{"company_name", company_name}}), token,
                              CallGroup::Workspace);
}

Json admin_authorization(const std::string& token, const std::string& workspace_id) {
  return call_account_service("GET", workspace_path(workspace_id, "/admin-authorization"), nullptr, token,
                              CallGroup::Workspace);
}

Json admin_transfer_candidates(const std::string& token, const std::string& workspace_id) {
  return call_account_service("GET", workspace_path(workspace_id, "/admin-transfer/candidates"), nullptr, token,
                              CallGroup::Workspace);
}

Json admin_transfer_code(const std::string& token, const std::string& workspace_id,
                         const std::string& target_account_id) {
  return call_account_service("POST", workspace_path(workspace_id, "/admin-transfer/code"),
                              body_of({{"target_account_id", target_account_id}}), token, CallGroup::Workspace);
}

Json admin_transfer(const std::string& token, const std::string& workspace_id, const Json& body) {
  return call_account_service("POST", workspace_path(workspace_id, "/admin-transfer"), body, token,
                              CallGroup::Workspace);
}

Json submit_feedback(const std::string& token, const std::string& workspace_id, const Json& body) {
  return call_account_service("POST", workspace_path(workspace_id, "/feedback"), body, token, CallGroup::Workspace);
}

}  // namespace app::services::accounts
