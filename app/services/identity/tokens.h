#pragma once
// Access tokens: compact HS256 JSON Web Tokens under get_jwt_secret().
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/json.h"

namespace app::services::identity {

struct TokenOptions {
  std::string token_id;               // jti; a fresh v4 UUID when empty
  std::optional<int64_t> expires_at;  // unix seconds; now + TOKEN_EXPIRE_HOURS when empty
  std::string workspace;              // written as `workspace` and `workspace_id` when non-empty
  std::string tenant;                 // `tenant` when non-empty
  std::string account_id;             // `account_id` when non-empty
  std::optional<int64_t> member_id;   // `member_id` when given
};

// `sub` is the decimal person id.
std::string create_access_token(int64_t person_id, const TokenOptions& options = {});

// The claims of a well-formed HS256 token with a valid signature that has not
// expired (30 s leeway on `exp`); nullopt for any failure. With
// `verify_expiry` false the expiry is not checked (used only to revoke the
// session of an expired token).
std::optional<Json> decode_access_token(const std::string& token, bool verify_expiry = true);

// The token of a request: the text after "Bearer " when the Authorization
// header begins with exactly that, else the cookie value when non-empty.
std::string extract_token(const std::optional<std::string>& authorization, const std::optional<std::string>& cookie);

}  // namespace app::services::identity
