/*
 * Gives each planning route test a seeded company administrator, a client that carries that
 * administrator's token, and one project created through the projects route. The project's id sets
 * base_, so every planning call goes to that project. expect_refused checks a refusal by its
 * status and by its "detail" text. count reads a table straight from the server's database file.
 */
#pragma once
// A signed-in company administrator with one project, for the planning route
// tests.
#include <gtest/gtest.h>

#include "app/db/database.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

namespace planning_test {

class PlanningProject : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = app::testing::seed_company_admin(server_);
    client_ = server_.new_client();
    client_.set_token(admin_.token);
    auto res = client_.post("/api/projects", app::Json{{"project_name", "一号楼"}, {"owner_unit_name", "业主甲"}});
    ASSERT_EQ(res.status, 200) << res.body;
    pid_ = res.json["id"];
    base_ = "/api/planning/" + std::to_string(pid_);
  }
  void expect_refused(const app::testing::HttpResult& res, int status, const std::string& detail) {
    EXPECT_EQ(res.status, status) << res.body;
    EXPECT_EQ(res.json.value("detail", ""), detail) << res.body;
  }
  // Counts rows of the whole table through a separate connection, so tests can prove that a
  // refused request stored nothing.
  int64_t count(const std::string& table) {
    app::db::Connection c(server_.database_path());
    return c.fetch_one("SELECT COUNT(*) FROM " + table)->operator[](0).as_int();
  }

  app::testing::TestServer server_;
  app::testing::SeededPerson admin_;
  app::testing::TestClient client_{"127.0.0.1", 0};
  int64_t pid_ = 0;
  std::string base_;
};

}  // namespace planning_test
