/*
 * Keeps one process-wide map from token id to account-service token, created on first use and
 * guarded by its own mutex. Remembering an id again overwrites its token. Looking up an unknown id
 * gives "", and forgetting one does nothing.
 */
#include "app/services/accounts/authorization_tokens.h"

#include <mutex>
#include <unordered_map>

namespace app::services::accounts {

namespace {

struct TokenMap {
  std::mutex lock;
  std::unordered_map<std::string, std::string> tokens;
};

TokenMap& tokens() {
  static TokenMap m;
  return m;
}

}  // namespace

void remember_authorization_token(const std::string& token_id, const std::string& account_token) {
  if (token_id.empty() || account_token.empty()) return;
  auto& m = tokens();
  std::lock_guard guard(m.lock);
  m.tokens[token_id] = account_token;
}

std::string authorization_token_for(const std::string& token_id) {
  auto& m = tokens();
  std::lock_guard guard(m.lock);
  auto it = m.tokens.find(token_id);
  return it == m.tokens.end() ? std::string() : it->second;
}

void forget_authorization_token(const std::string& token_id) {
  auto& m = tokens();
  std::lock_guard guard(m.lock);
  m.tokens.erase(token_id);
}

}  // namespace app::services::accounts
