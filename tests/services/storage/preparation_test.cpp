// Storage preparation: the one-time move from the legacy data directory and
// the start-up copy of the main database.
#include <gtest/gtest.h>

#include "app/services/storage/preparation.h"
#include "app/services/storage/sqlite_files.h"
#include "tests/services/storage/storage_fixture.h"

using namespace app::services::storage;
using storage_test::local_moment;
using storage_test::write_bytes;
namespace fs = std::filesystem;

namespace {

class StoragePreparation : public storage_test::StorageFixture {
 protected:
  // The file names embed yyyymmdd_hhmmss, so sorting them puts the copies in time order.
  std::vector<std::string> startup_copies() {
    std::vector<std::string> out;
    if (!fs::exists(backups())) return out;
    for (const auto& e : fs::directory_iterator(backups()))
      if (startup_copy_day(e.path().filename().string())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

TEST_F(StoragePreparation, LegacyDatabaseIsCopiedInOnceAndSuppressesThatStartsCopy) {
  fs::path fresh_dir = tmp_.path() / "fresh";
  fs::path legacy_dir = tmp_.path() / "legacy";
  fs::create_directories(legacy_dir);
  // A copy of the fixture database stands in the legacy folder.
  backup_to_new_file(db_, legacy_dir / "project_settlement.db");
  // This row exists only in the legacy file, so finding it proves the move.
  app::db::execute("INSERT INTO storage_probe (note) VALUES ('legacy row')", {}, legacy_dir / "project_settlement.db");

  // The database is missing from fresh_dir, so the legacy file is copied in, and no start-up copy
  // is taken on that same run.
  auto first = prepare_local_database_storage(fresh_dir, legacy_dir, "project_settlement.db", true,
                                              local_moment(2026, 3, 5));
  EXPECT_TRUE(first.moved_from_legacy);
  EXPECT_FALSE(first.startup_copy);
  EXPECT_EQ(first.database, fresh_dir / "project_settlement.db");
  EXPECT_EQ(notes(first.database), std::vector<std::string>{"legacy row"});
  // The next start finds the database in place: no second move, a start-up copy.
  app::db::execute("INSERT INTO storage_probe (note) VALUES ('new row')", {}, first.database);
  // The database is now in place, so the legacy folder is ignored and a start-up copy is taken.
  // The new row survives because nothing is moved over it.
  auto second = prepare_local_database_storage(fresh_dir, legacy_dir, "project_settlement.db", true,
                                               local_moment(2026, 3, 5, 11));
  EXPECT_FALSE(second.moved_from_legacy);
  ASSERT_TRUE(second.startup_copy);
  EXPECT_EQ(notes(first.database), (std::vector<std::string>{"legacy row", "new row"}));
}

TEST_F(StoragePreparation, LegacyFileThatIsNoDatabaseIsCopiedByteForByteWithItsTime) {
  fs::path fresh_dir = tmp_.path() / "fresh";
  fs::path legacy = tmp_.path() / "legacy" / "project_settlement.db";
  write_bytes(legacy, "old bytes");
  // Backdating by 48 hours makes a copy that took the current time show as a mismatch.
  auto when = fs::last_write_time(legacy) - std::chrono::hours(48);
  fs::last_write_time(legacy, when);
  auto out = prepare_local_database_storage(fresh_dir, legacy.parent_path(), "project_settlement.db", true);
  EXPECT_TRUE(out.moved_from_legacy);
  EXPECT_EQ(app::read_file(out.database), "old bytes");
  EXPECT_EQ(fs::last_write_time(out.database), when);
}

TEST_F(StoragePreparation, NothingMovesOverAnExistingDatabaseOrFromTheSameFolder) {
  fs::path legacy_dir = tmp_.path() / "legacy";
  write_bytes(legacy_dir / "project_settlement.db", "old bytes");
  add_note("current");
  // data_ already holds a database, so the legacy file is not copied over it.
  auto out = prepare_local_database_storage(data_, legacy_dir, "project_settlement.db", false);
  EXPECT_FALSE(out.moved_from_legacy);
  EXPECT_EQ(notes(db_), std::vector<std::string>{"current"});
  fs::path empty_dir = tmp_.path() / "empty";
  // "empty_dir/." names the same folder as empty_dir, so nothing moves. With no database there is
  // no start-up copy either, and no file is created.
  auto same = prepare_local_database_storage(empty_dir, empty_dir / "." , "project_settlement.db", true);
  EXPECT_FALSE(same.moved_from_legacy);
  EXPECT_FALSE(same.startup_copy);
  EXPECT_FALSE(fs::exists(empty_dir / "project_settlement.db"));
}

TEST_F(StoragePreparation, OneStartupCopyPerDayAndTheSevenNewestKept) {
  // An empty legacy folder means there is no legacy source. A second call on the same day returns
  // the existing copy's path instead of taking another.
  auto first = prepare_local_database_storage(data_, "", "project_settlement.db", true, local_moment(2026, 3, 1, 8));
  auto again = prepare_local_database_storage(data_, "", "project_settlement.db", true, local_moment(2026, 3, 1, 17));
  ASSERT_TRUE(first.startup_copy);
  EXPECT_EQ(again.startup_copy, first.startup_copy);
  // A moment with no seconds or microseconds gives "080000_000000".
  EXPECT_EQ(first.startup_copy->filename(), "project_settlement_startup_20260301_080000_000000.db");
  EXPECT_TRUE(quick_check(*first.startup_copy).ok());
  for (int d = 2; d <= 9; ++d)
    prepare_local_database_storage(data_, "", "project_settlement.db", true, local_moment(2026, 3, d, 8));
  auto kept = startup_copies();
  ASSERT_EQ(kept.size(), 7u);
  EXPECT_EQ(kept.front(), "project_settlement_startup_20260303_080000_000000.db");
  EXPECT_EQ(kept.back(), "project_settlement_startup_20260309_080000_000000.db");
}

TEST_F(StoragePreparation, UnfinishedCopiesOfAnInterruptedProcessAreCleared) {
  write_bytes(backups() / ".manual.0a1b.partial", "half");
  write_bytes(backups() / ".manual.0a1b.partial-journal", "half");
  write_bytes(data_ / ".restore.0a1b.partial", "half");
  // The unfinished copies and their journals, in both the backups folder and the data folder, are
  // removed on a call that passes false.
  prepare_local_database_storage(data_, "", "project_settlement.db", false);
  EXPECT_FALSE(fs::exists(backups() / ".manual.0a1b.partial"));
  EXPECT_FALSE(fs::exists(backups() / ".manual.0a1b.partial-journal"));
  EXPECT_FALSE(fs::exists(data_ / ".restore.0a1b.partial"));
}
