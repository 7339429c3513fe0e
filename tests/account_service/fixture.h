/*
 * Gives each test suite one account-service process, created before its first test and destroyed
 * after its last, and resets it before every test. Static helpers give clients, optionally
 * carrying a token, seed a standard company and log in.
 */
#pragma once
// One stand-in process for a whole test suite, emptied before every test.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/account_service_process.h"

namespace app::testing {

class AccountServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = std::make_unique<AccountServiceProcess>(); }
  static void TearDownTestSuite() { service_.reset(); }
  // Tests share the process, so each test starts from an emptied service.
  void SetUp() override { service_->reset(); }

  static AccountServiceProcess& service() { return *service_; }
  static TestClient client() { return service_->client(); }
  // Returns a client whose requests carry the given token.
  static TestClient client_with(const std::string& token) {
    TestClient c = service_->client();
    c.set_token(token);
    return c;
  }

  // One company "甲公司" with its super administrator (13800000001,
  // "secret1") and one member (13800000002, "secret2", viewer). Returns the
  // workspace id.
  static std::string seed_company() {
    Json out = service_->seed(Json{
        {"accounts",
         {{{"phone", "13800000001"}, {"name", "管理员"}, {"password", "secret1"}},
          {{"phone", "13800000002"}, {"name", "成员"}, {"password", "secret2"}}}},
        {"workspaces", {{{"company_name", "甲公司"}, {"data_location", "local"}}}},
        {"memberships",
         {{{"company_name", "甲公司"}, {"phone", "13800000001"}, {"management_role", "super_admin"},
           {"business_role", "staff"}},
          {{"company_name", "甲公司"}, {"phone", "13800000002"}, {"business_role", "viewer"}}}}});
    // The id is read from the first workspace that the seed call returns.
    return out["workspaces"][0]["workspace_id"].get<std::string>();
  }

  static std::string login(const std::string& phone, const std::string& password) {
    auto r = service_->client().post("/api/client/login", Json{{"phone", phone}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.body;
    // A failed login is recorded as a test failure and gives an empty token instead of throwing.
    return r.json.value("access_token", "");
  }

  // Declared inline, so it needs no definition outside the class.
  static inline std::unique_ptr<AccountServiceProcess> service_;
};

}  // namespace app::testing
