// Sign-in through the account service: identity sessions, choosing a
// company, connecting its local data, and the account service's faults.
#include <filesystem>

#include "app/services/workspace/workspace.h"
#include "tests/accounts/fixture.h"

namespace app::testing {
namespace {

// A password sign-in alone yields only an identity session; the business token comes later from
// connecting the company's data.
TEST_F(AccountsTest, PasswordSignInOpensAnIdentitySessionWithoutBusinessToken) {
  std::string workspace = seed_company();
  auto res = login("13800000001", "secret1");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["authenticated"], true);
  EXPECT_EQ(res.json["identity_token"].get<std::string>().size(), 43u);
  EXPECT_FALSE(res.json.contains("token"));
  EXPECT_EQ(res.json["workspace_id"], workspace);
  EXPECT_EQ(res.json["company"]["company_name"], "甲公司");
  EXPECT_EQ(res.json["company"]["data_mode"], "standalone");
  EXPECT_EQ(res.json["user"]["role"], "company_admin");
  EXPECT_EQ(res.json["user"]["phone"], "13800000001");
  // Signing in does not touch the company's data: the connection has not been started.
  EXPECT_EQ(res.json["data_connection"]["status"], "not_started");
  EXPECT_EQ(res.json["data_connection"]["message"], "尚未连接公司数据");
  // The password is never part of an answer.
  EXPECT_EQ(res.body.find("secret1"), std::string::npos);
}

TEST_F(AccountsTest, ConnectingLocalDataIssuesAMemberTokenForTheCompanyDatabase) {
  std::string workspace = seed_company();
  auto signed_in = login("13800000001", "secret1");
  std::string identity = signed_in.json["identity_token"];
  // Connecting with just the identity token, before the local workspace exists, reports status
  // missing with code local_workspace_missing and issues no token.
  auto missing = client().post("/api/auth/connect-data", Json{{"identity_token", identity}});
  ASSERT_EQ(missing.status, 200) << missing.body;
  EXPECT_EQ(missing.json["data_connection"]["status"], "missing");
  EXPECT_EQ(missing.json["data_connection"]["code"], "local_workspace_missing");
  EXPECT_FALSE(missing.json.contains("token"));

  // After the fixture helper signs in and connects data, a member token and module permissions
  // come back and the workspace database file exists at workspace_database_path.
  Json connected = sign_in_with_data("13800000001", "secret1");
  ASSERT_TRUE(connected.contains("token"));
  EXPECT_EQ(connected["data_connection"]["message"], "本地数据已连接");
  EXPECT_TRUE(connected["module_permissions"].is_object());
  auto database = services::workspace::workspace_database_path(workspace);
  EXPECT_TRUE(std::filesystem::exists(database));

  auto me = client_with(connected["token"]).get("/api/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json["user"]["role"], "company_admin");
  // The member session of the company database reports an empty phone, unlike the identity answer,
  // which carried it.
  EXPECT_EQ(me.json["user"]["phone"], "");
  EXPECT_EQ(me.json["company"]["company_name"], "甲公司");
  EXPECT_EQ(me.json["user"]["workspace_id"], workspace);
}

TEST_F(AccountsTest, SignInWithSeveralCompaniesAsksForASelection) {
  service().seed(Json{{"accounts", {{{"phone", "13800000003"}, {"name", "两家"}, {"password", "secret3"}}}},
                      {"workspaces",
                       {{{"company_name", "乙公司"}, {"data_location", "local"}},
                        {{"company_name", "丙公司"}, {"data_location", "local"}}}},
                      {"memberships",
                       {{{"company_name", "乙公司"}, {"phone", "13800000003"}, {"business_role", "staff"}},
                        {{"company_name", "丙公司"}, {"phone", "13800000003"}, {"business_role", "staff"}}}}});
  // With two memberships, the answer lists both companies and asks for a choice instead of naming
  // one workspace.
  auto res = login("13800000003", "secret3");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["requires_company_selection"], true);
  EXPECT_EQ(res.json["companies"].size(), 2u);
  std::string identity = res.json["identity_token"];

  // A selection without workspace_id is refused 400 with a prompt to choose a company.
  auto none = client().post("/api/auth/select-company", Json{{"identity_token", identity}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json["detail"], "请选择要进入的公司");

  // The second company of the list is chosen, so the answer shows that the requested workspace is
  // taken, not simply the first one.
  std::string chosen = res.json["companies"][1]["workspace_id"];
  auto selected =
      client().post("/api/auth/select-company", Json{{"identity_token", identity}, {"workspace_id", chosen}});
  ASSERT_EQ(selected.status, 200) << selected.body;
  EXPECT_EQ(selected.json["requires_company_selection"], false);
  EXPECT_EQ(selected.json["workspace_id"], chosen);
  EXPECT_EQ(selected.json["user"]["phone"], "13800000003");
  // Choosing a company does not connect its data: the status is still not_started.
  EXPECT_EQ(selected.json["data_connection"]["status"], "not_started");
}

TEST_F(AccountsTest, CodeRegistrationStartsAnIdentitySessionWhoseDataLocationIsOpen) {
  // send-code answers with a request_id; register must send it back together with the code that
  // the fake service recorded for this phone.
  auto sent = client().post("/api/auth/send-code", Json{{"phone", "13900000009"}, {"purpose", "register"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string code = service().last_code("13900000009");
  auto registered = client().post("/api/auth/register", Json{{"phone", "13900000009"},
                                                             {"password", "secret9"},
                                                             {"confirm_password", "secret9"},
                                                             {"name", "新人"},
                                                             {"company_name", "新公司"},
                                                             {"code", code},
                                                             {"request_id", sent.json["request_id"]}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  // A freshly registered company has no data location yet, so connect-data answers not_configured
  // with code data_location_unselected instead of creating a database.
  EXPECT_EQ(registered.json["company"]["data_location"], "unselected");
  auto connected = client().post("/api/auth/connect-data", Json{{"identity_token", registered.json["identity_token"]}});
  EXPECT_EQ(connected.json["data_connection"]["status"], "not_configured");
  EXPECT_EQ(connected.json["data_connection"]["code"], "data_location_unselected");
}

TEST_F(AccountsTest, InputChecksComeBeforeTheAccountService) {
  struct Case {
    const char* path;
    Json body;
    const char* detail;
  };
  // The cases cover a phone of a single blank, which counts as empty, an unsupported code purpose,
  // a five-character password below the six-character minimum, and a blank name.
  const Case cases[] = {
      {"/api/auth/send-code", {{"phone", " "}}, "手机号不能为空"},
      {"/api/auth/send-code", {{"phone", "13800000001"}, {"purpose", "other"}}, "验证码用途不支持"},
      {"/api/auth/register",
       {{"phone", "13800000001"}, {"password", "12345"}, {"name", "a"}, {"company_name", "b"}, {"code", "1"}},
       "密码至少6位"},
      {"/api/auth/register",
       {{"phone", "13800000001"}, {"password", "123456"}, {"name", " "}, {"company_name", "b"}, {"code", "1"}},
       "姓名不能为空"},
  };
  for (const auto& c : cases) {
    auto res = client().post(c.path, c.body);
    EXPECT_EQ(res.status, 400) << c.path;
    EXPECT_EQ(res.json["detail"], c.detail) << c.path;
  }
  // No case reached the account service: its recorded calls stay empty, so each refusal came from
  // the local checks.
  EXPECT_TRUE(service().calls().empty());
}

TEST_F(AccountsTest, UnknownIdentityTokenIsRefusedOnEveryIdentityRoute) {
  const char* posts[] = {"/api/auth/select-company", "/api/auth/connect-data", "/api/auth/select-data-location",
                         "/api/auth/switch-company", "/api/auth/identity-logout"};
  for (const char* path : posts) {
    // Every body also carries workspace_id and data_location, so routes that need them still see
    // them and the 401 is left to the unknown token.
    auto res = client().post(path, Json{{"identity_token", "never-issued"}, {"workspace_id", "x"},
                                        {"data_location", "local"}});
    EXPECT_EQ(res.status, 401) << path;
    EXPECT_EQ(res.json["detail"], "登录状态已失效，请重新登录") << path;
  }
  // The GET route takes the identity token from the X-Identity-Token header rather than from a
  // body.
  auto res = client().get("/api/auth/identity-session", {{"X-Identity-Token", "never-issued"}});
  EXPECT_EQ(res.status, 401);
}

TEST_F(AccountsTest, IdentityLogoutEndsTheLocalSessionAndSignsOutAtTheService) {
  seed_company();
  Json connected = sign_in_with_data("13800000001", "secret1");
  std::string token = connected["token"];
  // Logging out the identity session also ends the member token issued under it, as the
  // /api/auth/me check after it shows.
  auto out = client().post("/api/auth/identity-logout", Json{{"identity_token", connected["identity_token"]}});
  ASSERT_EQ(out.status, 200) << out.body;
  auto me = client_with(token).get("/api/auth/me");
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.json["detail"], "登录已失效，请重新登录");
  auto again = client().get("/api/auth/identity-session", {{"X-Identity-Token", connected["identity_token"]}});
  EXPECT_EQ(again.status, 401);
  bool signed_out = false;
  // The recorded calls are scanned for the service's logout path to show that the sign-out reached
  // the account service too.
  for (const auto& call : service().calls()) signed_out |= call["path"] == "/api/client/logout";
  EXPECT_TRUE(signed_out);
}

TEST_F(AccountsTest, FeedbackTakesOnlyItsOwnFields) {
  seed_company();
  auto signed_in = login("13800000001", "secret1");
  auto res = client().post("/api/auth/submit-feedback",
                           Json{{"identity_token", signed_in.json["identity_token"]}, {"content", "好"}, {"x", 1}});
  EXPECT_EQ(res.status, 422);
}

// The account service's failures reach the person as 503 with the message
// of the failure, and never as an identity session.
TEST_F(AccountsTest, ServiceFaultsAnswer503WithTheirMessage) {
  seed_company();
  struct Case {
    const char* name;
    Json fault;
    const char* detail;
  };
  // The 500 fault is answered with the fixed unavailable detail and not with its body's "boom". A
  // 200 that is not JSON gets its own detail. A single reply delayed 500 ms past the client
  // timeout (2500 ms if the timeout were 2 s) gets the cannot-connect detail.
  const Case cases[] = {
      {"500", {{"path", "/api/client/login"}, {"status", 500}, {"body", {{"detail", "boom"}}}}, "账号服务暂时不可用"},
      {"not json", {{"path", "/api/client/login"}, {"status", 200}, {"raw_body", "<html>"}}, "账号服务返回异常"},
      {"slow",
       {{"path", "/api/client/login"}, {"delay_ms", int(TEST_ACCOUNT_TIMEOUT_SECONDS * 1000) + 500}, {"times", 1}},
       "暂时无法连接账号服务"},
  };
  for (const auto& c : cases) {
    // Faults are cleared before each case, so an earlier fault cannot decide a later answer.
    service().clear_faults();
    service().force(c.fault);
    auto res = login("13800000001", "secret1");
    EXPECT_EQ(res.status, 503) << c.name << res.body;
    EXPECT_EQ(res.json["detail"], c.detail) << c.name;
    EXPECT_FALSE(res.json.contains("identity_token")) << c.name;
  }
  service().clear_faults();
  // A refusal keeps its own status and message.
  auto wrong = login("13800000001", "wrong-password");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json["detail"], "手机号或密码错误");
}

TEST_F(AccountsTest, ServiceDownAnswers503) {
  // The fixture server is dropped before the servers of this test start.
  server_.reset();  // the configuration is per process: one server at a time
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"http://127.0.0.1:1", "暂时无法连接账号服务"},  // nothing listens there
      {std::nullopt, "未配置独立账号服务地址"},
  };
  // Each case runs its own server that lives for one iteration, and it is reached through its own
  // new client, since the fixture's client belonged to the dropped server.
  for (const auto& [url, detail] : cases) {
    TestServer down(Env{{"APP_ENV", "development"}, {"PROJECT_SETTLEMENT_ACCOUNT_URL", url}});
    auto res = down.new_client().post("/api/auth/login", Json{{"phone", "13800000001"}, {"password", "secret1"}});
    EXPECT_EQ(res.status, 503) << detail;
    EXPECT_EQ(res.json["detail"], detail);
  }
}

TEST_F(AccountsTest, A401FromTheServiceMidSessionEndsTheSignIn) {
  std::string workspace = seed_company();
  Json connected = sign_in_with_data("13800000001", "secret1");
  // The forced 401 applies only to switch-workspace, so the sign-in and data connection above
  // succeed first.
  service().force(Json{{"path", "/api/client/switch-workspace"}, {"status", 401},
                       {"body", {{"detail", "登录状态已失效，请重新登录"}}}});
  auto res = client().post("/api/auth/switch-company",
                           Json{{"identity_token", connected["identity_token"]}, {"workspace_id", workspace}});
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.json["detail"], "登录状态已失效，请重新登录");
  // After the service's 401, both the identity session and the member token are refused, so one
  // 401 ends the whole sign-in locally.
  auto session = client().get("/api/auth/identity-session", {{"X-Identity-Token", connected["identity_token"]}});
  EXPECT_EQ(session.status, 401);
  EXPECT_EQ(client_with(connected["token"]).get("/api/auth/me").status, 401);
}

TEST_F(AccountsTest, A403WithAnUnexpectedDetailIsShownAsNoEntry) {
  std::string workspace = seed_company();
  auto signed_in = login("13800000001", "secret1");
  // The service's 403 detail is not passed through: the answer keeps 403 but shows the fixed
  // no-entry message.
  service().force(Json{{"path", "/api/client/switch-workspace"}, {"status", 403}, {"body", {{"detail", "其他"}}}});
  auto res = client().post("/api/auth/switch-company",
                           Json{{"identity_token", signed_in.json["identity_token"]}, {"workspace_id", workspace}});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.json["detail"], "当前账号不能进入该工作空间");
}

TEST_F(AccountsTest, ATokenForACompanyWithoutLocalDataIsRefusedWithoutCreatingIt) {
  std::string workspace = seed_company();
  Json connected = sign_in_with_data("13800000001", "secret1");
  auto database = services::workspace::workspace_database_path(workspace);
  // The company database is removed behind a live member token.
  std::filesystem::remove(database);
  auto me = client_with(connected["token"]).get("/api/auth/me");
  EXPECT_EQ(me.status, 401);
  // The refused request does not recreate the database file it found missing.
  EXPECT_FALSE(std::filesystem::exists(database));
}

}  // namespace
}  // namespace app::testing
