// The backup catalogue: creating, listing, retention and restore.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/services/storage/backups.h"
#include "app/services/storage/sqlite_files.h"
#include "tests/services/storage/storage_fixture.h"

using namespace app::services::storage;
using storage_test::local_moment;
using storage_test::write_bytes;
namespace fs = std::filesystem;

namespace {

class BackupCatalogue : public storage_test::StorageFixture {
 protected:
  // Keeps the records' order, so tests can assert the listing order.
  std::vector<std::string> names(const std::vector<BackupRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.file_name);
    return out;
  }
  // Lists company 1's backups in the order list_local_backups returns them, newest first in these
  // tests. An empty kind keeps every type.
  std::vector<std::string> listed(const std::string& kind = "") {
    std::vector<std::string> out;
    for (const auto& r : list_local_backups(db_, 1))
      if (kind.empty() || r.backup_type == kind) out.push_back(r.file_name);
    return out;
  }
  // A backup file of an older version holding company 1: `setup` runs
  // first, then the company table is made, then `rest`.
  fs::path older_backup(const std::string& name, const std::string& setup, const std::string& rest) {
    // The backups folder may not exist yet when no backup has been taken, and opening the
    // Connection creates the file.
    fs::create_directories(backups());
    fs::path old = backups() / name;
    app::db::Connection c(old);
    // setup runs before any table exists because SQLite applies a page_size change only to an
    // empty database or through VACUUM.
    c.exec_script(setup +
                  "CREATE TABLE customer_companies (id INTEGER PRIMARY KEY, company_code TEXT, company_name TEXT);"
                  "INSERT INTO customer_companies VALUES (1, 'C-01', '甲建设公司');" +
                  rest);
    return old;
  }
  template <class F>
  std::string failure_of(F&& f) {
    // Returns the ValidationError message, or "" when f finishes normally. Any other exception
    // propagates and fails the test.
    try {
      f();
    } catch (const app::ValidationError& e) {
      return e.what();
    }
    return "";
  }
};

}  // namespace

// The moment 10:30 gives the stamp "2026-03-05_10-30" and the created_at "2026-03-05T10:30:00".
// The hash and size are compared with the file actually on disk. In the JSON, backup_id repeats
// file_name and updated_at repeats created_at.
TEST_F(BackupCatalogue, ManualBackupRecordCarriesItsEvidence) {
  auto r = create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 10, 30));
  EXPECT_EQ(r.file_name, "C-01_甲建设公司_2026-03-05_10-30_手动备份.db");
  EXPECT_EQ(r.created_at, "2026-03-05T10:30:00");
  EXPECT_EQ(r.backup_type_text, "手动备份");
  EXPECT_EQ(r.source, "管理员创建");
  EXPECT_EQ(r.location_text, "本机");
  EXPECT_EQ(r.sha256, app::sha256_file_hex(backups() / r.file_name));
  EXPECT_EQ(r.size_bytes, static_cast<int64_t>(fs::file_size(backups() / r.file_name)));
  auto j = r.to_json();
  EXPECT_EQ(j["backup_id"], r.file_name);
  EXPECT_EQ(j["updated_at"], "2026-03-05T10:30:00");
  EXPECT_EQ(j["integrity"], "valid");
  EXPECT_EQ(j["integrity_text"], "校验通过");
  // The copy is one self-contained file that reads back the same rows.
  EXPECT_FALSE(fs::exists(backups() / (r.file_name + "-wal")));
  EXPECT_EQ(app::read_file(backups() / r.file_name)[18], 1);  // file format 1: rollback journal, not WAL
}

// The second backup at 10:30:40 has the same minute stamp, so its name would collide and gets
// suffix 2. The listing still puts it first.
TEST_F(BackupCatalogue, TwoBackupsInOneMinuteGetDistinctNamesAndTheLaterListsFirst) {
  auto first = create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 10, 30));
  auto second = create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 10, 30, 40));
  EXPECT_EQ(second.file_name, "C-01_甲建设公司_2026-03-05_10-30_手动备份_2.db");
  EXPECT_EQ(listed(), (std::vector<std::string>{second.file_name, first.file_name}));
}

TEST_F(BackupCatalogue, CompanyWithoutCodeAndASlashInItsName) {
  // An empty code falls back to COMPANY-1, and the "/" in the name becomes "_".
  app::db::execute("UPDATE customer_companies SET company_code = '', company_name = '甲/乙' WHERE id = 1", {}, db_);
  auto r = create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 10, 30));
  EXPECT_EQ(r.file_name, "COMPANY-1_甲_乙_2026-03-05_10-30_手动备份.db");
}

TEST_F(BackupCatalogue, RefusalsOfCreate) {
  // An unknown kind is refused with its own message, and so is a database path that does not
  // exist.
  EXPECT_EQ(failure_of([&] { create_local_backup(db_, 1, "weekly"); }), "备份类型无效");
  EXPECT_EQ(failure_of([&] { create_local_backup(data_ / "missing.db", 1, "manual"); }), "数据库文件不存在");
}

TEST_F(BackupCatalogue, ListingLeavesOutOtherCompaniesDamagedAndUnfinishedFiles) {
  // Of all the files made below, only company 1's valid, finished backups may be listed.
  auto own = create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 10, 30));
  // Another company's file under a new name, and an older name of company 2.
  fs::copy_file(company_database(2, "C-02", "乙公司"), backups() / "C-02_乙公司_2026-03-05_10-30_手动备份.db");
  fs::copy_file(backups() / own.file_name, backups() / "company_2_local_manual_20260301_101010.db");
  // An older name of company 1 kept in the cloud, and a start-up copy.
  fs::copy_file(backups() / own.file_name, backups() / "company_1_cloud_downloaded_20260301_101010.db");
  fs::copy_file(backups() / own.file_name, backups() / "project_settlement_startup_20260304_080000_000001.db");
  // Damaged, foreign and unfinished files.
  write_bytes(backups() / "C-01_甲建设公司_2026-03-06_10-30_手动备份.db", "not a database at all");
  std::string damaged = app::read_file(backups() / own.file_name);
  // Overwriting the second 4096-byte page with 0x5a bytes leaves the header readable, so the file
  // opens but its contents are damaged.
  damaged.replace(4096, 4096, std::string(4096, '\x5a'));
  write_bytes(backups() / "C-01_甲建设公司_2026-03-07_10-30_手动备份.db", damaged);
  write_bytes(backups() / "C-01_甲建设公司_2026-03-08_10-30_手动备份.db", "");
  // Files named .<kind>.<hex>.partial are unfinished copies, so they are not backups.
  fs::copy_file(backups() / own.file_name, backups() / ".manual.0123.partial");

  auto records = list_local_backups(db_, 1);
  // Three files survive: the start-up copy, the own backup and company 1's older-name cloud copy.
  ASSERT_EQ(names(records).size(), 3u) << testing::PrintToString(names(records));
  // The start-up copy is dated by its modification time (just now).
  EXPECT_EQ(records[0].file_name, "project_settlement_startup_20260304_080000_000001.db");
  EXPECT_EQ(records[0].backup_type, "manual");
  // The stamps are ISO-style, so comparing them as strings follows time order.
  EXPECT_GT(records[0].created_at, "2026-03-05T10:30:00");
  EXPECT_EQ(records[1].file_name, own.file_name);
  // The older-name cloud file takes its location and its time, to the second, from its name.
  EXPECT_EQ(records[2].file_name, "company_1_cloud_downloaded_20260301_101010.db");
  EXPECT_EQ(records[2].location, "cloud");
  EXPECT_EQ(records[2].location_text, "云端");
  EXPECT_EQ(records[2].created_at, "2026-03-01T10:10:10");
  EXPECT_EQ(records[2].source, "从云端保存");
}

TEST_F(BackupCatalogue, DailyBackupIsTakenOncePerDay) {
  // A second call on the same day returns an empty optional, and the next day makes a new copy.
  auto first = ensure_daily_backup(db_, 1, local_moment(2026, 3, 5, 9, 0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->backup_type_text, "每日备份");
  EXPECT_FALSE(ensure_daily_backup(db_, 1, local_moment(2026, 3, 5, 18, 0)));
  EXPECT_TRUE(ensure_daily_backup(db_, 1, local_moment(2026, 3, 6, 9, 0)));
  EXPECT_EQ(listed("daily").size(), 2u);
}

TEST_F(BackupCatalogue, RetentionKeepsMonthlyCopiesAndTheSevenNewestDailyOnes) {
  // Daily copies on Jan 20 and 31, Feb 1 to 7, then Mar 1: ten in all.
  ensure_daily_backup(db_, 1, local_moment(2026, 1, 20, 9, 0));
  ensure_daily_backup(db_, 1, local_moment(2026, 1, 31, 10, 7));
  for (int d = 1; d <= 7; ++d) ensure_daily_backup(db_, 1, local_moment(2026, 2, d, 9, 0));
  ensure_daily_backup(db_, 1, local_moment(2026, 3, 1, 9, 0));
  // January's newest daily copy (Jan 31) became a monthly copy on Feb 1,
  // February's (Feb 7) on Mar 1, each with the daily copy's own stamp.
  EXPECT_EQ(listed("monthly"), (std::vector<std::string>{"C-01_甲建设公司_2026-02-07_09-00_月度备份.db",
                                                         "C-01_甲建设公司_2026-01-31_10-07_月度备份.db"}));
  // Ten daily copies, the three oldest (Jan 20, Jan 31, Feb 1) deleted.
  auto daily = listed("daily");
  // Ten daily copies minus the three oldest leaves seven, newest first.
  ASSERT_EQ(daily.size(), 7u);
  EXPECT_EQ(daily.front(), "C-01_甲建设公司_2026-03-01_09-00_自动备份.db");
  EXPECT_EQ(daily.back(), "C-01_甲建设公司_2026-02-02_09-00_自动备份.db");
}

TEST_F(BackupCatalogue, RetentionKeepsSixMonthlyCopiesAndNeverTouchesManualOnes) {
  // Eight monthly copies are taken from January to August 2025, and retention keeps the six
  // newest, March to August. The names show 10-00, which is the time local_moment gives when no
  // hour is passed. Manual backups are left out of this count.
  for (int m = 1; m <= 8; ++m) create_local_backup(db_, 1, "monthly", local_moment(2025, m, 28));
  for (int m = 1; m <= 4; ++m) create_local_backup(db_, 1, "manual", local_moment(2025, m, 28));
  auto monthly = listed("monthly");
  ASSERT_EQ(monthly.size(), 6u);
  EXPECT_EQ(monthly.back(), "C-01_甲建设公司_2025-03-28_10-00_月度备份.db");
  EXPECT_EQ(listed("manual").size(), 4u);
}

TEST_F(BackupCatalogue, RestoreBringsBackTheBackupAndKeepsAProtectiveCopy) {
  add_note("before");
  auto backup = create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 10, 0));
  add_note("after");
  // The restore first copies the live database, holding "before" and "after", as a protective copy
  // stamped with the restore moment. Only then does it install the backup.
  auto result = restore_local_backup(db_, 1, backup.file_name, local_moment(2026, 3, 5, 11, 0));
  EXPECT_EQ(result.restored_from, backup.file_name);
  ASSERT_TRUE(result.protected_backup);
  EXPECT_EQ(result.protected_backup->file_name, "C-01_甲建设公司_2026-03-05_11-00_恢复前保护.db");
  // The live database has only "before" again, while the protective copy holds both notes.
  EXPECT_EQ(notes(db_), std::vector<std::string>{"before"});
  EXPECT_EQ(notes(backups() / result.protected_backup->file_name), (std::vector<std::string>{"before", "after"}));
  EXPECT_TRUE(quick_check(db_).ok());
  // No staging file is left beside the database.
  for (const auto& e : fs::directory_iterator(data_))
    EXPECT_FALSE(is_temporary_name(e.path().filename().string())) << e.path();
}

TEST_F(BackupCatalogue, RestoreKeepsAtMostThreeProtectiveCopies) {
  auto backup = create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 10, 0));
  // The five restores at 11:00 to 11:04 each take a protective copy, and only the three newest
  // remain.
  for (int i = 0; i < 5; ++i) restore_local_backup(db_, 1, backup.file_name, local_moment(2026, 3, 5, 11, i));
  auto kept = listed("before_restore");
  EXPECT_EQ(kept, (std::vector<std::string>{"C-01_甲建设公司_2026-03-05_11-04_恢复前保护.db",
                                            "C-01_甲建设公司_2026-03-05_11-03_恢复前保护.db",
                                            "C-01_甲建设公司_2026-03-05_11-02_恢复前保护.db"}));
}

TEST_F(BackupCatalogue, RetentionNeverDeletesTheBackupBeingRestored) {
  // Three protective copies; the oldest holds "oldest". Restoring it takes a
  // fourth protective copy, whose retention would expire the oldest.
  add_note("oldest");
  create_local_backup(db_, 1, "before_restore", local_moment(2026, 3, 1));
  add_note("newer");
  create_local_backup(db_, 1, "before_restore", local_moment(2026, 3, 2));
  create_local_backup(db_, 1, "before_restore", local_moment(2026, 3, 3));
  std::string oldest = "C-01_甲建设公司_2026-03-01_10-00_恢复前保护.db";
  ASSERT_EQ(listed("before_restore").back(), oldest);
  // Even though this restore's new protective copy pushes the count to four, "oldest" is still
  // read back. The count then settles at three, with the new copy first.
  auto result = restore_local_backup(db_, 1, oldest, local_moment(2026, 3, 4));
  EXPECT_EQ(notes(db_), std::vector<std::string>{"oldest"});
  EXPECT_EQ(listed("before_restore").size(), 3u);
  EXPECT_EQ(listed("before_restore").front(), result.protected_backup->file_name);
}

// Every candidate below must fail with its own message, leave the live database as it was and take
// no protective copy.
TEST_F(BackupCatalogue, DamagedOrForeignCandidatesAreRefusedAndChangeNothing) {
  add_note("live");
  auto good = create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 10, 0));
  std::string damaged = app::read_file(backups() / good.file_name);
  damaged.replace(4096, 4096, std::string(4096, '\x5a'));
  write_bytes(backups() / "damaged.db", damaged);
  write_bytes(backups() / "text.db", "plain text, not SQLite");
  write_bytes(backups() / "empty.db", "");
  {
    // A valid SQLite file of some other program.
    app::db::Connection foreign(backups() / "foreign.db");
    // The file is valid SQLite but lacks this program's tables, so it counts as an invalid backup.
    foreign.exec_script("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  }
  fs::copy_file(backups() / good.file_name, backups() / "company_2_local_manual_20260301_101010.db");
  fs::create_directories(data_ / "elsewhere");
  fs::copy_file(backups() / good.file_name, data_ / "elsewhere" / "outside.db");
  // The link points outside the backups folder, so it is treated as if no such file existed.
  fs::create_symlink(data_ / "elsewhere" / "outside.db", backups() / "link.db");

  struct Case {
    std::string file;
    std::string message;
  };
  // Damage gives the integrity message, and non-SQLite, empty or foreign files give the
  // invalid-file message. An older name of company 2 is refused as another company's backup. A
  // path outside the folder, a link, a missing file, a wrong extension and an empty name are all
  // "not found".
  for (const Case& c : {Case{"damaged.db", "数据库完整性校验失败"}, Case{"text.db", "数据库备份文件无效"},
                        Case{"empty.db", "数据库备份文件无效"}, Case{"foreign.db", "数据库备份文件无效"},
                        Case{"company_2_local_manual_20260301_101010.db", "不能恢复其他公司的备份"},
                        Case{"../project_settlement.db", "备份文件不存在"}, Case{"link.db", "备份文件不存在"},
                        Case{"missing.db", "备份文件不存在"}, Case{good.file_name + ".txt", "备份文件不存在"},
                        Case{"", "备份文件不存在"}}) {
    EXPECT_EQ(failure_of([&] { restore_local_backup(db_, 1, c.file); }), c.message) << c.file;
  }
  EXPECT_EQ(notes(db_), std::vector<std::string>{"live"});
  // Each refusal happens before any protective copy is taken.
  EXPECT_TRUE(listed("before_restore").empty());
}

TEST_F(BackupCatalogue, BackupOfAnotherCompanyIsRefusedWithoutProtectiveCopy) {
  fs::create_directories(backups());
  fs::copy_file(company_database(2, "C-02", "乙公司"), backups() / "C-02_乙公司_2026-03-05_10-30_手动备份.db");
  EXPECT_EQ(failure_of([&] { restore_local_backup(db_, 1, "C-02_乙公司_2026-03-05_10-30_手动备份.db"); }),
            "不能恢复其他公司的备份");
  EXPECT_TRUE(listed("before_restore").empty());
}

TEST_F(BackupCatalogue, SharedDatabaseIsNeverOverwrittenByOneCompanysBackup) {
  auto backup = create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 10, 0));
  fs::copy_file(backups() / backup.file_name, backups() / "project_settlement_startup_20260304_080000_000001.db");
  // Once company 2 is in the live database, overwriting the whole file would lose its rows, so the
  // restore is refused.
  add_company(db_, 2, "C-02", "乙公司");
  add_note("company 2 work");
  EXPECT_EQ(failure_of([&] { restore_local_backup(db_, 1, backup.file_name); }),
            "当前数据库保存了多个公司的数据，不能用单个公司的备份整体恢复");
  EXPECT_EQ(notes(db_), std::vector<std::string>{"company 2 work"});
  // A backup holding two companies is not one company's backup either.
  auto both = create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 12, 0));
  app::db::execute("DELETE FROM customer_companies WHERE id = 2", {}, db_);
  EXPECT_EQ(failure_of([&] { restore_local_backup(db_, 1, both.file_name); }), "不能恢复其他公司的备份");
  // Start-up copies (every company of the file) are listed only where the
  // file holds one company.
  EXPECT_EQ(listed().size(), 3u);
  add_company(db_, 2, "C-02", "乙公司");
  EXPECT_EQ(listed().size(), 2u);
}

TEST_F(BackupCatalogue, BackupFromAnOlderVersionIsBroughtToTheCurrentSchema) {
  // A file of an older version: company and settings tables only, no
  // module table and no seeds.
  fs::path old = older_backup("company_1_local_manual_20240101_120000.db", "",
                              "CREATE TABLE system_settings (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                              "key TEXT NOT NULL UNIQUE, value TEXT);"
                              "INSERT INTO system_settings (key, value) VALUES ('AUTH_ENABLED', '0');");
  restore_local_backup(db_, 1, old.filename().string(), local_moment(2026, 3, 5));
  // The restore brings the old schema up to date and seeds the 18 module rows. The existing
  // AUTH_ENABLED value is kept, not reseeded.
  EXPECT_EQ(app::db::fetch_one("SELECT count(*) FROM system_modules", {}, db_)->operator[](0).as_int(), 18);
  EXPECT_EQ(app::db::fetch_one("SELECT value FROM system_settings WHERE key = 'AUTH_ENABLED'", {}, db_)
                ->operator[](0)
                .as_text(),
            "0");
  // The backup file itself is left as it was.
  EXPECT_FALSE(app::db::Connection::open_read_only(old).fetch_one(
      "SELECT 1 FROM sqlite_master WHERE name = 'system_modules'"));
}

TEST_F(BackupCatalogue, RestoreWithoutADatabaseCreatesItWithoutProtectiveCopy) {
  add_note("kept");
  auto backup = create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 10, 0));
  remove_database_file(db_);
  // There is no database to protect, so no protective copy is taken and the backup is installed as
  // the new file.
  auto result = restore_local_backup(db_, 1, backup.file_name);
  EXPECT_FALSE(result.protected_backup);
  EXPECT_EQ(notes(db_), std::vector<std::string>{"kept"});
}

TEST_F(BackupCatalogue, BackupPathForUploadsChecksNameCompanyAndIntegrity) {
  auto backup = create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 10, 0));
  // A valid own backup resolves to its path in the backups folder. A path outside the folder
  // counts as missing, and an older name of company 2 is refused by its name. Asking as company 2
  // for company 1's file gives the restore's other-company message.
  EXPECT_EQ(local_backup_path(db_, 1, backup.file_name), backups() / backup.file_name);
  fs::copy_file(backups() / backup.file_name, backups() / "company_2_local_manual_20260301_101010.db");
  EXPECT_EQ(failure_of([&] { local_backup_path(db_, 1, "../x.db"); }), "本机备份文件不存在");
  EXPECT_EQ(failure_of([&] { local_backup_path(db_, 1, "company_2_local_manual_20260301_101010.db"); }),
            "不能使用其他公司的备份");
  EXPECT_EQ(failure_of([&] { local_backup_path(db_, 2, backup.file_name); }), "不能恢复其他公司的备份");
}

TEST_F(BackupCatalogue, CloudCopyIsKeptAsADownloadedBackup) {
  add_note("from the cloud");
  fs::path fetched = tmp_.path() / "fetched.db";
  // This makes a standalone database file outside the backups folder, which stands for a fetched
  // cloud copy.
  backup_to_new_file(db_, fetched);
  // The fetched file is stored in the backups folder under the cloud-download label and the given
  // moment's stamp.
  auto r = save_cloud_copy(fetched, db_, 1, local_moment(2026, 3, 5, 10, 0));
  EXPECT_EQ(r.file_name, "C-01_甲建设公司_2026-03-05_10-00_云端下载.db");
  EXPECT_EQ(r.source, "从云端保存");
  EXPECT_EQ(notes(backups() / r.file_name), std::vector<std::string>{"from the cloud"});
}

TEST_F(BackupCatalogue, BackupWithAnotherPageSizeIsInstalledIntoTheWriteAheadDatabase) {
  add_note("live");
  // The setup switches to a rollback journal, sets the page size to 1024 and runs VACUUM, so the
  // old file really uses 1024-byte pages.
  fs::path old = older_backup("company_1_local_manual_20200101_120000.db",
                              "PRAGMA journal_mode = DELETE; PRAGMA page_size = 1024; VACUUM;",
                              "CREATE TABLE storage_probe (id INTEGER PRIMARY KEY, batch INTEGER, note TEXT);"
                              "INSERT INTO storage_probe (note) VALUES ('from 2020');");
  ASSERT_EQ(page_size_of(old), 1024);
  restore_local_backup(db_, 1, old.filename().string(), local_moment(2026, 3, 5));
  EXPECT_EQ(notes(db_), std::vector<std::string>{"from 2020"});
  // The data arrives, yet the live database keeps 4096-byte pages and WAL mode. The backup's
  // contents are installed into the existing database rather than its file being copied over it.
  EXPECT_EQ(page_size_of(db_), 4096);
  EXPECT_EQ(app::db::fetch_one("PRAGMA journal_mode", {}, db_)->operator[](0).as_text(), "wal");
}

TEST_F(BackupCatalogue, InstallThatCannotGetTheDatabaseLeavesItAsItWasAndKeepsTheProtectiveCopy) {
  add_note("before");
  auto backup = create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 10, 0));
  add_note("after");
  app::db::Connection writer(db_);
  // An immediate transaction takes SQLite's write lock, so the install cannot write to the
  // database.
  app::db::Transaction busy(writer, /*immediate=*/true);  // another user holds the write lock throughout
  EXPECT_EQ(failure_of([&] { restore_local_backup(db_, 1, backup.file_name, local_moment(2026, 3, 5, 11, 0), 50); }),
            "本机数据库恢复失败，原数据未受影响");
  EXPECT_EQ(notes(db_), (std::vector<std::string>{"before", "after"}));
  // The protective copy was taken before the failed install, and it stays.
  EXPECT_EQ(listed("before_restore"), std::vector<std::string>{"C-01_甲建设公司_2026-03-05_11-00_恢复前保护.db"});
}
