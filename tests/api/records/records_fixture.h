/*
 * Test fixture that holds a test server per test, seeds a company administrator in SetUp and signs
 * the shared client in with that token. Its helpers create projects, units and receipts and read
 * back projects and ledgers, all through the HTTP API via that client. Each helper checks for
 * status 200 with a non-fatal expectation and returns the id, or 0 when the answer has none, so a
 * failed step shows both as a failure and as a zero id. SetUp must run before any helper, since
 * every call goes through the signed-in client.
 */
#pragma once
// A signed-in company administrator and projects created through the API,
// for the record, ledger and settlement tests.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

namespace records_test {

using app::Json;

class RecordsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = app::testing::seed_company_admin(server_);
    client().set_token(admin_.token);
  }
  app::testing::TestClient& client() { return server_.client(); }

  // A project: contract amount 1,000,000, fee 4 % withheld by cumulative
  // receipt ratio, a fixed guarantee of 50,000; `extra` overrides keys.
  int64_t create_project(const std::string& name, const Json& extra = Json::object()) {
    Json body = {{"project_name", name},          {"owner_unit_name", "甲方城投公司"},
                 {"contract_amount", 1000000},    {"management_fee_rate", 4},
                 {"guarantee_mode", "固定金额"}, {"guarantee_amount", 50000}};
    // Keys in extra replace a default or add a new key, so a test can change one project term and
    // keep the rest.
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    auto res = client().post("/api/projects", body);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json.value("id", int64_t{0});
  }
  // owner_unit: Reads owner_unit_id from the project's details, or 0 when the answer lacks it.
  int64_t owner_unit(int64_t project_id) {
    auto res = client().get("/api/projects/" + std::to_string(project_id));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json.value("owner_unit_id", int64_t{0});
  }
  int64_t create_unit(const std::string& name) {
    auto res = client().post("/api/reference/units", Json{{"unit_name", name}, {"unit_type", "资源方"}});
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json.value("id", int64_t{0});
  }
  app::testing::HttpResult post_record(const Json& body) { return client().post("/api/business-records", body); }
  int64_t receipt(int64_t project_id, const std::string& date, double amount) {
    auto res = post_record({{"record_type", "upstream_receipt"}, {"project_id", project_id},
                            {"record_date", date}, {"amount", amount}});
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json.value("id", int64_t{0});
  }
  // ledger: Fetches the named ledger of a project, e.g. "management-fees", and returns the raw
  // JSON, which callers index as an array of rows.
  Json ledger(const std::string& type, int64_t project_id) {
    auto res = client().get("/api/ledgers/" + type + "?project_id=" + std::to_string(project_id));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json;
  }

  app::testing::TestServer server_;
  app::testing::SeededPerson admin_;
};

}  // namespace records_test
