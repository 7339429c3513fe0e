#pragma once
// The cloud workspace store: one SQLite database per company workspace under
// the tenant root ("workspaces/{id}/project_settlement.db", backups in
// "workspaces/{id}/backups/"), the control database with each workspace's
// control row and the restore and download audits, backups with retention
// and a space quota, the upload of a whole database, restore with a
// fingerprint-checked rollback, consistent export copies, and the write
// coordination of business requests.
//
// Every failure is a CloudWorkspaceStoreError carrying the message to
// answer. An operation whose outcome is in doubt ends with writes paused and
// a message saying so; writes reopen only on data that matches a recorded
// fingerprint.
//
// Locks: per workspace, a re-entrant store lock serialises folder creation,
// whole backups (snapshot, promotion, retention, quota, clean-up) and the
// final copy of a replacement; the write coordinator counts writes and holds
// the gate. A restore takes the coordinator first and the store lock inside
// its steps, never the other way round.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/services/cloud_store/cloud_time.h"
#include "app/services/cloud_store/control_database.h"
#include "app/services/cloud_store/errors.h"
#include "app/services/cloud_store/write_coordinator.h"

namespace app::services::cloud_store {

struct CloudStoreLimits {
  int64_t max_database_bytes = 536870912;
  int64_t manual_backup_limit = 5;
  int64_t max_backup_bytes = 10737418240LL;
  std::chrono::milliseconds restore_wait{60000};
  // Called as a restore enters "protecting", "replacing" and "verifying";
  // a throw there fails the restore at that step (tests of the rollback).
  std::function<void(std::string_view phase)> on_restore_phase;
};

struct BackupFile {
  std::filesystem::path path;
  Json record;
};
struct VerifiedDatabase {
  std::filesystem::path path;
  Json status;  // the status record with "sha256" (content fingerprint)
};
struct ExportSnapshot {
  std::filesystem::path path;  // a temporary ".db" file the caller deletes
  std::string sha256;
  int64_t size_bytes = 0;
};

class CloudWorkspaceStore {
 public:
  // Creates the control database's tables when missing and repairs freeze
  // owners. Fails with "云端备份数量和容量上限必须大于0" for a manual limit or
  // backup space of 0 or less.
  CloudWorkspaceStore(std::filesystem::path tenant_root, std::filesystem::path control_path,
                      CloudStoreLimits limits = {});

  // The canonical workspace id, or "workspace_id格式不正确".
  static std::string workspace_id(const std::string& text);

  Json ensure_workspace(const std::string& workspace_id, const std::string& legacy_tenant_id = "");
  Json status(const std::string& workspace_id);
  std::filesystem::path database_path(const std::string& workspace_id) const;
  void touch_connected(const std::string& workspace_id);
  Json set_write_frozen(const std::string& workspace_id, bool frozen, const std::string& migration_id);
  bool writes_frozen(const std::string& workspace_id);
  CloudWriteLease begin_business_write(const std::string& workspace_id);

  Json list_backups(const std::string& workspace_id);
  Json create_backup(const std::string& workspace_id, const std::string& kind = "manual",
                     Moment at = std::chrono::system_clock::now());
  std::optional<Json> ensure_daily_backup(const std::string& workspace_id, Moment at = std::chrono::system_clock::now());
  Json run_due_backups(Moment at = std::chrono::system_clock::now());
  BackupFile backup_file(const std::string& workspace_id, const std::string& file_name);

  Json accept_database(const std::string& workspace_id, const std::filesystem::path& uploaded,
                       const std::string& expected_sha256, const std::string& migration_id);
  Json restore_database(const std::string& workspace_id, const std::filesystem::path& uploaded,
                        const std::string& expected_sha256, const RestoreActor& actor,
                        const std::string& source_type = "upload",
                        const std::string& source_name = "uploaded_database");
  Json restore_backup(const std::string& workspace_id, const std::string& file_name, const RestoreActor& actor);
  VerifiedDatabase verified_database(const std::string& workspace_id);
  ExportSnapshot export_snapshot(const std::string& workspace_id);

  Json recovery_status(const std::string& workspace_id);
  int mark_interrupted_restores();
  Json inspect_and_resume_writes(const std::string& workspace_id, const RestoreActor& actor);
  std::vector<std::string> all_workspace_ids();
  std::string record_storage_audit(const std::string& workspace_id, const std::string& action,
                                   const std::string& source_name, const std::string& sha256, int64_t size_bytes,
                                   const RestoreActor& actor, const std::string& status = "prepared");

  CloudWriteCoordinator& coordinator() { return coordinator_; }
  const std::filesystem::path& tenant_root() const { return root_; }
  const std::filesystem::path& control_path() const { return control_.path(); }

 private:
  std::filesystem::path workspace_folder(const std::string& id) const;
  std::filesystem::path backup_folder(const std::string& id) const;
  std::filesystem::path live_path(const std::string& id) const;
  std::recursive_mutex& store_lock(const std::string& id);

  db::Row read_row(const std::string& id);
  Json status_record(const std::string& id);
  Json recovery_record(const std::string& id);
  FreezeState freeze_state(const std::string& id);

  void snapshot_locked(const std::string& id, const std::filesystem::path& source,
                       const std::filesystem::path& target);
  void promote_monthly(const std::string& id, const std::vector<std::string>& names, Moment at);
  void apply_retention_and_quota(const std::string& id);
  void record_backup_outcome(const std::string& id, const std::string& error);
  bool backup_is_sound(const std::filesystem::path& file, std::string& sha256);

  void replace_live(const std::string& id, const std::filesystem::path& source);
  void put_back_after_failed_import(const std::string& id, const std::string& protected_name,
                                    const std::string& error);
  void freeze_for_restore(const std::string& id, const std::string& operation_id);
  void release_restore_freeze(const std::string& id, const std::string& operation_id);
  void reopen_after_restore(const std::string& id, const std::string& operation_id, const char* failure);

  struct RestorePlan;
  void wait_for_writes(RestorePlan& plan);
  void run_restore_steps(RestorePlan& plan);
  void roll_back(RestorePlan& plan, const std::string& error);
  void audit(const std::string& operation_id, ControlDatabase::AuditChange change);

  std::filesystem::path root_;
  ControlDatabase control_;
  CloudStoreLimits limits_;
  CloudWriteCoordinator coordinator_;
  std::mutex locks_mutex_;
  std::map<std::string, std::unique_ptr<std::recursive_mutex>> locks_;
  struct CheckedFile {
    int64_t size = 0;
    std::filesystem::file_time_type modified;
    bool sound = false;
    std::string sha256;
  };
  std::mutex checked_mutex_;
  std::map<std::string, CheckedFile> checked_;
};

// The process's store, built on first use from the configuration.
CloudWorkspaceStore& cloud_workspace_store();

}  // namespace app::services::cloud_store
