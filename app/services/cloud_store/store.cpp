/*
 * Keeps each cloud workspace's live SQLite file and backups under the tenant root, with the
 * workspace's control row in the control database, and runs backups, imports, restores and
 * recovery. Writes are coordinated on two levels. coordinator_ holds this process's gate, while
 * the control row's write_frozen, with its owner type and id, is the freeze that other processes
 * see; that freeze is only changed in immediate transactions. A restore writes an audit row,
 * freezes and drains writes, makes a protective backup, replaces the live file and checks it by
 * fingerprint. It then reopens writes or rolls back, and keeps writes paused when it cannot prove
 * the outcome. File work on one workspace is serialized by a per-workspace recursive mutex.
 */
#include "app/services/cloud_store/store.h"

#include <algorithm>
#include <set>

#include "app/core/config.h"
#include "app/core/crypto.h"
#include "app/core/logging.h"
#include "app/core/strings.h"
#include "app/db/initialize.h"
#include "app/services/cloud_store/backup_catalogue.h"
#include "app/services/cloud_store/database_files.h"
#include "app/services/storage/backups.h"
#include "app/services/storage/sqlite_files.h"
#include "app/services/workspace/workspace.h"

namespace app::services::cloud_store {

namespace fs = std::filesystem;

namespace {

using Change = ControlDatabase::AuditChange;

// This message is shared by every refusal where a different owner holds the freeze.
const char* const kBusyMessage = "当前工作空间正在执行其他维护，不能改变写入状态";
const char* const kUnavailable = "云端工作空间当前不可用";

// Maps an audit status to the text shown in recovery records. An unknown or empty status gives an
// empty message, and several statuses share one text.
std::string restore_message(const std::string& status) {
  static const std::map<std::string, std::string> kMessages = {
      {"waiting", "正在等待其他保存完成"},
      {"restoring", "正在安全恢复云端数据库"},
      {"success", "云端数据库已安全恢复"},
      {"cancelled_timeout", "仍有数据正在保存，本次恢复已取消，请稍后重试"},
      {"rolled_back", "恢复失败，已安全恢复到操作前数据"},
      {"interrupted", "为保护数据，写入仍保持暂停"},
      {"failed_locked", "为保护数据，写入仍保持暂停"},
      {"rejected_busy", "当前工作空间正在执行其他维护"},
      {"recovered_original", "数据库检查通过，已恢复写入"},
      {"recovered_target", "数据库检查通过，已恢复写入"},
  };
  auto it = kMessages.find(status);
  return it == kMessages.end() ? "" : it->second;
}

// A missing or unreadable file counts as 0 bytes instead of failing, so status totals still come
// out when the live file is gone.
int64_t file_bytes(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

// The frozen row's owner, read inside a transaction.
struct Freeze {
  bool frozen = false;
  std::string owner_type, owner_id, migration_id;
};
// A row counts as frozen only when write_frozen is exactly 1.
Freeze freeze_of(const db::Row& row) {
  return {row.get_int("write_frozen") == 1, row.get_text("freeze_owner_type"), row.get_text("freeze_owner_id"),
          row.get_text("migration_id")};
}

// Makes the same checks as read_row, but on the connection of an open transaction, so the freeze
// decision and its update see one state.
db::Row active_row_in(db::Connection& conn, const std::string& id) {
  auto row = conn.fetch_one("SELECT * FROM cloud_workspaces WHERE workspace_id = ?", {id});
  if (!row) throw CloudWorkspaceStoreError("云端工作空间尚未建立");
  if (row->get_text("status") != "active") throw CloudWorkspaceStoreError(kUnavailable);
  return *row;
}

std::string final_component(const std::string& name) {
  // Keeps only what follows the last slash or backslash. For example, "dir/a.db" and "..\\a.db"
  // both give "a.db".
  auto cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

}  // namespace

// ---- construction and ids -------------------------------------------------

CloudWorkspaceStore::CloudWorkspaceStore(fs::path tenant_root, fs::path control_path, CloudStoreLimits limits)
    : root_(std::move(tenant_root)), control_(std::move(control_path)), limits_(std::move(limits)) {
  // Both limits are refused here when zero or negative, so retention and the quota never run with
  // such a limit.
  if (limits_.manual_backup_limit <= 0 || limits_.max_backup_bytes <= 0)
    throw CloudWorkspaceStoreError("云端备份数量和容量上限必须大于0");
  // A negative wait is clamped to zero instead of being rejected.
  if (limits_.restore_wait.count() < 0) limits_.restore_wait = std::chrono::milliseconds(0);
  // The control tables are prepared before any other method of the store can run.
  control_.prepare();
}

std::string CloudWorkspaceStore::workspace_id(const std::string& text) {
  // Each public entry turns its text into the canonical UUID. Locks, folders and rows are all
  // keyed by that form, so two spellings of one id share them.
  auto id = workspace::canonical_uuid(text);
  if (!id) throw CloudWorkspaceStoreError("workspace_id格式不正确");
  return *id;
}

fs::path CloudWorkspaceStore::workspace_folder(const std::string& id) const { return root_ / "workspaces" / id; }
fs::path CloudWorkspaceStore::backup_folder(const std::string& id) const { return workspace_folder(id) / "backups"; }
fs::path CloudWorkspaceStore::live_path(const std::string& id) const {
  return workspace_folder(id) / "project_settlement.db";
}
fs::path CloudWorkspaceStore::database_path(const std::string& workspace_id_text) const {
  return live_path(workspace_id(workspace_id_text));
}

std::recursive_mutex& CloudWorkspaceStore::store_lock(const std::string& id) {
  // The map is guarded by locks_mutex_, and entries are only added here. Each unique_ptr keeps its
  // mutex at one address, so the returned reference stays valid after the guard is released. The
  // mutex is recursive because create_backup, accept_database and replace_live take it again
  // through calls that already hold it.
  std::lock_guard<std::mutex> lock(locks_mutex_);
  auto& slot = locks_[id];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

// ---- control rows ----------------------------------------------------------

db::Row CloudWorkspaceStore::read_row(const std::string& id) {
  // Every reading path goes through this check. A missing row and a row whose status is not
  // 'active' both fail.
  auto row = control_.workspace_row(id);
  if (!row) throw CloudWorkspaceStoreError("云端工作空间尚未建立");
  if (row->get_text("status") != "active") throw CloudWorkspaceStoreError(kUnavailable);
  return *row;
}

Json CloudWorkspaceStore::status_record(const std::string& id) {
  // total_bytes adds the live file and all backups; a 4 MB database with 10 MB of backups reports
  // 14 MB. effective_status only tells whether the live file exists, not whether it passes a
  // check.
  Json record = read_row(id).to_json();
  fs::path live = live_path(id);
  int64_t database_bytes = file_bytes(live);
  int64_t backup_bytes = backup_folder_bytes(backup_folder(id));
  record["database_path"] = live.string();
  record["database_bytes"] = database_bytes;
  record["backup_bytes"] = backup_bytes;
  record["total_bytes"] = database_bytes + backup_bytes;
  record["effective_status"] = fs::exists(live) ? "ready" : "missing";
  return record;
}

Json CloudWorkspaceStore::ensure_workspace(const std::string& text, const std::string& legacy_tenant_id) {
  std::string id = workspace_id(text);
  {
    // The files are made first and the row is written after, so a failure to create the folder or
    // the database leaves no new row.
    std::lock_guard<std::recursive_mutex> lock(store_lock(id));
    fs::create_directories(backup_folder(id));
    fs::path live = live_path(id);
    // An existing live file is kept untouched. Only a newly created one is initialized and
    // checked.
    if (!fs::exists(live)) {
      db::initialize_database(live);
      require_integrity(live);
    }
  }
  std::string legacy = trim(legacy_tenant_id);
  std::string now = iso_now();
  control_.in_immediate_transaction([&](db::Connection& conn) {
    // The test and the insert share one immediate transaction, so two processes creating the same
    // workspace cannot both insert. A blank legacy id keeps the stored one, and storage_key is the
    // id itself.
    if (conn.fetch_one("SELECT 1 FROM cloud_workspaces WHERE workspace_id = ?", {id})) {
      conn.execute(
          "UPDATE cloud_workspaces SET status = 'active', "
          "legacy_tenant_id = CASE WHEN ? <> '' THEN ? ELSE legacy_tenant_id END, updated_at = ? "
          "WHERE workspace_id = ?",
          {legacy, legacy, now, id});
    } else {
      conn.execute(
          "INSERT INTO cloud_workspaces (workspace_id, storage_key, legacy_tenant_id, status, first_initialized_at, "
          "last_connected_at, created_at, updated_at) VALUES (?, ?, ?, 'active', ?, ?, ?, ?)",
          {id, id, legacy, now, now, now, now});
    }
  });
  return status_record(id);
}

Json CloudWorkspaceStore::status(const std::string& text) { return status_record(workspace_id(text)); }

void CloudWorkspaceStore::touch_connected(const std::string& text) {
  std::string id = workspace_id(text);
  // read_row runs first, so a missing or inactive workspace fails instead of quietly updating no
  // row.
  read_row(id);
  std::string now = iso_now();
  db::execute("UPDATE cloud_workspaces SET last_connected_at = ?, updated_at = ? WHERE workspace_id = ?",
              {now, now, id}, control_.path());
}

std::vector<std::string> CloudWorkspaceStore::all_workspace_ids() {
  std::vector<std::string> ids;
  // Only active workspaces are returned, in id order, so maintenance visits them in a stable
  // order.
  for (const auto& row : db::fetch_all(
           "SELECT workspace_id FROM cloud_workspaces WHERE status = 'active' ORDER BY workspace_id", {},
           control_.path()))
    ids.push_back(row[0].as_text());
  return ids;
}

// ---- write freezes ---------------------------------------------------------

FreezeState CloudWorkspaceStore::freeze_state(const std::string& id) {
  Freeze f = freeze_of(read_row(id));
  if (!f.frozen) return {};
  // Any owner type other than 'restore' is reported as 'migration', including 'legacy'.
  return {true, f.owner_type == "restore" ? "restore" : "migration"};
}

bool CloudWorkspaceStore::writes_frozen(const std::string& text) {
  // Reads only the control row, so this process's gate is not considered.
  return read_row(workspace_id(text)).get_int("write_frozen") == 1;
}

CloudWriteLease CloudWorkspaceStore::begin_business_write(const std::string& text) {
  std::string id = workspace_id(text);
  // The coordinator gets the freeze lookup as a callback, not as a value read beforehand.
  return coordinator_.begin_write(id, [&] { return freeze_state(id); });
}

Json CloudWorkspaceStore::set_write_frozen(const std::string& text, bool frozen, const std::string& migration_id_text) {
  std::string id = workspace_id(text);
  std::string migration_id = trim(migration_id_text);
  // A freeze needs an owner id, because only the same id can lift it again.
  if (frozen && migration_id.empty()) throw CloudWorkspaceStoreError("数据迁移编号不能为空");
  coordinator_.set_external_gate(id, frozen, [&] {
    control_.in_immediate_transaction([&](db::Connection& conn) {
      Freeze f = freeze_of(active_row_in(conn, id));
      // A freeze is "ours" only when a migration with exactly this id owns it. A restore's freeze,
      // or another migration's, refuses both freezing and unfreezing.
      bool ours = f.owner_type == "migration" && f.owner_id == migration_id;
      std::string now = iso_now();
      if (frozen) {
        // Freezing again with the same migration id is allowed and only refreshes the row.
        if (f.frozen && !ours) throw CloudWorkspaceStoreError(kBusyMessage);
        conn.execute(
            "UPDATE cloud_workspaces SET write_frozen = 1, migration_id = ?, freeze_owner_type = 'migration', "
            "freeze_owner_id = ?, updated_at = ? WHERE workspace_id = ?",
            {migration_id, migration_id, now, id});
        return;
      }
      // Unfreezing a row that is not frozen succeeds without writing.
      if (!f.frozen) return;
      if (!ours) throw CloudWorkspaceStoreError(kBusyMessage);
      conn.execute(
          "UPDATE cloud_workspaces SET write_frozen = 0, migration_id = '', freeze_owner_type = '', "
          "freeze_owner_id = '', updated_at = ? WHERE workspace_id = ?",
          {now, id});
    });
  });
  return status_record(id);
}

void CloudWorkspaceStore::freeze_for_restore(const std::string& id, const std::string& operation_id) {
  control_.in_immediate_transaction([&](db::Connection& conn) {
    Freeze f = freeze_of(active_row_in(conn, id));
    // The same operation may freeze again, but any other owner, whether a migration or another
    // restore, is refused. migration_id is cleared because the owner is now a restore.
    if (f.frozen && !(f.owner_type == "restore" && f.owner_id == operation_id))
      throw CloudWorkspaceStoreError(kBusyMessage);
    conn.execute(
        "UPDATE cloud_workspaces SET write_frozen = 1, migration_id = '', freeze_owner_type = 'restore', "
        "freeze_owner_id = ?, updated_at = ? WHERE workspace_id = ?",
        {operation_id, iso_now(), id});
  });
}

void CloudWorkspaceStore::release_restore_freeze(const std::string& id, const std::string& operation_id) {
  control_.in_immediate_transaction([&](db::Connection& conn) {
    Freeze f = freeze_of(active_row_in(conn, id));
    // A row that is already unfrozen counts as released. A freeze owned by anyone else is refused,
    // so a restore never lifts a migration's freeze.
    if (!f.frozen) return;
    if (!(f.owner_type == "restore" && f.owner_id == operation_id)) throw CloudWorkspaceStoreError(kBusyMessage);
    conn.execute(
        "UPDATE cloud_workspaces SET write_frozen = 0, migration_id = '', freeze_owner_type = '', "
        "freeze_owner_id = '', updated_at = ? WHERE workspace_id = ?",
        {iso_now(), id});
  });
}

// Reopens the gate after a restore; when that cannot be confirmed the audit
// becomes "failed_locked" and `failure` is raised (writes stay paused).
void CloudWorkspaceStore::reopen_after_restore(const std::string& id, const std::string& operation_id,
                                               const char* failure) {
  try {
    // The control row is released inside open_gate's callback, and any exception from either one
    // leaves writes paused.
    coordinator_.open_gate(id, [&] { release_restore_freeze(id, operation_id); });
  } catch (const std::exception& e) {
    logger()->error("云端恢复后无法重新开放写入: {}", e.what());
    // The audit update has its own catch, so a failing control database still ends in the caller's
    // `failure` message and not in the audit error.
    try {
      audit(operation_id, Change().status("failed_locked").phase("release_failed").error(e.what()).finish());
    } catch (const std::exception& e2) {
      logger()->error("云端恢复审计无法更新: {}", e2.what());
    }
    throw CloudWorkspaceStoreError(failure);
  }
}

// ---- backups ---------------------------------------------------------------

void CloudWorkspaceStore::snapshot_locked(const std::string& id, const fs::path& source, const fs::path& target) {
  std::lock_guard<std::recursive_mutex> lock(store_lock(id));
  // The copy is made under a temporary name and then published to target. A false result from
  // publish_no_replace, meaning target already exists, fails without overwriting it.
  fs::path temp = storage::temporary_name(target.parent_path(), "cloud-backup");
  storage::TemporaryDatabase guard{temp};
  snapshot_database(source, temp);
  if (!storage::publish_no_replace(temp, target)) throw CloudWorkspaceStoreError("云端备份文件已存在");
}

void CloudWorkspaceStore::promote_monthly(const std::string& id, const std::vector<std::string>& names, Moment at) {
  // Each daily that dailies_to_promote picks for the UTC month of `at` gets a monthly copy with
  // the daily's own stamp. The copy is taken from the daily file, not from the live database.
  for (const auto& daily : dailies_to_promote(names, utc_month(at))) {
    fs::path target = backup_folder(id) / cloud_backup_name("monthly", stamp_of_name(daily));
    snapshot_locked(id, backup_folder(id) / daily, target);
  }
}

void CloudWorkspaceStore::apply_retention_and_quota(const std::string& id) {
  fs::path folder = backup_folder(id);
  std::vector<std::string> names = backup_file_names(folder);
  // The quota is checked on what remains after retention, since obsolete files are left out of
  // kept_bytes. For example, with a 100 MB quota and 120 MB of files of which 30 MB are obsolete,
  // 90 MB is kept and the 30 MB are deleted. When the quota fails, nothing is deleted here.
  std::vector<std::string> obsolete = obsolete_backups(names, limits_.manual_backup_limit);
  int64_t kept_bytes = 0;
  for (const auto& name : names)
    if (std::find(obsolete.begin(), obsolete.end(), name) == obsolete.end()) kept_bytes += file_bytes(folder / name);
  if (kept_bytes > limits_.max_backup_bytes)
    throw CloudWorkspaceStoreError("云端备份空间已达到上限，请先清理旧备份或调整服务器配额");
  for (const auto& name : obsolete) storage::remove_database_file(folder / name);
}

void CloudWorkspaceStore::record_backup_outcome(const std::string& id, const std::string& error) {
  std::string now = iso_now();
  // Success sets last_backup_at and clears last_error. Failure keeps the earlier last_backup_at
  // and stores the error cut by utf8_prefix to 500.
  if (error.empty()) {
    db::execute(
        "UPDATE cloud_workspaces SET last_backup_at = ?, last_backup_status = 'ok', last_error = NULL, updated_at = ? "
        "WHERE workspace_id = ?",
        {now, now, id}, control_.path());
  } else {
    db::execute(
        "UPDATE cloud_workspaces SET last_backup_status = 'error', last_error = ?, updated_at = ? "
        "WHERE workspace_id = ?",
        {utf8_prefix(error, 500), now, id}, control_.path());
  }
}

Json CloudWorkspaceStore::create_backup(const std::string& text, const std::string& kind, Moment at) {
  std::string id = workspace_id(text);
  if (!cloud_backup_kind(kind)) throw CloudWorkspaceStoreError("云端备份类型无效");
  read_row(id);
  fs::path live = live_path(id);
  fs::path folder = backup_folder(id);
  std::lock_guard<std::recursive_mutex> lock(store_lock(id));
  fs::create_directories(folder);
  // The names present before this call are remembered, so a failure removes exactly the files this
  // call added, monthly promotions included.
  std::vector<std::string> before = backup_file_names(folder);
  Moment stamp_at = at;
  while (fs::exists(folder / cloud_backup_name(kind, name_stamp(stamp_at)))) stamp_at += std::chrono::microseconds(1);
  fs::path target = folder / cloud_backup_name(kind, name_stamp(stamp_at));
  try {
    if (!fs::exists(live)) throw CloudWorkspaceStoreError("云端正式数据库不存在");
    snapshot_locked(id, live, target);
    // Promotion uses the original `at` to pick the month, not the bumped stamp.
    promote_monthly(id, backup_file_names(folder), at);
    apply_retention_and_quota(id);
  } catch (const std::exception& e) {
    for (const auto& name : backup_file_names(folder))
      if (std::find(before.begin(), before.end(), name) == before.end()) storage::remove_database_file(folder / name);
    // The error is recorded before rethrowing, so the row shows the failure while the caller still
    // receives the exception.
    record_backup_outcome(id, e.what());
    throw;
  }
  record_backup_outcome(id, "");
  return backup_record(target, sha256_file_hex(target));
}

std::optional<Json> CloudWorkspaceStore::ensure_daily_backup(const std::string& text, Moment at) {
  std::string id = workspace_id(text);
  std::string day = utc_day(at);
  // The UTC day with its dashes removed, YYYY-MM-DD becoming YYYYMMDD, is matched as a prefix of
  // each daily stamp. Any daily of that day means nothing is due, and nullopt is returned.
  day.erase(std::remove(day.begin(), day.end(), '-'), day.end());
  for (const auto& name : backup_file_names(backup_folder(id)))
    if (kind_of_name(name) == "daily" && starts_with(stamp_of_name(name), day)) return std::nullopt;
  return create_backup(id, "daily", at);
}

Json CloudWorkspaceStore::run_due_backups(Moment at) {
  int64_t normal = 0, failed = 0;
  // normal counts workspaces whose daily backup already existed or was made now. One workspace's
  // failure is logged and does not stop the others, and any failure turns the status into
  // "warning".
  for (const auto& id : all_workspace_ids()) {
    try {
      ensure_daily_backup(id, at);
      ++normal;
    } catch (const std::exception& e) {
      ++failed;
      logger()->error("云端工作空间 {} 的每日备份失败: {}", id, e.what());
    }
  }
  Json out = Json::object();
  out["status"] = failed == 0 ? "ok" : "warning";
  out["normal"] = normal;
  out["failed"] = failed;
  return out;
}

// True when the file passes the quick check; its fingerprint comes with it.
// Results are kept per file while its size and modification time stay.
bool CloudWorkspaceStore::backup_is_sound(const fs::path& file, std::string& sha256) {
  std::error_code ec;
  int64_t size = file_bytes(file);
  auto modified = fs::last_write_time(file, ec);
  // A file whose modification time cannot be read is reported unsound and is not cached.
  if (ec) return false;
  {
    std::lock_guard<std::mutex> lock(checked_mutex_);
    auto it = checked_.find(file.string());
    if (it != checked_.end() && it->second.size == size && it->second.modified == modified) {
      sha256 = it->second.sha256;
      return it->second.sound;
    }
  }
  // The quick check runs outside checked_mutex_. A failed result is cached too, so an unchanged
  // broken file is not checked again.
  CheckedFile checked{size, modified, storage::quick_check(file).ok(), ""};
  if (checked.sound) {
    try {
      checked.sha256 = sha256_file_hex(file);
    } catch (const std::exception&) {
      // A file that cannot be hashed counts as unsound, so list_backups never shows an entry
      // without a digest.
      checked.sound = false;
    }
  }
  std::lock_guard<std::mutex> lock(checked_mutex_);
  checked_[file.string()] = checked;
  sha256 = checked.sha256;
  return checked.sound;
}

Json CloudWorkspaceStore::list_backups(const std::string& text) {
  std::string id = workspace_id(text);
  read_row(id);
  Json list = Json::array();
  for (const auto& name : backup_file_names(backup_folder(id))) {
    fs::path file = backup_folder(id) / name;
    std::string sha256;
    // Unsound backups are left out of the list, and they do not make the listing fail.
    if (backup_is_sound(file, sha256)) list.push_back(backup_record(file, sha256));
  }
  return list;
}

BackupFile CloudWorkspaceStore::backup_file(const std::string& text, const std::string& file_name) {
  std::string id = workspace_id(text);
  read_row(id);
  std::string name = final_component(file_name);
  fs::path file = backup_folder(id) / name;
  std::error_code ec;
  // The name must be non-empty, not "." or "..", end in ".db" in any case, name a regular file and
  // sit directly in this workspace's backup folder. Each refusal gives the same not-found message.
  if (name.empty() || name == "." || name == ".." || !ends_with(to_lower(name), ".db") ||
      !fs::is_regular_file(file, ec) || file.parent_path() != backup_folder(id))
    throw CloudWorkspaceStoreError("云端备份文件不存在");
  // Every call runs the integrity check and hashes the file again, without the backup_is_sound
  // cache.
  require_integrity(file);
  return {file, backup_record(file, sha256_file_hex(file))};
}

// ---- replacement -----------------------------------------------------------

// The source is staged beside the live file as "….db.replacing", checked,
// then copied into the live database through the online backup; the live
// database is checked after. The store lock covers the whole, since the
// staged name is one per workspace. The staged file is always removed.
void CloudWorkspaceStore::replace_live(const std::string& id, const fs::path& source) {
  std::lock_guard<std::recursive_mutex> lock(store_lock(id));
  fs::path live = live_path(id);
  fs::path staged = workspace_folder(id) / "project_settlement.db.replacing";
  storage::TemporaryDatabase guard{staged};
  // A staged file left behind by an earlier run is removed before the copy.
  storage::remove_database_file(staged);
  fs::copy_file(source, staged, fs::copy_options::overwrite_existing);
  std::error_code ec;
  // The source's modification time is carried over to the staged copy, and errors from either call
  // are ignored.
  fs::last_write_time(staged, fs::last_write_time(source, ec), ec);
  require_integrity(staged);
  storage::CopyOptions options;
  // The copy over the live database uses the restore busy timeout.
  options.busy_timeout_ms = storage::RESTORE_BUSY_TIMEOUT_MS;
  storage::backup_over_database(staged, live, options);
  require_integrity(live);
}

// After a failed import the protective backup goes back in place. When that
// fails too the data is in doubt: this process's gate stays closed.
void CloudWorkspaceStore::put_back_after_failed_import(const std::string& id, const std::string& protected_name,
                                                        const std::string& error) {
  // There is nothing to put back when the live file did not exist before the import.
  if (protected_name.empty()) return;
  try {
    replace_live(id, backup_folder(id) / protected_name);
  } catch (const std::exception& e) {
    logger()->error("云端数据库导入失败且无法回退: {}; rollback: {}", error, e.what());
    // Only this process's gate is closed; the empty callback leaves the control row unfrozen.
    coordinator_.set_external_gate(id, true, [] {});
    throw CloudWorkspaceStoreError("导入失败且无法确认回退结果，为保护数据已暂停写入");
  }
}

Json CloudWorkspaceStore::accept_database(const std::string& text, const fs::path& uploaded,
                                          const std::string& expected_sha256, const std::string& migration_id_text) {
  std::string id = workspace_id(text);
  Freeze f = freeze_of(read_row(id));
  check_incoming(uploaded, expected_sha256, id, limits_.max_database_bytes);
  std::string migration_id = trim(migration_id_text);
  // A migration id, when given, must be the owner of the current migration freeze.
  if (!migration_id.empty() && !(f.frozen && f.owner_type == "migration" && f.owner_id == migration_id))
    throw CloudWorkspaceStoreError("当前工作空间正在执行其他维护，不能导入数据库");
  // A write admitted before the migration's freeze must end before the file
  // under it is replaced.
  if (!coordinator_.wait_until_idle(id, limits_.restore_wait))
    throw CloudWorkspaceStoreError("仍有数据正在保存，暂时不能导入数据库，请稍后重试");
  fs::path live = live_path(id);
  std::string protected_name;
  std::lock_guard<std::recursive_mutex> lock(store_lock(id));
  // The protective backup is taken only when a live file exists, and create_backup reenters the
  // recursive lock already held here.
  if (fs::exists(live)) protected_name = create_backup(id, "before_restore").value("file_name", "");
  try {
    replace_live(id, uploaded);
  } catch (const std::exception& e) {
    put_back_after_failed_import(id, protected_name, e.what());
    // put_back_after_failed_import may already have thrown its own error. Otherwise store errors
    // keep their message and anything else becomes a generic one.
    if (dynamic_cast<const CloudWorkspaceStoreError*>(&e)) throw;
    throw CloudWorkspaceStoreError("上传的数据库无法写入云端，原数据已保留");
  }
  // The recorded digest is of the uploaded file's bytes, not the content fingerprint that restores
  // use.
  std::string sha256 = sha256_file_hex(uploaded);
  std::string now = iso_now();
  db::execute(
      "UPDATE cloud_workspaces SET last_import_sha256 = ?, last_import_at = ?, updated_at = ? WHERE workspace_id = ?",
      {sha256, now, now, id}, control_.path());
  Json out = status_record(id);
  out["status"] = "ready";
  out["sha256"] = sha256;
  out["protected_backup"] = protected_name;
  return out;
}

// ---- restore ---------------------------------------------------------------

struct CloudWorkspaceStore::RestorePlan {
  std::string id, operation_id;
  fs::path source, live;
  // before_sha256 and protected_name stay empty until the protecting phase fills them, and
  // roll_back depends on that to know how far the restore got.
  std::string target_sha256, before_sha256, protected_name;
};

void CloudWorkspaceStore::audit(const std::string& operation_id, ControlDatabase::AuditChange change) {
  // Fails when no audit row has this operation id.
  control_.update_restore_audit(operation_id, change);
}

void CloudWorkspaceStore::wait_for_writes(RestorePlan& plan) {
  bool drained = false;
  try {
    // The callback takes the restore freeze, and then the coordinator waits up to restore_wait for
    // active writes to end. A refusal is audited as rejected_busy, and nothing is reopened because
    // the freeze was not taken.
    drained = coordinator_.close_gate_and_wait(plan.id, [&] { freeze_for_restore(plan.id, plan.operation_id); },
                                               limits_.restore_wait);
  } catch (const std::exception& e) {
    audit(plan.operation_id, Change().status("rejected_busy").phase("freeze_rejected").error(e.what()).finish());
    if (dynamic_cast<const CloudWorkspaceStoreError*>(&e)) throw;
    throw CloudWorkspaceStoreError("当前工作空间正在执行其他维护");
  }
  if (drained) return;
  audit(plan.operation_id, Change().status("cancelled_timeout").phase("waiting_for_writes").error("active writes did not finish before timeout").finish());
  // On a timeout the freeze is released before the cancellation error. If the release fails, the
  // audit becomes failed_locked and that failure is raised instead.
  reopen_after_restore(plan.id, plan.operation_id, "恢复已取消但无法确认写入状态，为保护数据已暂停写入");
  throw CloudWorkspaceStoreError("仍有数据正在保存，本次恢复已取消，请稍后重试");
}

void CloudWorkspaceStore::run_restore_steps(RestorePlan& plan) {
  auto phase = [&](const char* name) {
    Change change;
    change.phase(name);
    // Only the first phase also moves the status from waiting to restoring. on_restore_phase, when
    // set, is called after each phase's audit.
    if (std::string(name) == "protecting") change.status("restoring");
    audit(plan.operation_id, change);
    if (limits_.on_restore_phase) limits_.on_restore_phase(name);
  };
  phase("protecting");
  plan.before_sha256 = content_fingerprint(plan.live);
  audit(plan.operation_id, Change().before_sha256(plan.before_sha256));
  plan.protected_name = create_backup(plan.id, "before_restore").value("file_name", "");
  // The protective backup must hold the same content as the live file fingerprinted just before.
  // Both sides use content_fingerprint, so a difference in journal mode does not matter.
  if (content_fingerprint(backup_folder(plan.id) / plan.protected_name) != plan.before_sha256)
    throw CloudWorkspaceStoreError("恢复前保护备份校验失败");
  audit(plan.operation_id, Change().protected_backup(plan.protected_name));
  phase("replacing");
  replace_live(plan.id, plan.source);
  phase("verifying");
  require_integrity(plan.live);
  // The restored file must hold only this workspace and match target_sha256, the fingerprint taken
  // from the source before waiting for writes.
  require_workspace(plan.live, plan.id);
  if (content_fingerprint(plan.live) != plan.target_sha256)
    throw CloudWorkspaceStoreError("恢复后的数据库安全指纹校验失败");
}

// Puts the protective backup back and proves it by the before fingerprint;
// when that cannot be shown, writes stay paused.
void CloudWorkspaceStore::roll_back(RestorePlan& plan, const std::string& error) {
  try {
    if (!plan.protected_name.empty()) replace_live(plan.id, backup_folder(plan.id) / plan.protected_name);
    // Without a before fingerprint, which happens when the first fingerprint failed, the rollback
    // cannot be proven. It then counts as failed even though no file was replaced.
    if (plan.before_sha256.empty()) throw CloudWorkspaceStoreError("缺少恢复前安全指纹");
    if (content_fingerprint(plan.live) != plan.before_sha256)
      throw CloudWorkspaceStoreError("回退后的数据库与恢复前安全指纹不一致");
  } catch (const std::exception& e) {
    // The restore freeze stays in place, and the failed_locked status is what later lets
    // inspect_and_resume_writes reopen writes.
    audit(plan.operation_id, Change().status("failed_locked").phase("rollback_failed").error(error + "; rollback: " + e.what()).finish());
    throw CloudWorkspaceStoreError("恢复失败且无法确认回退结果，为保护数据已暂停写入");
  }
  audit(plan.operation_id, Change().status("rolled_back").phase("rolled_back").error(error).finish());
  reopen_after_restore(plan.id, plan.operation_id, "恢复失败且无法确认写入状态，为保护数据已暂停写入");
  // roll_back throws on every path, so restore_database never reaches its success audit after a
  // failed step.
  throw CloudWorkspaceStoreError("恢复失败，已安全恢复到操作前数据");
}

Json CloudWorkspaceStore::restore_database(const std::string& text, const fs::path& uploaded,
                                           const std::string& expected_sha256, const RestoreActor& actor,
                                           const std::string& source_type, const std::string& source_name) {
  RestorePlan plan;
  plan.id = workspace_id(text);
  read_row(plan.id);
  // All checks run before any audit row exists: active row, upload checks, an existing live file,
  // then the source type.
  check_incoming(uploaded, expected_sha256, plan.id, limits_.max_database_bytes);
  plan.live = live_path(plan.id);
  if (!fs::exists(plan.live)) throw CloudWorkspaceStoreError("云端正式数据库不存在，不能执行恢复");
  if (source_type != "backup" && source_type != "upload") throw CloudWorkspaceStoreError("恢复来源类型无效");
  plan.source = uploaded;
  try {
    plan.target_sha256 = content_fingerprint(uploaded);
  } catch (const db::DbError&) {
    // The fingerprint opens the upload as a database, so a database error there is reported as an
    // integrity failure.
    throw CloudWorkspaceStoreError("数据库完整性检查失败");
  }
  // The new operation id is both the audit key and the freeze owner id, which ties the freeze to
  // this audit row.
  plan.operation_id = uuid4();
  ControlDatabase::AuditStart start;
  start.operation_id = plan.operation_id;
  start.workspace_id = plan.id;
  start.source_type = source_type;
  start.source_name = source_name;
  start.status = "waiting";
  start.phase = "waiting_for_writes";
  start.target_sha256 = plan.target_sha256;
  start.actor = actor;
  control_.insert_restore_audit(start);
  wait_for_writes(plan);
  try {
    run_restore_steps(plan);
  } catch (const std::exception& e) {
    roll_back(plan, e.what());
  }
  // Success is audited before the gate reopens. If reopening fails, reopen_after_restore
  // overwrites this with failed_locked.
  audit(plan.operation_id, Change().status("success").phase("completed").finish());
  reopen_after_restore(plan.id, plan.operation_id, "数据库恢复完成但无法确认写入状态，为保护数据已暂停写入");
  Json out = recovery_record(plan.id);
  out["status"] = "ready";
  out["message"] = "云端数据库已安全恢复";
  out["protected_backup"] = plan.protected_name;
  return out;
}

Json CloudWorkspaceStore::restore_backup(const std::string& text, const std::string& file_name,
                                         const RestoreActor& actor) {
  std::string id = workspace_id(text);
  BackupFile chosen = backup_file(id, file_name);
  // The restore works on a private copy: the protective backup it makes may
  // retire the chosen file under the retention of its kind.
  storage::TemporaryDatabase staged{storage::temporary_name(workspace_folder(id), "cloud-restore-source")};
  fs::copy_file(chosen.path, staged.path);
  // The expected digest is the chosen file's byte hash from its record, and the staged copy has
  // the same bytes, so check_incoming's hash check passes unless the file changed in between.
  Json out = restore_database(id, staged.path, chosen.record.value("sha256", ""), actor, "backup",
                              chosen.path.filename().string());
  out["restored_backup"] = chosen.path.filename().string();
  return out;
}

// ---- recovery --------------------------------------------------------------

Json CloudWorkspaceStore::recovery_record(const std::string& id) {
  Json record = status_record(id);
  // The freeze is read from the status JSON just fetched, so the record and the freeze come from
  // one row read.
  Freeze f{record.value("write_frozen", int64_t{0}) == 1, record.value("freeze_owner_type", ""),
           record.value("freeze_owner_id", ""), ""};
  record.erase("database_path");
  record.erase("freeze_owner_type");
  record.erase("freeze_owner_id");
  record["write_frozen"] = f.frozen;
  // maintenance_type is empty when not frozen and "maintenance" for a legacy owner; otherwise it
  // is the owner type.
  record["maintenance_type"] = !f.frozen ? "" : (f.owner_type == "legacy" ? "maintenance" : f.owner_type);
  std::optional<db::Row> audit_row;
  // The audit of the restore that owns the freeze is preferred, with the workspace's latest audit
  // used as the fallback.
  if (f.frozen && f.owner_type == "restore" && !f.owner_id.empty()) audit_row = control_.restore_audit(f.owner_id);
  if (!audit_row) audit_row = control_.latest_restore_audit(id);
  std::string status = audit_row ? audit_row->get_text("status") : "";
  record["restore_status"] = status;
  record["restore_phase"] = audit_row ? audit_row->get_text("phase") : "";
  record["restore_started_at"] = audit_row ? audit_row->get_text("started_at") : "";
  record["restore_finished_at"] = audit_row ? audit_row->get_text("finished_at") : "";
  record["restore_message"] = restore_message(status);
  // Writes can be resumed only while a restore still owns the freeze and its audit is interrupted
  // or failed_locked.
  record["can_resume_writes"] =
      f.frozen && f.owner_type == "restore" && (status == "interrupted" || status == "failed_locked");
  return record;
}

Json CloudWorkspaceStore::recovery_status(const std::string& text) { return recovery_record(workspace_id(text)); }

int CloudWorkspaceStore::mark_interrupted_restores() {
  int changed = 0;
  // A restore freeze still set in the control row means its restore never reopened writes. Each
  // such row gets an interrupted audit, tagged startup_check, unless it is already interrupted or
  // failed_locked. The return value counts the audits inserted or changed.
  auto rows = db::fetch_all(
      "SELECT workspace_id, freeze_owner_id FROM cloud_workspaces "
      "WHERE write_frozen = 1 AND freeze_owner_type = 'restore' AND freeze_owner_id <> '' ORDER BY workspace_id",
      {}, control_.path());
  for (const auto& row : rows) {
    std::string id = row[0].as_text(), operation_id = row[1].as_text();
    auto existing = control_.restore_audit(operation_id);
    if (!existing) {
      ControlDatabase::AuditStart start;
      start.operation_id = operation_id;
      start.workspace_id = id;
      start.source_type = "upload";
      // A freeze without an audit row gets a new row, with "upload" as the source type.
      start.source_name = "interrupted_restore";
      start.status = "interrupted";
      start.phase = "startup_check";
      control_.insert_restore_audit(start);
      ++changed;
      continue;
    }
    std::string status = existing->get_text("status");
    if (status == "interrupted" || status == "failed_locked") continue;
    audit(operation_id, Change().status("interrupted").phase("startup_check").error("restore process ended before write gate reopened").finish());
    ++changed;
  }
  return changed;
}

Json CloudWorkspaceStore::inspect_and_resume_writes(const std::string& text, const RestoreActor& actor) {
  std::string id = workspace_id(text);
  // Active writes in this process are refused first, before any file is read.
  if (coordinator_.active_writes(id) > 0) throw CloudWorkspaceStoreError("仍有数据正在保存，暂时不能恢复写入");
  Freeze f = freeze_of(read_row(id));
  if (!f.frozen || f.owner_type != "restore" || f.owner_id.empty())
    throw CloudWorkspaceStoreError("当前没有需要检查的恢复暂停状态");
  auto audit_row = control_.restore_audit(f.owner_id);
  std::string found = audit_row ? audit_row->get_text("status") : "";
  if (found != "interrupted" && found != "failed_locked")
    throw CloudWorkspaceStoreError("当前恢复状态不允许重新开放写入");
  fs::path live = live_path(id);
  std::string current;
  try {
    require_integrity(live);
    require_workspace(live, id);
    current = content_fingerprint(live);
  } catch (const std::exception& e) {
    // The rejection keeps the status and leaves the audit unfinished, so the resume can be tried
    // again later.
    audit(f.owner_id, Change().phase("resume_rejected").error(e.what()));
    throw CloudWorkspaceStoreError("数据库检查未通过，为保护数据仍保持暂停写入");
  }
  std::string before = audit_row->get_text("before_sha256"), target = audit_row->get_text("target_sha256");
  // A match with the before fingerprint wins over a match with the target, and a database matching
  // neither stays paused.
  std::string outcome = !before.empty() && current == before   ? "recovered_original"
                        : !target.empty() && current == target ? "recovered_target"
                                                               : "";
  if (outcome.empty()) {
    audit(f.owner_id, Change().phase("resume_rejected").error("current database did not match a recorded safe fingerprint"));
    throw CloudWorkspaceStoreError("当前数据库与已记录的安全指纹不一致，仍保持暂停写入");
  }
  // error("") clears the earlier error, and resume_actor also stamps resume_checked_at.
  audit(f.owner_id, Change().status(outcome).phase("resume_verified").error("").resume_actor(actor).finish());
  reopen_after_restore(id, f.owner_id, "数据库检查通过但无法确认写入状态，仍保持暂停写入");
  Json out = recovery_record(id);
  out["message"] = "数据库检查通过，已恢复写入";
  return out;
}

// ---- downloads -------------------------------------------------------------

VerifiedDatabase CloudWorkspaceStore::verified_database(const std::string& text) {
  std::string id = workspace_id(text);
  // status_record also checks that the row is active. The digest added below is the content
  // fingerprint, not the file's byte hash.
  Json record = status_record(id);
  fs::path live = live_path(id);
  if (!fs::exists(live)) throw CloudWorkspaceStoreError("云端数据库文件不存在");
  require_integrity(live);
  record["sha256"] = content_fingerprint(live);
  return {live, record};
}

ExportSnapshot CloudWorkspaceStore::export_snapshot(const std::string& text) {
  std::string id = workspace_id(text);
  read_row(id);
  fs::path live = live_path(id);
  if (!fs::exists(live)) throw CloudWorkspaceStoreError("云端数据库文件不存在");
  require_integrity(live);
  fs::path folder = root_ / "exports";
  fs::create_directories(folder);
  // Eight random hex characters keep two exports of one workspace from taking the same name.
  fs::path target = folder / ("cloud-export-" + id + "-" + random_hex(8) + ".db");
  try {
    snapshot_database(live, target);
  } catch (...) {
    // A partial or unsound export is removed before the error goes on.
    storage::remove_database_file(target);
    throw;
  }
  // An export reports the plain file digest and size of the new copy.
  return {target, sha256_file_hex(target), file_bytes(target)};
}

std::string CloudWorkspaceStore::record_storage_audit(const std::string& text, const std::string& action,
                                                      const std::string& source_name, const std::string& sha256,
                                                      int64_t size_bytes, const RestoreActor& actor,
                                                      const std::string& status) {
  std::string id = workspace_id(text);
  read_row(id);
  // Only the two download actions, with the statuses prepared and failed, are accepted.
  if (action != "backup_download" && action != "database_download")
    throw CloudWorkspaceStoreError("云端存储审计动作无效");
  if (status != "prepared" && status != "failed") throw CloudWorkspaceStoreError("云端存储审计状态无效");
  ControlDatabase::StorageAudit row;
  row.workspace_id = id;
  row.action = action;
  row.source_name = source_name;
  row.sha256 = sha256;
  row.status = status;
  row.size_bytes = size_bytes;
  row.actor = actor;
  return control_.insert_storage_audit(row);
}

// ---- the process's store ---------------------------------------------------

CloudWorkspaceStore& cloud_workspace_store() {
  // The configuration is fixed for the life of a server process; a test
  // process that installs another one gets a store of its own, and the
  // earlier stores stay alive for anyone still holding them.
  static std::mutex mutex;
  static std::vector<std::unique_ptr<CloudWorkspaceStore>> stores;
  std::lock_guard<std::mutex> lock(mutex);
  const auto& c = config();
  // A new store is built only when the root or the control path differs from the latest store's.
  // Limits are read from the configuration at that moment, so a change to a limit alone does not
  // build a new store.
  if (stores.empty() || stores.back()->tenant_root() != c.cloud_tenant_root ||
      stores.back()->control_path() != c.cloud_workspace_control_path) {
    CloudStoreLimits limits;
    limits.max_database_bytes = c.cloud_max_database_bytes;
    limits.manual_backup_limit = c.cloud_manual_backup_limit;
    limits.max_backup_bytes = c.cloud_max_backup_bytes;
    stores.push_back(
        std::make_unique<CloudWorkspaceStore>(c.cloud_tenant_root, c.cloud_workspace_control_path, limits));
  }
  return *stores.back();
}

}  // namespace app::services::cloud_store
