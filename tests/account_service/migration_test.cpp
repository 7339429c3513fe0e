// The data-location choice, the migration steps, the cloud handoff and the
// live write check at the stand-in, with a recording stand-in for the cloud
// side's internal routes.
#include <httplib.h>

#include <mutex>
#include <thread>

#include "tests/account_service/fixture.h"

namespace app::testing {
namespace {

// Key shared by both sides. The service gets it as --cloud-service-key, each recorded PUT must
// carry it in X-Account-Service-Key, and the tests send it as X-Cloud-Service-Key on the internal
// exchange and write-authorization routes.
constexpr const char* SERVICE_KEY = "shared-handoff-secret-for-tests";
// Two well-formed 64-character digests that differ. SHA_A goes in as the source digest at start
// and SHA_B as the target digest at cutover, so the stored record shows which value landed where.
const std::string SHA_A(64, 'a');
const std::string SHA_B(64, 'b');

// Records the PUTs the account service sends to the cloud side and answers
// `status` to them.
class FakeCloud {
 public:
  // The handler is registered first, then the server binds a free loopback port, then it serves on
  // its own thread. Binding before the thread starts means port_ is already set when url() is
  // first read.
  FakeCloud() {
    // One route pattern catches every workspace PUT (ensure, write-freeze). The handler runs on
    // the server thread while the test thread reads calls_, so every access holds mutex_.
    server_.Put(R"(/api/internal/cloud/workspaces/.+)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Parsing without exceptions turns a body that is not JSON into a discarded value, instead
      // of throwing inside the server thread.
      Json body = Json::parse(req.body, nullptr, false);
      calls_.push_back(Json{{"path", req.path}, {"key", req.get_header_value("X-Account-Service-Key")}, {"body", body}});
      res.status = status_;
      // Statuses below 400 get an ok body; 400 and above get a detail. The refusal test expects
      // the account service to pass that same detail on in its 502 answer.
      res.set_content(status_ < 400 ? R"({"status":"ok"})" : R"({"detail":"云端工作空间当前不可用"})",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return so that join() can finish; joining first would block
  // forever.
  ~FakeCloud() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns the recorded calls and empties the list, so each check sees only the calls made since
  // the previous take.
  Json take_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    Json out = Json::array();
    for (auto& c : calls_) out.push_back(c);
    calls_.clear();
    return out;
  }
  // Sets the status for every later PUT. It holds across tests, which is why SetUp puts it back to
  // 200.
  void answer(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Json> calls_;
  int status_ = 200;
};

class AccountMigration : public AccountServiceTest {
 protected:
  // One fake cloud and one service process serve the whole suite. The cloud must exist first
  // because its URL, with a trailing slash, is passed to the service; the handoff test expects it
  // back without the slash.
  static void SetUpTestSuite() {
    cloud_ = std::make_unique<FakeCloud>();
    service_ = std::make_unique<AccountServiceProcess>(std::vector<std::string>{
        "--cloud-business-url", cloud_->url() + "/", "--cloud-service-key", SERVICE_KEY});
  }
  // The service is stopped before the cloud it calls.
  static void TearDownTestSuite() {
    service_.reset();
    cloud_.reset();
  }
  // The cloud and the service outlive each test, so each test resets the answer status and drops
  // leftover calls. It then seeds the company and signs in its super_admin, who is phone
  // 13800000001.
  void SetUp() override {
    AccountServiceTest::SetUp();
    cloud_->answer(200);
    cloud_->take_calls();
    ws_ = seed_company();
    admin_ = login("13800000001", "secret1");
  }
  std::string path(const std::string& rest) const { return "/api/client/workspaces/" + ws_ + rest; }
  HttpResult as_admin(const std::string& rest, const Json& body = Json::object()) const {
    return client_with(admin_).post(path(rest), body);
  }
  // Starts a local-to-cloud migration and returns its id, or an empty string when the start fails.
  // Repeating the same key returns the same id.
  std::string start_to_cloud(const std::string& key = "desktop-1") const {
    auto r = as_admin("/data-migration/start", Json{{"target_location", "cloud"},
                                                    {"idempotency_key", key},
                                                    {"source_sha256", SHA_A},
                                                    {"source_schema_version", "12"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.value("migration_id", "");
  }
  // Asks to move the migration to next. The sha is sent as target_sha256; in these tests only
  // cutover_pending depends on it.
  HttpResult step(const std::string& id, const std::string& next, const std::string& sha = "") const {
    return as_admin("/data-migration/" + id + "/advance", Json{{"next_status", next}, {"target_sha256", sha}});
  }
  // The admin's cloud context. It names the open migration, and its migration_id is empty once no
  // migration is open.
  Json context() const { return client_with(admin_).get("/api/client/cloud-context").json; }

  // static inline, so the single instance made in SetUpTestSuite is shared by every test of the
  // suite.
  static inline std::unique_ptr<FakeCloud> cloud_;
  std::string ws_;
  std::string admin_;
};

TEST_F(AccountMigration, LocalToCloudRunsEveryStepFreezesTheCloudAndOpensTheHandoff) {
  std::string id = start_to_cloud();
  ASSERT_FALSE(id.empty());
  // A start makes exactly two cloud calls, in order: ensure the workspace, then freeze its writes,
  // tagged with the new migration id.
  Json calls = cloud_->take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["path"], "/api/internal/cloud/workspaces/" + ws_ + "/ensure");
  EXPECT_EQ(calls[0]["key"], SERVICE_KEY);
  EXPECT_EQ(calls[1]["path"], "/api/internal/cloud/workspaces/" + ws_ + "/write-freeze");
  EXPECT_EQ(calls[1]["body"], (Json{{"frozen", true}, {"migration_id", id}}));
  Json ctx = context();
  EXPECT_EQ(ctx["migration_id"], id);
  EXPECT_EQ(ctx["migration_status"], "started");
  EXPECT_EQ(ctx["migration_target_location"], "cloud");
  // While the migration is open the data location stays local; it changes only on complete.
  EXPECT_EQ(ctx["data_location"], "local");
  EXPECT_EQ(ctx["management_role"], "super_admin");

  // Completing before cutover_pending is 409, and so is jumping a step ahead.
  auto early = as_admin("/data-migration/" + id + "/complete");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(step(id, "transferring").status, 409) << "a step may not be skipped";
  // writes_frozen is accepted twice in a row, then the steps go one by one. cutover_pending with a
  // digest that is not 64 characters gets 400; with SHA_B it gets 200.
  for (const char* next : {"writes_frozen", "writes_frozen", "transferring", "verifying"})
    EXPECT_EQ(step(id, next).status, 200) << next;
  EXPECT_EQ(step(id, "cutover_pending", "not-a-digest").status, 400);
  EXPECT_EQ(step(id, "cutover_pending", SHA_B).status, 200);

  auto done = as_admin("/data-migration/" + id + "/complete");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json["migration_status"], "cloud_active");
  EXPECT_EQ(done.json["data_location"], "cloud");
  // Completing makes one more cloud call, which lifts the freeze for this migration id.
  calls = cloud_->take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"], (Json{{"frozen", false}, {"migration_id", id}}));
  EXPECT_EQ(as_admin("/data-migration/" + id + "/complete").json["migration_status"], "cloud_active")
      << "completing twice answers the same";
  ctx = context();
  EXPECT_EQ(ctx["migration_id"], "");
  EXPECT_EQ(ctx["migration_status"], "cloud_active");
  EXPECT_EQ(ctx["data_location"], "cloud");
  // The stored record keeps the digest given at cutover and the schema version given at start.
  auto state = service().workspace_state(ws_);
  EXPECT_EQ(state["migrations"][0]["target_sha256"], SHA_B);
  EXPECT_EQ(state["migrations"][0]["source_schema_version"], "12");

  // The company's data is in the cloud now: a handoff code trades for the person.
  auto handoff = client_with(admin_).post("/api/client/cloud-handoff");
  ASSERT_EQ(handoff.status, 200) << handoff.body;
  EXPECT_EQ(handoff.json["cloud_business_url"], cloud_->url());
  std::string code = handoff.json["handoff_code"];
  EXPECT_GE(code.size(), 32u);
  // The exchange accepts a code only with the shared key. With a wrong key it is 401, with the
  // right key the first use is 200, and reusing the same code is 401.
  auto wrong_key = client().post("/api/internal/cloud-handoffs/exchange", Json{{"handoff_code", code}},
                                 {{"X-Cloud-Service-Key", "guess"}});
  EXPECT_EQ(wrong_key.status, 401);
  EXPECT_EQ(wrong_key.json["detail"], "云端服务凭据无效");
  auto traded = client().post("/api/internal/cloud-handoffs/exchange", Json{{"handoff_code", code}},
                              {{"X-Cloud-Service-Key", SERVICE_KEY}});
  ASSERT_EQ(traded.status, 200) << traded.body;
  EXPECT_EQ(traded.json["workspace_id"], ws_);
  EXPECT_EQ(traded.json["company_name"], "甲公司");
  EXPECT_EQ(traded.json["management_role"], "super_admin");
  EXPECT_EQ(traded.json["name"], "管理员");
  auto reused = client().post("/api/internal/cloud-handoffs/exchange", Json{{"handoff_code", code}},
                              {{"X-Cloud-Service-Key", SERVICE_KEY}});
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.json["detail"], "云端登录交接已失效");

  // The access token returned by the exchange is checked live. With the key header it reports the
  // session, the account and the roles; without the header it is 401.
  TestClient cloud_side = client_with(traded.json["authorization_access_token"]);
  auto allowed = cloud_side.post("/api/internal/cloud-write-authorization", Json::object(),
                                 {{"X-Cloud-Service-Key", SERVICE_KEY}});
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(allowed.json["session_active"], true);
  EXPECT_EQ(allowed.json["workspace_id"], ws_);
  EXPECT_EQ(allowed.json["account_id"], traded.json["account_id"]);
  EXPECT_EQ(allowed.json["workspace_lifecycle_status"], "active");
  EXPECT_EQ(allowed.json["management_role"], "super_admin");
  EXPECT_EQ(allowed.json["business_role"], "staff");
  EXPECT_EQ(cloud_side.post("/api/internal/cloud-write-authorization").status, 401) << "the key is required";
}

TEST_F(AccountMigration, RefusedStartsAndARollbackLeaveTheCompanyWhereItWas) {
  struct Case {
    Json body;
    int status;
    const char* detail;
  };
  // Each case is refused before any cloud call. An unknown location and a short digest get 400. "
  // LOCAL " is trimmed and case-folded, then gets 409 because the company is already local.
  const std::vector<Case> cases = {
      {{{"target_location", "moon"}, {"source_sha256", SHA_A}}, 400, "数据位置只能选择本地或云端"},
      {{{"target_location", "cloud"}, {"source_sha256", "abc"}}, 400, "源数据库SHA256格式无效"},
      {{{"target_location", " LOCAL "}, {"source_sha256", SHA_A}}, 409, "当前已在所选数据位置"},
  };
  for (const auto& c : cases) {
    auto r = as_admin("/data-migration/start", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
    EXPECT_EQ(r.json.value("detail", ""), c.detail);
  }
  // A plain member, phone 13800000002, may not start a migration.
  auto member = client_with(login("13800000002", "secret2"));
  EXPECT_EQ(member.post(path("/data-migration/start"), Json{{"target_location", "cloud"}, {"source_sha256", SHA_A}}).status,
            403);
  // None of the refused starts reached the cloud side.
  EXPECT_TRUE(cloud_->take_calls().empty());

  std::string id = start_to_cloud("desktop-1");
  // The same key returns the same migration. A different key while that one is open gets 409, and
  // an unknown migration id gets 404.
  EXPECT_EQ(start_to_cloud("desktop-1"), id) << "the same idempotency key answers the same migration";
  auto other = as_admin("/data-migration/start",
                        Json{{"target_location", "cloud"}, {"idempotency_key", "desktop-2"}, {"source_sha256", SHA_A}});
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.json["detail"], "当前公司已有未结束的数据迁移");
  EXPECT_EQ(as_admin("/data-migration/unknown/advance", Json{{"next_status", "writes_frozen"}}).status, 404);
  // Drops the ensure and freeze calls from the start, so the rollback's own call is counted alone.
  cloud_->take_calls();

  ASSERT_EQ(step(id, "writes_frozen").status, 200);
  // A 1500-character error message is stored cut to 1000 characters, as checked below.
  auto back = as_admin("/data-migration/" + id + "/rollback", Json{{"error_message", std::string(1500, 'x')}});
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.json["migration_status"], "rolled_back");
  EXPECT_EQ(back.json["data_location"], "local");
  Json calls = cloud_->take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"], (Json{{"frozen", false}, {"migration_id", id}}));
  // A second rollback still answers 200. Any step after the rollback is 409, and a new key may
  // then start a fresh migration.
  EXPECT_EQ(as_admin("/data-migration/" + id + "/rollback").status, 200) << "rolling back twice is harmless";
  EXPECT_EQ(step(id, "transferring").status, 409);
  Json ctx = context();
  EXPECT_EQ(ctx["migration_id"], "");
  EXPECT_EQ(ctx["data_location"], "local");
  EXPECT_EQ(service().workspace_state(ws_)["migrations"][0]["error_message"].get<std::string>().size(), 1000u);
  // A new migration may start after the rollback.
  EXPECT_NE(start_to_cloud("desktop-3"), id);
}

TEST_F(AccountMigration, ACloudThatRefusesTheFreezeStopsTheStart) {
  // With every cloud PUT answered 400, the start fails with 502 carrying the cloud's detail, and
  // no migration record is kept.
  cloud_->answer(400);
  auto r = as_admin("/data-migration/start", Json{{"target_location", "cloud"}, {"source_sha256", SHA_A}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json["detail"], "云端工作空间当前不可用");
  EXPECT_EQ(context()["migration_id"], "");
  EXPECT_TRUE(service().workspace_state(ws_)["migrations"].empty());
}

TEST_F(AccountMigration, ChosenCloudWaitsForItsFirstMigrationBeforeHandoffs) {
  // A second company seeded with no location given. Its first choice is accepted
  // case-insensitively ("Cloud") and triggers one ensure call; any later choice is 409.
  Json seeded = service().seed(Json{
      {"accounts", {{{"phone", "13600000001"}, {"password", "secret6"}}}},
      {"workspaces", {{{"company_name", "新公司"}}}},
      {"memberships", {{{"company_name", "新公司"}, {"phone", "13600000001"}, {"management_role", "super_admin"}}}}});
  std::string ws = seeded["workspaces"][0]["workspace_id"];
  auto admin = client_with(login("13600000001", "secret6"));
  std::string location = "/api/client/workspaces/" + ws + "/data-location";
  EXPECT_EQ(admin.put(location, Json{{"data_location", "desk"}}).status, 400);
  auto chosen = admin.put(location, Json{{"data_location", "Cloud"}});
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.json["data_location"], "cloud");
  EXPECT_EQ(chosen.json["data_mode"], "cloud");
  Json calls = cloud_->take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], "/api/internal/cloud/workspaces/" + ws + "/ensure");
  auto again = admin.put(location, Json{{"data_location", "local"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json["detail"], "数据位置已确定，后续变更必须走受控迁移流程");

  // The company chose cloud but ran no migration, so the handoff is 409. Its detail here is an
  // object with a code and a message, not a string.
  auto waiting = admin.post("/api/client/cloud-handoff");
  EXPECT_EQ(waiting.status, 409);
  EXPECT_EQ(waiting.json["detail"]["code"], "cloud_awaiting_initialization");
  EXPECT_EQ(waiting.json["detail"]["message"], "云端空间待初始化");
  // A company whose data stays local gets no handoff and no cloud writes.
  std::string local_admin = login("13800000001", "secret1");
  EXPECT_EQ(client_with(local_admin).post("/api/client/cloud-handoff").status, 409);
  auto write = client_with(local_admin)
                   .post("/api/internal/cloud-write-authorization", Json::object(), {{"X-Cloud-Service-Key", SERVICE_KEY}});
  EXPECT_EQ(write.status, 403);
}

}  // namespace
}  // namespace app::testing
