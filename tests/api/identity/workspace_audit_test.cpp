// Workspace selection by token, the local write guard, member tokens and the
// audit trail.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/crypto.h"
#include "app/db/database.h"
#include "app/db/initialize.h"
#include "app/services/audit/audit.h"
#include "app/services/identity/sessions.h"
#include "app/services/identity/tokens.h"
#include "app/services/workspace/workspace.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

using app::Json;
using app::testing::TestServer;
namespace identity = app::services::identity;

namespace {

// Each test gets a new TestServer with a signed-in probe route, plus a workspace database holding
// one active company and one company_admin account whose row ids are kept in company_ and
// account_.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>(app::testing::Env{}, false);
    // The probe handler only answers {"ok": true} to any signed-in caller, so its status shows
    // only what the write guards in front of it decide: the freeze marker and the cloud data mode.
    server_->app().router().post("/api/probe-write", app::http::signed_in(),
                                 [](app::http::Request&) { return app::http::Response::json(Json{{"ok", true}}); });
    server_->start();
    // The path is built from the lower-case workspace id, while the company row below stores the
    // upper-case code; the me endpoint later reports the lower-case form.
    db_ = app::services::workspace::workspace_database_path("acme");
    // The schema must exist in this file before the inserts below can write to it.
    app::db::initialize_database(db_);
    app::db::Connection conn(db_);
    // execute returns the new row id here, so company_ can serve as the foreign key of the account
    // and of every session and member row created later.
    company_ = conn.execute(
        "INSERT INTO customer_companies (company_name, status, workspace_id, company_code) "
        "VALUES ('工作空间公司', 'active', 'ACME', 'ACME')");
    // The empty password_hash means these tests never sign in by password; every client gets a
    // token from workspace_token instead.
    account_ = conn.execute(
        "INSERT INTO auth_users (customer_company_id, name, phone, password_hash, role) "
        "VALUES (?, '空间管理员', '13300000001', '', 'company_admin')",
        {company_});
  }

  // A token of the workspace database for a local account or a member.
  std::string workspace_token(int64_t person, std::optional<int64_t> member, const std::string& account_id) {
    app::db::Connection conn(db_);
    identity::NewSession s;
    // user_id is set only for a local-account session; a member session leaves it empty.
    if (!member) s.user_id = person;
    // member_id is set in both cases: to the member id when one is given, otherwise to the person
    // id, so a local session also records the account id there.
    s.member_id = member ? member : std::optional<int64_t>(person);
    s.company_id = company_;
    // The same uuid goes into the session row and into the token options, which lets the token be
    // matched to this session.
    s.token_id = app::uuid4();
    identity::create_session(conn, s);
    identity::TokenOptions opt;
    opt.token_id = s.token_id;
    // Without a workspace the token is read against the main database, as the last step of the
    // first test shows.
    opt.workspace = "acme";
    // An empty member_id makes this a local-account token; a set one is looked up only among
    // workspace members, as the stale-claim case shows.
    opt.member_id = member;
    opt.account_id = account_id;
    // person is the token subject: the account id for a local token, the member row id for a
    // member token.
    return identity::create_access_token(person, opt);
  }

  std::unique_ptr<TestServer> server_;
  // Path of the workspace database file; the freeze marker is placed from this path too.
  std::filesystem::path db_;
  int64_t company_ = 0;
  int64_t account_ = 0;
};

}  // namespace

// One local-account token drives the whole test: it resolves in the workspace database, the probe
// write is then tried open, frozen and in cloud mode, and a token with no workspace is checked
// against the main database.
TEST_F(WorkspaceTest, TokenWorkspaceSelectsItsDatabaseAndFreezeMarkerBlocksWritesOutsideAuth) {
  auto c = server_->new_client();
  // No member id and an empty account id make this a local token for account_.
  c.set_token(workspace_token(account_, std::nullopt, ""));
  auto me = c.get("/api/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json["user"]["name"], "空间管理员");
  EXPECT_EQ(me.json["user"]["workspace_id"], "acme");
  // The runtime status names the workspace company, which shows the request read the workspace
  // database and not the main one.
  EXPECT_EQ(c.get("/api/runtime/status").json["company"], "工作空间公司");
  EXPECT_EQ(c.post("/api/probe-write").status, 200);

  // The marker is written empty, so the guard reacts to the file existing, not to its content.
  std::ofstream(app::services::workspace::write_freeze_marker(db_)) << "";
  auto frozen = c.post("/api/probe-write");
  // A frozen write gets 423 with a detail message and still carries the X-Frame-Options header.
  EXPECT_EQ(frozen.status, 423);
  EXPECT_EQ(frozen.json["detail"], "数据位置切换进行中，当前只能查看");
  EXPECT_EQ(frozen.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(c.post("/api/auth/heartbeat").status, 200);  // /api/auth/ is exempt
  EXPECT_EQ(c.get("/api/auth/me").status, 200);          // reads pass
  // The marker is removed before the cloud step, so the refusal that follows can come only from
  // the cloud-mode guard.
  std::filesystem::remove(app::services::workspace::write_freeze_marker(db_));

  {
    // The inner block closes this connection before the next request reads the company row.
    app::db::Connection conn(db_);
    // With data_mode set to cloud, the same probe that passed before now gets 503.
    conn.execute("UPDATE customer_companies SET data_mode = 'cloud' WHERE id = ?", {company_});
  }
  auto cloud = c.post("/api/probe-write");
  EXPECT_EQ(cloud.status, 503);
  EXPECT_EQ(cloud.json["detail"], "暂时无法确认云端状态，本机写入已暂停");

  // The same account id in the main database is somebody else (or nobody): a token without
  // workspace works on the main database only.
  auto main_token = server_->new_client();
  // Only token_id is set: no workspace and no member, so the token is read as account_ in the main
  // database, where that id names no user.
  identity::TokenOptions opt;
  opt.token_id = app::uuid4();
  main_token.set_token(identity::create_access_token(account_, opt));
  EXPECT_EQ(main_token.get("/api/auth/me").json["detail"], "用户不存在");
}

// A member token resolves to its workspace_members row and reports its account id and roles; a
// member claim whose row does not exist is refused with 401 even though auth_users holds a row
// with the same number.
TEST_F(WorkspaceTest, MemberTokensResolveOnlyToMembers) {
  int64_t member = 0;
  {
    app::db::Connection conn(db_);
    member = conn.execute(
        "INSERT INTO workspace_members (workspace_id, account_id, customer_company_id, display_name, "
        "management_role, business_role) VALUES ('ACME', 'acct-42', ?, '成员甲', 'staff', 'viewer')",
        {company_});
  }
  auto c = server_->new_client();
  // The member row id is both the subject and the member claim, and the account id matches the
  // row's account_id column.
  c.set_token(workspace_token(member, member, "acct-42"));
  auto me = c.get("/api/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json["user"]["member_id"], member);
  EXPECT_EQ(me.json["user"]["account_id"], "acct-42");
  // A member carries no phone of its own, so the field comes back empty, and must_change_password
  // is false.
  EXPECT_EQ(me.json["user"]["phone"], "");
  EXPECT_EQ(me.json["user"]["business_role"], "viewer");
  EXPECT_EQ(me.json["user"]["must_change_password"], false);
  // A member without a replaced local account has no avatar or local password.
  EXPECT_EQ(c.get("/api/auth/avatar").json["detail"], "用户不存在");
  EXPECT_EQ(c.post("/api/auth/change-password", {{"current_password", "x"}, {"new_password", "abcdef"}}).json["detail"],
            "当前密码不正确");

  // A member claim whose member row is gone does not fall back to a local account with that number.
  {
    app::db::Connection conn(db_);
    // The local account gets id 500 on purpose, so the stale member claim below carries the same
    // number.
    conn.execute("INSERT INTO auth_users (id, customer_company_id, name, phone, password_hash) "
                 "VALUES (500, ?, '本地账号', '13300000500', '')",
                 {company_});
  }
  std::string stale = workspace_token(500, 500, "acct-gone");
  auto other = server_->new_client();
  other.set_token(stale);
  auto res = other.get("/api/auth/me");
  // The claim is refused with 401 instead of resolving to local account 500.
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.json["detail"], "用户不存在");
}

// Two calls with different spacing and case map to one code, so the index keeps a single row whose
// name is the one from the second call.
TEST_F(WorkspaceTest, RegisterWorkspaceUpsertsTheIndexRowBySafeCode) {
  namespace ws = app::services::workspace;
  ws::register_workspace("acme", "  旧名称 ", db_);
  ws::register_workspace(" ACME ", "新名称", db_);
  // The index lives in its own database, apart from the workspace file whose path it records.
  app::db::Connection conn(ws::workspace_index_path());
  auto rows = conn.fetch_all("SELECT * FROM company_workspaces");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_text("company_code"), "ACME");
  EXPECT_EQ(rows[0].get_text("company_name"), "新名称");
  // database_path stores the string form of the path that was passed in.
  EXPECT_EQ(rows[0].get_text("database_path"), db_.string());
  EXPECT_EQ(rows[0].get_text("status"), "active");
}

// Client audit reports are validated and stored under a fixed module with the actor taken from the
// token; a direct audit entry for a member drops user_id and stores an empty after-data object as
// NULL.
TEST(AuditTest, ClientReportsAndEntriesStoreActorsAndData) {
  TestServer server;
  auto admin = app::testing::seed_company_admin(server);
  auto c = server.new_client();
  c.set_token(admin.token);
  // A case holds a request body with its expected status and detail; an empty detail skips the
  // detail check, as for the 422 case.
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  for (const auto& k : std::vector<Case>{
           {{{"module", " safety "}, {"action", "X"}, {"description", "d"}}, 400, "客户端审计上报不能冒充后台管理操作"},
           {{{"module", "PROJECT"}, {"action", "X"}, {"description", "d"}, {"before_data", {{"a", 1}}}}, 400,
            "客户端审计上报不能包含前后数据"},
           {{{"module", "PROJECT"}, {"action", "X"}, {"description", "d"}, {"after_data", Json::object()}}, 400,
            "客户端审计上报不能包含前后数据"},
           {{{"module", "PROJECT"}, {"description", "d"}}, 422, ""}}) {
    auto res = c.post("/api/audit/report", k.body);
    EXPECT_EQ(res.status, k.status) << res.body;
    if (!k.detail.empty()) EXPECT_EQ(res.json["detail"], k.detail);
  }
  // object_id is sent as the number 5 and is stored as the text "5".
  auto ok = c.post("/api/audit/report", {{"module", "PROJECT"}, {"action", "OPEN_PAGE"}, {"description", "打开项目"},
                                         {"object_type", "project"}, {"object_id", 5}, {"before_data", nullptr}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  app::db::Connection conn(server.database_path());
  auto row = conn.fetch_one("SELECT * FROM audit_logs WHERE id = ?", {ok.json["log_id"].get<int64_t>()});
  ASSERT_TRUE(row);
  // The module the client sent is replaced by CLIENT_EVENT, and result is set to client.
  EXPECT_EQ(row->get_text("module"), "CLIENT_EVENT");
  EXPECT_EQ(row->get_text("result"), "client");
  // user_id and company are taken from the signed-in admin, not from the body.
  EXPECT_EQ(row->get_int("user_id"), admin.id);
  EXPECT_EQ(row->get_int("customer_company_id"), admin.company_id);
  EXPECT_EQ(row->get_text("object_id"), "5");

  // An empty after-data object is stored empty; a member without a replaced account stores no account id.
  int64_t member = conn.execute(
      "INSERT INTO workspace_members (workspace_id, account_id, display_name) VALUES ('W', 'acct-1', '成员')");
  app::services::audit::AuditEntry e;
  e.member_id = member;
  // user_id is given a value here only to show that it is dropped when member_id is set.
  e.user_id = 12345;
  e.module = "COMPANY_USER";
  e.action = "UPDATE";
  e.description = "说明";
  e.before_data = Json{{"名称", "旧"}};
  e.after_data = Json::object();
  // write_audit_log takes no connection and returns the new row id, which is read back from the
  // server's database.
  int64_t id = app::services::audit::write_audit_log(e);
  auto stored = conn.fetch_one("SELECT * FROM audit_logs WHERE id = ?", {id});
  EXPECT_TRUE(stored->is_null("user_id"));
  EXPECT_EQ(stored->get_int("member_id"), member);
  // before_data is stored as compact JSON text, with non-ASCII keys and values kept as they are.
  EXPECT_EQ(stored->get_text("before_data"), R"({"名称":"旧"})");
  EXPECT_TRUE(stored->is_null("after_data"));
  // result is success when the entry sets none.
  EXPECT_EQ(stored->get_text("result"), "success");
}
