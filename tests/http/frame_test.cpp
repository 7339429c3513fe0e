// The application frame through a real server: stages, headers, errors,
// 404 versus 405, pages, static confinement and the layout document.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/core/errors.h"
#include "app/db/database.h"
#include "app/http/request.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

using app::Json;
using app::testing::TestServer;

namespace {

// Generated correlation IDs are checked for exactly 32 lowercase hex characters.
bool is_lower_hex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One server is shared by every test in the suite.
class FrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static TestServer* server_;
};
TestServer* FrameTest::server_ = nullptr;

}  // namespace

TEST_F(FrameTest, HealthAnswersAppAndRuleVersionWithStageHeaders) {
  auto res = server_->client().get("/api/health");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json, Json::parse(R"({"status":"ok","app":"Talvenor项目经营结算系统 V1.0.2","rule_version":"V1.37"})"));
  // "status" comes first, so the body keeps the order its fields were built in rather than sorting
  // them, where "app" would lead.
  EXPECT_EQ(res.json.begin().key(), "status");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
  // No ID was sent, so the server made one.
  EXPECT_TRUE(is_lower_hex32(res.header("X-Correlation-ID"))) << res.header("X-Correlation-ID");
}

TEST_F(FrameTest, CorrelationIdIsTrimmedAndEchoed) {
  auto res = server_->client().get("/api/health", {{"X-Correlation-ID", "  abc-123  "}});
  // Surrounding spaces are dropped before the ID is echoed.
  EXPECT_EQ(res.header("X-Correlation-ID"), "abc-123");
  auto blank = server_->client().get("/api/health", {{"X-Correlation-ID", "   "}});
  // An ID that is blank after trimming is replaced with a generated one.
  EXPECT_TRUE(is_lower_hex32(blank.header("X-Correlation-ID")));
}

TEST_F(FrameTest, UnknownPathIs404AndWrongMethodIs405) {
  auto missing = server_->client().get("/api/no-such-route");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.json["detail"].is_string());
  // The path exists but has no POST route, hence 405 rather than 404.
  auto wrong = server_->client().post("/api/health");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_TRUE(wrong.json["detail"].is_string());
  // A refused method still carries the correlation header.
  EXPECT_FALSE(wrong.header("X-Correlation-ID").empty());
}

TEST_F(FrameTest, RedirectsKeepTheirStatuses) {
  struct Case {
    std::string path;
    int status;
    std::string location;
  };
  // Page aliases answer 307 to /v4; the admin hub answers 302 to the configured hub, and logout=0
  // behaves like no parameter.
  for (const Case& c : {Case{"/", 307, "/v4"}, Case{"/app", 307, "/v4"}, Case{"/v4/", 307, "/v4"},
                        Case{"/preview/saas", 307, "/v4"},
                        Case{"/preview/dashboard", 307, "/v4"}, Case{"/preview/business", 307, "/v4"},
                        Case{"/admin/hub", 302, "http://127.0.0.1:8010/admin/management"},
                        Case{"/admin/hub?logout=0", 302, "http://127.0.0.1:8010/admin/management"},
                        Case{"/admin/hub?logout=1", 302, "http://127.0.0.1:8010/admin/logout"}}) {
    auto res = server_->client().get(c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.header("Location"), c.location) << c.path;
  }
  // logout is read as an integer, so "yes" fails validation with int_parsing at
  // ["query","logout"].
  auto bad = server_->client().get("/admin/hub?logout=yes");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.json["detail"][0]["loc"], Json::parse(R"(["query","logout"])"));
  EXPECT_EQ(bad.json["detail"][0]["type"], "int_parsing");
}

TEST(AdminHub, LogoutRewritesManagementPathWithTrailingSlashAndDropsQuery) {
  TestServer server(app::testing::Env{{"ADMIN_HUB_URL", "https://hub.example.com:9443/admin/management/?x=1"}});
  // URL settings lose trailing "/" only at the end of the whole value.
  auto res = server.client().get("/admin/hub?logout=1");
  EXPECT_EQ(res.status, 302);
  // The management path is swapped for the logout path, and the configured query is not carried
  // over.
  EXPECT_EQ(res.header("Location"), "https://hub.example.com:9443/admin/logout");
}

TEST_F(FrameTest, V4PageIsServedWithoutCaching) {
  auto res = server_->client().get("/v4");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  // The page body is HTML.
  EXPECT_NE(res.body.find("<html"), std::string::npos);
  auto dl = server_->client().get("/download");
  EXPECT_EQ(dl.status, 200);
  EXPECT_NE(dl.header("Content-Type").find("text/html"), std::string::npos);
}

TEST_F(FrameTest, InstallerDownloadWithoutActiveRelease) {
  auto res = server_->client().get("/api/download/project-settlement");
  // 503 with a message while no installer release is active.
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.json["detail"], "当前还没有可下载的结算安装包");
}

TEST_F(FrameTest, StaticFilesStayInsideTheStaticFolder) {
  auto ok = server_->client().get("/static/download.html");
  EXPECT_EQ(ok.status, 200);
  // Dot segments plain, percent-encoded or mixed, an encoded slash, a backslash, a doubled slash
  // and a missing file all end in the same JSON 404.
  for (const char* p : {"/static/../CMakeLists.txt", "/static/%2e%2e/CMakeLists.txt", "/static/%2E%2E/app/db/schema.sql",
                        "/static/v4/../../db/schema.sql", "/static//etc/passwd", "/static/..%2fCMakeLists.txt",
                        "/static/..\\CMakeLists.txt", "/static/missing.js"}) {
    auto res = server_->client().get(p);
    EXPECT_EQ(res.status, 404) << p;
    EXPECT_TRUE(res.json.is_object()) << p;
  }
}

TEST(StaticLinks, ALinkThatLeadsOutIsRefused) {
  TestServer server;
  auto link = app::config().static_dir / "test-link-out";
  // Removes a link left behind by an earlier run before creating it again.
  std::filesystem::remove(link);
  std::filesystem::create_symlink("/etc", link);
  auto res = server.client().get("/static/test-link-out/hostname");
  // The link is removed before the assertion, so a failure does not leave it in the static folder.
  std::filesystem::remove(link);
  // The file behind the link exists, yet the answer is 404.
  EXPECT_EQ(res.status, 404);
}

TEST(DesignApi, LayoutRoutesNeedTheModuleAndAJsonObject) {
  TestServer server;
  auto admin = app::testing::seed_company_admin(server);
  auto& client = server.client();
  // Without a token the answer is 401, before any module check.
  EXPECT_EQ(client.get("/api/design/layout").status, 401);
  client.set_token(admin.token);
  // The design module is not in a new company's module matrix.
  auto refused = client.get("/api/design/layout");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["detail"], "未开通模块：DESIGN");

  // A company without matrix rows has every module open.
  app::db::execute("DELETE FROM customer_module_permissions WHERE customer_company_id = ?", {admin.company_id},
                   server.database_path());
  // With the matrix rows deleted, the same request now passes the module check.
  auto layout = client.get("/api/design/layout");
  ASSERT_EQ(layout.status, 200) << layout.body;
  // With no saved document the default density is answered.
  EXPECT_EQ(layout.json["density"], "standard");

  // Only known keys are kept: density is saved, junk is dropped.
  auto saved = client.put("/api/design/layout", Json{{"layout", {{"density", "compact"}, {"junk", 1}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json["message"], "排版配置已保存");
  EXPECT_EQ(saved.json["layout"]["density"], "compact");
  EXPECT_FALSE(saved.json["layout"].contains("junk"));
  EXPECT_EQ(client.get("/api/design/layout").json["density"], "compact");
  // The document lives in the static folder of the checkout: leave none behind.
  std::filesystem::remove(app::config().static_dir / "ui-layout.config.json");

  struct Case {
    std::string body;
    std::string content_type;
    std::string type;
  };
  // A layout that is not an object, a missing layout, broken JSON, a form body and a top-level
  // array each give a 422 whose first item sits under "body" with its own type.
  for (const Case& c : {Case{"{\"layout\": [1]}", "application/json", "dict_type"},
                        Case{"{\"layout\": null}", "application/json", "dict_type"},
                        Case{"{}", "application/json", "missing"},
                        Case{"{not json", "application/json", "json_invalid"},
                        Case{"layout=1", "application/x-www-form-urlencoded", "model_attributes_type"},
                        Case{"[1,2]", "application/json", "model_attributes_type"}}) {
    auto res = client.send("PUT", "/api/design/layout", c.body, c.content_type);
    EXPECT_EQ(res.status, 422) << c.body;
    ASSERT_TRUE(res.json["detail"].is_array()) << res.body;
    EXPECT_EQ(res.json["detail"][0]["type"], c.type) << c.body;
    EXPECT_EQ(res.json["detail"][0]["loc"][0], "body");
    EXPECT_TRUE(res.json["detail"][0].contains("msg"));
    EXPECT_TRUE(res.json["detail"][0].contains("input"));
  }
}

namespace {
// A server with a few extra routes that fail in the ways the frame handles.
class FailureRoutes : public ::testing::Test {
 protected:
  // Built anew for each test, with the routes added before start(), so every test begins with
  // these routes on a fresh server.
  void SetUp() override {
    server_ = std::make_unique<TestServer>(app::testing::Env{}, false);
    auto& r = server_->app().router();
    using namespace app::http;
    // The exception text must not reach the client.
    r.get("/test/boom", anonymous(), [](Request&) -> Response { throw std::runtime_error("secret internals"); });
    r.get("/test/api-error", anonymous(), [](Request&) -> Response {
      // The headers passed with the error must appear on the answer.
      throw app::ApiError(409, "记录已被修改", {{"Retry-After", "3"}});
    });
    r.get("/test/object-error", anonymous(), [](Request&) -> Response {
      // A JSON object as the detail becomes the whole body.
      throw app::ApiError(401, Json{{"message", "会话失效"}, {"error_code", "session_expired"}});
    });
    r.get("/test/validation", anonymous(), [](Request&) -> Response { throw app::ValidationError("金额不能为负数"); });
    // One route declaring path, query and body fields of each type, including a list of objects,
    // so coercion and the combined 422 can be checked together.
    r.post(
        "/test/fields/{item_id}", anonymous(),
        [](Request& req) {
          return Response::json(Json{{"item_id", req.arg("item_id")}, {"page", req.arg("page")}, {"body", req.json}});
        },
        {Field::path("item_id", FieldType::Integer).ge(1), Field::query("page", FieldType::Integer).with_default(1),
         Field::body("name", FieldType::String).required().min_length(1).max_length(4),
         Field::body("amount", FieldType::Number).ge(0), Field::body("flag", FieldType::Boolean),
         Field::body("kind", FieldType::String).one_of({"对上", "对下"}),
         Field::body("lines", FieldType::Array)
             .items(Field::of(FieldType::Object).with_fields({Field::body("qty", FieldType::Integer).required()}))});
    server_->start();
  }
  std::unique_ptr<TestServer> server_;
};
}  // namespace

TEST_F(FailureRoutes, UnexpectedFailureAnswersTheInternalErrorBody) {
  auto res = server_->client().get("/test/boom", {{"X-Correlation-ID", "trace-1"}});
  EXPECT_EQ(res.status, 500);
  // The body is fixed, carries only the echoed correlation ID, and leaves out the exception text.
  EXPECT_EQ(res.body, R"({"detail":"服务暂时不可用，请稍后重试","error_code":"internal_error","correlation_id":"trace-1"})");
  EXPECT_EQ(res.header("X-Correlation-ID"), "trace-1");
  EXPECT_EQ(res.header("X-Frame-Options"), "");  // the 500 answer bypasses the security headers
}

TEST_F(FailureRoutes, HttpErrorsKeepTheirHeadersAndShape) {
  auto text = server_->client().get("/test/api-error");
  EXPECT_EQ(text.status, 409);
  EXPECT_EQ(text.body, R"({"detail":"记录已被修改"})");
  EXPECT_EQ(text.header("Retry-After"), "3");
  // Unlike the 500 answer, a deliberate HTTP error keeps the security headers.
  EXPECT_EQ(text.header("X-Frame-Options"), "DENY");
  // No correlation ID was sent, so a 32-character one was generated.
  EXPECT_EQ(text.header("X-Correlation-ID").size(), 32u);

  auto object = server_->client().get("/test/object-error");
  EXPECT_EQ(object.status, 401);
  // An object detail is sent as it is, without a detail wrapper.
  EXPECT_EQ(object.body, R"({"message":"会话失效","error_code":"session_expired"})");

  auto plain = server_->client().get("/test/validation");
  // A ValidationError becomes a 400 with its message as the detail.
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, R"({"detail":"金额不能为负数"})");
}

TEST_F(FailureRoutes, DeclaredFieldsAreCoercedOrListedInOne422) {
  // Texts are coerced to the declared types: "12.50" to 12.5, "yes" to true and "2" in a nested
  // line to 2; the undeclared "extra" passes through untouched.
  auto ok = server_->client().post("/test/fields/7?page=3",
                                   Json::parse(R"({"name":"甲乙丙丁","amount":"12.50","flag":"yes","kind":"对上",
                                                   "lines":[{"qty":"2"}],"extra":1})"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["item_id"], 7);
  EXPECT_EQ(ok.json["page"], 3);
  EXPECT_EQ(ok.json["body"]["amount"], 12.5);
  EXPECT_EQ(ok.json["body"]["flag"], true);
  EXPECT_EQ(ok.json["body"]["lines"][0]["qty"], 2);
  EXPECT_EQ(ok.json["body"]["extra"], 1);

  // Every violation goes into one 422, path before query before body, and nested ones carry the
  // item index.
  auto bad = server_->client().post(
      "/test/fields/0?page=x",
      Json::parse(R"({"name":"甲乙丙丁戊","amount":-1,"flag":"maybe","kind":"其他","lines":[{"qty":1.5},{}]})"));
  ASSERT_EQ(bad.status, 422);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : bad.json["detail"]) got.emplace_back(e["type"], e["loc"].dump());
  std::vector<std::pair<std::string, std::string>> expected = {
      {"greater_than_equal", R"(["path","item_id"])"}, {"int_parsing", R"(["query","page"])"},
      {"string_too_long", R"(["body","name"])"},       {"greater_than_equal", R"(["body","amount"])"},
      {"bool_parsing", R"(["body","flag"])"},          {"literal_error", R"(["body","kind"])"},
      {"int_from_float", R"(["body","lines",0,"qty"])"}, {"missing", R"(["body","lines",1,"qty"])"}};
  // The order follows the declaration order of the fields.
  EXPECT_EQ(got, expected);
  // ctx names the bound that failed.
  EXPECT_EQ(bad.json["detail"][0]["ctx"], Json::parse(R"({"ge":1})"));
  // input holds the value as sent: five characters against a maximum of four.
  EXPECT_EQ(bad.json["detail"][2]["input"], "甲乙丙丁戊");

  // An empty body is reported once at ["body"], not once per field.
  auto missing = server_->client().send("POST", "/test/fields/1", "", "application/json");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.json["detail"][0]["loc"], Json::parse(R"(["body"])"));
}

TEST_F(FrameTest, LoopbackServiceRefusesForeignHostNames) {
  // localhost with the server's port is accepted.
  auto ok = server_->client().get("/api/health", {{"Host", "localhost:" + std::to_string(server_->port())}});
  EXPECT_EQ(ok.status, 200);
  // Any other host name gets 400, even on the right port.
  auto rebound = server_->client().get("/api/health", {{"Host", "evil.example.com:" + std::to_string(server_->port())}});
  EXPECT_EQ(rebound.status, 400);
  EXPECT_EQ(rebound.json["detail"], "Invalid host header");
}

TEST(Downloads, DispositionNamesTheFileInThePlainAndTheExtendedForm) {
  struct Case {
    std::string name, ascii, disposition;
  };
  // Without a fallback, an ASCII name goes in filename and any other in filename* as
  // percent-encoded UTF-8; with a fallback both are sent, the fallback in filename.
  for (const Case& c : {
           Case{"report.csv", "", "attachment; filename=\"report.csv\""},
           Case{"项目.csv", "", "attachment; filename*=UTF-8''%E9%A1%B9%E7%9B%AE.csv"},
           Case{"项目完整数据_2024-05-06.xlsx", "project-package.xlsx",
                "attachment; filename=\"project-package.xlsx\"; filename*=UTF-8''"
                "%E9%A1%B9%E7%9B%AE%E5%AE%8C%E6%95%B4%E6%95%B0%E6%8D%AE_2024-05-06.xlsx"},
           // Letters, digits and _ . - ~ / stay; everything else is encoded.
           Case{"A z/~_.-9+\"%", "a.xlsx", "attachment; filename=\"a.xlsx\"; filename*=UTF-8''A%20z/~_.-9%2B%22%25"},
       }) {
    // The body "x" plays no part; only the headers are read.
    auto r = app::http::Response::attachment("x", c.name, "text/plain", c.ascii);
    std::string got;
    // The header is taken from the response as built, not from a sent answer.
    for (const auto& [k, v] : r.headers)
      if (k == "Content-Disposition") got = v;
    EXPECT_EQ(got, c.disposition) << c.name;
  }
}
