/*
 * Runs the support-message operations over the support_threads and support_messages tables.
 * leave_message and reply write inside db::unit_of_work, so a new thread, its message and the
 * thread's refreshed fields are written in one unit; the readers use one connection from
 * db::get_connection. Open access goes through a thread's public token, signed-in access by id
 * through owned_thread, which answers 404 for an unknown id before any 403 for a thread of another
 * owner.
 */
#include "app/services/support/support.h"

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/db/migrations.h"

namespace app::services::support {

namespace {

// Trims with trim_unicode before testing, so content of only whitespace is refused with
// EMPTY_CONTENT, and the trimmed text is what gets stored.
std::string required_content(const std::string& content) {
  std::string trimmed = trim_unicode(content);
  if (trimmed.empty()) throw ValidationError(EMPTY_CONTENT);
  return trimmed;
}

// Rows come in ORDER BY id, so in insertion order, each turned into a JSON object of its five
// columns; a thread without messages gives an empty array.
Json messages_of(db::Connection& conn, int64_t thread_id) {
  Json out = Json::array();
  conn.for_each(
      "SELECT id, sender_type, sender_name, content, created_at FROM support_messages WHERE thread_id = ? ORDER BY id",
      {thread_id}, [&](const db::Row& r) { out.push_back(r.to_json()); });
  return out;
}

std::optional<db::Row> thread_with_token(db::Connection& conn, const std::string& token) {
  return conn.fetch_one("SELECT id, public_token, status, name, phone FROM support_threads WHERE public_token = ?",
                        {token});
}

void insert_message(db::Connection& conn, int64_t thread_id, const std::string& sender, const std::string& content) {
  conn.execute("INSERT INTO support_messages (thread_id, sender_type, sender_name, content) VALUES (?, 'user', ?, ?)",
               {thread_id, sender, content});
}

// The thread of `thread_id` when `user` owns it: 404 before 403.
db::Row owned_thread(db::Connection& conn, const identity::CurrentUser& user, int64_t thread_id) {
  auto thread = conn.fetch_one(
      "SELECT id, customer_company_id, user_id, status, name, phone FROM support_threads WHERE id = ?", {thread_id});
  if (!thread) throw ApiError(404, THREAD_NOT_FOUND);
  // A platform administrator passes for any existing thread, with no company or user test.
  if (user.role == "platform_admin") return *thread;
  // A thread without a company, or a person without one, never matches here, so such threads reach
  // only administrators; a thread without a user is open to everyone of its company.
  bool same_company = !thread->is_null("customer_company_id") && user.customer_company_id &&
                      thread->get_int("customer_company_id") == *user.customer_company_id;
  bool same_user = thread->is_null("user_id") || thread->get_int("user_id") == user.user_id;
  if (!same_company || !same_user) throw ApiError(403, NOT_YOUR_THREAD);
  return *thread;
}

}  // namespace

Json leave_message(const NewMessage& message, const identity::CurrentUser* author) {
  std::string content = required_content(message.content);
  std::string name = trim_unicode(message.name);
  if (name.empty()) name = VISITOR_NAME;
  std::string phone = trim_unicode(message.phone);
  std::string token = trim_unicode(message.thread_token);
  return db::unit_of_work([&](db::Connection& conn) {
    int64_t thread_id = 0;
    // A token takes precedence over thread_id; an unknown token is a 404 and never opens a new
    // thread.
    if (!token.empty()) {
      auto thread = thread_with_token(conn, token);
      if (!thread) throw ApiError(404, THREAD_NOT_FOUND);
      thread_id = thread->get_int("id");
    } else if (message.thread_id != 0) {
      throw ValidationError(TOKEN_REQUIRED);
    } else {
      // Without a token a new thread opens under a fresh token; for an anonymous author company,
      // user and member stay empty optionals.
      token = db::new_support_thread_token(conn);
      std::optional<int64_t> company, user, member;
      if (author) company = author->customer_company_id, user = author->user_id, member = author->member_id;
      thread_id = conn.execute(
          "INSERT INTO support_threads (public_token, customer_company_id, user_id, member_id, name, phone, status) "
          "VALUES (?, ?, ?, ?, ?, ?, 'open')",
          {token, company, user, member, name, phone});
    }
    insert_message(conn, thread_id, name, content);
    // Each message overwrites the thread's name and phone with those of this sender, even when the
    // phone is blank.
    conn.execute("UPDATE support_threads SET name = ?, phone = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                 {name, phone, thread_id});
    return Json{{"success", true}, {"thread_token", token}, {"message", MESSAGE_SENT}};
  });
}

Json thread_by_token(const std::string& token) {
  std::string trimmed = trim_unicode(token);
  // A blank token gets the same 404 as an unknown one.
  if (trimmed.empty()) throw ApiError(404, THREAD_NOT_FOUND);
  db::Connection conn = db::get_connection();
  auto thread = thread_with_token(conn, trimmed);
  if (!thread) throw ApiError(404, THREAD_NOT_FOUND);
  int64_t id = thread->get_int("id");
  return {{"thread",
           {{"id", id}, {"status", thread->get_text("status")}, {"name", (*thread)["name"].to_json()},
            {"phone", (*thread)["phone"].to_json()}}},
          {"messages", messages_of(conn, id)}};
}

Json thread_by_id(const identity::CurrentUser& user, int64_t thread_id) {
  db::Connection conn = db::get_connection();
  db::Row thread = owned_thread(conn, user, thread_id);
  return {{"thread", thread.to_json()}, {"messages", messages_of(conn, thread_id)}};
}

Json reply(const identity::CurrentUser& user, int64_t thread_id, const std::string& content) {
  std::string text = required_content(content);
  return db::unit_of_work([&](db::Connection& conn) {
    // Called only for its checks: a 404 or 403 is thrown before the message is inserted.
    owned_thread(conn, user, thread_id);
    insert_message(conn, thread_id, user.name, text);
    conn.execute("UPDATE support_threads SET updated_at = CURRENT_TIMESTAMP WHERE id = ?", {thread_id});
    return Json{{"success", true}, {"thread_id", thread_id}};
  });
}

}  // namespace app::services::support
