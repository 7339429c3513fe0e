// Workspace ids, the control database and its rows, write freezes.
#include <thread>

#include "tests/cloud_store/cloud_store_fixture.h"

namespace cloud_store_test {
namespace {

// Each accepted form maps to the lower-case hyphenated id: upper case with spaces, no hyphens,
// braces or a urn:uuid prefix. Short, non-hex and path-like text is refused.
TEST_F(CloudStoreFixture, WorkspaceIdsAreReadInTheirCanonicalForm) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {WS, WS},
      {"  0F8FAD5B-D9CB-469F-A165-70867728950E  ", WS},
      {"0f8fad5bd9cb469fa16570867728950e", WS},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", WS},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", WS},
      {"abc", ""},
      {"", ""},
      {"0f8fad5b-d9cb-469f-a165-70867728950", ""},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", ""},
      {"../0f8fad5b-d9cb-469f-a165-70867728950", ""},
  };
  for (const auto& c : cases) {
    if (c.expected.empty()) {
      EXPECT_EQ(store_error([&] { CloudWorkspaceStore::workspace_id(c.text); }), "workspace_id格式不正确") << c.text;
    } else {
      EXPECT_EQ(CloudWorkspaceStore::workspace_id(c.text), c.expected) << c.text;
    }
  }
  // ensure_workspace validates the id before it creates any folder.
  EXPECT_EQ(store_error([&] { store_->ensure_workspace("abc"); }), "workspace_id格式不正确");
  EXPECT_FALSE(fs::exists(root_ / "workspaces" / "abc"));
}

// Each case has a zero or negative manual backup limit or byte limit. Each is refused when the
// store is constructed, inside open_store.
TEST_F(CloudStoreFixture, LimitsMustBePositive) {
  struct Case {
    int64_t manual, space;
  } cases[] = {{0, 100}, {-1, 100}, {5, 0}, {5, -10}};
  for (const auto& c : cases) {
    CloudStoreLimits limits;
    limits.manual_backup_limit = c.manual;
    limits.max_backup_bytes = c.space;
    EXPECT_EQ(store_error([&] { open_store(limits); }), "云端备份数量和容量上限必须大于0") << c.manual << " " << c.space;
  }
}

TEST_F(CloudStoreFixture, EnsureWorkspaceCreatesTheDatabaseAndTheControlRow) {
  // The padded upper-case id is stored in canonical form, and the tenant id is trimmed.
  app::Json status = store_->ensure_workspace(" " + app::to_upper(WS) + " ", " tenant-7 ");
  fs::path live = root_ / "workspaces" / WS / "project_settlement.db";
  EXPECT_EQ(status["workspace_id"], WS);
  EXPECT_EQ(status["storage_key"], WS);
  EXPECT_EQ(status["legacy_tenant_id"], "tenant-7");
  EXPECT_EQ(status["status"], "active");
  EXPECT_EQ(status["last_backup_status"], "unknown");
  EXPECT_EQ(status["write_frozen"], 0);
  EXPECT_EQ(status["effective_status"], "ready");
  EXPECT_EQ(status["database_path"], live.string());
  EXPECT_EQ(status["database_bytes"], static_cast<int64_t>(fs::file_size(live)));
  EXPECT_EQ(status["backup_bytes"], 0);
  // No backups exist yet, so the total equals the database size.
  EXPECT_EQ(status["total_bytes"], status["database_bytes"]);
  std::string first = status["first_initialized_at"];
  // The length matches an ISO time with microseconds, and the offset is always UTC.
  EXPECT_EQ(first.size(), std::string("2026-01-02T03:04:05.123456+00:00").size()) << first;
  EXPECT_EQ(first.substr(first.size() - 6), "+00:00");
  EXPECT_TRUE(fs::is_directory(backups()));

  // Again: the older tenant id stays unless a new one is given.
  EXPECT_EQ(store_->ensure_workspace(WS)["legacy_tenant_id"], "tenant-7");
  // A new tenant id replaces the old one, while first_initialized_at never changes.
  EXPECT_EQ(store_->ensure_workspace(WS, "tenant-8")["legacy_tenant_id"], "tenant-8");
  EXPECT_EQ(store_->ensure_workspace(WS)["first_initialized_at"], first);

  // status does not recreate a deleted database: it reports "missing" and zero bytes.
  fs::remove(live);
  EXPECT_EQ(store_->status(WS)["effective_status"], "missing");
  EXPECT_EQ(store_->status(WS)["database_bytes"], 0);
  expect_all_sound();
}

// Two refusals are checked: an id with no control row, and a row that is not active. Each
// operation gives the same message for the same cause.
TEST_F(CloudStoreFixture, WorkspacesWithoutAnActiveRowAreRefused) {
  workspace();
  sql("UPDATE cloud_workspaces SET status = 'disabled'");
  struct Case {
    std::string id, message;
  } cases[] = {{OTHER_WS, "云端工作空间尚未建立"}, {WS, "云端工作空间当前不可用"}};
  for (const auto& c : cases) {
    EXPECT_EQ(store_error([&] { store_->status(c.id); }), c.message);
    EXPECT_EQ(store_error([&] { store_->touch_connected(c.id); }), c.message);
    EXPECT_EQ(store_error([&] { store_->create_backup(c.id); }), c.message);
    EXPECT_EQ(store_error([&] { store_->set_write_frozen(c.id, true, "m-1"); }), c.message);
    EXPECT_EQ(store_error([&] { store_->begin_business_write(c.id); }), c.message);
  }
  // Only active workspaces are listed.
  EXPECT_TRUE(store_->all_workspace_ids().empty());
  EXPECT_TRUE(backup_names().empty());
}

// A control table without freeze-owner columns gets them when the store opens. A frozen row with a
// migration id becomes owned by that migration; a frozen row without one gets a legacy owner.
TEST_F(CloudStoreFixture, AnOlderControlTableGetsTheFreezeColumnsAndOwners) {
  store_.reset();
  fs::path control = root_ / "cloud_workspace_control.db";
  fs::remove(control);
  app::db::execute(
      "CREATE TABLE cloud_workspaces (workspace_id TEXT PRIMARY KEY, storage_key TEXT NOT NULL UNIQUE, "
      "legacy_tenant_id TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'active', "
      "first_initialized_at TEXT NOT NULL, last_import_at TEXT, last_import_sha256 TEXT, last_connected_at TEXT, "
      "last_backup_at TEXT, last_backup_status TEXT NOT NULL DEFAULT 'unknown', last_error TEXT, "
      "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "write_frozen INTEGER NOT NULL DEFAULT 0, migration_id TEXT NOT NULL DEFAULT '')",
      {}, control);
  app::db::execute(
      "INSERT INTO cloud_workspaces (workspace_id, storage_key, first_initialized_at, write_frozen, migration_id) "
      "VALUES (?, ?, 'x', 1, 'm-9'), (?, ?, 'x', 1, '')",
      {WS, WS, OTHER_WS, OTHER_WS}, control);
  // The pool is drained so the store opens a finished file.
  app::db::drain_pool(control);
  open_store();
  EXPECT_EQ(control_row(WS).get_text("freeze_owner_type"), "migration");
  EXPECT_EQ(control_row(WS).get_text("freeze_owner_id"), "m-9");
  EXPECT_EQ(control_row(OTHER_WS).get_text("freeze_owner_type"), "legacy");
  EXPECT_EQ(control_row(OTHER_WS).get_text("freeze_owner_id"), "legacy-frozen");
  // A legacy owner is reported as general maintenance, yet writes are refused with the migration
  // reason.
  EXPECT_EQ(store_->recovery_status(OTHER_WS)["maintenance_type"], "maintenance");
  EXPECT_EQ(write_refusal(*store_, OTHER_WS), "frozen:migration");
}

// Steps run in order against one workspace. Only the migration that froze it may freeze it again
// or unfreeze it, and a blank id is refused.
TEST_F(CloudStoreFixture, MigrationFreezesBelongToTheirMigration) {
  workspace();
  struct Step {
    bool frozen;
    std::string migration, error;
    int64_t stored_frozen;
    std::string writes;
  } steps[] = {
      {false, "m-1", "", 0, "granted"},  // unfreezing an open workspace changes nothing
      {true, " ", "数据迁移编号不能为空", 0, "granted"},
      {true, "m-1", "", 1, "frozen:migration"},
      {true, "m-1", "", 1, "frozen:migration"},  // the same migration may freeze again
      {true, "m-2", "当前工作空间正在执行其他维护，不能改变写入状态", 1, "frozen:migration"},
      {false, "m-2", "当前工作空间正在执行其他维护，不能改变写入状态", 1, "frozen:migration"},
      {false, "m-1", "", 0, "granted"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(store_error([&] { store_->set_write_frozen(WS, s.frozen, s.migration); }), s.error)
        << s.frozen << s.migration;
    EXPECT_EQ(control_row().get_int("write_frozen"), s.stored_frozen) << s.frozen << s.migration;
    // writes_frozen agrees with the stored flag at every step.
    EXPECT_EQ(store_->writes_frozen(WS), s.stored_frozen == 1);
    EXPECT_EQ(write_refusal(*store_, WS), s.writes) << s.frozen << s.migration;
  }
  // The final unfreeze clears both the migration id and the owner.
  EXPECT_EQ(control_row().get_text("migration_id"), "");
  EXPECT_EQ(control_row().get_text("freeze_owner_type"), "");
}

TEST_F(CloudStoreFixture, AFreezeMadeByAnotherProcessRefusesWritesUntilItIsCleared) {
  workspace();
  // The other process shares the control database, not this one's gate.
  CloudWorkspaceStore other(root_, root_ / "cloud_workspace_control.db");
  other.set_write_frozen(WS, true, "m-1");
  // The refusal is read from the shared control row and repeats on each attempt.
  EXPECT_EQ(write_refusal(*store_, WS), "frozen:migration");
  EXPECT_EQ(write_refusal(*store_, WS), "frozen:migration");
  // This store's gate stays open; only the control row holds the freeze.
  EXPECT_FALSE(store_->coordinator().gate_closed(WS));
  other.set_write_frozen(WS, false, "m-1");
  EXPECT_EQ(write_refusal(*store_, WS), "granted");
  // Refused attempts leave no write counted as active.
  EXPECT_EQ(store_->coordinator().active_writes(WS), 0);
}

// The first two cases show an allowed action and status. The last two show a bad action and a bad
// status, each refused with its own message.
TEST_F(CloudStoreFixture, StorageAuditsCheckTheirActionAndStatus) {
  workspace();
  struct Case {
    std::string action, status, error;
  } cases[] = {
      {"backup_download", "prepared", ""},
      {"database_download", "failed", ""},
      {"upload", "prepared", "云端存储审计动作无效"},
      {"backup_download", "done", "云端存储审计状态无效"},
  };
  // The 300-character account id is stored cut to 200.
  RestoreActor actor{std::string(300, 'a'), "127.0.0.1", "agent"};
  for (const auto& c : cases)
    EXPECT_EQ(store_error([&] { store_->record_storage_audit(WS, c.action, "x.db", "ab", -5, actor, c.status); }),
              c.error)
        << c.action << c.status;
  auto rows = app::db::fetch_all("SELECT * FROM cloud_storage_audit_logs ORDER BY id", {},
                                 root_ / "cloud_workspace_control.db");
  ASSERT_EQ(rows.size(), 2u);
  // The negative size of -5 is stored as 0.
  EXPECT_EQ(rows[0].get_int("size_bytes"), 0);
  EXPECT_EQ(rows[0].get_text("actor_account_id").size(), 200u);
  EXPECT_EQ(rows[1].get_text("status"), "failed");
  // Each row gets a 36-character operation id.
  EXPECT_EQ(rows[0].get_text("operation_id").size(), 36u);
}

// The snapshot is a separate file whose digest and size match what it reports, and it passes a
// quick check.
TEST_F(CloudStoreFixture, ExportSnapshotIsAConsistentCopyOfTheLiveDatabase) {
  fs::path live = workspace(WS, "exported");
  auto snapshot = store_->export_snapshot(WS);
  EXPECT_EQ(note_of(snapshot.path), "exported");
  EXPECT_EQ(snapshot.sha256, app::sha256_file_hex(snapshot.path));
  EXPECT_EQ(snapshot.size_bytes, static_cast<int64_t>(fs::file_size(snapshot.path)));
  EXPECT_TRUE(app::services::storage::quick_check(snapshot.path).ok());
  fs::remove(snapshot.path);
  fs::remove(live);
  // Once the live file is gone, export refuses.
  EXPECT_EQ(store_error([&] { store_->export_snapshot(WS); }), "云端数据库文件不存在");
}

}  // namespace
}  // namespace cloud_store_test
