#pragma once
// The account-service token that each business session was opened with,
// keyed by the business token's id (jti). In memory only, under one lock;
// empty after a restart, so members sign in again.
#include <string>

namespace app::services::accounts {

// An empty id or token is not remembered.
void remember_authorization_token(const std::string& token_id, const std::string& account_token);
// "" for an unknown id.
std::string authorization_token_for(const std::string& token_id);
void forget_authorization_token(const std::string& token_id);

}  // namespace app::services::accounts
