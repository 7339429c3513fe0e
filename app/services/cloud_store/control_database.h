#pragma once
// The cloud control database: the workspaces' control rows, the restore
// audit and the storage audit. Every connection has the 10 s busy timeout and
// write-ahead journaling; every change of a freeze or an audit runs in an
// immediate transaction, so that two processes cannot both claim a
// workspace.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/db/database.h"

namespace app::services::cloud_store {

// Who acts on a restore or a download (texts cut to 200, 100, 500 characters
// when stored).
struct RestoreActor {
  std::string account_id;
  std::string client_ip;
  std::string user_agent;
};

class ControlDatabase {
 public:
  explicit ControlDatabase(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // Creates the tables and indexes when missing, adds the freeze columns to
  // an older table and gives frozen rows without an owner theirs.
  void prepare();

  std::optional<db::Row> workspace_row(const std::string& workspace_id);
  // Runs `f` in an immediate transaction of the control database.
  void in_immediate_transaction(const std::function<void(db::Connection&)>& f);

  // Restore audit rows.
  struct AuditStart {
    std::string operation_id, workspace_id, source_type, source_name, status, phase, target_sha256,
        error_summary;
    RestoreActor actor;
  };
  void insert_restore_audit(const AuditStart& start);
  // The fields one audit update sets, named as they are set:
  //   AuditChange().status("success").phase("completed").finish()
  struct AuditChange {
    std::optional<std::string> status_, phase_, error_, before_sha256_, protected_backup_;
    std::optional<RestoreActor> resume_actor_;  // also sets resume_checked_at
    bool finished_ = false;
    AuditChange& status(std::string v) { status_ = std::move(v); return *this; }
    AuditChange& phase(std::string v) { phase_ = std::move(v); return *this; }
    AuditChange& error(std::string v) { error_ = std::move(v); return *this; }
    AuditChange& before_sha256(std::string v) { before_sha256_ = std::move(v); return *this; }
    AuditChange& protected_backup(std::string v) { protected_backup_ = std::move(v); return *this; }
    AuditChange& resume_actor(RestoreActor v) { resume_actor_ = std::move(v); return *this; }
    AuditChange& finish() { finished_ = true; return *this; }
  };
  // Fails with "恢复审计记录不存在" when no row has the id.
  void update_restore_audit(const std::string& operation_id, const AuditChange& change);
  std::optional<db::Row> restore_audit(const std::string& operation_id);
  std::optional<db::Row> latest_restore_audit(const std::string& workspace_id);

  struct StorageAudit {
    std::string workspace_id, action, source_name, sha256, status;
    int64_t size_bytes = 0;
    RestoreActor actor;
  };
  // Returns the new row's operation id.
  std::string insert_storage_audit(const StorageAudit& audit);

 private:
  std::filesystem::path path_;
};

}  // namespace app::services::cloud_store
