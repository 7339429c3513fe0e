// The recycle bin: a binned project leaves the lists and comes back whole;
// permanent deletion removes every row of the project in one transaction.
#include <filesystem>

#include "app/services/taxes/tax_sync.h"
#include "tests/api/lifecycle/lifecycle_fixture.h"

using app::Json;
using lifecycle_test::LifecycleApi;

namespace {

// Matches on each element's "id" field, so callers can pass a recycle-bin "items" array or the
// body of the project list.
bool listed(const Json& items, int64_t id) {
  for (const auto& p : items)
    if (p["id"] == id) return true;
  return false;
}

}  // namespace

// Walks one project through the whole cycle. The bin starts empty, deletion hides the project, the
// bin shows it with its record counts, and restoring it empties the bin again.
TEST_F(LifecycleApi, BinnedProjectLeavesTheListsAndComesBack) {
  const int64_t a = create_project("回收站项目");
  auto empty = client().get("/api/projects/recycle-bin");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json["items"], Json::array());

  auto binned = client().del(path(a));
  ASSERT_EQ(binned.status, 200) << binned.body;
  EXPECT_EQ(binned.json["message"], "项目已移入回收站");
  EXPECT_FALSE(listed(client().get("/api/projects").json, a));
  // A binned project is answered as missing by the detail route, not returned with a deleted flag.
  EXPECT_EQ(client().get(path(a)).status, 404);

  auto bin = client().get("/api/projects/recycle-bin");
  // Only one project exists in this company, so the bin must hold exactly that one.
  ASSERT_EQ(bin.json["items"].size(), 1u);
  const Json& item = bin.json["items"][0];
  EXPECT_EQ(item["id"], a);
  EXPECT_EQ(item["project_name"], "回收站项目");
  // A new project holds its four archive and five exception rows.
  EXPECT_EQ(item["record_counts"],
            (Json{{"合同", 0}, {"结算", 0}, {"发票", 0}, {"回款付款", 0}, {"税费", 0}, {"管理费", 0},
                  {"保证金", 0}, {"项目策划", 0}, {"其他记录", 9}}));

  // The restore reply carries only the id and the message; the whole body is compared.
  auto restored = client().post(path(a, "/restore"));
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.json, (Json{{"id", a}, {"message", "项目已恢复"}}));
  EXPECT_TRUE(listed(client().get("/api/projects").json, a));
  EXPECT_EQ(client().get("/api/projects/recycle-bin").json["items"], Json::array());
}

// Builds three kinds of refused restore and checks that none of them moves a row. The numbered
// project is binned first, and then a live project takes the same number "A-1".
TEST_F(LifecycleApi, RestoreRefusalsChangeNothing) {
  const int64_t live = create_project("在用项目");
  const int64_t numbered = create_project("编号项目", {{"project_no", "A-1"}});
  ASSERT_EQ(client().del(path(numbered)).status, 200);
  create_project("接替项目", {{"project_no", "A-1"}});

  // A second company's admin bins a project of its own, so the first admin's calls below target a
  // binned project they cannot see.
  auto other_admin = app::testing::seed_company_admin(server_, "另一建设有限公司");
  auto other = as(other_admin);
  const int64_t foreign = other.post("/api/projects", Json{{"project_name", "他司项目"}, {"owner_unit_name", "他司业主"}})
                              .json.value("id", int64_t{0});
  ASSERT_EQ(other.del(path(foreign)).status, 200);

  struct Case {
    std::string method, url;
    int status;
    std::string detail;
  };
  // Another company's binned project gets the same 404 detail as a live project or the unused id
  // 999999, for both restore and permanent deletion.
  const Case cases[] = {
      {"POST", path(live, "/restore"), 404, "回收站中未找到该项目"},
      {"POST", path(foreign, "/restore"), 404, "回收站中未找到该项目"},
      {"DELETE", path(foreign, "/permanent"), 404, "回收站中未找到该项目"},
      {"POST", path(999999, "/restore"), 404, "回收站中未找到该项目"},
      // Another live project took the number meanwhile.
      {"POST", path(numbered, "/restore"), 400, "项目编号已存在"},
  };
  for (const auto& c : cases) {
    // Only two methods appear in the table, so anything that is not "POST" is sent as DELETE.
    auto res = c.method == "POST" ? client().post(c.url) : client().del(c.url);
    EXPECT_EQ(res.status, c.status) << c.url << " " << res.body;
    EXPECT_EQ(res.json["detail"], c.detail) << c.url;
  }
  // Both projects are still binned: "numbered" stayed blocked by its taken number, and "foreign"
  // survived the permanent-delete attempt.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM projects WHERE is_deleted = 1"), 2);
  // The foreign project is still in its own company's bin, which the other client reads.
  EXPECT_TRUE(listed(other.get("/api/projects/recycle-bin").json["items"], foreign));
}

// Restoring a project rebuilds what the bin took away: the system stamp-tax line voided by the
// sync pass, and the soft-deleted owner unit.
TEST_F(LifecycleApi, RestoreBringsBackStampTaxLinesAndPartyUnits) {
  const int64_t a = create_project("印花税项目");
  // 1,000,000 under a construction contract at 0.03 %: 300.00.
  auto contract = post_record({{"record_type", "contract"}, {"project_id", a}, {"record_date", "2026-01-01"},
                               {"direction", "对上"}, {"unit_id", owner_unit(a)}, {"amount", 1000000},
                               {"tax_rate", 9}, {"business_category", "主合同"}});
  ASSERT_EQ(contract.status, 200) << contract.body;
  const std::string live_stamp =
      "SELECT COUNT(*) AS n FROM tax_records WHERE project_id = ? AND source_record_type = 'contract' "
      "AND is_system_generated = 1 AND is_deleted = 0";
  // Saving the contract writes exactly one live, system-generated stamp-tax line for it.
  ASSERT_EQ(count(live_stamp, {a}), 1);

  ASSERT_EQ(client().del(path(a)).status, 200);
  // The start-up pass voids the lines of binned projects; the owner unit is
  // deleted while the project is away.
  app::services::taxes::sync_all_system_contract_stamp_taxes(server_.database_path());
  // After the sync pass the binned project has no live stamp-tax line left.
  ASSERT_EQ(count(live_stamp, {a}), 0);
  // Soft-deletes the project's owner unit straight in the table, so the restore has to bring the
  // unit back.
  exec("UPDATE units SET is_deleted = 1 WHERE id = (SELECT owner_unit_id FROM projects WHERE id = ?)", {a});

  ASSERT_EQ(client().post(path(a, "/restore")).status, 200);
  // The line comes back with the amount it had before: 300.0.
  EXPECT_EQ(count(live_stamp, {a}), 1);
  EXPECT_EQ(app::db::fetch_one("SELECT amount FROM tax_records WHERE project_id = ? AND source_record_type = "
                               "'contract' AND is_deleted = 0",
                               {a}, server_.database_path())
                ->get_double("amount"),
            300.0);
  // Counts the owner unit only if it is live again and is still the one the project points to.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM units u JOIN projects p ON p.owner_unit_id = u.id "
                  "WHERE p.id = ? AND u.is_deleted = 0",
                  {a}),
            1);
  // The project takes changes again.
  auto update = client().put(path(a), Json{{"project_name", "印花税项目"}, {"owner_unit_name", "甲方城投公司"}});
  // The update names the owner unit, so it succeeds only if the restored unit can be found and
  // used.
  EXPECT_EQ(update.status, 200) << update.body;
}

// Fills the project with rows in many tables, some written only through SQL, then deletes it for
// good. It checks every table and checks that the other project keeps its own rows.
TEST_F(LifecycleApi, PermanentDeleteRemovesEveryRowOfTheProject) {
  const int64_t a = create_project("永久删除项目");
  const int64_t kept = create_project("保留项目");
  ASSERT_EQ(post_record({{"record_type", "contract"}, {"project_id", a}, {"record_date", "2026-01-01"},
                         {"direction", "对上"}, {"unit_id", owner_unit(a)}, {"amount", 1000000}, {"tax_rate", 9},
                         {"business_category", "主合同"}})
                .status,
            200);
  receipt(a, "2026-01-15", 100000);
  receipt(kept, "2026-01-15", 100000);
  // Planning headings refer to their parent heading: a table that refers to
  // itself is no dependency circle.
  exec("INSERT INTO v4_planning_source_headings (id, project_id, parent_heading_id, heading_level, heading_name, "
       "hierarchy_path, source_row_no) VALUES (1, ?, NULL, 1, '基础工程', '基础工程', 2), "
       "(2, ?, 1, 2, '土方', '基础工程/土方', 3)",
       {a, a});
  exec("INSERT INTO project_rule_sections (project_id, section_code) VALUES (?, 'basic')", {a});
  ASSERT_EQ(client().del(path(a)).status, 200);
  // The counts the bin showed are saved, and the permanent-delete reply must repeat them exactly.
  const Json before = client().get("/api/projects/recycle-bin").json["items"][0]["record_counts"];

  auto res = client().del(path(a, "/permanent"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["message"], "项目已永久删除");
  EXPECT_EQ(res.json["record_counts"], before);
  // Deleted rows are counted too: the binned project's rows are all there.
  EXPECT_EQ(res.json["record_counts"]["合同"], 1);
  EXPECT_EQ(res.json["record_counts"]["回款付款"], 1);
  EXPECT_EQ(res.json["record_counts"]["其他记录"], 9);

  // Each of these tables has a project_id column; none may keep a row of the deleted project.
  const char* tables[] = {"contracts", "upstream_receipts", "tax_records", "management_fee_records",
                          "guarantee_records", "archive_records", "project_exceptions", "project_user_access",
                          "tax_bearing_rules", "v4_planning_source_headings", "project_rule_sections"};
  for (const char* t : tables)
    EXPECT_EQ(count(std::string("SELECT COUNT(*) AS n FROM ") + t + " WHERE project_id = ?", {a}), 0) << t;
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM projects WHERE id = ?", {a}), 0);
  // The other project's receipt is untouched.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM upstream_receipts WHERE project_id = ?", {kept}), 1);
  EXPECT_EQ(client().get("/api/projects/recycle-bin").json["items"], Json::array());
}

// Two new tables, each with a project_id column, refer to each other. Permanent deletion fails on
// this circle with 500, and the project and its rows must all remain.
TEST_F(LifecycleApi, PermanentDeleteStopsAtADependencyCircle) {
  const int64_t a = create_project("循环项目");
  exec("CREATE TABLE zz_left (id INTEGER PRIMARY KEY, project_id INTEGER, right_id INTEGER REFERENCES zz_right(id))");
  exec("CREATE TABLE zz_right (id INTEGER PRIMARY KEY, project_id INTEGER, left_id INTEGER REFERENCES zz_left(id))");
  ASSERT_EQ(client().del(path(a)).status, 200);
  // The row count is taken after binning, so the check after the failure compares like with like.
  const int64_t rows = count("SELECT COUNT(*) AS n FROM archive_records WHERE project_id = ?", {a});

  auto res = client().del(path(a, "/permanent"));
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM projects WHERE id = ?", {a}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM archive_records WHERE project_id = ?", {a}), rows);
}

// A member limited to assigned projects sees only the granted project in the bin, and gets the
// not-found refusal for the other binned one.
TEST_F(LifecycleApi, AMemberWithAssignedProjectsSeesOnlyThoseInTheBin) {
  const int64_t granted = create_project("授权项目");
  const int64_t other = create_project("未授权项目");
  // "assigned" gives the member access only to the projects granted to them one by one, which the
  // next line does.
  auto member = app::testing::seed_member(server_, admin_.company_id, "staff", "assigned", "company_admin");
  app::testing::grant_project(server_, member.id, granted);
  ASSERT_EQ(client().del(path(granted)).status, 200);
  ASSERT_EQ(client().del(path(other)).status, 200);

  auto as_member = as(member);
  auto bin = as_member.get("/api/projects/recycle-bin");
  ASSERT_EQ(bin.status, 200) << bin.body;
  ASSERT_EQ(bin.json["items"].size(), 1u);
  EXPECT_EQ(bin.json["items"][0]["id"], granted);
  auto refused = as_member.post(path(other, "/restore"));
  // The ungranted project gets the same 404 and detail as a project that is not in the bin.
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.json["detail"], "回收站中未找到该项目");
  EXPECT_EQ(as_member.post(path(granted, "/restore")).status, 200);
  // The restored project left the bin for everyone.
  EXPECT_EQ(client().get("/api/projects/recycle-bin").json["items"].size(), 1u);
}
