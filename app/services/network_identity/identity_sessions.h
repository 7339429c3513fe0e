#pragma once
// Identity sessions: what a sign-in through the account service opens in
// this process before the person has connected a company's data. In memory
// only (lost when the service stops), shared by all request threads under one
// re-entrant lock; callers always get copies.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/json.h"

namespace app::services::network_identity {

inline constexpr int64_t DEFAULT_IDENTITY_SESSION_TTL_SECONDS = 5184000;  // 60 days

struct IdentitySession {
  std::string token;     // 43 characters of URL-safe Base64: the client's handle
  Json identity;         // requires_company_selection, companies, company, user, permissions, ...
  std::string account_id;    // derived from the identity
  std::string workspace_id;  // derived from the identity
  std::string central_access_token;
  std::string account_reconnect_secret;  // the sign-in password, never answered or logged
  std::string selection_token;
  std::string business_token;
  std::string remote_business_token;
  std::string cloud_business_url;
  Json data_connection = Json::object();
  bool allow_new_local_workspace = false;
  int64_t expires_at = 0;
};

// The fields an update may change; unset ones stay.
struct SessionUpdate {
  std::optional<Json> identity;
  std::optional<std::string> business_token;
  std::optional<Json> data_connection;
  std::optional<std::string> selection_token;
  std::optional<std::string> cloud_business_url;
  std::optional<std::string> central_access_token;
  std::optional<std::string> remote_business_token;
  std::optional<std::string> account_reconnect_secret;
  std::optional<bool> allow_new_local_workspace;
};

// Stores a new session (token and expiry are set here) and answers a copy.
IdentitySession issue_identity_session(IdentitySession session);
// 401 "登录状态已失效，请重新登录" for an unknown or expired token.
IdentitySession resolve_identity_session(const std::string& token);
IdentitySession update_identity_session(const std::string& token, const SessionUpdate& update);
void forget_identity_session(const std::string& token);
// The cloud connection's token and address (trailing "/" removed).
IdentitySession store_remote_business_session(const std::string& token, const std::string& remote_token,
                                              const std::string& cloud_business_url);
// Drops the cloud token: the connection asks to sign in to the cloud again.
IdentitySession clear_remote_business_session(const std::string& token);

// The public identity kept in a session, taken from an identity record.
Json public_identity(const Json& identity);

}  // namespace app::services::network_identity
