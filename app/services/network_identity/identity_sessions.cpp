/*
 * Keeps identity sessions in one process-wide map from token to session, guarded by a recursive
 * mutex. Every public call takes the lock, sweeps out expired entries and then reads or changes
 * the map. Issuing sets a fresh random token and expiry, and derives the account and workspace ids
 * from the identity. Updates apply only the fields a SessionUpdate sets, and re-derive those ids
 * whenever the identity is replaced. The two cloud helpers are plain updates built on
 * update_identity_session, and every function hands back a copy by value.
 */
#include "app/services/network_identity/identity_sessions.h"

#include <map>
#include <mutex>

#include "app/core/clock.h"
#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/services/members/projection.h"

namespace app::services::network_identity {

namespace {

// The single shared table; its keys are the tokens, so an issued token is the only way back to its
// session.
struct Store {
  std::recursive_mutex lock;
  std::map<std::string, IdentitySession> sessions;
};

// A function-local static, built on first use; C++ makes that first initialization thread-safe.
Store& store() {
  static Store s;
  return s;
}

// The caller must hold the lock. Because of `<=`, a session whose expires_at equals now is already
// dropped. Using erase's returned iterator keeps the loop valid while removing.
void remove_expired(Store& s) {
  int64_t now = unix_now();
  for (auto it = s.sessions.begin(); it != s.sessions.end();)
    it = it->second.expires_at <= now ? s.sessions.erase(it) : std::next(it);
}

// These cached ids are recomputed each time the identity is set, so they cannot drift from
// user.account_id and company.workspace_id.
void derive_ids(IdentitySession& s) {
  s.account_id = members::json_text(s.identity.value("user", Json::object()), "account_id");
  s.workspace_id = members::json_text(s.identity.value("company", Json::object()), "workspace_id");
}

// The sweep runs before the lookup, so an expired token gets the same 401 as an unknown or empty
// one. The returned reference points into the map and is used only while the lock is held.
IdentitySession& stored(Store& s, const std::string& token) {
  remove_expired(s);
  auto it = s.sessions.find(token);
  if (token.empty() || it == s.sessions.end()) throw ApiError(401, "登录状态已失效，请重新登录");
  return it->second;
}

}  // namespace

// Copies only the listed keys, so tokens in an account-service answer never enter the stored
// identity. Missing keys get fixed defaults: false, an empty array, and null.
Json public_identity(const Json& identity) {
  Json out = Json::object();
  for (const char* key : {"requires_company_selection", "companies", "company", "user", "permissions",
                          "module_permissions", "workspace_lifecycle_status"})
    if (identity.contains(key)) out[key] = identity[key];
  if (!out.contains("requires_company_selection")) out["requires_company_selection"] = false;
  if (!out.contains("companies")) out["companies"] = Json::array();
  if (!out.contains("company")) out["company"] = nullptr;
  return out;
}

// 32 random bytes encode to 43 URL-safe characters without padding. The expiry is now + 5184000
// seconds.
IdentitySession issue_identity_session(IdentitySession session) {
  auto& s = store();
  std::lock_guard guard(s.lock);
  remove_expired(s);
  session.token = base64url_encode(random_bytes(32));
  session.expires_at = unix_now() + DEFAULT_IDENTITY_SESSION_TTL_SECONDS;
  derive_ids(session);
  s.sessions[session.token] = session;
  return session;
}

IdentitySession resolve_identity_session(const std::string& token) {
  auto& s = store();
  std::lock_guard guard(s.lock);
  return stored(s, token);
}

IdentitySession update_identity_session(const std::string& token, const SessionUpdate& u) {
  auto& s = store();
  std::lock_guard guard(s.lock);
  IdentitySession& session = stored(s, token);
  if (u.identity) {
    session.identity = *u.identity;
    derive_ids(session);
  }
  if (u.business_token) session.business_token = *u.business_token;
  if (u.data_connection) session.data_connection = *u.data_connection;
  if (u.selection_token) session.selection_token = *u.selection_token;
  if (u.cloud_business_url) session.cloud_business_url = *u.cloud_business_url;
  if (u.central_access_token) session.central_access_token = *u.central_access_token;
  if (u.remote_business_token) session.remote_business_token = *u.remote_business_token;
  if (u.account_reconnect_secret) session.account_reconnect_secret = *u.account_reconnect_secret;
  if (u.allow_new_local_workspace) session.allow_new_local_workspace = *u.allow_new_local_workspace;
  return session;
}

// Erasing an absent token does nothing, so forgetting a session twice is harmless.
void forget_identity_session(const std::string& token) {
  auto& s = store();
  std::lock_guard guard(s.lock);
  s.sessions.erase(token);
}

IdentitySession store_remote_business_session(const std::string& token, const std::string& remote_token,
                                              const std::string& cloud_business_url) {
  std::string url = cloud_business_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  SessionUpdate u;
  u.remote_business_token = remote_token;
  u.cloud_business_url = url;
  return update_identity_session(token, u);
}

// The replacement data_connection has no "source", and the remote token is now empty, so
// identity_answer reports cloud_gateway false.
IdentitySession clear_remote_business_session(const std::string& token) {
  SessionUpdate u;
  u.remote_business_token = "";
  u.data_connection = Json{{"mode", "cloud"},
                           {"status", "error"},
                           {"code", "cloud_session_reauthentication_required"},
                           {"message", "云端登录状态已失效，正在重新连接"}};
  return update_identity_session(token, u);
}

}  // namespace app::services::network_identity
