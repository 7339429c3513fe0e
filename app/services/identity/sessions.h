#pragma once
// Session rows: one per issued token, keyed by its token id (jti).
#include <cstdint>
#include <optional>
#include <string>

#include "app/db/database.h"

namespace app::services::identity {

struct NewSession {
  std::optional<int64_t> user_id;     // local account id
  std::optional<int64_t> company_id;
  std::string token_id;               // a fresh v4 UUID when empty
  std::string ip;
  std::string user_agent;
  std::optional<int64_t> member_id;   // falls back to user_id
  std::string account_id;
  std::string workspace_id;
};

// Inserts the row ("online", login and heartbeat now) and returns its token id.
std::string create_session(const NewSession& s);
std::string create_session(db::Connection& conn, const NewSession& s);
// Moves last_heartbeat_at of an online session; true when a row changed.
bool heartbeat(const std::string& token_id);
// Ends an online session; true when a row changed.
bool logout(const std::string& token_id);
// Ends every online session of a local account, except `keep_token_id`.
int64_t end_account_sessions(db::Connection& conn, int64_t user_id, const std::string& keep_token_id = "");

}  // namespace app::services::identity
