// Numbering under concurrency: project numbers and unit codes are read and
// inserted in one immediate transaction, so parallel creates never collide.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/core/errors.h"
#include "app/db/database.h"
#include "app/services/numbering/numbering.h"
#include "app/services/projects/projects.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

using app::Json;
namespace projects = app::services::projects;

namespace {

// A company-admin user for the seeded person, with user_id and legacy_user_id both set to the
// seeded id.
app::services::identity::CurrentUser admin_user(const app::testing::SeededPerson& p) {
  app::services::identity::CurrentUser u;
  u.user_id = p.id;
  u.legacy_user_id = p.id;
  u.customer_company_id = p.company_id;
  u.name = "测试管理员";
  u.role = "company_admin";
  return u;
}

TEST(ProjectNumbering, ParallelCreatesGetDistinctNumbersAndUnits) {
  app::testing::TestServer server;
  auto admin = app::testing::seed_company_admin(server);
  auto user = admin_user(admin);
  // Six threads each create four projects, 24 in all. Each create uses a distinct owner name, 业主0
  // to 业主23.
  constexpr int kThreads = 6, kEach = 4;
  std::vector<std::thread> threads;
  // The audit entry is written after the project's commit; its own failure
  // under contention must not hide a missing or doubled project, so each
  // thread keeps going and the stored rows are what is checked.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        try {
          projects::create_project(user, Json{{"project_name", "并发项目"},
                                              {"owner_unit_name", "业主" + std::to_string(t * kEach + i)}});
        } catch (const std::exception&) {
        }
      }
    });
  // Every thread is joined before the stored rows are read, so no create is still running.
  for (auto& th : threads) th.join();
  app::db::Connection conn(server.database_path());
  std::set<std::string> numbers, codes;
  for (const auto& r : conn.fetch_all("SELECT project_no FROM projects")) numbers.insert(r[0].as_text());
  for (const auto& r : conn.fetch_all("SELECT unit_code FROM units")) codes.insert(r[0].as_text());
  // All 24 projects exist and their 24 numbers are distinct.
  EXPECT_EQ(conn.fetch_one("SELECT COUNT(*) FROM projects")->operator[](0).as_int(), kThreads * kEach);
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kThreads * kEach));
  // The unit count equals the number of distinct codes, so no unit code was stored twice.
  EXPECT_EQ(conn.fetch_one("SELECT COUNT(*) FROM units")->operator[](0).as_int(), static_cast<int64_t>(codes.size()));
}

TEST(ProjectNumbering, YearCodesSkipForeignTailsAndStopAtTheMaximum) {
  app::testing::TestServer server;
  app::db::Connection conn(server.database_path());
  conn.execute("INSERT INTO units (unit_code, unit_name, unit_type) VALUES ('U000001', 'x', 'y')");
  // For 2026, only P2026004 has a three-digit numeric tail; ABC is not a number and 0099 has four
  // digits, so the next code is P2026005. 2027 has no rows, so it starts at 001.
  for (const char* no : {"P2026004", "P2026ABC", "P20260099", "P2025998"})
    conn.execute("INSERT INTO projects (project_no, project_name, owner_unit_id) VALUES (?, 'p', 1)", {no});
  EXPECT_EQ(app::services::numbering::next_year_code(conn, "projects", "project_no", "P", 3, 2026), "P2026005");
  EXPECT_EQ(app::services::numbering::next_year_code(conn, "projects", "project_no", "P", 3, 2027), "P2027001");
  // With P2025999 present, the next 2025 serial would need four digits, so the call throws the
  // ValidationError for an exhausted serial.
  conn.execute("INSERT INTO projects (project_no, project_name, owner_unit_id) VALUES ('P2025999', 'p', 1)");
  try {
    app::services::numbering::next_year_code(conn, "projects", "project_no", "P", 3, 2025);
    ADD_FAILURE() << "expected the serial limit";
  } catch (const app::ValidationError& e) {
    EXPECT_STREQ(e.what(), "编号流水已达到最大值");
  }
  // This call on units throws std::invalid_argument, a different type from the ValidationError
  // above.
  EXPECT_THROW(app::services::numbering::next_year_code(conn, "units", "unit_code", "U", 3, 2025), std::invalid_argument);
}

TEST(ProjectNumbering, DefaultFeePlansTakeEveryDigitOfTheTrigger) {
  // A trigger with a single digit and an empty trigger each give one plan.
  EXPECT_EQ(projects::default_fee_plans("前1期扣完").size(), 1u);
  EXPECT_EQ(projects::default_fee_plans("").size(), 1u);
  // "第1至3期" -> 13 -> bounded to 12: eleven of 8.333333 and 100 - 91.666663 = 8.333337.
  auto twelve = projects::default_fee_plans("第1至3期");
  ASSERT_EQ(twelve.size(), 12u);
  EXPECT_DOUBLE_EQ(twelve[0].deduct_value, 8.333333);
  EXPECT_DOUBLE_EQ(twelve[11].deduct_value, 8.333337);
  // The last plan's trigger is 12, the bound, and its value takes up the rounding remainder.
  EXPECT_EQ(twelve[11].trigger_value, 12);
  auto two = projects::default_fee_plans("前2期扣完");
  // Two plans split 100 evenly into 50 each.
  EXPECT_EQ(two[1].deduct_value, 50.0);
}

}  // namespace
