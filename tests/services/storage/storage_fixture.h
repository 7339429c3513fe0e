/*
 * Gives each storage test a fresh temporary data directory registered through install_config, a
 * main database inside that directory holding company 1 and a storage_probe table, plus helpers to
 * build local times, write raw files, add and read notes, and locate the backups folder. SetUp
 * fills data_ and db_, so it must run before any helper that uses them; company_database can also
 * build extra databases in folders of their own.
 */
#pragma once
// A fresh data directory with an initialized main database holding company
// 1, plus helpers for local moments, rows and files.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/core/paths.h"
#include "app/db/database.h"
#include "app/db/initialize.h"
#include "app/services/storage/backup_names.h"
#include "tests/support/test_server.h"

namespace storage_test {

namespace fs = std::filesystem;
using app::services::storage::Moment;

// A moment given in local time.
inline Moment local_moment(int y, int mo, int d, int h = 10, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A value of -1 lets mktime decide whether daylight saving applies, so the result matches the
  // wall-clock time given.
  tm.tm_isdst = -1;
  // mktime reads tm as local time: local_moment(2026, 3, 5, 10, 1) is 10:01:00 local time on 5
  // March 2026.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // Parent folders are created first because ofstream does not create them; the temporary stream
  // flushes and closes at the end of this statement.
  std::ofstream(p, std::ios::binary) << bytes;
}

class StorageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    app::testing::install_config({{"APP_ENV", "test"}, {"PROJECT_SETTLEMENT_DATA_DIR", data_.string()}});
    // Passing data_ as the folder places the main database inside the data directory, next to the
    // backups() folder.
    db_ = company_database(1, "C-01", "甲建设公司", data_);
    app::db::execute("CREATE TABLE IF NOT EXISTS storage_probe (id INTEGER PRIMARY KEY, batch INTEGER, note TEXT)", {},
                     db_);
  }

  // An initialized database in `folder` (default: a fresh folder) holding one company.
  fs::path company_database(int64_t id, const std::string& code, const std::string& name, fs::path folder = {}) {
    // With no folder given, each id gets its own folder: id 2 builds
    // <temp>/company-2/project_settlement.db.
    if (folder.empty()) folder = tmp_.path() / ("company-" + std::to_string(id));
    fs::path db = folder / "project_settlement.db";
    app::db::initialize_database(db);
    app::db::execute(
        "CREATE TABLE IF NOT EXISTS customer_companies (id INTEGER PRIMARY KEY, company_code TEXT, company_name TEXT)",
        {}, db);
    add_company(db, id, code, name);
    return db;
  }
  static void add_company(const fs::path& db, int64_t id, const std::string& code, const std::string& name) {
    app::db::execute("INSERT INTO customer_companies (id, company_code, company_name) VALUES (?, ?, ?)",
                     {id, code, name}, db);
  }
  void add_note(const std::string& note, int64_t batch = 0) {
    app::db::execute("INSERT INTO storage_probe (batch, note) VALUES (?, ?)", {batch, note}, db_);
  }
  std::vector<std::string> notes(const fs::path& db) {
    std::vector<std::string> out;
    auto conn = app::db::Connection::open_read_only(db);  // leaves backup files exactly as they are
    for (const auto& row : conn.fetch_all("SELECT note FROM storage_probe ORDER BY id"))
      out.push_back(row[0].as_text());
    return out;
  }
  // Backups of the main database are expected under <data>/backups.
  fs::path backups() const { return data_ / "backups"; }

  app::testing::TempDir tmp_;
  fs::path data_;
  fs::path db_;
};

}  // namespace storage_test
