// The access guard through a real server: tokens, sessions, 401 texts, the
// module/action decision, project access and the runtime status.
#include <gtest/gtest.h>

#include "app/api/context.h"
#include "app/core/clock.h"
#include "app/core/crypto.h"
#include "app/db/database.h"
#include "app/http/app.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

using app::Json;
using app::testing::SeededPerson;
using app::testing::TestServer;

namespace {

// A token built by hand (independently of the service's encoder).
std::string hand_token(const Json& claims, const std::string& key, const std::string& alg = "HS256") {
  // Joins the base64url header and claims with a dot and appends a base64url HMAC-SHA256 of that
  // joined text under the given key. With alg "none" the header changes but a real signature is
  // still appended, so that case expects a refusal based on the header alone.
  Json header = {{"alg", alg}, {"typ", "JWT"}};
  std::string input = app::base64url_encode(header.dump()) + "." + app::base64url_encode(claims.dump());
  return input + "." + app::base64url_encode(app::hmac_sha256(key, input));
}

// The new project is owned by the company's lowest-id unit. fetch_one is dereferenced at once, so
// the company must already have at least one unit. The value execute returns is used as the new
// project's id.
int64_t add_project(TestServer& server, int64_t company_id, const std::string& name) {
  app::db::Connection conn(server.database_path());
  int64_t unit = conn.fetch_one("SELECT id FROM units WHERE customer_company_id = ? ORDER BY id LIMIT 1", {company_id})
                     ->get_int("id");
  return conn.execute("INSERT INTO projects (customer_company_id, project_name, owner_unit_id) VALUES (?, ?, ?)",
                      {company_id, name, unit});
}

// member_id is set equal to user_id, and the token id is a fresh uuid. A hand-made token carrying
// this jti finds the session row, while a token carrying any other uuid finds none.
std::string insert_session(TestServer& server, int64_t user_id) {
  std::string jti = app::uuid4();
  app::db::Connection conn(server.database_path());
  conn.execute("INSERT INTO user_sessions (user_id, member_id, token_id) VALUES (?, ?, ?)", {user_id, user_id, jti});
  return jti;
}

// Every case in the suite shares one server and one seeded company admin. Routes are registered on
// the router before start, so every case sees the same probe set.
class AccessTest : public ::testing::Test {
 protected:
  // Runs once per suite. The probe routes are added before server_->start(), and the admin is
  // seeded only after start.
  static void SetUpTestSuite() {
    server_ = new TestServer({}, false);
    using namespace app::http;
    Router& r = server_->app().router();
    // Probe routes, one per module/action pair the cases use.
    for (std::string action : {"VIEW", "CREATE", "UPDATE", "DELETE", "EXPORT", "APPROVE", "ADMIN", "admin"}) {
      for (std::string module : {"BUSINESS", "REFERENCE", "DESIGN"}) {
        // The handler only answers ok. A 200 therefore means the permission guard let the request
        // through, and any 401 or 403 body comes from the guard itself.
        r.get("/probe/" + module + "/" + action, permission(module, action), [](Request& req) {
          return Response::json(Json{{"ok", true}});
        });
      }
    }
    // Needs a signed-in identity and no module check. Every token case goes through this route.
    r.get("/probe/signed-in", signed_in(), [](Request&) { return Response::json(Json{{"ok", true}}); });
    // Runs the single-project check first, which raises the 404 or 403 the cases expect. Only then
    // does it list the non-deleted projects the caller's access clause admits, so one route covers
    // both the one-project decision and the list filter.
    r.get("/probe/project/{project_id}/{action}", signed_in(), [](Request& req) {
      const auto& user = app::api::current_user(req);
      app::services::identity::ensure_project_access(std::stoll(req.path_params.at("project_id")), &user,
                                                     req.path_params.at("action"));
      auto clause = app::services::identity::project_access_clause("p", &user);
      // clause.sql is wrapped in parentheses so that an OR inside it stays under the is_deleted
      // filter. Its placeholders are bound from clause.params.
      auto rows = app::db::fetch_all("SELECT p.id FROM projects p WHERE p.is_deleted = 0 AND (" + clause.sql +
                                         ") ORDER BY p.id",
                                     clause.params);
      Json ids = Json::array();
      for (const auto& row : rows) ids.push_back(row.get_int("id"));
      return Response::json(Json{{"visible", ids}});
    });
    server_->start();
    admin_ = new SeededPerson(app::testing::seed_company_admin(*server_));
  }
  // The admin is deleted before the server that holds its data.
  static void TearDownTestSuite() {
    delete admin_;
    delete server_;
  }
  static TestServer* server_;
  static SeededPerson* admin_;
};
TestServer* AccessTest::server_ = nullptr;
SeededPerson* AccessTest::admin_ = nullptr;

}  // namespace

// An anonymous request to a permission route must get 401 with the not-signed-in text. The admin's
// token must open the same route, and the runtime status is compared as a whole.
TEST_F(AccessTest, SeededAdminReachesPermissionRouteAndAnonymousGets401) {
  auto c = server_->new_client();
  auto anon = c.get("/probe/BUSINESS/VIEW");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.json["detail"], "未登录，请先登录");
  c.set_token(admin_->token);
  auto ok = c.get("/probe/BUSINESS/VIEW");
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto status = c.get("/api/runtime/status");
  ASSERT_EQ(status.status, 200) << status.body;
  // The comparison covers the whole object, so any added or renamed field in the status answer
  // fails this case.
  EXPECT_EQ(status.json, Json::parse(R"({"mode":"local","mode_label":"本地模式","connection":"connected",
    "connection_label":"本地数据库已连接","company":"测试建设有限公司",
    "data_notice":"所有结算数据均保存在本地数据库，不上传、不对外传输。"})"));
}

TEST_F(AccessTest, BadTokensAnswer401WithTheirText) {
  const std::string key = app::testing::TEST_JWT_SECRET;
  int64_t now = app::unix_now();
  // A real session row for the admin, so that tokens carrying this jti pass the session lookup.
  std::string jti = insert_session(*server_, admin_->id);
  auto claims = [&](int64_t exp) {
    return Json{{"sub", std::to_string(admin_->id)}, {"jti", jti}, {"iat", now}, {"exp", exp}};
  };
  struct Case {
    std::string name;
    std::string auth;
    std::string detail;
  };
  std::string good = hand_token(claims(now + 3600), key);
  std::string tampered = good;
  // The middle character is swapped for 'A', or for 'B' when it already is 'A', so the tampered
  // token always differs from the good one.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  // An empty detail means 200 is expected. The expiry cases bracket the leeway: 20 s past expiry
  // is accepted and 40 s is refused. Signature, format and expiry failures share one text; a bad
  // sub or a missing jti gets a second; an unknown person and a missing session each get their
  // own.
  std::vector<Case> cases = {
      {"hand-made valid token", "Bearer " + good, ""},
      {"20 s past expiry (inside the leeway)", "Bearer " + hand_token(claims(now - 20), key), ""},
      {"no token", "", "未登录，请先登录"},
      {"lower-case scheme", "bearer " + good, "未登录，请先登录"},
      {"malformed", "Bearer not-a-token", "Token 无效或已过期"},
      {"40 s past expiry", "Bearer " + hand_token(claims(now - 40), key), "Token 无效或已过期"},
      {"tampered", "Bearer " + tampered, "Token 无效或已过期"},
      {"other key", "Bearer " + hand_token(claims(now + 3600), "another-key-0123456789abcdef0123"),
       "Token 无效或已过期"},
      {"alg none", "Bearer " + hand_token(claims(now + 3600), key, "none"), "Token 无效或已过期"},
      {"non-numeric sub",
       "Bearer " + hand_token(Json{{"sub", "abc"}, {"jti", jti}, {"iat", now}, {"exp", now + 3600}}, key),
       "Token 无效"},
      {"no jti", "Bearer " + hand_token(Json{{"sub", std::to_string(admin_->id)}, {"exp", now + 3600}}, key),
       "Token 无效"},
      {"unknown person",
       "Bearer " + hand_token(Json{{"sub", "999999"}, {"jti", jti}, {"exp", now + 3600}}, key), "用户不存在"},
      {"no session",
       "Bearer " + hand_token(Json{{"sub", std::to_string(admin_->id)}, {"jti", app::uuid4()}, {"exp", now + 3600}},
                              key),
       "登录已失效，请重新登录"},
  };
  for (const auto& c : cases) {
    // A fresh client per case, so no token or cookie carries over from an earlier case.
    app::testing::TestClient client = server_->new_client();
    app::testing::TestClient::Headers h;
    // For the no-token case no Authorization header is sent at all, rather than an empty one.
    if (!c.auth.empty()) h["Authorization"] = c.auth;
    auto res = client.get("/probe/signed-in", h);
    if (c.detail.empty()) {
      EXPECT_EQ(res.status, 200) << c.name << " " << res.body;
    } else {
      EXPECT_EQ(res.status, 401) << c.name;
      EXPECT_EQ(res.json["detail"], c.detail) << c.name;
    }
  }
  // A malformed header with a valid cookie uses the cookie.
  auto via_cookie = server_->new_client().get(
      "/probe/signed-in", {{"Authorization", "Basic xyz"}, {"Cookie", "talvenor_settlement_admin_session=" + good}});
  EXPECT_EQ(via_cookie.status, 200);
}

// Each row is read across the action order in actions. A refusal from the role ceiling carries
// that role's text. When the ceiling allows an action, the matrix can still refuse it with the
// module/action text, as for admin ADMIN and approver APPROVE.
TEST_F(AccessTest, RolesTimesActionsFollowCeilingAndMatrix) {
  auto staff = app::testing::seed_member(*server_, admin_->company_id, "staff");
  auto viewer = app::testing::seed_member(*server_, admin_->company_id, "viewer");
  auto approver = app::testing::seed_member(*server_, admin_->company_id, "approver");
  auto staff_approver = app::testing::seed_member(*server_, admin_->company_id, "staff_approver");
  // The empty string marks an action expected to answer 200.
  const std::string OK = "";
  const std::string NO_ROLE = "当前业务角色不能执行此操作";
  const std::string VIEWER = "只读用户不能执行此操作";
  const std::string APPROVER = "确认人员不能执行此操作";
  // The default matrix opens BUSINESS (via BUSINESS, BUSINESS_UP, BUSINESS_DOWN) for the five plain
  // actions; APPROVE and ADMIN are closed on every row, so the matrix refuses them after the ceiling.
  struct Row {
    std::string who;
    const SeededPerson* person;
    std::vector<std::string> expected;  // VIEW CREATE UPDATE DELETE EXPORT APPROVE ADMIN
  };
  std::vector<Row> rows = {
      {"admin", admin_, {OK, OK, OK, OK, OK, NO_ROLE, "未授权模块操作：BUSINESS/ADMIN"}},
      {"staff", &staff, {OK, OK, OK, NO_ROLE, OK, NO_ROLE, NO_ROLE}},
      {"viewer", &viewer, {OK, VIEWER, VIEWER, VIEWER, VIEWER, VIEWER, VIEWER}},
      {"approver", &approver, {OK, APPROVER, APPROVER, APPROVER, OK, "未授权模块操作：BUSINESS/APPROVE", APPROVER}},
      {"staff_approver", &staff_approver, {OK, OK, OK, NO_ROLE, OK, "未授权模块操作：BUSINESS/APPROVE", NO_ROLE}},
  };
  // This order must match the column order of each Row::expected.
  const std::vector<std::string> actions = {"VIEW", "CREATE", "UPDATE", "DELETE", "EXPORT", "APPROVE", "ADMIN"};
  for (const auto& row : rows) {
    auto c = server_->new_client();
    c.set_token(row.person->token);
    for (size_t i = 0; i < actions.size(); ++i) {
      auto res = c.get("/probe/BUSINESS/" + actions[i]);
      if (row.expected[i].empty()) {
        EXPECT_EQ(res.status, 200) << row.who << " " << actions[i] << " " << res.body;
      } else {
        EXPECT_EQ(res.status, 403) << row.who << " " << actions[i];
        EXPECT_EQ(res.json["detail"], row.expected[i]) << row.who << " " << actions[i];
      }
    }
  }
  // REFERENCE UPDATE is for the administrator only; DESIGN is not in the default matrix.
  auto c = server_->new_client();
  c.set_token(staff.token);
  EXPECT_EQ(c.get("/probe/REFERENCE/UPDATE").json["detail"], NO_ROLE);
  c.set_token(admin_->token);
  EXPECT_EQ(c.get("/probe/REFERENCE/UPDATE").status, 200);
  // A real application route rather than a probe, so the module gate is checked on actual routes
  // too.
  auto design = c.get("/api/design/layout");
  EXPECT_EQ(design.status, 403);
  EXPECT_EQ(design.json["detail"], "未开通模块：DESIGN");
}

TEST_F(AccessTest, AssignedScopeSeesOnlyGrantedProjectsAndOtherCompaniesLookAbsent) {
  TestServer& s = *server_;
  // A second company with its own admin, used to show that projects never cross company lines.
  auto other = app::testing::seed_company_admin(s, "另一家建设有限公司");
  int64_t granted = add_project(s, admin_->company_id, "授权项目");
  int64_t read_only = add_project(s, admin_->company_id, "只读项目");
  int64_t ungranted = add_project(s, admin_->company_id, "未授权项目");
  int64_t foreign = add_project(s, other.company_id, "他司项目");
  // A staff member with the "assigned" scope. It is granted entry on one project, viewer on
  // another, and nothing on the third.
  auto assigned = app::testing::seed_member(s, admin_->company_id, "staff", "assigned");
  app::testing::grant_project(s, assigned.id, granted, "entry");
  app::testing::grant_project(s, assigned.id, read_only, "viewer");

  struct Case {
    const SeededPerson* who;
    int64_t project;
    std::string action;
    int status;
    std::string detail;
  };
  // The company-scope admin reaches every project of its own company, granted or not. A foreign
  // project and a nonexistent id both answer 404 with the same text, so another company's project
  // cannot be told apart from an absent one.
  std::vector<Case> cases = {
      {admin_, granted, "UPDATE", 200, ""},
      {admin_, ungranted, "DELETE", 200, ""},
      {admin_, foreign, "VIEW", 404, "项目不存在"},
      {admin_, 999999, "VIEW", 404, "项目不存在"},
      {&assigned, granted, "UPDATE", 200, ""},
      {&assigned, read_only, "VIEW", 200, ""},
      {&assigned, read_only, "UPDATE", 403, "项目只读成员不能执行写操作"},
      {&assigned, ungranted, "VIEW", 404, "项目不存在"},
      {&assigned, foreign, "VIEW", 404, "项目不存在"},
  };
  for (const auto& c : cases) {
    auto client = s.new_client();
    client.set_token(c.who->token);
    auto res = client.get("/probe/project/" + std::to_string(c.project) + "/" + c.action);
    EXPECT_EQ(res.status, c.status) << c.project << " " << c.action << " " << res.body;
    if (!c.detail.empty()) EXPECT_EQ(res.json["detail"], c.detail);
  }
  auto client = s.new_client();
  client.set_token(assigned.token);
  // The list is exactly the two granted projects, in id order; granted was inserted before
  // read_only. It never includes the ungranted or foreign project.
  EXPECT_EQ(client.get("/probe/project/" + std::to_string(granted) + "/VIEW").json["visible"],
            Json::array({granted, read_only}));
  client.set_token(other.token);
  // The other company's admin sees only its own project.
  EXPECT_EQ(client.get("/probe/project/" + std::to_string(foreign) + "/VIEW").json["visible"], Json::array({foreign}));
}
