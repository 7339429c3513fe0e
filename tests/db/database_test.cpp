// Connections, the shorthand calls, units of work and initialization.
#include <gtest/gtest.h>

#include "app/core/request_context.h"
#include "app/db/database.h"
#include "app/db/initialize.h"
#include "tests/support/test_server.h"

using app::db::Connection;

namespace {
// Each test points the data directory at its own temporary folder, so the main database file
// starts absent and nothing carries over between tests.
class Db : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::install_config({{"PROJECT_SETTLEMENT_DATA_DIR", (tmp_.path() / "data").string()}});
  }
  app::testing::TempDir tmp_;
};

// Counts a table's rows. The table name is pasted into the SQL text, so only fixed names from
// these tests are passed.
int64_t count(Connection& c, const std::string& table) {
  return c.fetch_one("SELECT COUNT(*) FROM " + table)->operator[](0).as_int();
}
}  // namespace

TEST_F(Db, ConnectionsApplyThePragmas) {
  // Each connection from get_connection turns on foreign keys, a 10000 ms busy timeout and WAL
  // journaling, and opens the configured main database.
  Connection c = app::db::get_connection();
  EXPECT_EQ(c.fetch_one("PRAGMA foreign_keys")->operator[](0).as_int(), 1);
  EXPECT_EQ(c.fetch_one("PRAGMA busy_timeout")->operator[](0).as_int(), 10000);
  EXPECT_EQ(c.fetch_one("PRAGMA journal_mode")->operator[](0).as_text(), "wal");
  EXPECT_EQ(c.path(), app::config().database_path);
}

TEST_F(Db, WorkspaceSelectionPicksTheFileAndCreatesItsFolder) {
  auto ws = tmp_.path() / "workspaces" / "acme" / "project_settlement.db";
  {
    // While the scope lives, the shorthand calls use the workspace file and create its missing
    // folders; once the scope ends, the current path is the main database again.
    app::WorkspaceDatabaseScope scope(ws);
    app::db::execute("CREATE TABLE t (x)");
  }
  EXPECT_TRUE(std::filesystem::exists(ws));
  EXPECT_EQ(app::current_database_path(), app::config().database_path);
}

TEST_F(Db, ExecuteReturnsLastInsertIdAndZeroOnFreshConnection) {
  app::db::execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, amount REAL)");
  // execute returns the rowid of each insert, 1 and then 2. The second name is a bound parameter,
  // so its quote and DROP text are stored literally. The UPDATE inserts nothing and returns 0, and
  // it moves the amounts to 2.5 and 3.
  EXPECT_EQ(app::db::execute("INSERT INTO t (name, amount) VALUES (?, ?)", {"甲", 1.5}), 1);
  EXPECT_EQ(app::db::execute("INSERT INTO t (name, amount) VALUES (?, ?)", {"乙'; DROP TABLE t; --", 2}), 2);
  EXPECT_EQ(app::db::execute("UPDATE t SET amount = amount + 1"), 0);
  auto rows = app::db::fetch_all("SELECT id, name, amount FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["name"].as_text(), "乙'; DROP TABLE t; --");
  EXPECT_EQ(rows[0][2].as_double(), 2.5);
  // to_json keeps the selected columns in SELECT order and gives each one its stored type.
  EXPECT_EQ(rows[0].to_json().dump(), R"({"id":1,"name":"甲","amount":2.5})");
  EXPECT_FALSE(app::db::fetch_one("SELECT * FROM t WHERE id = ?", {99}).has_value());
}

TEST_F(Db, UnitOfWorkRollsBackOnFailure) {
  app::db::execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE)");
  // The second insert breaks the UNIQUE name, so the unit throws DbError and the first insert is
  // rolled back with it, leaving no rows.
  EXPECT_THROW(app::db::unit_of_work([](Connection& c) {
                 c.execute("INSERT INTO t (name) VALUES ('a')");
                 c.execute("INSERT INTO t (name) VALUES ('a')");
               }),
               app::db::DbError);
  EXPECT_EQ(app::db::fetch_one("SELECT COUNT(*) AS n FROM t")->get_int("n"), 0);
  // A successful unit hands back its lambda's result, here rowid 1, because the rolled-back row
  // used no id.
  int64_t id = app::db::unit_of_work([](Connection& c) { return c.execute("INSERT INTO t (name) VALUES ('b')"); });
  EXPECT_EQ(id, 1);
}

TEST_F(Db, InitializationIsIdempotentAndKeepsEditedSeeds) {
  app::db::initialize_database();
  Connection c = app::db::get_connection();
  // Initialization seeds 18 modules and sets both settings to 1. A second run adds no rows or
  // tables and keeps the AUTH_ENABLED value edited to 0.
  EXPECT_EQ(count(c, "system_modules"), 18);
  // The two seeds (beside them, the markers of one-time migrations).
  EXPECT_EQ(c.fetch_one("SELECT COUNT(*) AS n FROM system_settings WHERE value = '1' AND key IN "
                        "('AUTH_ENABLED', 'SINGLE_COMPANY_COMPAT_MODE')")->get_int("n"),
            2);
  const int64_t settings = count(c, "system_settings");
  auto first = c.fetch_one("SELECT module_code, module_name, module_group, sort_order FROM system_modules ORDER BY id");
  EXPECT_EQ(first->to_json().dump(), R"({"module_code":"DASHBOARD","module_name":"项目看板","module_group":"业务入口","sort_order":10})");
  c.execute("UPDATE system_settings SET value = '0' WHERE key = 'AUTH_ENABLED'");

  auto tables_before = c.fetch_all("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").size();
  app::db::initialize_database();
  EXPECT_EQ(count(c, "system_modules"), 18);
  EXPECT_EQ(count(c, "system_settings"), settings);
  EXPECT_EQ(c.fetch_one("SELECT value FROM system_settings WHERE key = 'AUTH_ENABLED'")->get_text("value"), "0");
  EXPECT_EQ(c.fetch_all("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").size(), tables_before);
}

TEST_F(Db, StoragePreparationRunsOnlyForTheMainDatabase) {
  int calls = 0;
  std::string name;
  // The preparer receives the database's file name. It is not called for a separate file and is
  // called once for the main database.
  app::db::set_storage_preparer([&](const auto&, const auto&, const std::string& file) {
    ++calls;
    name = file;
  });
  app::db::initialize_database(tmp_.path() / "other" / "x.db");
  EXPECT_EQ(calls, 0);
  app::db::initialize_database();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(name, "project_settlement.db");
  // Cleared again so later tests initialize without a preparer.
  app::db::set_storage_preparer(nullptr);
}

TEST_F(Db, OlderFileInitializesThroughTheBootstrapRetry) {
  // A file of an earlier version: its units table predates company scoping,
  // so the schema's index on units.customer_company_id fails on first run.
  {
    // This plain connection closes at the end of the block, before initialization opens the file.
    Connection old(app::config().database_path);
    old.exec_script(
        "CREATE TABLE units (id INTEGER PRIMARY KEY AUTOINCREMENT, unit_name TEXT NOT NULL, unit_type TEXT NOT NULL,"
        " is_deleted INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO units (unit_name, unit_type) VALUES ('老单位', '业主');");
  }
  // Initialization still succeeds on the old file. Afterwards units has customer_company_id, the
  // old row is kept and the modules are seeded.
  app::db::initialize_database();
  Connection c = app::db::get_connection();
  auto cols = c.fetch_all("SELECT name FROM pragma_table_info('units')");
  bool has_company = false;
  for (const auto& r : cols) has_company = has_company || r["name"].as_text() == "customer_company_id";
  EXPECT_TRUE(has_company);
  EXPECT_EQ(c.fetch_one("SELECT unit_name FROM units")->get_text("unit_name"), "老单位");
  EXPECT_EQ(count(c, "system_modules"), 18);
}
