#pragma once
// A cloud tenant root in a fresh temporary folder, a store over it, and
// small database files to upload: each holds the customer_companies rows of
// the given workspaces and a probe table whose notes tell the contents apart.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/core/crypto.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/services/cloud_store/database_files.h"
#include "app/services/cloud_store/store.h"
#include "app/services/storage/sqlite_files.h"
#include "tests/support/test_server.h"

namespace cloud_store_test {

namespace fs = std::filesystem;
using app::services::cloud_store::CloudStoreLimits;
using app::services::cloud_store::CloudWorkspaceStore;
using app::services::cloud_store::CloudWorkspaceStoreError;
using app::services::cloud_store::Moment;
using app::services::cloud_store::RestoreActor;

inline const std::string WS = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string OTHER_WS = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// "granted" when a business write may start now, else "frozen:" and the
// owner of the freeze that refuses it.
inline std::string write_refusal(CloudWorkspaceStore& store, const std::string& id) {
  try {
    auto lease = store.begin_business_write(id);
  } catch (const app::services::cloud_store::CloudWriteFrozen& e) {
    return "frozen:" + e.reason();
  }
  return "granted";
}

// A moment given in UTC.
inline Moment utc(int y, int mo, int d, int h = 10, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Runs `f` and returns the store's message ("" when nothing was thrown).
template <class F>
std::string store_error(F&& f) {
  try {
    f();
  } catch (const CloudWorkspaceStoreError& e) {
    return e.what();
  }
  return "";
}

class CloudStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::install_config({{"APP_ENV", "test"}, {"PROJECT_SETTLEMENT_DATA_DIR", (tmp_.path() / "data").string()}});
    root_ = tmp_.path() / "tenants";
    open_store();
  }

  void open_store(CloudStoreLimits limits = {}) {
    store_.reset();
    store_ = std::make_unique<CloudWorkspaceStore>(root_, root_ / "cloud_workspace_control.db", std::move(limits));
  }

  // A workspace whose live database names it in customer_companies (in the
  // upper-case form desktop files use) and holds `note`.
  fs::path workspace(const std::string& id = WS, const std::string& note = "live") {
    store_->ensure_workspace(id);
    fs::path live = store_->database_path(id);
    app::db::execute("DELETE FROM customer_companies", {}, live);
    app::db::execute("INSERT INTO customer_companies (company_name, workspace_id) VALUES ('甲公司', ?)",
                     {app::to_upper(id)}, live);
    app::db::execute("CREATE TABLE IF NOT EXISTS probe (note TEXT)", {}, live);
    app::db::execute("DELETE FROM probe", {}, live);
    app::db::execute("INSERT INTO probe (note) VALUES (?)", {note}, live);
    return live;
  }

  // A small upload file; `wal` false leaves it in rollback-journal mode.
  fs::path upload(const std::string& name, const std::vector<std::string>& workspace_ids, const std::string& note,
                  bool wal = false) {
    fs::path file = tmp_.path() / "uploads" / name;
    fs::create_directories(file.parent_path());
    {
      app::db::Connection conn(file);
      conn.exec_script(
          "CREATE TABLE customer_companies (id INTEGER PRIMARY KEY, company_name TEXT, workspace_id TEXT);"
          "CREATE TABLE probe (note TEXT);");
      for (const auto& id : workspace_ids)
        conn.execute("INSERT INTO customer_companies (company_name, workspace_id) VALUES ('甲公司', ?)", {id});
      conn.execute("INSERT INTO probe (note) VALUES (?)", {note});
      if (!wal) conn.exec_script("PRAGMA journal_mode = DELETE");
    }
    app::db::drain_pool(file);
    return file;
  }

  static std::string note_of(const fs::path& db) {
    auto conn = app::db::Connection::open_read_only(db);
    auto row = conn.fetch_one("SELECT group_concat(note) FROM probe");
    return row ? (*row)[0].as_text() : "";
  }

  fs::path backups(const std::string& id = WS) const { return root_ / "workspaces" / id / "backups"; }
  std::vector<std::string> backup_names(const std::string& id = WS) const {
    std::vector<std::string> names;
    if (!fs::exists(backups(id))) return names;
    for (const auto& e : fs::directory_iterator(backups(id))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  app::db::Row control_row(const std::string& id = WS) {
    return *app::db::fetch_one("SELECT * FROM cloud_workspaces WHERE workspace_id = ?", {id},
                               root_ / "cloud_workspace_control.db");
  }
  std::vector<app::db::Row> audits(const std::string& id = WS) {
    return app::db::fetch_all("SELECT * FROM cloud_restore_audit_logs WHERE workspace_id = ? ORDER BY rowid", {id},
                              root_ / "cloud_workspace_control.db");
  }
  void sql(const std::string& statement, const app::db::Params& params = {}) {
    app::db::execute(statement, params, root_ / "cloud_workspace_control.db");
  }

  // Every database file under the root passes SQLite's quick check.
  void expect_all_sound() {
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      std::string name = e.path().filename().string();
      if (!e.is_regular_file() || name.size() < 3 || name.substr(name.size() - 3) != ".db") continue;
      EXPECT_TRUE(app::services::storage::quick_check(e.path()).ok()) << e.path();
    }
  }

  app::testing::TempDir tmp_;
  fs::path root_;
  std::unique_ptr<CloudWorkspaceStore> store_;
};

}  // namespace cloud_store_test
