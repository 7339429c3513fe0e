// The stand-in's public calls and the calls for the signed-in account, over HTTP.
#include <fstream>
#include <sstream>

#include "tests/account_service/fixture.h"

namespace app::testing {
namespace {

using AccountSignIn = AccountServiceTest;

// Registration body for a phone not seeded by the fixture; only the code and the request_id vary.
Json registration(const std::string& code, const std::string& request_id) {
  return Json{{"phone", "13900000001"}, {"password", "secret1"},  {"confirm_password", "secret1"},
              {"name", "王五"},        {"company_name", "乙公司"}, {"code", code},
              {"request_id", request_id}};
}

TEST_F(AccountSignIn, RegistrationWithTheSentCodeOpensTheNewCompanyAsItsSuperAdministrator) {
  auto sent = client().post("/api/client/sms/send", Json{{"phone", "13900000001"}, {"purpose", "register"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json["message"], "验证码已发送，10分钟内有效");
  // The code is read from the service side because the answer must not contain it. The service
  // writes it to the code file as "phone purpose code" and also to its output.
  std::string code = service().last_code("13900000001");
  EXPECT_EQ(sent.body.find(code), std::string::npos) << "the code must never be in an answer";
  std::ifstream codes(service().code_file());
  std::stringstream written;
  written << codes.rdbuf();
  EXPECT_NE(written.str().find("13900000001 register " + code), std::string::npos);
  EXPECT_NE(service().output().find(code), std::string::npos) << "the code is in the log";

  // With a single company the registration returns an access token at once, with no selection
  // step. The new account is super_admin, the company starts "unselected", and company_code equals
  // workspace_id.
  auto r = client().post("/api/client/register", registration(code, sent.json["request_id"]));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.json["requires_workspace_selection"]);
  EXPECT_FALSE(r.json["access_token"].get<std::string>().empty());
  EXPECT_EQ(r.json["user"]["role"], "super_admin");
  EXPECT_EQ(r.json["user"]["name"], "王五");
  EXPECT_EQ(r.json["user"]["phone"], "13900000001");
  EXPECT_FALSE(r.json["user"]["must_change_password"]);
  EXPECT_EQ(r.json["account"]["account_id"], r.json["user"]["account_id"]);
  EXPECT_EQ(r.json["membership"]["management_role"], "super_admin");
  EXPECT_EQ(r.json["workspace"]["company_name"], "乙公司");
  EXPECT_EQ(r.json["workspace"]["data_location"], "unselected");
  EXPECT_EQ(r.json["workspace"]["lifecycle_status"], "active");
  EXPECT_EQ(r.json["workspace"]["company_code"], r.json["workspace"]["workspace_id"]);
  ASSERT_EQ(r.json["workspaces"].size(), 1u);

  // The code served once; the new password signs in.
  EXPECT_EQ(client().post("/api/client/register", registration(code, "")).status, 400);
  EXPECT_FALSE(login("13900000001", "secret1").empty());
}

TEST_F(AccountSignIn, RefusalsOfThePublicCallsChangeNothing) {
  // Each case must be refused with its own status and detail, and after all of them nothing is
  // registered.
  seed_company();
  struct Case {
    const char* path;
    Json body;
    int status;
    const char* detail;
  };
  // The first register case sends no confirm_password and still gets the length error for a
  // 5-character password. Blank name, a 51-character name, an empty company and an empty code each
  // get their own detail. A wrong password and an unknown phone get the same 401 detail.
  // select-workspace without workspace_id is 400 before its token is checked.
  const std::vector<Case> cases = {
      {"/api/client/sms/send", {{"phone", "  "}}, 400, "手机号不能为空"},
      {"/api/client/sms/send", {{"phone", "13900000001"}, {"purpose", "other"}}, 400, "验证码用途不支持"},
      {"/api/client/sms/send", {{"phone", "13800000001"}, {"purpose", "register"}}, 409, "手机号已注册"},
      {"/api/client/sms/send", {{"phone", "13900000009"}, {"purpose", "login"}}, 404, "手机号未注册"},
      {"/api/client/register",
       {{"phone", "13900000001"}, {"password", "12345"}, {"name", "a"}, {"company_name", "b"}, {"code", "1"}},
       400,
       "密码至少6位"},
      {"/api/client/register",
       {{"phone", "13900000001"},
        {"password", "123456"},
        {"confirm_password", "123457"},
        {"name", "a"},
        {"company_name", "b"},
        {"code", "1"}},
       400,
       "两次输入的密码不一致"},
      {"/api/client/register",
       {{"phone", "13900000001"}, {"password", "123456"}, {"name", " "}, {"company_name", "b"}, {"code", "1"}},
       400,
       "姓名不能为空"},
      {"/api/client/register",
       {{"phone", "13900000001"}, {"password", "123456"}, {"name", std::string(51, 'a')}, {"company_name", "b"},
        {"code", "1"}},
       400,
       "姓名不能超过50字"},
      {"/api/client/register",
       {{"phone", "13900000001"}, {"password", "123456"}, {"name", "a"}, {"company_name", ""}, {"code", "1"}},
       400,
       "公司名称不能为空"},
      {"/api/client/register",
       {{"phone", "13900000001"}, {"password", "123456"}, {"name", "a"}, {"company_name", "b"}, {"code", ""}},
       400,
       "验证码不能为空"},
      {"/api/client/register",
       {{"phone", "13900000001"}, {"password", "123456"}, {"name", "a"}, {"company_name", "b"}, {"code", "123456"}},
       400,
       "验证码错误或已过期"},
      {"/api/client/login", {{"phone", "13800000001"}, {"password", "wrong-one"}}, 401, "手机号或密码错误"},
      {"/api/client/login", {{"phone", "13900000009"}, {"password", "secret1"}}, 401, "手机号或密码错误"},
      {"/api/client/sms-login", {{"phone", "13800000001"}, {"code", "000000"}, {"request_id", "abc"}}, 400,
       "验证码错误或已过期"},
      {"/api/client/reset-password", {{"phone", "13900000009"}, {"password", "123456"}, {"code", "1"}}, 404,
       "手机号未注册"},
      {"/api/client/select-workspace", {{"selection_token", "nope"}, {"workspace_id", "w"}}, 401,
       "公司选择已失效，请重新登录"},
      {"/api/client/select-workspace", {{"selection_token", "nope"}}, 400, "请选择要进入的公司"},
  };
  for (const auto& c : cases) {
    auto r = client().post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump() << " " << r.body;
    EXPECT_EQ(r.json.value("detail", ""), c.detail) << c.path << " " << c.body.dump();
  }
  // A form-encoded body is refused with 400 before any field is read.
  auto not_json = client().send("POST", "/api/client/login", "phone=1", "application/x-www-form-urlencoded");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.json["detail"], "请求内容必须是JSON对象");
  // Nothing was registered and the seeded password still works.
  EXPECT_EQ(client().post("/api/client/login", Json{{"phone", "13900000001"}, {"password", "123456"}}).status, 401);
  EXPECT_FALSE(login("13800000001", "secret1").empty());
}

TEST_F(AccountSignIn, FiveWrongCodesLockTheCodeEvenForTheRightOne) {
  seed_company();
  // Five wrong codes lock the sent code, so the right one then gets 429. A resend for the same
  // phone right away is also 429, with a different detail.
  ASSERT_EQ(client().post("/api/client/sms/send", Json{{"phone", "13800000002"}, {"purpose", "login"}}).status, 200);
  std::string code = service().last_code("13800000002");
  // Chooses a wrong code that cannot match the real one: 111111 when the real code happens to be
  // 000000, otherwise 000000.
  std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(client().post("/api/client/sms-login", Json{{"phone", "13800000002"}, {"code", wrong}}).status, 400);
  auto r = client().post("/api/client/sms-login", Json{{"phone", "13800000002"}, {"code", code}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json["detail"], "验证码尝试次数过多，请稍后再试");
  auto again = client().post("/api/client/sms/send", Json{{"phone", "13800000002"}, {"purpose", "login"}});
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.json["detail"], "同一手机号 60 秒内只能获取一次验证码");
}

TEST_F(AccountSignIn, CodeSignInAndResetUseTheirOwnCodes) {
  seed_company();
  // Codes are bound to their purpose, so a reset code does not sign in. The reset itself also
  // needs the request_id the service recorded for that phone.
  ASSERT_EQ(client().post("/api/client/sms/send", Json{{"phone", "13800000002"}, {"purpose", "reset"}}).status, 200);
  std::string code = service().last_code("13800000002");
  // A reset code does not sign in.
  EXPECT_EQ(client().post("/api/client/sms-login", Json{{"phone", "13800000002"}, {"code", code}}).status, 400);
  // Signed in before the reset, to show below that the reset ends this token.
  std::string old_token = login("13800000002", "secret2");
  auto reset = client().post("/api/client/reset-password", Json{{"phone", "13800000002"},
                                                                 {"password", "newpass2"},
                                                                 {"confirm_password", "newpass2"},
                                                                 {"code", code},
                                                                 {"request_id", service().last_request_id("13800000002")}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.json["message"], "密码已重置，请重新登录");
  EXPECT_EQ(client().post("/api/client/login", Json{{"phone", "13800000002"}, {"password", "secret2"}}).status, 401);
  EXPECT_FALSE(login("13800000002", "newpass2").empty());
  // The reset ended the old sign-in.
  EXPECT_EQ(client_with(old_token).post("/api/client/verify-password", Json{{"password", "x"}}).status, 401);
}

TEST_F(AccountSignIn, SeveralCompaniesAskForASelectionThatServesOnce) {
  // One account in two companies. The second company is already cloud, and there the account has
  // business_role approver with no management_role, so its role comes out as member.
  Json out = service().seed(Json{
      {"accounts", {{{"phone", "13800000005"}, {"password", "secret5"}}}},
      {"workspaces", {{{"company_name", "一号公司"}}, {{"company_name", "二号公司"}, {"data_location", "cloud"}}}},
      {"memberships",
       {{{"company_name", "一号公司"}, {"phone", "13800000005"}, {"management_role", "super_admin"}},
        {{"company_name", "二号公司"}, {"phone", "13800000005"}, {"business_role", "approver"}}}}});
  std::string second = out["workspaces"][1]["workspace_id"];
  // Two companies: the answer carries a selection_token instead of an access_token, and workspace
  // is null until one is chosen.
  auto r = client().post("/api/client/login", Json{{"phone", "13800000005"}, {"password", "secret5"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.json["requires_workspace_selection"]);
  EXPECT_FALSE(r.json.contains("access_token"));
  EXPECT_TRUE(r.json["workspace"].is_null());
  ASSERT_EQ(r.json["workspaces"].size(), 2u);
  std::string selection = r.json["selection_token"];

  auto chosen = client().post("/api/client/select-workspace",
                              Json{{"selection_token", selection}, {"workspace_id", second}});
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.json["workspace"]["workspace_id"], second);
  EXPECT_EQ(chosen.json["workspace"]["data_location"], "cloud");
  EXPECT_EQ(chosen.json["user"]["role"], "member");
  EXPECT_EQ(chosen.json["user"]["business_role"], "approver");
  // The selection token serves once; a second use is 401.
  EXPECT_EQ(client()
                .post("/api/client/select-workspace", Json{{"selection_token", selection}, {"workspace_id", second}})
                .status,
            401);

  // Switching with the access token moves to the other company.
  auto switched = client_with(chosen.json["access_token"])
                      .post("/api/client/switch-workspace", Json{{"workspace_id", out["workspaces"][0]["workspace_id"]}});
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(switched.json["user"]["role"], "super_admin");
  auto stranger = client_with(switched.json["access_token"])
                      .post("/api/client/switch-workspace", Json{{"workspace_id", "not-a-member"}});
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(stranger.json["detail"], "当前账号尚未加入工作空间");
}

TEST_F(AccountSignIn, ExpiredTokensAndCodesAndDisabledAccountsOrCompaniesAreRefused) {
  // Account 13800000005 belongs to one active and one disabled company. Account 13800000006 is
  // itself disabled but belongs to the active company.
  Json out = service().seed(Json{
      {"accounts",
       {{{"phone", "13800000005"}, {"password", "secret5"}},
        {{"phone", "13800000006"}, {"password", "secret6"}, {"status", "disabled"}}}},
      {"workspaces", {{{"company_name", "一号公司"}}, {{"company_name", "停用公司"}, {"lifecycle_status", "disabled"}}}},
      {"memberships",
       {{{"company_name", "一号公司"}, {"phone", "13800000005"}},
        {{"company_name", "停用公司"}, {"phone", "13800000005"}},
        {{"company_name", "一号公司"}, {"phone", "13800000006"}}}}});
  std::string active = out["workspaces"][0]["workspace_id"];
  std::string disabled = out["workspaces"][1]["workspace_id"];

  // A disabled account is refused with 403 even when the password is correct.
  auto refused = client().post("/api/client/login", Json{{"phone", "13800000006"}, {"password", "secret6"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["detail"], "账号已被停用");

  auto login = client().post("/api/client/login", Json{{"phone", "13800000005"}, {"password", "secret5"}});
  ASSERT_TRUE(login.json["requires_workspace_selection"]);
  // Expiring all selection tokens makes the pending selection fail with 401.
  service().expire("selection_tokens");
  EXPECT_EQ(client()
                .post("/api/client/select-workspace",
                      Json{{"selection_token", login.json["selection_token"]}, {"workspace_id", active}})
                .status,
            401);

  // A token minted by the control API for the active company. Switching to the disabled company is
  // 403, but the token itself stays valid until it is expired below.
  auto c = client_with(service().access_token("13800000005", active));
  auto to_disabled = c.post("/api/client/switch-workspace", Json{{"workspace_id", disabled}});
  EXPECT_EQ(to_disabled.status, 403);
  EXPECT_EQ(to_disabled.json["detail"], "当前账号不能进入该工作空间");
  EXPECT_EQ(c.get("/api/client/cloud-context").status, 200);
  service().expire("access_tokens", "13800000005");
  EXPECT_EQ(c.get("/api/client/cloud-context").status, 401);

  ASSERT_EQ(client().post("/api/client/sms/send", Json{{"phone", "13800000005"}, {"purpose", "login"}}).status, 200);
  std::string code = service().last_code("13800000005");
  // An expired code gets the same 400 and detail as a wrong one.
  service().expire("codes", "13800000005");
  auto late = client().post("/api/client/sms-login", Json{{"phone", "13800000005"}, {"code", code}});
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.json["detail"], "验证码错误或已过期");
}

TEST_F(AccountSignIn, SignedInCallsNeedALiveToken) {
  seed_company();
  std::string token = login("13800000001", "secret1");
  auto c = client_with(token);
  // verify-password answers 200 for a wrong password too, with verified false, rather than an
  // error status.
  auto verified = c.post("/api/client/verify-password", Json{{"password", "secret1"}});
  ASSERT_EQ(verified.status, 200);
  EXPECT_TRUE(verified.json["verified"]);
  EXPECT_FALSE(c.post("/api/client/verify-password", Json{{"password", "secret2"}}).json["verified"]);

  struct Case {
    const char* old_pw;
    const char* new_pw;
    const char* confirm;
    const char* detail;
  };
  // Each case gets 400 with its own detail: wrong current password, mismatched confirmation, a
  // 5-character new password, and a new password equal to the current one.
  for (const auto& k : std::vector<Case>{{"wrong1", "newpass1", "newpass1", "原密码错误"},
                                         {"secret1", "newpass1", "newpass2", "两次输入的新密码不一致"},
                                         {"secret1", "short", "short", "新密码至少需要 6 位"},
                                         {"secret1", "secret1", "secret1", "新密码不能与原密码相同"}}) {
    auto r = c.post("/api/client/change-password",
                    Json{{"current_password", k.old_pw}, {"new_password", k.new_pw}, {"confirm_password", k.confirm}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["detail"], k.detail);
  }
  // A second sign-in of the same account. The change ends this one, while the token that made the
  // change still works with the new password.
  std::string other = login("13800000001", "secret1");
  auto changed = c.post("/api/client/change-password", Json{{"current_password", "secret1"},
                                                          {"new_password", "newpass1"},
                                                          {"confirm_password", "newpass1"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(client_with(other).post("/api/client/verify-password", Json{{"password", "x"}}).status, 401);
  EXPECT_TRUE(c.post("/api/client/verify-password", Json{{"password", "newpass1"}}).json["verified"]);

  // After logout the token is refused on every signed-in call, logout included, with the same
  // detail. A client with no token gets 401 on cloud-context.
  EXPECT_EQ(c.post("/api/client/logout").status, 200);
  for (const char* path : {"/api/client/verify-password", "/api/client/logout", "/api/client/cloud-handoff"}) {
    auto r = c.post(path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.json["detail"], "登录状态已失效，请重新登录");
  }
  EXPECT_EQ(client().get("/api/client/cloud-context").status, 401);
}

TEST_F(AccountSignIn, ForcedAnswersAndTheCallLog) {
  // With times set to 1, the forced 503 answers only once. The next login reaches the real
  // handler, which refuses the wrong password with 401.
  service().force(Json{{"path", "/api/client/login"}, {"status", 503}, {"body", {{"detail", "维护中"}}}, {"times", 1}});
  auto forced = client().post("/api/client/login", Json{{"phone", "13800000001"}, {"password", "secret1"}});
  EXPECT_EQ(forced.status, 503);
  EXPECT_EQ(forced.json["detail"], "维护中");
  EXPECT_EQ(client().post("/api/client/login", Json{{"phone", "13800000001"}, {"password", "x"}}).status, 401);

  // raw_body is sent back verbatim. Because "<html>" is not JSON, the client's parsed json is
  // null; clear_faults then removes the fault.
  service().force(Json{{"path", "/api/client/sms/send"}, {"method", "POST"}, {"status", 200}, {"raw_body", "<html>"}});
  auto raw = client().post("/api/client/sms/send", Json{{"phone", "13800000001"}});
  EXPECT_EQ(raw.body, "<html>");
  EXPECT_TRUE(raw.json.is_null());
  service().clear_faults();
  // Control calls refuse malformed and conflicting input too.
  auto bad_fault = client().post("/_control/faults", Json{{"path", "/x"}, {"status", "five hundred"}});
  EXPECT_EQ(bad_fault.status, 400);
  Json twice = Json{{"accounts", {{{"phone", "13800000008"}}, {{"phone", "13800000008"}}}}};
  EXPECT_EQ(client().post("/_control/seed", twice).status, 409);
  EXPECT_EQ(client().post("/api/client/login", Json{{"phone", "13800000008"}, {"password", "password123"}}).status,
            401)
      << "the refused seed stored nothing";
  // A delay alone still lets the call through.
  service().force(Json{{"path", "/api/client/logout"}, {"delay_ms", 20}});
  EXPECT_EQ(client().post("/api/client/logout").status, 401);
  service().clear_faults();

  // Five logged calls: the forced login, the wrong-password login, the raw sms send, the login
  // after the refused seed and the delayed logout. The control routes are not in this list.
  auto calls = service().calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0]["path"], "/api/client/login");
  EXPECT_EQ(calls[0]["status"], 503);
  EXPECT_EQ(calls[1]["status"], 401);
  // The logged request body shows the password masked.
  EXPECT_EQ(calls[1]["body"]["password"], "***") << "passwords never reach the log";
  EXPECT_EQ(calls[2]["path"], "/api/client/sms/send");
}

TEST(AccountServiceProgram, RefusesAnUnknownOptionWithoutStarting) {
  // An unknown option makes the process constructor throw runtime_error, and its message names
  // that option.
  try {
    AccountServiceProcess bad({"--colour", "blue"});
    FAIL() << "started with an unknown option";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("unknown option: --colour"), std::string::npos) << e.what();
  }
}

TEST(AccountServiceControl, IsServedOnlyWithTheFlag) {
  // Started with false, the control routes answer 404. The process then exits with status 0 on
  // stop().
  AccountServiceProcess plain({}, false);
  EXPECT_EQ(plain.client().get("/_control/calls").status, 404);
  EXPECT_EQ(plain.client().post("/_control/seed", Json{{"accounts", Json::array()}}).status, 404);
  EXPECT_EQ(plain.stop(), 0) << plain.output();
}

}  // namespace
}  // namespace app::testing
