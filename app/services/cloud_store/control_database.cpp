/*
 * Keeps the SQLite control database of cloud workspaces, with its restore and storage audit logs.
 * prepare must run first: in one transaction it creates any missing tables and indexes, adds the
 * freeze columns to older workspace tables and fills in freeze owners. Every other method opens
 * the database at path_ on each call. Audit texts are cut to fixed limits before writing, and
 * times are UTC ISO texts from iso_now.
 */
#include "app/services/cloud_store/control_database.h"

#include <algorithm>

#include "app/core/crypto.h"
#include "app/core/strings.h"
#include "app/services/cloud_store/cloud_time.h"
#include "app/services/cloud_store/errors.h"

namespace app::services::cloud_store {

namespace {

const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS cloud_workspaces (
  workspace_id TEXT PRIMARY KEY,
  storage_key TEXT NOT NULL UNIQUE,
  legacy_tenant_id TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'disabled', 'error')),
  first_initialized_at TEXT NOT NULL,
  last_import_at TEXT,
  last_import_sha256 TEXT,
  last_connected_at TEXT,
  last_backup_at TEXT,
  last_backup_status TEXT NOT NULL DEFAULT 'unknown' CHECK (last_backup_status IN ('unknown', 'ok', 'warning', 'error')),
  last_error TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  write_frozen INTEGER NOT NULL DEFAULT 0,
  migration_id TEXT NOT NULL DEFAULT '',
  freeze_owner_type TEXT NOT NULL DEFAULT '',
  freeze_owner_id TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS cloud_restore_audit_logs (
  operation_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  actor_account_id TEXT NOT NULL DEFAULT '',
  client_ip TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT '',
  resume_actor_account_id TEXT NOT NULL DEFAULT '',
  resume_client_ip TEXT NOT NULL DEFAULT '',
  resume_user_agent TEXT NOT NULL DEFAULT '',
  resume_checked_at TEXT,
  source_type TEXT NOT NULL,
  source_name TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  phase TEXT NOT NULL DEFAULT '',
  before_sha256 TEXT NOT NULL DEFAULT '',
  target_sha256 TEXT NOT NULL DEFAULT '',
  protected_backup TEXT NOT NULL DEFAULT '',
  error_summary TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  finished_at TEXT,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_cloud_restore_audit_workspace
  ON cloud_restore_audit_logs (workspace_id, started_at DESC);
CREATE TABLE IF NOT EXISTS cloud_storage_audit_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  operation_id TEXT NOT NULL UNIQUE,
  workspace_id TEXT NOT NULL,
  action TEXT NOT NULL,
  source_name TEXT NOT NULL DEFAULT '',
  sha256 TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0 CHECK (size_bytes >= 0),
  actor_account_id TEXT NOT NULL DEFAULT '',
  client_ip TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cloud_storage_audit_workspace
  ON cloud_storage_audit_logs (workspace_id, created_at DESC);
)SQL";

// Columns that older control tables lack, with their definitions.
const char* const kFreezeColumns[][2] = {
    {"write_frozen", "INTEGER NOT NULL DEFAULT 0"},
    {"migration_id", "TEXT NOT NULL DEFAULT ''"},
    {"freeze_owner_type", "TEXT NOT NULL DEFAULT ''"},
    {"freeze_owner_id", "TEXT NOT NULL DEFAULT ''"},
};

void add_missing_columns(db::Connection& conn) {
  std::vector<std::string> have;
  for (const auto& row : conn.fetch_all("PRAGMA table_info(cloud_workspaces)")) have.push_back(row["name"].as_text());
  for (const auto& column : kFreezeColumns) {
    if (std::find(have.begin(), have.end(), column[0]) != have.end()) continue;
    conn.exec_script(std::string("ALTER TABLE cloud_workspaces ADD COLUMN ") + column[0] + " " + column[1]);
  }
}

void repair_freeze_owners(db::Connection& conn) {
  // A frozen row with no owner but a migration id becomes owned by that migration.
  conn.execute(
      "UPDATE cloud_workspaces SET freeze_owner_type = 'migration', freeze_owner_id = migration_id "
      "WHERE write_frozen = 1 AND migration_id <> '' AND freeze_owner_type = ''");
  // Runs after the migration update, so only the frozen rows it left without an owner type are
  // marked legacy.
  conn.execute(
      "UPDATE cloud_workspaces SET freeze_owner_type = 'legacy', freeze_owner_id = 'legacy-frozen' "
      "WHERE write_frozen = 1 AND freeze_owner_type = ''");
}

std::string cut(const std::string& text, size_t max_chars) { return utf8_prefix(text, max_chars); }

}  // namespace

void ControlDatabase::prepare() {
  db::Connection conn(path_);
  db::Transaction tx(conn, true);
  conn.exec_script(kSchema);
  add_missing_columns(conn);
  repair_freeze_owners(conn);
  // Commits only after schema creation, column additions and the repair have all run in the one
  // transaction.
  tx.commit();
}

std::optional<db::Row> ControlDatabase::workspace_row(const std::string& workspace_id) {
  return db::fetch_one("SELECT * FROM cloud_workspaces WHERE workspace_id = ?", {workspace_id}, path_);
}

void ControlDatabase::in_immediate_transaction(const std::function<void(db::Connection&)>& f) {
  db::unit_of_work([&](db::Connection& conn) { f(conn); }, true, path_);
}

void ControlDatabase::insert_restore_audit(const AuditStart& s) {
  // Each text is cut to its limit: account id 200, client IP 100, user agent 500, source name 255,
  // error summary 500. started_at and updated_at each come from iso_now.
  db::execute(
      "INSERT INTO cloud_restore_audit_logs (operation_id, workspace_id, actor_account_id, client_ip, user_agent, "
      "source_type, source_name, status, phase, target_sha256, error_summary, started_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {s.operation_id, s.workspace_id, cut(s.actor.account_id, 200), cut(s.actor.client_ip, 100),
       cut(s.actor.user_agent, 500), s.source_type, cut(s.source_name, 255), s.status, s.phase, s.target_sha256,
       cut(s.error_summary, 500), iso_now(), iso_now()},
      path_);
}

void ControlDatabase::update_restore_audit(const std::string& operation_id, const AuditChange& c) {
  std::string sets;
  db::Params params;
  // Each call appends one placeholder and its value in the same order, so params line up with the
  // SET list.
  auto set = [&](const char* column, const std::string& value) {
    sets += std::string(column) + " = ?, ";
    params.emplace_back(value);
  };
  if (c.status_) set("status", *c.status_);
  if (c.phase_) set("phase", *c.phase_);
  if (c.error_) set("error_summary", cut(*c.error_, 500));
  if (c.before_sha256_) set("before_sha256", *c.before_sha256_);
  if (c.protected_backup_) set("protected_backup", *c.protected_backup_);
  // A resume actor fills all four resume columns and stamps the check time with the current time.
  if (c.resume_actor_) {
    set("resume_actor_account_id", cut(c.resume_actor_->account_id, 200));
    set("resume_client_ip", cut(c.resume_actor_->client_ip, 100));
    set("resume_user_agent", cut(c.resume_actor_->user_agent, 500));
    set("resume_checked_at", iso_now());
  }
  if (c.finished_) set("finished_at", iso_now());
  set("updated_at", iso_now());
  // updated_at is always set, so sets is never empty here; dropping the last two characters
  // removes the trailing ", ".
  sets.resize(sets.size() - 2);
  // The operation id goes last, to match the WHERE placeholder.
  params.emplace_back(operation_id);
  in_immediate_transaction([&](db::Connection& conn) {
    conn.execute("UPDATE cloud_restore_audit_logs SET " + sets + " WHERE operation_id = ?", params);
    // Zero changed rows means the operation id is unknown. The throw leaves the transaction and
    // reaches the caller.
    if (conn.changes() == 0) throw CloudWorkspaceStoreError("恢复审计记录不存在");
  });
}

std::optional<db::Row> ControlDatabase::restore_audit(const std::string& operation_id) {
  return db::fetch_one("SELECT * FROM cloud_restore_audit_logs WHERE operation_id = ?", {operation_id}, path_);
}

std::optional<db::Row> ControlDatabase::latest_restore_audit(const std::string& workspace_id) {
  // started_at texts share one fixed-width UTC format, so text order is time order. On equal
  // times, the row inserted later wins.
  return db::fetch_one(
      "SELECT * FROM cloud_restore_audit_logs WHERE workspace_id = ? ORDER BY started_at DESC, rowid DESC LIMIT 1",
      {workspace_id}, path_);
}

std::string ControlDatabase::insert_storage_audit(const StorageAudit& a) {
  std::string operation_id = uuid4();
  // The generated operation id is returned so the caller can refer to the row. A negative size is
  // stored as 0 to satisfy the size_bytes CHECK.
  db::execute(
      "INSERT INTO cloud_storage_audit_logs (operation_id, workspace_id, action, source_name, sha256, size_bytes, "
      "actor_account_id, client_ip, user_agent, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {operation_id, a.workspace_id, a.action, cut(a.source_name, 255), cut(a.sha256, 128),
       a.size_bytes < 0 ? int64_t{0} : a.size_bytes, cut(a.actor.account_id, 200), cut(a.actor.client_ip, 100),
       cut(a.actor.user_agent, 500), a.status, iso_now()},
      path_);
  return operation_id;
}

}  // namespace app::services::cloud_store
