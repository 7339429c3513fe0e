#pragma once
// The cloud backups of one workspace as files: kinds with their labels and
// how many of each are kept, file names, the record of a file, which files a
// new backup makes obsolete and which months still need a monthly copy.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/services/cloud_store/cloud_time.h"

namespace app::services::cloud_store {

struct CloudBackupKind {
  const char* code;
  const char* type_text;
  const char* source;
  int64_t keep;  // 0: the manual limit of the store
};
// nullptr for an unknown kind.
const CloudBackupKind* cloud_backup_kind(std::string_view code);

// "project_settlement_cloud_{kind}_{YYYYMMDD_HHMMSS_ffffff}.db"
std::string cloud_backup_name(std::string_view kind, const std::string& stamp);
// The kind that the name carries, "manual" when none.
std::string kind_of_name(const std::string& file_name);
// The "YYYYMMDD_HHMMSS_ffffff" of a cloud backup name (empty when none).
std::string stamp_of_name(const std::string& file_name);

// The ".db" files of a backup folder (names only), newest name first.
std::vector<std::string> backup_file_names(const std::filesystem::path& folder);
// Total size of the ".db" files in a folder, 0 when it is missing.
int64_t backup_folder_bytes(const std::filesystem::path& folder);

// The record of one backup file (its fingerprint is passed in).
Json backup_record(const std::filesystem::path& file, const std::string& sha256);

// Names beyond the newest N of their kind (N per kind, manual: `manual_keep`).
std::vector<std::string> obsolete_backups(const std::vector<std::string>& names, int64_t manual_keep);

// For every month (YYYYMM) before `current_month` that has daily backups but
// no monthly one, the newest daily backup of that month.
std::vector<std::string> dailies_to_promote(const std::vector<std::string>& names, const std::string& current_month);

}  // namespace app::services::cloud_store
