// A restore while other threads keep reading through pooled connections:
// every read that starts after the restore returned sees the restored rows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/services/storage/backups.h"
#include "tests/services/storage/storage_fixture.h"

using namespace app::services::storage;
using storage_test::local_moment;

namespace {

// Runs after each test of this fixture, once the reader threads have been joined, so the drain
// happens only when no reader is still using a pooled connection.
class RestoreUnderLoad : public storage_test::StorageFixture {
 protected:
  void TearDown() override { app::db::drain_all_pools(); }

  // Reads through app::db::fetch_all with the path db_, unlike the fixture's notes(), which opens
  // its own read-only Connection, so these reads go through the shared pooled path that the
  // restore must not leave stale.
  std::vector<std::string> pooled_notes() {
    std::vector<std::string> out;
    for (const auto& row : app::db::fetch_all("SELECT note FROM storage_probe ORDER BY id", {}, db_))
      out.push_back(row[0].as_text());
    return out;
  }
};

}  // namespace

TEST_F(RestoreUnderLoad, EveryReadAfterTheRestoreSeesTheRestoredRows) {
  add_note("kept");
  auto backup = create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 10, 0));
  add_note("undone");
  // `before` is the state with both notes; `restored` is the state the backup captured, taken
  // before "undone" was added.
  const std::vector<std::string> before{"kept", "undone"}, restored{"kept"};

  constexpr int kReaders = 3, kReadsAfter = 30;
  std::atomic<bool> restore_done{false};
  std::atomic<int> started{0}, finished{0}, stale{0}, odd{0}, errors{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      int after = 0;
      bool counted = false;
      while (after < kReadsAfter) {
        // The flag is sampled before the read starts, so only reads that began after
        // restore_local_backup returned must see `restored`; a read that began earlier may still
        // see `before`.
        const bool restore_was_done = restore_done.load();
        try {
          auto seen = pooled_notes();
          if (restore_was_done && seen != restored) ++stale;
          // Any third state, such as an empty or partly restored table, counts as odd whether the
          // read came before or after the restore.
          if (seen != restored && seen != before) ++odd;
        } catch (const std::exception&) {
          ++errors;
        }
        // `started` is raised only after a reader's first read has finished, so every reader has
        // read through the pool at least once before the restore runs.
        if (!counted) {
          counted = true;
          ++started;
        }
        // Each reader stops only after 30 reads that began after the restore, which gives the
        // restore many chances to have left an old pooled connection in use.
        if (restore_was_done) ++after;
      }
      ++finished;
    });
  }
  // Every reader holds pooled connections of the old state before the restore.
  while (started.load() < kReaders) std::this_thread::yield();
  restore_local_backup(db_, 1, backup.file_name, local_moment(2026, 3, 5, 11, 0));
  restore_done = true;
  for (auto& r : readers) r.join();

  EXPECT_EQ(finished.load(), kReaders);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(pooled_notes(), restored);
}
