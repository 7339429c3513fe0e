// The company administrator's read of the audit trail: only the company's
// own entries, newest first, narrowed by module, text and day, one page at a
// time; nobody else reads it.
#include <gtest/gtest.h>

#include "tests/api/records/records_fixture.h"

using app::Json;
using AuditLogApi = records_test::RecordsApi;

TEST_F(AuditLogApi, AuditTrailIsTheAdministratorsAndTheCompanysOwn) {
  const int64_t p = create_project("审计项目");
  receipt(p, "2026-01-15", 300000);
  const app::testing::SeededPerson other = app::testing::seed_company_admin(server_, "另一建设公司");
  auto other_client = server_.new_client();
  other_client.set_token(other.token);
  ASSERT_EQ(other_client.post("/api/projects", Json{{"project_name", "别家项目"}, {"owner_unit_name", "乙"}}).status, 200);

  auto all = client().get("/api/audit/logs");
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_GE(all.json["total"].get<int64_t>(), 2);
  for (const auto& item : all.json["items"]) EXPECT_NE(item["description"], "新增项目：别家项目");
  EXPECT_EQ(all.json["items"][0]["module"], "BUSINESS");  // newest first
  EXPECT_FALSE(all.json["items"][0].contains("after_data"));

  auto projects = client().get("/api/audit/logs?module=PROJECT&q=%E5%AE%A1%E8%AE%A1");  // q=审计
  ASSERT_EQ(projects.status, 200) << projects.body;
  ASSERT_EQ(projects.json["total"], 1);
  EXPECT_EQ(projects.json["items"][0]["description"], "新增项目：审计项目");
  // A literal percent sign matches nothing here, not everything.
  EXPECT_EQ(client().get("/api/audit/logs?q=%25").json["total"], 0);
  EXPECT_EQ(client().get("/api/audit/logs?from=2000-01-01&to=2000-12-31").json["total"], 0);
  auto page = client().get("/api/audit/logs?page_size=1&page=2");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.json["items"].size(), 1u);
  EXPECT_EQ(page.json["page"], 2);

  EXPECT_EQ(client().get("/api/audit/logs?from=2024-13-45").status, 422);
  const auto staff = app::testing::seed_member(server_, admin_.company_id, "staff");
  auto staff_client = server_.new_client();
  staff_client.set_token(staff.token);
  auto refused = staff_client.get("/api/audit/logs");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["detail"], "仅公司超级管理员可操作");
}
