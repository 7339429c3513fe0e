/*
 * Writes and updates session rows in user_sessions. create_session inserts one row per issued
 * token and returns its token id. heartbeat, logout and end_account_sessions touch only rows still
 * marked online, so a second logout of the same token changes nothing and returns false.
 */
#include "app/services/identity/sessions.h"

#include "app/core/crypto.h"

namespace app::services::identity {

std::string create_session(db::Connection& conn, const NewSession& s) {
  std::string token_id = s.token_id.empty() ? uuid4() : s.token_id;
  // Both ids may be empty, in which case the member id stays empty as well.
  std::optional<int64_t> member_id = s.member_id ? s.member_id : s.user_id;
  conn.execute(
      "INSERT INTO user_sessions (user_id, member_id, account_id, workspace_id, customer_company_id, token_id, ip, "
      "user_agent) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {s.user_id, member_id, s.account_id, s.workspace_id, s.company_id, token_id, s.ip, s.user_agent});
  return token_id;
}

std::string create_session(const NewSession& s) {
  auto conn = db::get_connection();
  return create_session(conn, s);
}

bool heartbeat(const std::string& token_id) {
  auto conn = db::get_connection();
  conn.execute(
      "UPDATE user_sessions SET last_heartbeat_at = CURRENT_TIMESTAMP WHERE token_id = ? AND status = 'online'",
      {token_id});
  return conn.changes() > 0;
}

bool logout(const std::string& token_id) {
  auto conn = db::get_connection();
  conn.execute(
      "UPDATE user_sessions SET status = 'offline', logout_at = CURRENT_TIMESTAMP "
      "WHERE token_id = ? AND status = 'online'",
      {token_id});
  return conn.changes() > 0;
}

// Returns the number of sessions ended. Callers pass their connection so the ending commits
// together with their password change.
int64_t end_account_sessions(db::Connection& conn, int64_t user_id, const std::string& keep_token_id) {
  conn.execute(
      "UPDATE user_sessions SET status = 'offline', logout_at = CURRENT_TIMESTAMP "
      "WHERE user_id = ? AND status = 'online' AND token_id <> ?",
      {user_id, keep_token_id});
  return conn.changes();
}

}  // namespace app::services::identity
