// The company's members, name and logo, administered through the account
// service, and the live administrator check.
#include "tests/accounts/fixture.h"

namespace app::testing {
namespace {

// A PNG signature followed by filler: enough for the signature check.
std::string png_bytes(size_t size) {
  // The 8-byte PNG signature, padded with 'x' up to size. Any size below 8 would cut the signature
  // short, while png_bytes(15) keeps it whole plus 7 filler bytes.
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b.resize(size, 'x');
  return b;
}

class MembersTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    workspace_ = seed_company();
    // admin_ holds the super administrator's business token from a full sign-in with data
    // connected.
    admin_ = sign_in_with_data("13800000001", "secret1")["token"];
  }
  TestClient admin() { return client_with(admin_); }
  // Looks the member up in the company list by phone and returns JSON null when no one matches.
  Json member_by_phone(const std::string& phone) {
    auto list = admin().get("/api/company/users");
    EXPECT_EQ(list.status, 200) << list.body;
    for (const auto& m : list.json["items"])
      if (m["phone"] == phone) return m;
    return nullptr;
  }

  std::string workspace_;
  std::string admin_;
};

TEST_F(MembersTest, ListMirrorsTheAccountServiceMembers) {
  // Items arrive in seed order. The seeded super_admin shows as management_role company_admin, and
  // the viewer shows role staff with business_role viewer, data_scope company and a fixed remark.
  auto list = admin().get("/api/company/users");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json["items"].size(), 2u);
  Json first = list.json["items"][0];
  Json second = list.json["items"][1];
  EXPECT_EQ(first["name"], "管理员");
  EXPECT_EQ(first["management_role"], "company_admin");
  EXPECT_EQ(first["registration_status"], "registered");
  EXPECT_EQ(second["phone"], "13800000002");
  EXPECT_EQ(second["role"], "staff");
  EXPECT_EQ(second["business_role"], "viewer");
  EXPECT_EQ(second["data_scope"], "company");
  EXPECT_EQ(second["remark"], "账号服务成员投影");
}

TEST_F(MembersTest, AnInvitedMemberSignsInAfterChangingTheInitialPassword) {
  auto created = admin().post("/api/company/users",
                              Json{{"name", "新成员"}, {"phone", "13800000005"}, {"business_role", "staff"},
                                   {"data_scope", "assigned"}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.json["registration_status"], "registered");
  EXPECT_EQ(created.json["data_scope"], "assigned");
  // The invitation answer carries the only copy of the initial password that the test can use.
  std::string initial = created.json["initial_password"];

  auto signed_in = login("13800000005", initial);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  std::string identity = signed_in.json["identity_token"];
  // The initial password signs in, but connecting the company's data is refused with 403 until the
  // password has been changed.
  auto refused = client().post("/api/auth/connect-data", Json{{"identity_token", identity}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["detail"], "请先修改初始密码");
  auto changed = client().post("/api/auth/change-account-password",
                               Json{{"phone", "13800000005"}, {"current_password", initial},
                                    {"new_password", "newpass5"}, {"confirm_password", "newpass5"},
                                    {"identity_token", identity}});
  ASSERT_EQ(changed.status, 200) << changed.body;

  // After the change, the full sign-in succeeds, and /api/auth/me reflects the name, role and data
  // scope given at creation.
  Json connected = sign_in_with_data("13800000005", "newpass5");
  auto me = client_with(connected["token"]).get("/api/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json["user"]["name"], "新成员");
  EXPECT_EQ(me.json["user"]["role"], "staff");
  EXPECT_EQ(me.json["user"]["data_scope"], "assigned");
}

TEST_F(MembersTest, RefusalsBeforeTheAccountServiceIsAsked) {
  struct Case {
    Json body;
    int status;
    const char* detail;
  };
  // In turn: a blank name, a request for an administrator role, an unknown business role and an
  // unsupported data scope. The role request gets 409, the others 400.
  const Case cases[] = {
      {{{"name", " "}, {"phone", "13800000006"}}, 400, "姓名、手机号不能为空"},
      {{{"name", "甲"}, {"phone", "13800000006"}, {"management_role", "company_admin"}}, 409,
       "超级管理员只能通过专用转让流程变更"},
      {{{"name", "甲"}, {"phone", "13800000006"}, {"business_role", "boss"}}, 400, "公司业务角色无效"},
      {{{"name", "甲"}, {"phone", "13800000006"}, {"data_scope", "all"}}, 400, "项目数据范围仅支持 company/assigned"},
  };
  for (const auto& c : cases) {
    auto res = admin().post("/api/company/users", c.body);
    EXPECT_EQ(res.status, c.status) << c.body.dump();
    EXPECT_EQ(res.json["detail"], c.detail) << c.body.dump();
  }
  // No member-creation POST reached the account service, so every case was refused locally before
  // any call.
  for (const auto& call : service().calls())
    EXPECT_FALSE(call["method"] == "POST" && call["path"] == "/api/client/workspaces/" + workspace_ + "/members");
}

TEST_F(MembersTest, AMemberRemovedWhileSignedInIsRefusedOnTheNextRequest) {
  std::string member_token = sign_in_with_data("13800000002", "secret2")["token"];
  ASSERT_EQ(client_with(member_token).get("/api/auth/me").status, 200);
  Json member = member_by_phone("13800000002");
  int64_t id = member["id"];

  // An active member cannot be removed; the member must first be disabled, then removed.
  auto active = admin().del("/api/company/users/" + std::to_string(id));
  EXPECT_EQ(active.status, 409);
  EXPECT_EQ(active.json["detail"], "请先停用该成员，再移出企业");

  auto disabled = admin().put("/api/company/users/" + std::to_string(id), Json{{"status", "disabled"}});
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(disabled.json["status"], "disabled");
  auto removed = admin().del("/api/company/users/" + std::to_string(id));
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json["removed"], true);
  EXPECT_EQ(removed.json["name"], "成员");

  // The member's token, still held from before the removal, is refused on the very next request.
  auto next = client_with(member_token).get("/api/auth/me");
  EXPECT_EQ(next.status, 401);
  EXPECT_EQ(next.json["detail"], "登录已失效，请重新登录");
  auto again = login("13800000002", "secret2");
  ASSERT_EQ(again.status, 200);
  // A fresh sign-in still works, but the account no longer lists any company.
  EXPECT_EQ(again.json["companies"].size(), 0u);
}

TEST_F(MembersTest, OnlyTheSuperAdministratorAdministers) {
  std::string member_token = sign_in_with_data("13800000002", "secret2")["token"];
  TestClient member = client_with(member_token);
  auto list = member.get("/api/company/users");
  EXPECT_EQ(list.status, 403);
  EXPECT_EQ(list.json["detail"], "仅公司超级管理员可操作");
  // Administration is refused for the viewer, while reading the branding stays open.
  auto logo = member.send("PUT", "/api/company/branding/logo", png_bytes(64), "image/png");
  EXPECT_EQ(logo.status, 403);
  EXPECT_EQ(logo.json["detail"], "仅公司超级管理员可操作");
  EXPECT_EQ(member.get("/api/company/branding").status, 200);
}

TEST_F(MembersTest, LogoUploadChecksTypeSizeAndSignature) {
  struct Case {
    std::string type;
    std::string bytes;
    int status;
    const char* detail;
  };
  // In turn: an unsupported type; 1048577 bytes, one past 1 MiB, refused with 413; a 15-byte PNG
  // whose signature is whole yet is still refused, so the content check needs more than the
  // signature; and PNG bytes declared as JPEG.
  const Case cases[] = {
      {"image/gif", png_bytes(64), 400, "Logo仅支持PNG、JPG/JPEG或WebP格式"},
      {"image/png", png_bytes(1048577), 413, "处理后的Logo不能超过1MB"},
      {"image/png", png_bytes(15), 400, "Logo图片内容与文件格式不一致"},
      {"image/jpeg", png_bytes(64), 400, "Logo图片内容与文件格式不一致"},
  };
  for (const auto& c : cases) {
    auto res = admin().send("PUT", "/api/company/branding/logo", c.bytes, c.type);
    EXPECT_EQ(res.status, c.status) << c.type << " " << c.bytes.size();
    EXPECT_EQ(res.json["detail"], c.detail);
  }
  // None of the refused uploads stored a logo.
  EXPECT_EQ(admin().get("/api/company/branding").json["has_logo"], false);

  // Parameters on the content type are dropped, and the stored type is plain image/png. The logo
  // is served back byte-for-byte with Cache-Control no-store, and after deletion it is a 404.
  auto stored = admin().send("PUT", "/api/company/branding/logo", png_bytes(64), "image/png; charset=x");
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.json["has_logo"], true);
  EXPECT_EQ(stored.json["logo_mime_type"], "image/png");
  auto logo = admin().get("/api/company/branding/logo");
  EXPECT_EQ(logo.body, png_bytes(64));
  EXPECT_EQ(logo.header("Cache-Control"), "no-store");
  auto removed = admin().del("/api/company/branding/logo");
  EXPECT_EQ(removed.json["has_logo"], false);
  EXPECT_EQ(admin().get("/api/company/branding/logo").status, 404);
}

TEST_F(MembersTest, RenameGoesThroughTheAccountService) {
  // The padded name is trimmed and saved in the account service's workspace state, not only in the
  // local answer.
  auto renamed = admin().put("/api/company/branding", Json{{"company_name", " 甲建设 "}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json["company_name"], "甲建设");
  EXPECT_EQ(renamed.json["workspace_id"], workspace_);
  EXPECT_EQ(service().workspace_state(workspace_)["company_name"], "甲建设");
}

TEST_F(MembersTest, LiveAdministratorCheckFailures) {
  const std::string path = "/api/client/workspaces/" + workspace_ + "/admin-authorization";
  struct Case {
    Json fault;
    int status;
    const char* detail;
  };
  // In turn: a 403 from the check ends with a sign-in-again answer; a 500 becomes 503 with a
  // network message; and a 200 naming a lower management role counts as an identity mismatch.
  const Case cases[] = {
      {{{"path", path}, {"status", 403}, {"body", {{"detail", "no"}}}}, 403, "管理员权限已经变更，请重新登录"},
      {{{"path", path}, {"status", 500}, {"body", {{"detail", "boom"}}}}, 503,
       "管理员专属操作需要联网验证，请恢复网络后重试"},
      {{{"path", path}, {"status", 200}, {"body", {{"authorized", true}, {"management_role", "member"}}}}, 403,
       "云端账号身份不一致，请重新登录"},
  };
  for (const auto& c : cases) {
    // Faults are cleared before each case, so exactly one fault is active per request.
    service().clear_faults();
    service().force(c.fault);
    auto res = admin().get("/api/company/users");
    EXPECT_EQ(res.status, c.status) << c.fault.dump();
    EXPECT_EQ(res.json["detail"], c.detail);
  }
  service().clear_faults();
  EXPECT_EQ(admin().get("/api/company/users").status, 200);

  // A 401 there means the account signed out: the session here ends too.
  service().force(Json{{"path", path}, {"status", 401}, {"body", {{"detail", "登录状态已失效，请重新登录"}}}});
  auto ended = admin().get("/api/company/users");
  EXPECT_EQ(ended.status, 401);
  EXPECT_EQ(ended.json["detail"], "管理员权限已经变更，请重新登录");
  service().clear_faults();
  EXPECT_EQ(admin().get("/api/auth/me").status, 401);
}

}  // namespace
}  // namespace app::testing

namespace app::testing {
namespace {

TEST_F(MembersTest, SuperAdministratorHandOverEndsBothSessions) {
  std::string member_token = sign_in_with_data("13800000002", "secret2")["token"];
  // The target is found by name among the candidates; its account_id is a string id from the
  // account service.
  auto candidates = admin().get("/api/company/admin-transfer/candidates");
  ASSERT_EQ(candidates.status, 200) << candidates.body;
  std::string target;
  for (const auto& c : candidates.json["items"])
    if (c["name"] == "成员") target = c["account_id"];
  ASSERT_FALSE(target.empty()) << candidates.body;
  auto code = admin().post("/api/company/admin-transfer/code", Json{{"target_account_id", target}});
  ASSERT_EQ(code.status, 200) << code.body;
  // The confirmation code is the last one the account service recorded for the current
  // administrator's phone, and it is paired with the request_id from the code request.
  auto transferred = admin().post("/api/company/admin-transfer",
                                  Json{{"target_account_id", target},
                                       {"current_password", "secret1"},
                                       {"request_id", code.json["request_id"]},
                                       {"code", service().last_code("13800000001")}});
  ASSERT_EQ(transferred.status, 200) << transferred.body;
  EXPECT_EQ(transferred.json["member_sync_status"], "synced");
  EXPECT_EQ(transferred.json["message"], "超级管理员已转让，双方需要重新登录");
  // Both the old administrator's token and the member's token taken before the transfer are
  // refused afterwards.
  EXPECT_EQ(admin().get("/api/auth/me").status, 401);
  EXPECT_EQ(client_with(member_token).get("/api/auth/me").status, 401);

  // The member signs in again and now holds the company_admin role.
  Json new_admin = sign_in_with_data("13800000002", "secret2");
  auto me = client_with(new_admin["token"]).get("/api/auth/me");
  EXPECT_EQ(me.json["user"]["role"], "company_admin");
}

TEST_F(MembersTest, ProjectGrantsAcceptOnlyTheCompanysProjectsAndTwoRoles) {
  Json member = member_by_phone("13800000002");
  std::string path = "/api/company/users/" + std::to_string(member["id"].get<int64_t>()) + "/project-access";
  auto empty = admin().get(path);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json["items"].size(), 0u);
  struct Case {
    Json items;
    const char* detail;
  };
  // Both cases use the missing project 999. The second case returns the role message, not the
  // project message, so the role is checked before the project.
  const Case cases[] = {
      {Json::array({{{"project_id", 999}, {"project_role", "entry"}}}), "包含不存在或不属于本公司的项目"},
      {Json::array({{{"project_id", 999}, {"project_role", "owner"}}}), "项目成员权限仅支持录入或只读"},
  };
  for (const auto& c : cases) {
    auto res = admin().put(path, Json{{"items", c.items}});
    EXPECT_EQ(res.status, 400) << c.items.dump();
    EXPECT_EQ(res.json["detail"], c.detail);
  }
  // An unknown member id is 404, not an empty list.
  EXPECT_EQ(admin().get("/api/company/users/99999/project-access").status, 404);
}

}  // namespace
}  // namespace app::testing
