#pragma once
// Projects through the API with the helpers the lifecycle tests share:
// people of the same company, direct rows for the fixtures that no route
// writes in one step, and the project's archive and exception lists.
#include <gtest/gtest.h>

#include <string>

#include "app/db/database.h"
#include "tests/api/records/records_fixture.h"

namespace lifecycle_test {

using app::Json;

class LifecycleApi : public records_test::RecordsApi {
 protected:
  app::testing::TestClient as(const app::testing::SeededPerson& p) {
    auto c = server_.new_client();
    c.set_token(p.token);
    return c;
  }
  std::string path(int64_t project_id, const std::string& tail = "") {
    return "/api/projects/" + std::to_string(project_id) + tail;
  }
  int64_t exec(const std::string& sql, const app::db::Params& params = {}) {
    return app::db::execute(sql, params, server_.database_path());
  }
  int64_t count(const std::string& sql, const app::db::Params& params = {}) {
    return app::db::fetch_one(sql, params, server_.database_path())->get_int("n");
  }
  Json archives(int64_t project_id) {
    auto res = client().get(path(project_id, "/archives"));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json;
  }
  Json exceptions(int64_t project_id) {
    auto res = client().get(path(project_id, "/exceptions"));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json;
  }
  Json status(int64_t project_id) {
    auto res = client().get(path(project_id, "/closure-status"));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json;
  }
  std::string summary(int64_t project_id) {
    auto res = client().get(path(project_id));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json.value("archive_status", std::string());
  }
  int64_t archive_id(int64_t project_id, const std::string& name) {
    for (const auto& r : archives(project_id))
      if (r["document_name"] == name) return r["id"].get<int64_t>();
    return 0;
  }
  // Turns the company approval switch on, with the given data kinds in mode
  // "admin_self".
  void require_confirmation(const std::vector<std::string>& kinds = {}) {
    Json items = Json::array();
    for (const auto& k : kinds) items.push_back(Json{{"module_code", k}, {"confirm_mode", "admin_self"}});
    auto res = client().put("/api/company/confirmation-settings", Json{{"approval_enabled", true}, {"items", items}});
    ASSERT_EQ(res.status, 200) << res.body;
  }
  app::testing::HttpResult approve(app::testing::TestClient& reviewer, int64_t request_id) {
    return reviewer.post("/api/company/approval-requests/" + std::to_string(request_id) + "/approve");
  }
};

}  // namespace lifecycle_test
