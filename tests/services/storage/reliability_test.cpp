// Backups under stress: busy writers, and a process killed in the middle of
// a copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/services/storage/backups.h"
#include "app/services/storage/sqlite_files.h"
#include "tests/services/storage/storage_fixture.h"

using namespace app::services::storage;
using storage_test::local_moment;
namespace fs = std::filesystem;

namespace {

class BackupReliability : public storage_test::StorageFixture {};

// Batches whose two rows are not both present: a consistent copy has none.
int64_t broken_batches(const fs::path& db) {
  return app::db::Connection::open_read_only(db)
      .fetch_one("SELECT count(*) FROM (SELECT batch FROM storage_probe GROUP BY batch HAVING count(*) <> 2)")
      ->operator[](0)
      .as_int();
}

int64_t rows(const fs::path& db) {
  return app::db::Connection::open_read_only(db).fetch_one("SELECT count(*) FROM storage_probe")->operator[](0).as_int();
}

}  // namespace

TEST_F(BackupReliability, BackupTakenWhileWritersAreBusyIsAConsistentCommittedState) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> committed{0};
  std::thread writer([&] {
    app::db::Connection conn(db_);
    for (int64_t batch = 1; !stop.load(); ++batch) {
      app::db::Transaction tx(conn);
      conn.execute("INSERT INTO storage_probe (batch, note) VALUES (?, 'a')", {batch});
      conn.execute("INSERT INTO storage_probe (batch, note) VALUES (?, ?)", {batch, std::string(600, 'b')});
      tx.commit();
      committed.store(batch);
    }
  });
  std::vector<std::pair<std::string, int64_t>> taken;  // backup, batches committed before it began
  for (int i = 0; i < 3; ++i) {
    int64_t floor = committed.load() + 200;
    while (committed.load() < floor) std::this_thread::yield();
    int64_t before = committed.load();
    CopyOptions small_steps;
    small_steps.pages_per_step = 2;  // many steps while the writer keeps committing
    auto r = create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 10, i), small_steps);
    taken.emplace_back(r.file_name, before);
  }
  stop = true;
  writer.join();
  for (const auto& [name, before] : taken) {
    fs::path copy = backups() / name;
    EXPECT_TRUE(quick_check(copy).ok()) << name;
    EXPECT_EQ(broken_batches(copy), 0) << name;
    EXPECT_GE(rows(copy), 2 * before) << name;
    EXPECT_EQ(rows(copy) % 2, 0) << name;
  }
  EXPECT_EQ(list_local_backups(db_, 1).size(), 3u);
}

TEST_F(BackupReliability, KillDuringBackupLeavesTheDatabaseIntactAndNothingHalfWrittenListed) {
  {
    app::db::Connection conn(db_);
    app::db::Transaction tx(conn);
    for (int i = 0; i < 300; ++i) conn.execute("INSERT INTO storage_probe (batch, note) VALUES (?, ?)", {i, std::string(1000, 'x')});
    tx.commit();
  }
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(hold[1]);
    CopyOptions opts;
    opts.pages_per_step = 4;
    bool told = false;
    opts.on_progress = [&](int remaining, int) {
      if (told || remaining == 0) return;
      told = true;
      char c = 'r';
      (void)!write(ready[1], &c, 1);
      char wait_forever;
      (void)!read(hold[0], &wait_forever, 1);  // never answered: the parent kills us here
    };
    try {
      create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 10, 0), opts);
    } catch (...) {
    }
    _exit(3);
  }
  close(ready[1]);
  close(hold[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);  // the child is in the middle of its copy
  // The unfinished copy exists under a temporary name and is not listed.
  bool partial_seen = false;
  for (const auto& e : fs::directory_iterator(backups()))
    partial_seen |= is_temporary_name(e.path().filename().string());
  EXPECT_TRUE(partial_seen);
  EXPECT_TRUE(list_local_backups(db_, 1).empty());
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  close(ready[0]);
  close(hold[1]);

  EXPECT_TRUE(quick_check(db_).ok());
  EXPECT_EQ(rows(db_), 300);
  EXPECT_TRUE(list_local_backups(db_, 1).empty());
  // The next backup works and is the only one listed.
  auto r = create_local_backup(db_, 1, "manual", local_moment(2026, 3, 5, 10, 1));
  ASSERT_EQ(list_local_backups(db_, 1).size(), 1u);
  EXPECT_EQ(rows(backups() / r.file_name), 300);
}
