/*
 * Carries out the sign-in routes that go through the account service. Each route relays a request,
 * opens or updates an identity session, and answers with identity_answer's JSON. connect_data then
 * picks local, cloud or unselected data from the company's data_location or data_mode. A local
 * connection opens the company database, signs the member in locally and stores that business
 * token in the session. Business tokens are revoked before a company switch, a data-location
 * choice or a logout, and after any 401 on the session's account token. When the service is
 * unreachable, password login falls back to the identity saved at the last online login.
 */
#include "app/services/network_identity/network_sign_in.h"

#include "app/core/config.h"
#include "app/core/errors.h"
#include "app/core/logging.h"
#include "app/core/request_context.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/services/accounts/authorization_tokens.h"
#include "app/services/accounts/client.h"
#include "app/services/company_workspaces/company_workspaces.h"
#include "app/services/identity/sessions.h"
#include "app/services/identity/tokens.h"
#include "app/services/members/projection.h"
#include "app/services/network_identity/identity_sessions.h"
#include "app/services/network_identity/offline_identity.h"
#include "app/services/workspace/workspace.h"

namespace app::services::network_identity {

namespace {

using members::json_text;
namespace fs = std::filesystem;

// Runs a call to the account service and answers its failures as the routes
// do: a refusal with its own status and message, an outage with 503.
template <class F>
auto relayed(F&& f) {
  try {
    return f();
  } catch (const accounts::NetworkIdentityRejected& r) {
    throw ApiError(r.status(), std::string(r.what()));
  } catch (const accounts::NetworkIdentityUnavailable& u) {
    throw ApiError(503, std::string(u.what()));
  }
}

// This declaration lets relayed_for call it before its definition below.
void revoke_business_token(const IdentitySession& s);

// The same for calls made with the session's account token: a 401 means the
// account signed out elsewhere or was removed, so this sign-in ends too.
template <class F>
auto relayed_for(const IdentitySession& s, F&& f) {
  // The 401 is seen after relayed has converted it. The business token is revoked before the
  // session is forgotten, because revoking updates the session. Later uses of the identity token
  // then answer 401 as well, and the error is rethrown unchanged.
  try {
    return relayed(f);
  } catch (const ApiError& e) {
    if (e.status() == 401) {
      revoke_business_token(s);
      forget_identity_session(s.token);
    }
    throw;
  }
}

// The code key is left out when code is empty.
Json connection(const std::string& mode, const std::string& status, const std::string& message,
                const std::string& code = "") {
  Json c = Json::object();
  c["mode"] = mode;
  c["status"] = status;
  c["message"] = message;
  if (!code.empty()) c["code"] = code;
  return c;
}

// data_location wins only for its three known values. Otherwise data_mode decides: data_location
// "remote" with data_mode "standalone" gives "standalone", and having neither gives an empty
// string.
std::string data_mode_of(const Json& identity) {
  const Json company = identity.value("company", Json::object());
  std::string location = json_text(company, "data_location");
  if (location == "cloud" || location == "local" || location == "unselected") return location;
  return json_text(company, "data_mode");
}

Json not_started(const Json& identity) { return connection(data_mode_of(identity), "not_started", "尚未连接公司数据"); }

// The business token is answered only for a connected, non-cloud connection. lifecycle falls back
// from the top level to the company, then to "active". cloud_gateway is true with a remote token
// or a data_connection whose source is "mirror".
Json identity_answer(const IdentitySession& s) {
  const Json& id = s.identity;
  Json out = Json::object();
  out["success"] = true;
  out["authenticated"] = true;
  out["identity_token"] = s.token;
  out["requires_company_selection"] = id.value("requires_company_selection", Json(false));
  out["companies"] = id.value("companies", Json::array());
  out["company"] = id.value("company", Json(nullptr));
  out["user"] = id.value("user", Json::object());
  out["permissions"] = id.value("permissions", Json::object());
  out["module_permissions"] = id.value("module_permissions", Json::object());
  std::string lifecycle = json_text(id, "workspace_lifecycle_status");
  if (lifecycle.empty()) lifecycle = json_text(id.value("company", Json::object()), "workspace_lifecycle_status");
  out["workspace_lifecycle_status"] = lifecycle.empty() ? "active" : lifecycle;
  out["account_id"] = s.account_id;
  out["workspace_id"] = s.workspace_id;
  out["data_connection"] = s.data_connection;
  out["cloud_gateway"] = !s.remote_business_token.empty() || json_text(s.data_connection, "source") == "mirror";
  if (!s.business_token.empty() && json_text(s.data_connection, "status") == "connected" &&
      json_text(s.data_connection, "mode") != "cloud")
    out["token"] = s.business_token;
  return out;
}

// Keeps the phone the person signed in with when the service gives none.
Json with_phone(Json identity, const std::string& phone) {
  // A user value that is not an object is replaced, so the phone can always be written.
  if (!identity.contains("user") || !identity["user"].is_object()) identity["user"] = Json::object();
  if (trim(json_text(identity["user"], "phone")).empty()) identity["user"]["phone"] = phone;
  return identity;
}

// The tokens are read from the raw answer, because public_identity drops them from the stored
// identity.
Json start_identity_session(const Json& answer, const std::string& reconnect_secret, bool allow_new_workspace) {
  IdentitySession s;
  s.identity = public_identity(answer);
  s.central_access_token = json_text(answer, "access_token");
  s.selection_token = json_text(answer, "selection_token");
  s.account_reconnect_secret = reconnect_secret;
  s.allow_new_local_workspace = allow_new_workspace;
  s.data_connection = not_started(s.identity);
  return identity_answer(issue_identity_session(std::move(s)));
}

// Ends the local session of the business token (in the database its claims
// name), forgets its remembered account token and clears it from the
// identity session.
void revoke_business_token(const IdentitySession& s) {
  // Expiry is not verified, so an expired token is still logged out. With no database path, logout
  // runs in a scope without one. With a path whose file is gone, the local logout is skipped.
  // Failures are only logged, so the remembered token is still forgotten and the session field
  // still cleared.
  if (s.business_token.empty()) return;
  auto claims = identity::decode_access_token(s.business_token, /*verify_expiry=*/false);
  if (claims) {
    std::string token_id = json_text(*claims, "jti");
    try {
      auto database = workspace::token_database_path(json_text(*claims, "workspace"), json_text(*claims, "tenant"));
      std::error_code ec;
      if (!database || fs::exists(*database, ec)) {
        WorkspaceDatabaseScope scope(database);
        identity::logout(token_id);
      }
    } catch (const std::exception& e) {
      logger()->warn("本地登录会话结束失败: {}", e.what());
    }
    accounts::forget_authorization_token(token_id);
  }
  SessionUpdate u;
  u.business_token = "";
  update_identity_session(s.token, u);
}

// A new identity for the session after choosing or switching a company.
Json replace_identity(const IdentitySession& current, const Json& answer) {
  std::string phone = json_text(current.identity.value("user", Json::object()), "phone");
  SessionUpdate u;
  u.identity = public_identity(with_phone(answer, phone));
  u.central_access_token = json_text(answer, "access_token");
  u.selection_token = "";
  u.business_token = "";
  u.remote_business_token = "";
  u.cloud_business_url = "";
  u.allow_new_local_workspace = false;
  u.data_connection = not_started(*u.identity);
  return identity_answer(update_identity_session(current.token, u));
}

// A blank or whitespace-only company id answers 400.
std::string requested_company(const std::string& company) {
  std::string id = trim(company);
  if (id.empty()) throw ApiError(400, "请选择要进入的公司");
  return id;
}

// With allow_new_local_workspace set, a new database is created; otherwise an existing one is
// opened. The flag is cleared only after a successful open, so a failed attempt can retry
// creation. The inner block ends the connection before the local sign-in. The permissions from the
// local sign-in replace the account service's.
Json connect_local(const IdentitySession& s, const Client& client) {
  SessionUpdate u;
  try {
    company_workspaces::OpenedWorkspace opened =
        s.allow_new_local_workspace
            ? company_workspaces::initialize_new_network_company_workspace(s.identity, "self_registration")
            : company_workspaces::open_existing_network_company_workspace(s.identity);
    u.allow_new_local_workspace = false;
    WorkspaceDatabaseScope scope(opened.database_path);
    std::optional<db::Row> member;
    {
      auto conn = db::get_connection();
      member = members::identity_member(conn, s.identity);
    }
    if (!member) throw std::runtime_error("本机公司数据中没有当前账号");
    auto signed_in = identity::complete_member_sign_in(*member, "网络账号登录", client, s.workspace_id);
    accounts::remember_authorization_token(signed_in.token_id, s.central_access_token);
    Json identity = s.identity;
    identity["permissions"] = signed_in.answer["permissions"];
    identity["module_permissions"] = signed_in.answer["module_permissions"];
    u.identity = identity;
    u.business_token = json_text(signed_in.answer, "token");
    u.data_connection = connection(data_mode_of(s.identity).empty() ? "standalone" : data_mode_of(s.identity),
                                   "connected", "本地数据已连接");
  } catch (const company_workspaces::WorkspaceUnavailable& e) {
    u.business_token = "";
    // Missing data is told apart from other failures only by this exact message text.
    bool missing = std::string(e.what()) == "本机尚未找到该公司的本地数据";
    u.data_connection = missing ? connection("standalone", "missing", "本机尚无该公司的本地数据", "local_workspace_missing")
                                : connection("standalone", "error", "本地数据连接失败", "local_workspace_error");
  } catch (const ApiError&) {
    throw;
  } catch (const std::exception& e) {
    logger()->error("本地数据连接失败: {}", e.what());
    u.business_token = "";
    u.data_connection = connection("standalone", "error", "本地数据连接失败", "local_workspace_error");
  }
  return identity_answer(update_identity_session(s.token, u));
}

// Cloud data needs the cloud business service, which this desktop build does
// not reach: the connection reports why it cannot be made.
Json connect_cloud(const IdentitySession& s) {
  SessionUpdate u;
  // The offline_no_cache code appears only when the session has no account-service token, as in an
  // offline login.
  u.data_connection = s.central_access_token.empty()
                          ? connection("cloud", "error", "身份已在本机验证，云端数据暂时无法连接", "offline_no_cache")
                          : connection("cloud", "error", "云端数据连接失败");
  return identity_answer(update_identity_session(s.token, u));
}

// The account service cannot be reached: the last person who signed in
// online here may enter with the same phone and password; their stored
// identity opens a session whose data is connected at once.
Json offline_login(const std::string& phone, const std::string& password, const std::string& unavailable,
                   const Client& client) {
  // The offline session has no account-service or selection token. allow_new_local_workspace stays
  // false, so only existing local data can be opened. A failed check answers 503 with the
  // service's unavailability message.
  auto identity = verify_offline_identity(phone, password);
  if (!identity) throw ApiError(503, unavailable);
  IdentitySession s;
  s.identity = public_identity(*identity);
  s.account_reconnect_secret = password;
  s.data_connection = not_started(s.identity);
  std::string token = issue_identity_session(std::move(s)).token;
  Json answer = connect_data(token, client);
  answer["offline_identity"] = true;
  return answer;
}

}  // namespace

Json relay_send_code(const std::string& phone_in, const std::string& purpose_in) {
  std::string phone = identity::clean_phone(phone_in);
  std::string purpose = trim(purpose_in);
  // An empty purpose defaults to "register".
  if (purpose.empty()) purpose = "register";
  if (purpose != "login" && purpose != "reset" && purpose != "register") throw ApiError(400, "验证码用途不支持");
  return relayed([&] { return accounts::send_sms(phone, purpose); });
}

Json relay_register(const identity::Registration& r, const Client&) {
  std::string phone = identity::clean_phone(r.phone);
  std::string password = trim(r.password);
  std::string confirm = trim(r.confirm_password);
  std::string name = trim(r.name);
  std::string company_name = trim(r.company_name);
  // The passwords are checked before anything is relayed. A new registration may create its local
  // database on the first connect.
  identity::check_new_password(password, confirm);
  if (name.empty()) throw ApiError(400, "姓名不能为空");
  if (company_name.empty()) throw ApiError(400, "公司名称不能为空");
  Json answer = relayed([&] {
    return accounts::register_account({phone, password, confirm, name, company_name, trim(r.code), trim(r.request_id)});
  });
  return start_identity_session(with_phone(answer, phone), password, /*allow_new_workspace=*/true);
}

Json relay_reset_password(const std::string& phone_in, const std::string& code, const std::string& password_in,
                          const std::string& confirm_in, const std::string& request_id) {
  std::string phone = identity::clean_phone(phone_in);
  std::string password = trim(password_in);
  std::string confirm = trim(confirm_in);
  identity::check_new_password(password, confirm);
  return relayed([&] { return accounts::reset_password(phone, password, confirm, trim(code), trim(request_id)); });
}

Json relay_change_account_password(const std::string& phone_in, const std::string& current_password,
                                   const std::string& new_password, const std::string& confirm_password,
                                   const std::string& identity_token) {
  // The cleaned phone is discarded; the session's account token identifies the account.
  identity::clean_phone(phone_in);
  IdentitySession s = resolve_identity_session(trim(identity_token));
  if (s.central_access_token.empty()) throw ApiError(401, "登录状态已失效，请重新登录");
  return relayed_for(s, [&] {
    return accounts::change_password(s.central_access_token, current_password, new_password, confirm_password);
  });
}

Json relay_login(const std::string& phone_in, const std::string& password, const Client& client) {
  // In cloud configuration this route answers 404. The phone is only trimmed here, and the
  // password is passed as given.
  if (config().is_cloud) throw ApiError(404, "页面不存在");
  std::string phone = trim(phone_in);
  Json answer;
  try {
    answer = accounts::login(phone, password);
  } catch (const accounts::NetworkIdentityRejected& r) {
    throw ApiError(r.status(), std::string(r.what()));
  } catch (const accounts::NetworkIdentityUnavailable& u) {
    return offline_login(phone, password, std::string(u.what()), client);
  }
  answer = with_phone(answer, phone);
  // The offline identity is saved only after an online login succeeds, so offline login replays
  // the last one.
  save_offline_identity(phone, password, public_identity(answer));
  return start_identity_session(answer, password, false);
}

Json relay_sms_login(const std::string& phone_in, const std::string& code, const std::string& request_id,
                     const Client&) {
  std::string phone = identity::clean_phone(phone_in);
  Json answer = relayed([&] { return accounts::sms_login(phone, trim(code), trim(request_id)); });
  // An SMS login keeps no password, so the reconnect secret is empty.
  return start_identity_session(with_phone(answer, phone), "", false);
}

Json select_company(const std::string& identity_token, const std::string& company) {
  IdentitySession s = resolve_identity_session(trim(identity_token));
  std::string id = requested_company(company);
  // This uses the selection token from the sign-in answer. replace_identity then clears it.
  Json answer = relayed([&] { return accounts::select_workspace(s.selection_token, id); });
  return replace_identity(s, answer);
}

Json identity_session_answer(const std::string& identity_token) {
  return identity_answer(resolve_identity_session(trim(identity_token)));
}

Json connect_data(const std::string& identity_token, const Client& client) {
  IdentitySession s = resolve_identity_session(trim(identity_token));
  // Only a literal true blocks the connection; a missing flag or any other value lets it proceed.
  if (s.identity.value("user", Json::object()).value("must_change_password", Json(false)) == Json(true))
    throw ApiError(403, "请先修改初始密码");
  std::string mode = data_mode_of(s.identity);
  if (mode.empty()) mode = "standalone";
  SessionUpdate connecting;
  connecting.data_connection = connection(mode, "connecting", "正在连接公司数据");
  // "connecting" is stored first, so other requests reading the shared session see the attempt in
  // progress. s becomes the updated copy.
  s = update_identity_session(s.token, connecting);
  if (mode == "unselected") {
    SessionUpdate u;
    u.data_connection = connection(mode, "not_configured", "请先选择正式数据保存位置", "data_location_unselected");
    return identity_answer(update_identity_session(s.token, u));
  }
  if (mode == "cloud") return connect_cloud(s);
  return connect_local(s, client);
}

Json select_data_location(const std::string& identity_token, const std::string& data_location) {
  IdentitySession s = resolve_identity_session(trim(identity_token));
  std::string location = to_lower(trim(data_location));
  if (location != "cloud" && location != "local") throw ApiError(400, "数据位置只能选择本地或云端");
  // The location can be chosen only while it is unselected, and only once.
  if (data_mode_of(s.identity) != "unselected") throw ApiError(409, "数据位置已确定，后续变更必须走受控迁移流程");
  if (s.workspace_id.empty()) throw ApiError(400, "当前公司信息不完整，请重新登录");
  // Business tokens are revoked only after the account service accepts the choice.
  Json remote = relayed_for(s, [&] { return accounts::set_data_location(s.central_access_token, s.workspace_id, location); });
  revoke_business_token(s);
  Json identity = s.identity;
  Json company = identity.value("company", Json::object());
  if (remote.is_object())
    for (auto it = remote.begin(); it != remote.end(); ++it) company[it.key()] = it.value();
  company["data_location"] = location;
  company["data_mode"] = location == "local" ? "standalone" : "cloud";
  identity["company"] = company;
  if (identity.contains("companies") && identity["companies"].is_array())
    for (auto& c : identity["companies"])
      if (json_text(c, "workspace_id") == s.workspace_id) c = company;
  SessionUpdate u;
  u.identity = identity;
  // Choosing local lets the next connect_data create the database.
  u.allow_new_local_workspace = location == "local";
  u.business_token = "";
  u.data_connection = not_started(identity);
  return identity_answer(update_identity_session(s.token, u));
}

Json switch_company(const std::string& identity_token, const std::string& company) {
  IdentitySession s = resolve_identity_session(trim(identity_token));
  std::string id = requested_company(company);
  // The local token is revoked before the switch is relayed, so it is gone even if the switch
  // fails.
  revoke_business_token(s);
  Json answer = relayed_for(s, [&] { return accounts::switch_workspace(s.central_access_token, id); });
  return replace_identity(s, answer);
}

Json identity_logout(const std::string& identity_token) {
  IdentitySession s = resolve_identity_session(trim(identity_token));
  // Failures in either step are logged, and the session is forgotten anyway, so this route always
  // answers success.
  try {
    revoke_business_token(s);
    if (!s.central_access_token.empty()) accounts::logout(s.central_access_token);
  } catch (const std::exception&) {
    logger()->warn("账号服务退出未确认，本地身份会话已清理");
  }
  forget_identity_session(s.token);
  return Json{{"success", true}};
}

Json submit_feedback(const std::string& identity_token, const std::string& contact_name,
                     const std::string& contact_phone, const std::string& content) {
  IdentitySession s = resolve_identity_session(trim(identity_token));
  if (s.workspace_id.empty() || s.central_access_token.empty()) throw ApiError(409, "请先选择公司");
  std::string name = app_name();
  auto space = name.find_last_of(' ');
  Json body = Json::object();
  body["contact_name"] = trim(contact_name);
  body["contact_phone"] = trim(contact_phone);
  body["content"] = trim(content);
  // The version is the last space-separated word of app_name: "Tool 3" gives "3". A name without
  // spaces is used whole.
  body["software_version"] = space == std::string::npos ? name : name.substr(space + 1);
  return relayed_for(s, [&] { return accounts::submit_feedback(s.central_access_token, s.workspace_id, body); });
}

Json local_workspace_identity(const std::string& identity_token) {
  IdentitySession s = resolve_identity_session(trim(identity_token));
  // The data mode is checked before the role, so a non-standalone company answers 409 even for a
  // non-administrator.
  if (json_text(s.identity.value("company", Json::object()), "data_mode") != "standalone")
    throw ApiError(409, "当前公司不是本地版");
  if (json_text(s.identity.value("user", Json::object()), "role") != "company_admin")
    throw ApiError(403, "仅公司管理员可以创建或恢复本地数据库");
  return s.identity;
}

Json create_empty_local_workspace(const std::string& identity_token) {
  Json identity = local_workspace_identity(identity_token);
  try {
    auto created = company_workspaces::initialize_new_network_company_workspace(identity, "user_confirmed_empty");
    return Json{{"success", true}, {"message", "本地数据库已创建"}, {"workspace_code", created.company_code}};
  } catch (const company_workspaces::WorkspaceUnavailable& e) {
    throw ApiError(409, std::string(e.what()));
  }
}

}  // namespace app::services::network_identity
