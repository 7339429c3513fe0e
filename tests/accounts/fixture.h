#pragma once
// The service under test in the development environment, signing people in
// through a real account-service stand-in (one process per suite, emptied
// before every test). The account-service client's time-outs are shortened
// so that the slow-service cases end quickly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/services/accounts/client.h"
#include "tests/support/account_service_process.h"
#include "tests/support/test_server.h"

namespace app::testing {

inline constexpr double TEST_ACCOUNT_TIMEOUT_SECONDS = 1.0;

class AccountsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Online sign-ins seal the offline store with the user's local key: a
    // key file of the test run, never the developer's own key.
    static TempDir key_dir;
    ::setenv("PROJECT_SETTLEMENT_LOCAL_KEY_PATH", (key_dir.path() / "local_protection.key").c_str(), 0);
    service_ = std::make_unique<AccountServiceProcess>();
  }
  static void TearDownTestSuite() {
    service_.reset();
    services::accounts::set_client_timeouts({});
  }
  void SetUp() override {
    service_->reset();
    services::accounts::set_client_timeouts(
        {TEST_ACCOUNT_TIMEOUT_SECONDS, TEST_ACCOUNT_TIMEOUT_SECONDS, /*retry_delay_seconds=*/0.0});
    server_ = std::make_unique<TestServer>(
        Env{{"APP_ENV", "development"}, {"PROJECT_SETTLEMENT_ACCOUNT_URL", service_->base_url()}});
  }
  void TearDown() override { server_.reset(); }

  static AccountServiceProcess& service() { return *service_; }
  TestServer& server() { return *server_; }
  TestClient client() { return server_->new_client(); }

  // Company "甲公司" (data kept locally) with its super administrator
  // 13800000001 / "secret1" and a viewer 13800000002 / "secret2". Returns the
  // workspace id.
  static std::string seed_company(const std::string& data_location = "local") {
    Json out = service_->seed(Json{
        {"accounts",
         {{{"phone", "13800000001"}, {"name", "管理员"}, {"password", "secret1"}},
          {{"phone", "13800000002"}, {"name", "成员"}, {"password", "secret2"}}}},
        {"workspaces", {{{"company_name", "甲公司"}, {"data_location", data_location}}}},
        {"memberships",
         {{{"company_name", "甲公司"}, {"phone", "13800000001"}, {"management_role", "super_admin"},
           {"business_role", "staff"}},
          {{"company_name", "甲公司"}, {"phone", "13800000002"}, {"business_role", "viewer"}}}}});
    return out["workspaces"][0]["workspace_id"].get<std::string>();
  }

  HttpResult login(const std::string& phone, const std::string& password) {
    return client().post("/api/auth/login", Json{{"phone", phone}, {"password", password}});
  }

  // Signs in and connects the company's local data (created empty when the
  // company has none yet); returns the identity answer with the local token.
  Json sign_in_with_data(const std::string& phone, const std::string& password) {
    auto signed_in = login(phone, password);
    EXPECT_EQ(signed_in.status, 200) << signed_in.body;
    std::string identity = signed_in.json.value("identity_token", "");
    auto connected = client().post("/api/auth/connect-data", Json{{"identity_token", identity}});
    if (connected.json["data_connection"]["status"] == "missing") {
      auto created = client().post("/api/local-workspace/create-empty", Json{{"identity_token", identity}});
      EXPECT_EQ(created.status, 200) << created.body;
      connected = client().post("/api/auth/connect-data", Json{{"identity_token", identity}});
    }
    EXPECT_EQ(connected.status, 200) << connected.body;
    EXPECT_EQ(connected.json["data_connection"]["status"], "connected") << connected.body;
    return connected.json;
  }

  TestClient client_with(const std::string& token) {
    TestClient c = client();
    c.set_token(token);
    return c;
  }

  static inline std::unique_ptr<AccountServiceProcess> service_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace app::testing
