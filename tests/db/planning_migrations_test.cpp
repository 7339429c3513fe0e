// The planning migrations on a file of an earlier version: headings deeper
// than level 3, project-level material rows of the older planner, the
// mechanical reserve taken from the older mechanical items, and unique block
// keys; a second initialization changes nothing.
#include <gtest/gtest.h>

#include "app/db/database.h"
#include "app/db/initialize.h"
#include "tests/support/test_server.h"

using app::db::Connection;

namespace {
// Each test gets a fresh temporary directory as its data directory, so
// `app::config().database_path` used below names a file inside it and no earlier database can be
// there.
class PlanningMigrations : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::install_config({{"PROJECT_SETTLEMENT_DATA_DIR", (tmp_.path() / "data").string()}});
  }
  // The directory lives as long as the fixture, so it outlasts every connection the test opens.
  app::testing::TempDir tmp_;
};
}  // namespace

TEST_F(PlanningMigrations, OlderPlanningTablesAreBroughtForwardWithTheirRows) {
  {
    // The inner block closes this connection before `initialize_database` runs, so the migration
    // meets the file exactly as the older schema left it.
    Connection old(app::config().database_path);
    // The old schema limits `heading_level` to 1 through 3, makes `source_scheme_id` NOT NULL and
    // keeps deletable mechanical items per project. Project 2 has only a deleted item, worth 50,
    // so its reserve must come out as zero.
    old.exec_script(
        "CREATE TABLE v4_planning_source_headings (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL,"
        " parent_heading_id INTEGER, heading_level INTEGER NOT NULL CHECK (heading_level IN (1, 2, 3)),"
        " heading_code TEXT, heading_name TEXT NOT NULL, hierarchy_path TEXT NOT NULL, source_row_no INTEGER NOT NULL,"
        " sort_order INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO v4_planning_source_headings VALUES (7, 1, NULL, 1, '一', '土建', '土建', 2, 1);"
        "INSERT INTO v4_planning_source_headings VALUES (8, 1, 7, 3, '1.1', '垫层', '土建 / 垫层', 3, 2);"
        "CREATE TABLE planning_schemes (id INTEGER PRIMARY KEY, project_id INTEGER, scheme_name TEXT, scheme_type TEXT,"
        " is_deleted INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE planning_material_items (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL,"
        " source_scheme_id INTEGER NOT NULL, material_name TEXT NOT NULL, tax_included_total_price REAL);"
        "INSERT INTO planning_material_items VALUES (3, 1, 5, '钢筋', 4200);"
        "CREATE TABLE planning_projects (id INTEGER PRIMARY KEY, project_id INTEGER UNIQUE);"
        "INSERT INTO planning_projects VALUES (1, 1), (2, 2);"
        "CREATE TABLE planning_mechanical_items (id INTEGER PRIMARY KEY, project_id INTEGER, name TEXT,"
        " tax_included_amount REAL, is_deleted INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO planning_mechanical_items VALUES (1, 1, '塔吊', 1200.5, 0), (2, 1, '挖机', 300, 0),"
        " (3, 1, '删除的', 999, 1), (4, 2, '吊车', 50, 1);");
  }
  app::db::initialize_database();
  // Every check below runs after the second initialization, so each one also covers what a
  // repeated run leaves behind.
  app::db::initialize_database();  // a second run finds nothing to change
  Connection c(app::config().database_path);
  c.exec_script("PRAGMA foreign_keys = OFF");  // the rows below belong to no project

  auto headings = c.fetch_all("SELECT id, parent_heading_id, heading_name FROM v4_planning_source_headings ORDER BY id");
  ASSERT_EQ(headings.size(), 2u);
  // Row 8 still points at heading 7, so the heading rows keep their ids when the table is carried
  // forward.
  EXPECT_EQ(headings[1].get_int("parent_heading_id"), 7);
  // A level-5 insert succeeding shows the 1-to-3 CHECK was widened. The level-0 insert below must
  // still fail, so a lower bound remains.
  EXPECT_NO_THROW(c.execute(
      "INSERT INTO v4_planning_source_headings (project_id, heading_level, heading_name, hierarchy_path, source_row_no)"
      " VALUES (1, 5, '第五级', 'x', 9)"));
  EXPECT_THROW(c.execute("INSERT INTO v4_planning_source_headings (project_id, heading_level, heading_name,"
                         " hierarchy_path, source_row_no) VALUES (1, 0, '零', 'x', 9)"),
               app::db::DbError);
  EXPECT_TRUE(c.fetch_one("SELECT 1 FROM sqlite_master WHERE name = 'idx_v4_planning_headings_project'"));

  EXPECT_EQ(c.fetch_one("SELECT \"notnull\" AS n FROM pragma_table_info('planning_material_items')"
                        " WHERE name = 'source_scheme_id'")->get_int("n"),
            0);
  EXPECT_EQ(c.fetch_one("SELECT material_name FROM planning_material_items WHERE id = 3")->get_text("material_name"), "钢筋");

  // Ordering by `project_id` puts project 1 at index 0 and project 2 at index 1.
  auto reserves = c.fetch_all("SELECT project_id, mechanical_reserve_amount FROM planning_projects ORDER BY project_id");
  EXPECT_EQ(reserves[0].get_double("mechanical_reserve_amount"), 1500.5);  // 1200.5 + 300, the deleted item left out
  // Project 2's only mechanical item (50) is marked deleted, so nothing is summed.
  EXPECT_EQ(reserves[1].get_double("mechanical_reserve_amount"), 0);

  EXPECT_TRUE(c.fetch_one("SELECT 1 FROM sqlite_master WHERE name = 'idx_v4_planning_blocks_key'"));
}
