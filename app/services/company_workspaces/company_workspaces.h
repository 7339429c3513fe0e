#pragma once
// The local database of each company that keeps its data on this computer:
// opening it at sign-in (with a one-time compatibility upgrade after a
// program update), creating an empty one, and writing the signed-in identity
// of the account service into it. Every failure is a WorkspaceUnavailable
// with a message for the person (answered 409 unless a caller says
// otherwise).
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/json.h"

namespace app::services::company_workspaces {

class WorkspaceUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* COMPATIBILITY_MIGRATION_REVISION = "2026-08-15-1";

// The file must exist ("本机尚未找到该公司的本地数据") and pass a quick check
// ("本地数据完整性检查未通过").
void inspect_existing_workspace(const std::filesystem::path& database);

// Repairs that the service's start-up runs on the main database after
// initialization (default ledgers of every project, system stamp taxes of the
// contracts) belong to areas above this one: the composition sets them once
// and every workspace brought up to date here runs them after its own
// initialization. Unset: nothing runs.
using WorkspaceRepairs = std::function<void(const std::filesystem::path& database)>;
void set_workspace_repairs(WorkspaceRepairs repairs);

// initialize_database on a workspace file, then the repairs above.
void initialize_workspace_database(const std::filesystem::path& database);

// SHA-256 (hex) of the schema script followed by the revision text.
std::string compatibility_fingerprint();
std::filesystem::path compatibility_marker(const std::filesystem::path& database);
bool needs_compatibility_upgrade(const std::filesystem::path& database);
void mark_workspace_compatible(const std::filesystem::path& database);

struct OpenedWorkspace {
  std::string company_code;
  std::filesystem::path database_path;
  std::optional<std::filesystem::path> pre_upgrade_backup;
};
// The identity's company database: inspected, upgraded once per schema
// change (a copy is kept beside it; a failed upgrade puts the copy back), the
// identity written into it and the workspace registered in the index.
OpenedWorkspace open_existing_network_company_workspace(const Json& identity);
// A new empty database for the identity's company; `reason` must be
// "self_registration", "cloud_initialization" or "user_confirmed_empty".
OpenedWorkspace initialize_new_network_company_workspace(const Json& identity, const std::string& reason);

// Upload limit of a restore.
inline constexpr int64_t MAX_RESTORE_UPLOAD_BYTES = 536870912;  // 512 MiB

// A database left by an older version under another folder name of the
// workspace folder that may belong to the signed-in company. The path is
// never sent to the client.
struct Candidate {
  std::string candidate_code;  // the safe form of its folder name
  std::string company_name;
  int64_t file_size = 0;
  double updated_at = 0;  // modification time, seconds since the epoch
  std::filesystem::path path;
  Json to_json() const;
};
// None when the company's own database exists, when the workspace folder does
// not, or when the identity's company name is blank; otherwise every sound
// project_settlement.db one folder below it that holds exactly one company
// row of the identity's (trimmed) name, in path order.
std::vector<Candidate> discover_legacy_network_company_workspaces(const Json& identity);

struct LinkResult {
  std::string workspace_code;
  std::string candidate_code;
  std::filesystem::path database_path;
  Json to_json() const;  // with source_preserved true
};
// Copies the candidate into a staging file, brings the copy up to date, gives
// it the identity's company and member, checks it and installs it as the
// company's database. The candidate file itself is never changed; a failure
// leaves no trace.
LinkResult link_existing_network_company_workspace(const Json& identity, const std::string& candidate_code);

struct RestoreResult {
  std::string workspace_code;
  std::string file_name;
  std::filesystem::path database_path;
  std::optional<Json> protected_backup;  // the backup record taken before, or none
  Json to_json() const;
};
// Makes the uploaded database file the company's database: the file must
// belong to the company; an existing database is first kept as a
// "before_restore" backup; the file is staged, brought up to date and checked
// before it is installed. A failure puts the previous state back.
RestoreResult restore_external_network_company_workspace(const Json& identity, const std::filesystem::path& uploaded,
                                                         const std::string& file_name);

// Copies `backup` over the live `database` through SQLite's backup facility
// (30 s busy timeout), then folds its write-ahead journal back in.
void restore_workspace_backup(const std::filesystem::path& backup, const std::filesystem::path& database);

// The file must be a company database ("所选文件不是有效的公司数据库" /
// "所选文件不是可识别的公司数据库") with a company row of the identity's
// company code ("不能恢复其他公司的备份").
void verify_workspace_company(const Json& identity, const std::filesystem::path& file);

// Writes the identity's company row and signed-in member into `database`
// and, with `register_it`, registers the workspace in the index.
void sync_network_identity_into_workspace(const Json& identity, const std::filesystem::path& database,
                                          bool register_it = true);

// The safe code of the identity's company (its company_code).
std::string identity_workspace_code(const Json& identity);

}  // namespace app::services::company_workspaces
