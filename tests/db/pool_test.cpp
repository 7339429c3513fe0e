// The connection pool: what comes back, what is closed, which file a
// connection reads, and many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/db/database.h"
#include "tests/support/test_server.h"

using app::db::Connection;
namespace fs = std::filesystem;

namespace {

// `note` is UNIQUE so that the failed-statement case below can provoke a constraint error on
// purpose.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::install_config({{"PROJECT_SETTLEMENT_DATA_DIR", (tmp_.path() / "data").string()}});
    db_ = tmp_.path() / "a.db";
    app::db::execute("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT UNIQUE)", {}, db_);
  }
  // Draining after each test keeps pooled connections from one test from being handed to the next.
  void TearDown() override { app::db::drain_all_pools(); }

  // Marks the connection with a table only that connection can see.
  static void mark(Connection& c) { c.execute("CREATE TEMP TABLE IF NOT EXISTS pool_mark (x)"); }
  // A TEMP table is visible only to the connection that made it. A true result therefore means the
  // pool handed back the very connection that was marked.
  static bool marked(Connection& c) {
    return c.fetch_one("SELECT 1 FROM sqlite_temp_master WHERE name = 'pool_mark'").has_value();
  }
  // Uses a connection of `file`, marks it and gives it back.
  static void use_and_mark(const fs::path& file) {
    // `c` goes back to the pool when it leaves scope at the end of this function.
    Connection c = app::db::get_connection(file);
    mark(c);
  }
  // True only if the pool reused the last connection that was returned for `file`.
  static bool next_is_marked(const fs::path& file) {
    Connection c = app::db::get_connection(file);
    return marked(c);
  }
  // This reads through the module-level `fetch_all`, which takes a pooled connection of `file`
  // itself.
  std::vector<std::string> notes(const fs::path& file) {
    std::vector<std::string> out;
    for (const auto& r : app::db::fetch_all("SELECT note FROM t ORDER BY id", {}, file)) out.push_back(r[0].as_text());
    return out;
  }

  app::testing::TempDir tmp_;
  fs::path db_;
};

}  // namespace

TEST_F(Pool, CleanConnectionIsReusedAndLooksFresh) {
  {
    Connection c = app::db::get_connection(db_);
    mark(c);
    // `execute` returns the number of changed rows, here 1 for the single insert.
    EXPECT_EQ(c.execute("INSERT INTO t (note) VALUES ('a')"), 1);
  }
  Connection again = app::db::get_connection(db_);
  EXPECT_TRUE(marked(again));
  // Nothing of the earlier use shows: no last insert, no changed rows.
  EXPECT_EQ(again.execute("UPDATE t SET note = note WHERE id = 99"), 0);
  EXPECT_EQ(again.changes(), 0);
  // Foreign keys and WAL journaling must still hold on a reused connection, not only on a freshly
  // opened one.
  EXPECT_EQ(again.fetch_one("PRAGMA foreign_keys")->operator[](0).as_int(), 1);
  EXPECT_EQ(again.fetch_one("PRAGMA journal_mode")->operator[](0).as_text(), "wal");
  EXPECT_FALSE(again.in_transaction());
}

TEST_F(Pool, ConnectionsLeftInAnUnknownStateAreClosedNotReused) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> leave;
  };
  const std::vector<Case> cases = {
      {"open transaction", [](Connection& c) { c.exec_script("BEGIN; INSERT INTO t (note) VALUES ('open')"); }},
      {"failed unit of work",
       [](Connection& c) {
         // `tx` leaves scope without a commit, so its insert is rolled back and the table stays
         // empty.
         app::db::Transaction tx(c, true);
         c.execute("INSERT INTO t (note) VALUES ('rolled back')");
       }},
      {"failed statement",
       [](Connection& c) {
         // The second identical insert breaks the UNIQUE constraint. The DELETE then cleans the
         // table, so only the earlier failure can explain why the connection is not reused.
         c.execute("INSERT INTO t (note) VALUES ('x')");
         EXPECT_THROW(c.execute("INSERT INTO t (note) VALUES ('x')"), app::db::DbError);
         c.execute("DELETE FROM t WHERE note = 'x'");
       }},
  };
  for (const auto& k : cases) {
    {
      Connection c = app::db::get_connection(db_);
      mark(c);
      k.leave(c);
    }
    // Each case must both stop the connection from returning to the pool and leave `t` empty, so
    // the open transaction's row is discarded, not committed.
    EXPECT_FALSE(next_is_marked(db_)) << k.name;
    EXPECT_TRUE(notes(db_).empty()) << k.name;
  }

  // A statement stepped and never reset keeps its read open.
  sqlite3_stmt* pending = nullptr;
  {
    Connection c = app::db::get_connection(db_);
    mark(c);
    c.execute("INSERT INTO t (note) VALUES ('one'), ('two')");
    // `handle()` exposes the raw sqlite3 pointer. This statement is prepared outside the
    // connection's own statement cache and left mid-step when `c` is returned.
    ASSERT_EQ(sqlite3_prepare_v2(c.handle(), "SELECT note FROM t", -1, &pending, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(pending), SQLITE_ROW);
  }
  sqlite3_finalize(pending);
  // The pool saw a statement still reading and retired the connection rather than reusing it.
  EXPECT_FALSE(next_is_marked(db_));
}

TEST_F(Pool, FilesAreNeverMixed) {
  // `other` spells `b.db` through `sub/..`, giving one file two spellings.
  fs::path other = tmp_.path() / "sub" / ".." / "b.db";
  app::db::execute("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT)", {}, other);
  for (int i = 0; i < 3; ++i) {
    app::db::execute("INSERT INTO t (note) VALUES (?)", {"a" + std::to_string(i)}, db_);
    app::db::execute("INSERT INTO t (note) VALUES (?)", {"b" + std::to_string(i)}, other);
  }
  // Three interleaved writes to each file must land only in their own file.
  EXPECT_EQ(notes(db_), (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_EQ(notes(tmp_.path() / "b.db"), (std::vector<std::string>{"b0", "b1", "b2"}));
  // Two spellings of one file share the pool; the connection reports the
  // spelling it was asked for.
  use_and_mark(other);
  Connection c = app::db::get_connection(tmp_.path() / "b.db");
  EXPECT_TRUE(marked(c));
  // Although the connection was pooled under the `sub/..` spelling, `path()` reports the spelling
  // passed to this call.
  EXPECT_EQ(c.path(), tmp_.path() / "b.db");
  EXPECT_FALSE(next_is_marked(db_));
}

TEST_F(Pool, DeletedOrReplacedFileIsNeverReadThroughAnOldConnection) {
  // In WAL mode the `-wal` and `-shm` files belong to the database too, so all three are removed.
  auto remove_with_companions = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_.string() + suffix);
  };
  app::db::execute("INSERT INTO t (note) VALUES ('old')", {}, db_);
  use_and_mark(db_);

  // Deleted: an old connection never brings it back with its old rows; a
  // new connection makes a new, empty file.
  remove_with_companions();
  EXPECT_FALSE(next_is_marked(db_));
  // The new connection created an empty file with no table `t`, so reading notes throws.
  EXPECT_THROW(notes(db_), app::db::DbError);  // no table t

  // Replaced by another file moved in under the same name: the new file is read.
  use_and_mark(db_);
  fs::path replacement = tmp_.path() / "replacement.db";
  {
    Connection r(replacement);
    r.exec_script("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT); INSERT INTO t (note) VALUES ('new')");
  }
  remove_with_companions();
  fs::rename(replacement, db_);
  EXPECT_FALSE(next_is_marked(db_));
  EXPECT_EQ(notes(db_), std::vector<std::string>{"new"});
  // The moved-in file was opened without the pool, yet it reads back as WAL, so pooled connections
  // set the journal mode when they open a file.
  EXPECT_EQ(app::db::fetch_one("PRAGMA journal_mode", {}, db_)->operator[](0).as_text(), "wal");
}

TEST_F(Pool, DrainRetiresIdleConnectionsAndThoseInUse) {
  use_and_mark(db_);
  Connection in_use = app::db::get_connection(db_);
  mark(in_use);
  // This drains while `in_use` is still checked out, so both the idle and the busy connection are
  // affected.
  app::db::drain_pool(db_);
  EXPECT_FALSE(next_is_marked(db_));
  { Connection gone = std::move(in_use); }
  EXPECT_FALSE(next_is_marked(db_));
  // After the drain the pool works as before.
  use_and_mark(db_);
  // A connection returned after the drain is reused normally again.
  EXPECT_TRUE(next_is_marked(db_));
}

TEST_F(Pool, CachedStatementsStartWithoutOldBindingsAndMayNest) {
  Connection c = app::db::get_connection(db_);
  auto both = c.fetch_one("SELECT ?, ?", {1, 2});
  // The same SQL reuses a cached statement, but only one value is bound. The second parameter
  // reading NULL shows the earlier binding of 2 was cleared.
  auto one = c.fetch_one("SELECT ?, ?", {3});
  EXPECT_EQ(both->operator[](1).as_int(), 2);
  EXPECT_EQ(one->operator[](0).as_int(), 3);
  EXPECT_TRUE(one->operator[](1).is_null());

  c.execute("INSERT INTO t (note) VALUES ('a'), ('b')");
  std::vector<std::string> pairs;
  const std::string sql = "SELECT note FROM t WHERE id >= ? ORDER BY id";
  // The inner `fetch_all` runs the same SQL while the outer statement is still stepping, so it
  // cannot reuse the busy cached statement. The outer loop yields a and b (id ≥ 1), and the inner
  // yields b (id ≥ 2), giving "ab" and "bb".
  c.for_each(sql, {1}, [&](const app::db::Row& outer) {
    for (const auto& inner : c.fetch_all(sql, {2})) pairs.push_back(outer[0].as_text() + inner[0].as_text());
  });
  EXPECT_EQ(pairs, (std::vector<std::string>{"ab", "bb"}));
}

TEST_F(Pool, ThreadsShareThePoolWithoutLosingWrites) {
  fs::path other = tmp_.path() / "other.db";
  app::db::execute("CREATE TABLE counter (n INTEGER)", {}, other);
  app::db::execute("INSERT INTO counter (n) VALUES (0)", {}, other);
  constexpr int kThreads = 4, kRounds = 50;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each unit reads `n` and writes `n+1`. The final total of 4 × 50 = 200 holds only if no
        // two units read the same value.
        app::db::unit_of_work(
            [](Connection& c) {
              int64_t n = c.fetch_one("SELECT n FROM counter")->operator[](0).as_int();
              c.execute("UPDATE counter SET n = ?", {n + 1});
            },
            true, other);
        app::db::execute("INSERT INTO t (note) VALUES (?)", {std::to_string(t) + "-" + std::to_string(i)}, db_);
        // The row is read back through a separate pooled call, so `wrong` counts inserts that
        // another connection does not see.
        if (!app::db::fetch_one("SELECT 1 FROM t WHERE note = ?", {std::to_string(t) + "-" + std::to_string(i)}, db_))
          ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(app::db::fetch_one("SELECT n FROM counter", {}, other)->operator[](0).as_int(), kThreads * kRounds);
  EXPECT_EQ(app::db::fetch_one("SELECT COUNT(*) FROM t", {}, db_)->operator[](0).as_int(), kThreads * kRounds);
}
