// Company administration at the stand-in: members, pre-registrations, the
// administrator check, the hand-over and feedback, over HTTP.
#include "tests/account_service/fixture.h"

namespace app::testing {
namespace {

using AccountWorkspace = AccountServiceTest;

// Member collection of a workspace; the member routes add "/" and the account id.
std::string members_path(const std::string& ws) { return "/api/client/workspaces/" + ws + "/members"; }

TEST_F(AccountWorkspace, AdministratorAddsAMemberWhoSignsInWithTheInitialPasswordOnce) {
  std::string ws = seed_company();
  auto admin = client_with(login("13800000001", "secret1"));
  // A new phone becomes a registered account with an initial password of at least 8 characters.
  // The first login with it must change the password, and the flag clears after the change.
  auto added = admin.post(members_path(ws), Json{{"name", "新人"},
                                                 {"phone", "13800000003"},
                                                 {"management_role", "member"},
                                                 {"business_role", "staff_approver"}});
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.json["phone"], "13800000003");
  EXPECT_EQ(added.json["management_role"], "member");
  EXPECT_EQ(added.json["business_role"], "staff_approver");
  EXPECT_EQ(added.json["registration_status"], "registered");
  std::string initial = added.json["initial_password"];
  EXPECT_GE(initial.size(), 8u);

  auto first = client().post("/api/client/login", Json{{"phone", "13800000003"}, {"password", initial}});
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(first.json["user"]["must_change_password"]);
  EXPECT_EQ(first.json["workspace"]["workspace_id"], ws);
  auto changed = client_with(first.json["access_token"])
                     .post("/api/client/change-password",
                           Json{{"current_password", initial}, {"new_password", "mine123"}, {"confirm_password", "mine123"}});
  ASSERT_EQ(changed.status, 200);
  auto again = client().post("/api/client/login", Json{{"phone", "13800000003"}, {"password", "mine123"}});
  EXPECT_FALSE(again.json["user"]["must_change_password"]);

  auto listed = admin.get(members_path(ws));
  ASSERT_EQ(listed.status, 200);
  // Three members now: the seeded super_admin listed first, the seeded member, and the new one. No
  // pending registrations remain.
  ASSERT_EQ(listed.json["members"].size(), 3u);
  EXPECT_EQ(listed.json["members"][0]["management_role"], "super_admin");
  EXPECT_TRUE(listed.json["pending_registrations"].empty());
}

TEST_F(AccountWorkspace, MemberChangesAndRemovalAreRefusedWhereTheyMustBe) {
  std::string ws = seed_company();
  auto admin = client_with(login("13800000001", "secret1"));
  std::string member_token = login("13800000002", "secret2");
  auto listed = admin.get(members_path(ws));
  // Relies on the list order: index 0 is the super_admin and index 1 is the seeded member.
  std::string admin_id = listed.json["members"][0]["account_id"];
  std::string member_id = listed.json["members"][1]["account_id"];

  struct Case {
    std::string method;
    std::string path;
    Json body;
    int status;
    std::string detail;
  };
  // Each case is refused, the super_admin is never made or removed outside the transfer flow, and
  // nothing is stored. A PATCH whose only field cannot be changed (remark) gets 400. A workspace
  // the admin is not in gets 404.
  const std::vector<Case> cases = {
      {"POST", members_path(ws), {{"name", "x"}, {"phone", " "}}, 400, "姓名、手机号不能为空"},
      {"POST", members_path(ws), {{"name", "x"}, {"phone", "13800000009"}, {"management_role", "super_admin"}}, 409,
       "超级管理员只能通过专用转让流程变更"},
      {"POST", members_path(ws), {{"name", "x"}, {"phone", "13800000009"}, {"management_role", "boss"}}, 400,
       "公司管理角色无效"},
      {"POST", members_path(ws), {{"name", "x"}, {"phone", "13800000009"}, {"business_role", "king"}}, 400,
       "公司业务角色无效"},
      {"POST", members_path(ws), {{"name", "x"}, {"phone", "13800000002"}}, 409, "该手机号已是本公司成员"},
      {"PATCH", members_path(ws) + "/" + member_id, {{"status", "gone"}}, 400, "状态仅支持 active/disabled"},
      {"PATCH", members_path(ws) + "/" + member_id, {{"remark", "x"}}, 400, "无修改内容"},
      {"PATCH", members_path(ws) + "/" + admin_id, {{"status", "disabled"}}, 409, "请先转让超级管理员"},
      {"PATCH", members_path(ws) + "/" + member_id, {{"management_role", "super_admin"}}, 409,
       "超级管理员只能通过专用转让流程变更"},
      {"PATCH", members_path(ws) + "/nobody", {{"status", "disabled"}}, 404, "成员不存在"},
      {"DELETE", members_path(ws) + "/" + admin_id, {}, 409, "请先转让超级管理员，再移出该成员"},
      {"PATCH", "/api/client/workspaces/" + ws, {{"company_name", "  "}}, 400, "公司名称不能为空"},
      {"GET", "/api/client/workspaces/other/members", {}, 404, "工作空间不存在"},
  };
  for (const auto& c : cases) {
    // GET and DELETE go without a body; PATCH and POST send the case body as JSON.
    auto r = c.method == "GET"      ? admin.get(c.path)
             : c.method == "DELETE" ? admin.del(c.path)
                                    : admin.send(c.method, c.path, c.body.dump(), "application/json");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    EXPECT_EQ(r.json.value("detail", ""), c.detail) << c.method << " " << c.path;
  }
  // A plain member administers nothing.
  auto member = client_with(member_token);
  auto refused = member.get(members_path(ws));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["detail"], "仅公司超级管理员可操作");
  EXPECT_EQ(admin.get(members_path(ws)).json["members"].size(), 2u) << "nothing changed";

  // Disabling ends the member's sign-in at this company; removal takes the membership.
  ASSERT_EQ(admin.patch(members_path(ws) + "/" + member_id, Json{{"status", "disabled"}}).status, 200);
  EXPECT_EQ(member.get("/api/client/cloud-context").status, 401);
  auto removed = admin.del(members_path(ws) + "/" + member_id);
  ASSERT_EQ(removed.status, 200);
  EXPECT_TRUE(removed.json["removed"]);
  EXPECT_EQ(admin.get(members_path(ws)).json["members"].size(), 1u);
}

TEST_F(AccountWorkspace, PendingRegistrationsAreListedChangedAndJoinAtRegistration) {
  std::string ws = seed_company();
  // A pending member seeded for a phone with no account yet. It is listed with an empty account_id
  // and the status pending_registration.
  Json seeded = service().seed(Json{
      {"pending_members", {{{"workspace_id", ws}, {"name", "预录"}, {"phone", "13700000001"}}}}});
  std::string grant = seeded["pending_members"][0]["grant_id"];
  auto admin = client_with(login("13800000001", "secret1"));
  auto listed = admin.get(members_path(ws));
  ASSERT_EQ(listed.json["pending_registrations"].size(), 1u);
  EXPECT_EQ(listed.json["pending_registrations"][0]["grant_id"], grant);
  EXPECT_EQ(listed.json["pending_registrations"][0]["account_id"], "");
  EXPECT_EQ(listed.json["pending_registrations"][0]["status"], "pending_registration");

  std::string pending_path = "/api/client/workspaces/" + ws + "/pending-members/" + grant;
  // A pending entry can be renamed and its role changed. Moving it to the phone of an existing
  // member is 409.
  auto changed = admin.patch(pending_path, Json{{"business_role", "approver"}, {"name", "预录改名"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json["member"]["business_role"], "approver");
  EXPECT_EQ(admin.patch(pending_path, Json{{"phone", "13800000002"}}).status, 409);

  // The send omits purpose and still succeeds. Registering the pre-registered phone creates its
  // own company and also joins this one with the changed role. The pending entry is then gone, so
  // a later PATCH is 404.
  ASSERT_EQ(client().post("/api/client/sms/send", Json{{"phone", "13700000001"}}).status, 200);
  auto registered = client().post("/api/client/register", Json{{"phone", "13700000001"},
                                                              {"password", "secret7"},
                                                              {"name", "预录改名"},
                                                              {"company_name", "自己的公司"},
                                                              {"code", service().last_code("13700000001")}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  // Two companies now: the new one and the one that pre-registered the phone.
  EXPECT_EQ(registered.json["workspaces"].size(), 2u);
  auto after = admin.get(members_path(ws));
  EXPECT_TRUE(after.json["pending_registrations"].empty());
  ASSERT_EQ(after.json["members"].size(), 3u);
  EXPECT_EQ(after.json["members"][2]["business_role"], "approver");
  EXPECT_EQ(admin.patch(pending_path, Json{{"status", "disabled"}}).status, 404);
}

TEST_F(AccountWorkspace, HandOverNeedsThePasswordAndTheCodeForThatTarget) {
  std::string ws = seed_company();
  auto admin = client_with(login("13800000001", "secret1"));
  std::string base = "/api/client/workspaces/" + ws + "/admin-transfer";
  // The only candidate is the other member, with a masked phone. An unknown target is 400. The
  // code goes to the current admin's own phone, which is why last_code reads 13800000001.
  auto candidates = admin.get(base + "/candidates");
  ASSERT_EQ(candidates.status, 200);
  ASSERT_EQ(candidates.json["items"].size(), 1u);
  EXPECT_EQ(candidates.json["items"][0]["phone_masked"], "138****0002");
  std::string target = candidates.json["items"][0]["account_id"];

  EXPECT_EQ(admin.post(base + "/code", Json{{"target_account_id", "nobody"}}).status, 400);
  auto sent = admin.post(base + "/code", Json{{"target_account_id", target}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string code = service().last_code("13800000001");
  std::string request_id = sent.json["request_id"];

  // The code and request_id are valid, but a wrong current password still makes the transfer fail
  // with 400.
  auto wrong_password = admin.post(base, Json{{"target_account_id", target},
                                              {"current_password", "nope12"},
                                              {"request_id", request_id},
                                              {"code", code}});
  EXPECT_EQ(wrong_password.status, 400);
  EXPECT_EQ(wrong_password.json["detail"], "当前密码不正确");
  auto done = admin.post(base, Json{{"target_account_id", target},
                                    {"current_password", "secret1"},
                                    {"request_id", request_id},
                                    {"code", code}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json["previous_admin"]["management_role"], "member");
  EXPECT_EQ(done.json["new_admin"]["account_id"], target);
  EXPECT_EQ(done.json["new_admin"]["management_role"], "super_admin");
  // Both sign in again; the roles have changed hands.
  EXPECT_EQ(admin.get(base + "/candidates").status, 401);
  auto old_admin = client().post("/api/client/login", Json{{"phone", "13800000001"}, {"password", "secret1"}});
  EXPECT_EQ(old_admin.json["user"]["role"], "member");
  // For a non-admin, admin-authorization answers 200 with authorized false rather than 403.
  auto authz = client_with(old_admin.json["access_token"]).get("/api/client/workspaces/" + ws + "/admin-authorization");
  ASSERT_EQ(authz.status, 200);
  EXPECT_FALSE(authz.json["authorized"]);
  auto new_admin = client().post("/api/client/login", Json{{"phone", "13800000002"}, {"password", "secret2"}});
  auto confirmed =
      client_with(new_admin.json["access_token"]).get("/api/client/workspaces/" + ws + "/admin-authorization");
  EXPECT_TRUE(confirmed.json["authorized"]);
  EXPECT_EQ(confirmed.json["management_role"], "super_admin");
  EXPECT_EQ(confirmed.json["workspace_id"], ws);
}

TEST_F(AccountWorkspace, RenameAndFeedback) {
  std::string ws = seed_company();
  service().seed(Json{{"workspaces", {{{"company_name", "丙公司"}}}}});
  auto admin = client_with(login("13800000001", "secret1"));
  // Renaming to another company's existing name is 409. A new name is stored trimmed, and the
  // answer carries no warnings.
  auto taken = admin.patch("/api/client/workspaces/" + ws, Json{{"company_name", "丙公司"}});
  EXPECT_EQ(taken.status, 409);
  auto renamed = admin.patch("/api/client/workspaces/" + ws, Json{{"company_name", " 甲公司（新） "}});
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.json["company_name"], "甲公司（新）");
  EXPECT_TRUE(renamed.json["warnings"].empty());

  auto member = client_with(login("13800000002", "secret2"));
  std::string path = "/api/client/workspaces/" + ws + "/feedback";
  // Blank feedback and feedback over 500 characters are refused. The accepted entry is stored in
  // the workspace state with its content.
  EXPECT_EQ(member.post(path, Json{{"content", " "}}).json["detail"], "反馈内容不能为空");
  EXPECT_EQ(member.post(path, Json{{"content", std::string(501, 'a')}}).json["detail"], "反馈内容不能超过500字");
  auto sent = member.post(path, Json{{"contact_name", "成员"}, {"content", "导出很好用"}, {"software_version", "V4"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  auto state = service().workspace_state(ws);
  EXPECT_EQ(state["company_name"], "甲公司（新）");
  ASSERT_EQ(state["feedback"].size(), 1u);
  EXPECT_EQ(state["feedback"][0]["content"], "导出很好用");
}

}  // namespace
}  // namespace app::testing
