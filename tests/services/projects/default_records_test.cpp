// Projects of older files get the current archive and exception defaults at
// start-up; a project already current is not written to.
#include <gtest/gtest.h>

#include "app/db/database.h"
#include "app/services/projects/archives.h"
#include "app/services/projects/projects.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/project_fixtures.h"
#include "tests/support/test_server.h"

namespace projects = app::services::projects;
namespace db = app::db;

namespace {

// An archive row to insert. An empty date or remark is stored as NULL through NULLIF.
struct Archive {
  std::string name, status;
  std::string received_date = "", remark = "";
};
// An exception row whose occurred flag defaults to 否.
struct Exception {
  std::string type, occurred = "否";
};

// One scenario: the stored summary, the rows inserted before the call, and the live rows and
// summary expected afterwards.
struct Case {
  const char* what;
  std::string stored_summary;
  std::vector<Archive> archives;
  std::vector<Exception> exceptions;
  // live rows afterwards, in id order
  std::vector<std::pair<std::string, std::string>> expected_archives;
  std::vector<std::string> expected_exceptions;
  std::string expected_summary;
};

// Lists archive rows not marked deleted as name and status pairs in id order, so renamed rows keep
// their place and added rows come last.
std::vector<std::pair<std::string, std::string>> live_archives(db::Connection& c, int64_t project) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : c.fetch_all("SELECT document_name, archive_status FROM archive_records "
                                   "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
                                   {project}))
    out.emplace_back(r.get_text("document_name"), r.get_text("archive_status"));
  return out;
}

std::vector<std::string> live_exceptions(db::Connection& c, int64_t project) {
  std::vector<std::string> out;
  for (const auto& r : c.fetch_all(
           "SELECT exception_type FROM project_exceptions WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
           {project}))
    out.push_back(r.get_text("exception_type"));
  return out;
}

// Dumps every column of every archive and exception row, deleted ones included, plus the project
// row, as one JSON line each. Comparing two dumps shows whether a call wrote anything at all.
std::string whole_state(db::Connection& c, int64_t project) {
  std::string out;
  for (const char* sql : {"SELECT * FROM archive_records WHERE project_id = ? ORDER BY id",
                          "SELECT * FROM project_exceptions WHERE project_id = ? ORDER BY id",
                          "SELECT * FROM projects WHERE id = ?"})
    for (const auto& r : c.fetch_all(sql, {project})) out += r.to_json().dump() + "\n";
  return out;
}

TEST(ProjectDefaultRecords, OlderRowsAreBroughtToTheCurrentDefaultsOnce) {
  // In the first case 中标通知书 is renamed and 最终付款承诺 removed, and the two missing documents are added
  // as not returned, giving 资料待补3项. 公司被行政处罚 is renamed even though 行政处罚 already exists, so both
  // rows remain. In the second case, the open fixed row without a remark becomes returned, while
  // the one with a remark stays pending.
  const std::vector<Case> cases = {
      {"older names renamed, obsolete rows gone, missing rows added as not returned",
       "",
       {{"中标通知书", "未交回"}, {"最终付款承诺", "未交回"}, {"合同文件", "已交回", "2024-03-01"}},
       {{"公司被行政处罚"}, {"行政处罚"}, {"农民工上访"}, {"公司账户被冻结", "是"}},
       {{"中标文件", "未交回"}, {"合同文件", "已交回"}, {"结算文件", "未交回"}, {"验收文件", "未交回"}},
       {"行政处罚", "行政处罚", "公司账户被冻结", "甲方约谈", "公司仲裁", "公司诉讼", "农民工账户冻结"},
       "资料待补3项"},
      {"every row of another name returned: missing rows returned, open fixed rows without notes returned",
       "资料待补2项",
       {{"竣工图纸", "已交回", "2023-05-06"}, {"中标文件", "未交"}, {"合同文件", "待补", "", "缺原件"}},
       {{"公司被起诉"}, {"公司被仲裁/起诉"}},
       {{"竣工图纸", "已交回"}, {"中标文件", "已交回"}, {"合同文件", "待补"}, {"结算文件", "已交回"},
        {"验收文件", "已交回"}},
       {"公司诉讼", "公司被仲裁/起诉", "行政处罚", "甲方约谈", "公司仲裁", "农民工账户冻结"},
       "资料待补1项"},
      {"a summary that read complete: the missing documents are returned",
       "资料齐全",
       {},
       {},
       {{"中标文件", "已交回"}, {"合同文件", "已交回"}, {"结算文件", "已交回"}, {"验收文件", "已交回"}},
       {"行政处罚", "甲方约谈", "公司仲裁", "公司诉讼", "农民工账户冻结"},
       "资料齐全"},
  };
  app::testing::TestServer server;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A company per case: the seeded project names the same owner unit.
    auto admin = app::testing::seed_company_admin(server, tc.what);
    auto project = app::testing::seed_general_project(server, admin.company_id, tc.what).id;
    db::Connection c(server.database_path());
    // The summary is overwritten before the rows go in, so each case starts from its own stored
    // text.
    c.execute("UPDATE projects SET archive_status = ? WHERE id = ?", {tc.stored_summary, project});
    for (const auto& a : tc.archives)
      c.execute("INSERT INTO archive_records (project_id, document_name, archive_status, received_date, remark) "
                "VALUES (?, ?, ?, NULLIF(?, ''), NULLIF(?, ''))",
                {project, a.name, a.status, a.received_date, a.remark});
    for (const auto& e : tc.exceptions)
      c.execute("INSERT INTO project_exceptions (project_id, exception_type, is_occurred) VALUES (?, ?, ?)",
                {project, e.type, e.occurred});

    // The first call reports that it changed something. The second call must report false and
    // leave the full dump identical.
    EXPECT_TRUE(projects::ensure_default_records(c, project));
    EXPECT_EQ(live_archives(c, project), tc.expected_archives);
    EXPECT_EQ(live_exceptions(c, project), tc.expected_exceptions);
    EXPECT_EQ(c.fetch_one("SELECT archive_status FROM projects WHERE id = ?", {project})->get_text("archive_status"),
              tc.expected_summary);

    const std::string before = whole_state(c, project);
    EXPECT_FALSE(projects::ensure_default_records(c, project));
    EXPECT_EQ(whole_state(c, project), before);
  }
}

TEST(ProjectDefaultRecords, AProjectCreatedTodayIsLeftAsItIs) {
  app::testing::TestServer server;
  auto admin = app::testing::seed_company_admin(server);
  app::services::identity::CurrentUser user;
  user.user_id = admin.id;
  user.legacy_user_id = admin.id;
  user.customer_company_id = admin.company_id;
  user.role = "company_admin";
  // A project made through create_project already has the current default rows.
  auto created = projects::create_project(user, app::Json{{"project_name", "新项目"}, {"owner_unit_name", "业主甲"}});
  db::Connection c(server.database_path());
  const std::string before = whole_state(c, created.id);
  // The pass over all projects returns how many it changed, so 0 means this fresh project was not
  // touched.
  EXPECT_EQ(projects::ensure_default_records_of_all_projects(server.database_path()), 0);
  EXPECT_EQ(whole_state(c, created.id), before);
}

}  // namespace
