// Support messages through the routes: a visitor's thread kept by its public
// token, signed-in people reaching their own company's threads by id, the
// refusals with their messages, and nothing stored by a refused request.
#include <gtest/gtest.h>

#include "app/db/database.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

namespace {

using app::Json;
using app::testing::TestServer;

// Builds the string by concatenation: repeat("字", 500) is 500 characters but 1500 bytes in UTF-8,
// so the accepted 500 and refused 501 show that limits count characters.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class SupportMessages : public ::testing::Test {
 protected:
  // The table name is pasted into the SQL, so only fixed table names are passed.
  int64_t count(const std::string& table) {
    return app::db::fetch_one("SELECT COUNT(*) AS n FROM " + table, {}, server_.database_path())->get_int("n");
  }
  TestServer server_;
};

TEST_F(SupportMessages, AVisitorsThreadIsKeptByItsTokenAndTakesTheLatestName) {
  auto& c = server_.client();
  // The content is sent with leading and trailing spaces; the stored message shows it trimmed.
  auto first = c.post("/api/support/messages", {{"content", "  软件打不开  "}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["success"], true);
  EXPECT_EQ(first.json["message"], "留言已发送");
  std::string token = first.json["thread_token"];
  // A new thread's public token is 32 characters long.
  EXPECT_EQ(token.size(), 32u);

  auto read = c.get("/api/support/threads/by-token/" + token + "/messages");
  ASSERT_EQ(read.status, 200);
  // With no name given, the thread and its first message are named 访客.
  EXPECT_EQ(read.json["thread"]["name"], "访客");
  EXPECT_EQ(read.json["thread"]["status"], "open");
  EXPECT_EQ(read.json["messages"][0]["content"], "软件打不开");
  EXPECT_EQ(read.json["messages"][0]["sender_type"], "user");
  EXPECT_EQ(read.json["messages"][0]["sender_name"], "访客");

  // A second message with the token and a name renames the thread; a thread
  // id sent beside a valid token is ignored.
  auto second = c.post("/api/support/messages", {{"content", "补充说明"}, {"name", " 王工 "}, {"phone", "13900000000"},
                                                 {"thread_token", token}, {"thread_id", 999}});
  // The reply carries the same token back; the thread_id of 999 sent beside it did not redirect
  // the message.
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json["thread_token"], token);
  read = c.get("/api/support/threads/by-token/" + token + "/messages");
  EXPECT_EQ(read.json["thread"]["name"], "王工");
  EXPECT_EQ(read.json["thread"]["phone"], "13900000000");
  ASSERT_EQ(read.json["messages"].size(), 2u);
  EXPECT_EQ(read.json["messages"][1]["sender_name"], "王工");
  // Message ids grow in the order the messages were posted.
  EXPECT_LT(read.json["messages"][0]["id"].get<int64_t>(), read.json["messages"][1]["id"].get<int64_t>());
  // 500 characters is the longest message.
  EXPECT_EQ(c.post("/api/support/messages", {{"content", repeat("字", 500)}, {"thread_token", token}}).status, 200);
  // Every post above carried the token, so all of them landed on the one thread.
  EXPECT_EQ(count("support_threads"), 1);
}

TEST_F(SupportMessages, RefusedMessagesGiveTheirStatusAndStoreNothing) {
  auto& c = server_.client();
  struct Case {
    const char* name;
    Json body;
    int status;
    // An empty detail skips the message check, because *k.detail is then false.
    const char* detail;  // empty: a field error
  };
  // No case may store anything; the counts after the loop check all of them together.
  const Case cases[] = {
      {"blank content", {{"content", " \u3000 "}}, 400, "留言内容不能为空"},
      {"thread id without token", {{"content", "你好"}, {"thread_id", 3}}, 400, "对话凭证已升级，请重新提交留言"},
      {"unknown token", {{"content", "你好"}, {"thread_token", "no-such-token"}}, 404, "对话不存在"},
      {"content of 501 characters", {{"content", repeat("字", 501)}}, 422, ""},
      {"name of 51 characters", {{"content", "你好"}, {"name", repeat("名", 51)}}, 422, ""},
      {"phone of 31 characters", {{"content", "你好"}, {"phone", std::string(31, '1')}}, 422, ""},
      {"token of 129 characters", {{"content", "你好"}, {"thread_token", std::string(129, 't')}}, 422, ""},
      {"no content", {{"name", "王工"}}, 422, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = c.post("/api/support/messages", k.body);
    EXPECT_EQ(res.status, k.status) << res.body;
    // The U+3000 ideographic space in the first case counts as blank, as the 400 with its message
    // shows.
    if (*k.detail) EXPECT_EQ(res.json["detail"], k.detail);
  }
  auto unknown = c.get("/api/support/threads/by-token/no-such-token/messages");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json["detail"], "对话不存在");
  // Zero threads and zero messages prove that no refused request wrote a row, including the
  // rejected lookup above.
  EXPECT_EQ(count("support_threads"), 0);
  EXPECT_EQ(count("support_messages"), 0);
}

TEST_F(SupportMessages, SignedInPeopleReachOnlyTheirOwnCompanysThreads) {
  auto admin = app::testing::seed_company_admin(server_, "甲建设");
  auto colleague = app::testing::seed_member(server_, admin.company_id);
  auto other = app::testing::seed_company_admin(server_, "乙建设");

  // Makes a fresh client carrying the person's token for each call, so no state carries over
  // between people.
  auto as = [&](const app::testing::SeededPerson& p) {
    auto client = server_.new_client();
    client.set_token(p.token);
    return client;
  };
  auto admin_client = as(admin);
  auto started = admin_client.post("/api/support/messages", {{"content", "账套无法导出"}});
  ASSERT_EQ(started.status, 200) << started.body;
  std::string token = started.json["thread_token"];
  // The numeric thread id is looked up by its token, since the id routes below take the id.
  auto thread = app::db::fetch_one("SELECT id, customer_company_id, user_id FROM support_threads WHERE public_token = ?",
                                   {token}, server_.database_path());
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->get_int("customer_company_id"), admin.company_id);
  int64_t started_by_admin = thread->get_int("id");
  // A visitor's thread later given to the company, without a user.
  int64_t company_thread = app::db::execute(
      "INSERT INTO support_threads (public_token, customer_company_id, name, status) VALUES ('company-token', ?, '访客', "
      "'open')",
      {admin.company_id}, server_.database_path());
  int64_t visitor_thread = app::db::execute(
      "INSERT INTO support_threads (public_token, name, status) VALUES ('visitor-token', '访客', 'open')", {},
      server_.database_path());

  struct Case {
    const char* name;
    app::testing::SeededPerson person;
    int64_t thread;
    int status;
  };
  // The author and a colleague on a company thread get through; another user's thread, another
  // company's thread and a thread with no company are refused with 403; an unknown id gives 404.
  const Case cases[] = {
      {"the author", admin, started_by_admin, 200},
      {"a colleague, thread of another user", colleague, started_by_admin, 403},
      {"a colleague, thread of the company", colleague, company_thread, 200},
      {"another company", other, started_by_admin, 403},
      {"a thread without company", admin, visitor_thread, 403},
      {"an unknown thread", admin, 999999, 404},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto client = as(k.person);
    auto read = client.get("/api/support/threads/" + std::to_string(k.thread) + "/messages");
    EXPECT_EQ(read.status, k.status) << read.body;
    // Reading and replying must agree: each case expects the same status from both.
    auto replied = client.post("/api/support/threads/" + std::to_string(k.thread) + "/messages", {{"content", "跟进"}});
    EXPECT_EQ(replied.status, k.status) << replied.body;
    if (k.status == 403) EXPECT_EQ(replied.json["detail"], "无权访问该留言对话");
    if (k.status == 404) EXPECT_EQ(replied.json["detail"], "对话不存在");
  }

  auto read = admin_client.get("/api/support/threads/" + std::to_string(started_by_admin) + "/messages");
  EXPECT_EQ(read.json["thread"]["customer_company_id"], admin.company_id);
  // Only the author's case replied successfully on this thread; the refused colleague and
  // other-company replies stored nothing.
  ASSERT_EQ(read.json["messages"].size(), 2u);  // the first message and the author's reply only
  EXPECT_EQ(read.json["messages"][1]["content"], "跟进");
  // A reply from the signed-in author does not rename the thread, unlike the visitor's named
  // message in the first test.
  EXPECT_EQ(read.json["thread"]["name"], read.json["messages"][0]["sender_name"]);  // a reply keeps the thread's name

  auto blank = admin_client.post("/api/support/threads/" + std::to_string(started_by_admin) + "/messages",
                                 {{"content", "   "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json["detail"], "留言内容不能为空");
  // A client without a token is refused with 401 before any thread check.
  auto anonymous = server_.new_client().get("/api/support/threads/" + std::to_string(started_by_admin) + "/messages");
  EXPECT_EQ(anonymous.status, 401);
}

}  // namespace
