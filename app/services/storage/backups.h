#pragma once
// The local backup catalogue of one database: backups are plain files in the
// "backups" folder beside the database; kind and time come from the name (or
// the modification time), the company from the name or the content.
//
// Every copy goes through SQLite's online backup facility into a hidden
// temporary file that is checked and only then given its final name, so an
// unfinished copy is never listed. All failures are ValidationError with one
// of the catalogue's messages.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/services/storage/backup_names.h"
#include "app/services/storage/sqlite_files.h"

namespace app::services::storage {

inline constexpr int DAILY_RETENTION = 7;
inline constexpr int MONTHLY_RETENTION = 6;
inline constexpr int BEFORE_RESTORE_RETENTION = 3;
// A restore waits this long for other users of the database.
inline constexpr int RESTORE_BUSY_TIMEOUT_MS = 30000;

struct BackupRecord {
  std::string file_name;
  std::string created_at;  // ISO local date-time to the second
  std::string backup_type;
  std::string backup_type_text;
  std::string location;
  std::string location_text;
  std::string source;
  int64_t size_bytes = 0;
  std::string sha256;
  // Ordering helpers (not part of the answer).
  int suffix = 1;
  int64_t mtime_ns = 0;
  std::filesystem::path path;

  Json to_json() const;
};

std::filesystem::path backup_directory(const std::filesystem::path& database);

BackupRecord create_local_backup(const std::filesystem::path& database, int64_t company_id,
                                 const std::string& kind = "manual", std::optional<Moment> moment = std::nullopt,
                                 const CopyOptions& copy = {});

// Keeps a database file fetched from the cloud as a "downloaded" backup of
// `database`. No retention runs.
BackupRecord save_cloud_copy(const std::filesystem::path& source_file, const std::filesystem::path& database,
                             int64_t company_id, std::optional<Moment> moment = std::nullopt);

// Takes today's daily backup when the company has none dated today.
std::optional<BackupRecord> ensure_daily_backup(const std::filesystem::path& database, int64_t company_id,
                                                std::optional<Moment> moment = std::nullopt);

// The company's backups, newest first (ties: higher suffix, newer file, name).
// Without `with_digest` the sha256 fields stay empty (counts and sizes only).
std::vector<BackupRecord> list_local_backups(const std::filesystem::path& database, int64_t company_id,
                                             bool with_digest = true);

struct RestoreResult {
  std::string restored_from;
  std::optional<BackupRecord> protected_backup;
};
// Restores `file_name` over `database`: the backup is staged, checked and
// brought to the current schema, a protective copy of the database is
// taken, and the staged copy is installed through the backup facility. On a
// failed install the protective copy is put back.
RestoreResult restore_local_backup(const std::filesystem::path& database, int64_t company_id,
                                   const std::string& file_name, std::optional<Moment> moment = std::nullopt,
                                   int busy_timeout_ms = RESTORE_BUSY_TIMEOUT_MS);

// The verified path of one backup (for uploads to the cloud).
std::filesystem::path local_backup_path(const std::filesystem::path& database, int64_t company_id,
                                        const std::string& file_name);

// Monthly copies from the newest daily copy of each earlier month, then the
// fixed retention of each automatic kind. Files named in `keep` are never
// deleted.
void apply_local_retention(const std::filesystem::path& database, int64_t company_id,
                           std::optional<Moment> moment = std::nullopt, const std::set<std::string>& keep = {});

// The ids of the `customer_companies` rows of a database file in id order;
// nullopt when the file has no such table with id, company_code and
// company_name.
std::optional<std::vector<int64_t>> company_ids_in(const std::filesystem::path& file);

// Integrity check of a backup candidate: throws "数据库备份文件无效" for a
// file that is not a database of this system, "数据库完整性校验失败" for a
// damaged one.
void check_backup_file(const std::filesystem::path& file);

}  // namespace app::services::storage
