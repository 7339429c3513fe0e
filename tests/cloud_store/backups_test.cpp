// Backups: names, records, monthly copies, retention, quota, due backups.
#include "tests/cloud_store/cloud_store_fixture.h"

namespace cloud_store_test {
namespace {

// Builds the expected file name from a fixed prefix, the kind and the stamp, which is
// date_time_microseconds. For example, name("daily", "20260305_010000_000000") is one daily
// backup.
std::string name(const std::string& kind, const std::string& stamp) {
  return "project_settlement_cloud_" + kind + "_" + stamp + ".db";
}

TEST_F(CloudStoreFixture, ABackupIsNamedAndDescribedByItsKind) {
  // The note "first" is read back from each copy below, showing that each backup copies the
  // workspace's database.
  workspace(WS, "first");
  struct Case {
    std::string kind, type_text, source;
    int minute;
  } cases[] = {
      {"manual", "手动备份", "公司超级管理员创建", 6},
      {"daily", "每日备份", "系统自动", 7},
      {"monthly", "月度备份", "系统月度留存", 8},
      {"before_restore", "恢复前备份", "恢复前保护", 9},
  };
  for (const auto& c : cases) {
    // The added 42 microseconds appear as the six-digit suffix 000042, and minutes 6 to 9 give
    // times 0506 to 0509 in the stamp.
    app::Json r = store_->create_backup(WS, c.kind, utc(2026, 3, 4, 5, c.minute, 7) + std::chrono::microseconds(42));
    std::string expected = name(c.kind, "20260304_050" + std::to_string(c.minute) + "07_000042");
    EXPECT_EQ(r["file_name"], expected);
    EXPECT_EQ(r["backup_id"], expected);
    EXPECT_EQ(r["backup_type"], c.kind);
    EXPECT_EQ(r["backup_type_text"], c.type_text);
    EXPECT_EQ(r["source"], c.source);
    EXPECT_EQ(r["location"], "cloud");
    EXPECT_EQ(r["location_text"], "云端");
    EXPECT_EQ(r["integrity"], "valid");
    EXPECT_EQ(r["created_at"], "2026-03-04T05:0" + std::to_string(c.minute) + ":07+00:00");
    EXPECT_EQ(r["sha256"], app::sha256_file_hex(backups() / expected));
    EXPECT_EQ(r["size_bytes"], static_cast<int64_t>(fs::file_size(backups() / expected)));
    EXPECT_EQ(note_of(backups() / expected), "first");
  }
  // An unknown kind is refused, but the control row still shows the last success, so a refused
  // kind records no error.
  EXPECT_EQ(store_error([&] { store_->create_backup(WS, "weekly"); }), "云端备份类型无效");
  EXPECT_EQ(control_row().get_text("last_backup_status"), "ok");
  EXPECT_TRUE(control_row().is_null("last_error"));

  // Newest file name first.
  app::Json list = store_->list_backups(WS);
  // Ordering is by the whole file name descending, and the kind comes before the stamp. That makes
  // the order monthly, manual, daily, before_restore, even though before_restore was taken last.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["backup_type"], "monthly");
  EXPECT_EQ(list[3]["backup_type"], "before_restore");
  // The status's backup_bytes equals the sum of the listed sizes.
  EXPECT_EQ(store_->status(WS)["backup_bytes"],
            list[0]["size"].get<int64_t>() + list[1]["size"].get<int64_t>() + list[2]["size"].get<int64_t>() +
                list[3]["size"].get<int64_t>());
  expect_all_sound();
}

// The manual limit of 2 keeps the two newest manual backups. Under the other limits seven daily
// and three before_restore remain, and each kind drops its oldest. A date with no time is taken at
// 10:00:00, as the expected names show.
TEST_F(CloudStoreFixture, RetentionKeepsTheNewestOfEachKind) {
  CloudStoreLimits limits;
  limits.manual_backup_limit = 2;
  open_store(limits);
  workspace();
  // Eight days of March, three manual and four protective backups.
  for (int day = 1; day <= 8; ++day) store_->create_backup(WS, "daily", utc(2026, 3, day));
  for (int hour = 1; hour <= 3; ++hour) store_->create_backup(WS, "manual", utc(2026, 3, 9, hour));
  for (int hour = 1; hour <= 4; ++hour) store_->create_backup(WS, "before_restore", utc(2026, 3, 10, hour));
  std::vector<std::string> expected;
  for (int day = 2; day <= 8; ++day) expected.push_back(name("daily", "2026030" + std::to_string(day) + "_100000_000000"));
  for (int hour = 2; hour <= 4; ++hour)
    expected.push_back(name("before_restore", "20260310_0" + std::to_string(hour) + "0000_000000"));
  for (int hour = 2; hour <= 3; ++hour)
    expected.push_back(name("manual", "20260309_0" + std::to_string(hour) + "0000_000000"));
  // The names are sorted so that they can be compared with backup_names().
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(backup_names(), expected);
  expect_all_sound();
}

TEST_F(CloudStoreFixture, TheFirstBackupOfAMonthKeepsAMonthlyCopyOfThePreviousMonth) {
  workspace(WS, "march");
  // The daily backup on 1 April first copies the newest March backup, the one of 31 March
  // 22:15:09, as a monthly file with March's stamp.
  store_->create_backup(WS, "daily", utc(2026, 3, 30, 23));
  store_->create_backup(WS, "daily", utc(2026, 3, 31, 22, 15, 9));
  store_->create_backup(WS, "daily", utc(2026, 4, 1, 1));
  store_->create_backup(WS, "manual", utc(2026, 4, 2, 1));  // March already has its copy
  std::vector<std::string> expected = {
      name("daily", "20260330_230000_000000"), name("daily", "20260331_221509_000000"),
      name("daily", "20260401_010000_000000"), name("manual", "20260402_010000_000000"),
      name("monthly", "20260331_221509_000000")};
  EXPECT_EQ(backup_names(), expected);
  // The monthly copy holds the same content as the 31 March daily backup it was taken from.
  EXPECT_EQ(app::services::cloud_store::content_fingerprint(backups() / expected[4]),
            app::services::cloud_store::content_fingerprint(backups() / expected[1]));
  expect_all_sound();
}

TEST_F(CloudStoreFixture, ABackupBeyondTheSpaceQuotaStoresNothing) {
  workspace();
  store_->create_backup(WS, "manual", utc(2026, 3, 1));
  // The quotas below are counted in multiples of this one backup's size.
  int64_t one = static_cast<int64_t>(fs::file_size(backups() / name("manual", "20260301_100000_000000")));
  auto with_space = [&](int64_t bytes) {
    CloudStoreLimits limits;
    limits.max_backup_bytes = bytes;
    open_store(limits);
  };
  const std::string quota = "云端备份空间已达到上限，请先清理旧备份或调整服务器配额";
  // A quota of 2 × one − 1 bytes leaves room for the existing file but not a second one. The
  // manual backup fails, no file is added, and the error goes on the control row.
  with_space(2 * one - 1);
  auto before = backup_names();
  EXPECT_EQ(store_error([&] { store_->create_backup(WS, "manual", utc(2026, 3, 2)); }), quota);
  EXPECT_EQ(backup_names(), before);
  EXPECT_EQ(control_row().get_text("last_backup_status"), "error");
  EXPECT_EQ(control_row().get_text("last_error"), quota);

  // A daily backup that also brings a monthly copy: room for one file, not two.
  with_space(10 * one);
  // Two files exist after this: the daily of 31 March brings no monthly copy, because there is no
  // earlier month.
  store_->create_backup(WS, "daily", utc(2026, 3, 31));
  with_space(3 * one);
  before = backup_names();
  EXPECT_EQ(store_error([&] { store_->create_backup(WS, "daily", utc(2026, 4, 1)); }), quota);
  EXPECT_EQ(backup_names(), before);
  with_space(4 * one);
  store_->create_backup(WS, "daily", utc(2026, 4, 1));
  // The daily of 1 April also writes March's monthly copy, so it needs room for two files. At 3 ×
  // one it is refused, and at 4 × one both files fit, making four in all.
  EXPECT_EQ(backup_names().size(), 4u);
  EXPECT_EQ(control_row().get_text("last_backup_status"), "ok");
  expect_all_sound();
}

// A file with a backup's name but no database inside, and a file that is not a .db, are both left
// out of the list.
TEST_F(CloudStoreFixture, ListedBackupsAreCheckedAndDamagedFilesLeftOut) {
  workspace();
  store_->create_backup(WS, "manual", utc(2026, 3, 1));
  std::ofstream(backups() / name("manual", "20260302_100000_000000"), std::ios::binary) << "not a database";
  std::ofstream(backups() / "notes.txt") << "x";
  app::Json list = store_->list_backups(WS);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["file_name"], name("manual", "20260301_100000_000000"));
}

// Names are looked up only in WS's own folder. Another workspace's file, a climbing path, a wrong
// extension, ".." and an empty name all answer "not found". A damaged .db answers the integrity
// message instead.
TEST_F(CloudStoreFixture, BackupFilesAreFoundOnlyInsideTheWorkspacesFolder) {
  workspace(WS);
  workspace(OTHER_WS);
  store_->create_backup(OTHER_WS, "manual", utc(2026, 3, 1));
  std::string other = name("manual", "20260301_100000_000000");
  std::ofstream(backups(WS) / "broken.db", std::ios::binary) << "not a database";
  struct Case {
    std::string file, error;
  } cases[] = {
      {other, "云端备份文件不存在"},
      {"../../" + OTHER_WS + "/backups/" + other, "云端备份文件不存在"},
      {"project_settlement.db.txt", "云端备份文件不存在"},
      {"..", "云端备份文件不存在"},
      {"", "云端备份文件不存在"},
      {"broken.db", "数据库完整性检查失败"},
  };
  for (const auto& c : cases) EXPECT_EQ(store_error([&] { store_->backup_file(WS, c.file); }), c.error) << c.file;
  // Only the name after the last backslash counts, so this path still finds the file inside
  // OTHER_WS's folder.
  auto found = store_->backup_file(OTHER_WS, "..\\x\\" + other);
  EXPECT_EQ(found.path, backups(OTHER_WS) / other);
  EXPECT_EQ(found.record["sha256"], app::sha256_file_hex(found.path));
}

TEST_F(CloudStoreFixture, DueBackupsTakeOneDailyBackupPerWorkspaceAndDay) {
  workspace(WS);
  workspace(OTHER_WS);
  // With OTHER_WS's database removed, its backup fails, and the run reports a warning with one
  // normal and one failed workspace.
  fs::remove(store_->database_path(OTHER_WS));
  app::Json first = store_->run_due_backups(utc(2026, 3, 5, 1));
  EXPECT_EQ(first["status"], "warning");
  EXPECT_EQ(first["normal"], 1);
  EXPECT_EQ(first["failed"], 1);
  EXPECT_EQ(control_row(OTHER_WS).get_text("last_error"), "云端正式数据库不存在");
  // Later the same day, WS gets no second daily backup while OTHER_WS fails again.
  app::Json again = store_->run_due_backups(utc(2026, 3, 5, 23));
  EXPECT_EQ(again["failed"], 1);
  EXPECT_EQ(backup_names(WS), std::vector<std::string>{name("daily", "20260305_010000_000000")});
  // Nothing is returned when a daily backup for that day already exists. A new day gives a record.
  EXPECT_FALSE(store_->ensure_daily_backup(WS, utc(2026, 3, 5, 12)).has_value());
  ASSERT_TRUE(store_->ensure_daily_backup(WS, utc(2026, 3, 6, 0)).has_value());
  EXPECT_EQ(backup_names(WS).size(), 2u);
  EXPECT_TRUE(backup_names(OTHER_WS).empty());
  // Recreating OTHER_WS's workspace lets the next run succeed for both workspaces.
  store_->ensure_workspace(OTHER_WS);
  EXPECT_EQ(store_->run_due_backups(utc(2026, 3, 6, 1))["status"], "ok");
}

}  // namespace
}  // namespace cloud_store_test
