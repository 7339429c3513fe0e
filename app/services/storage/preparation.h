#pragma once
// Storage preparation run before the main database is initialized: the data
// directory, the one-time move of a database from the legacy data directory,
// and the start-up copy of the main database (at most one per day, the
// newest STARTUP_BACKUP_RETENTION kept).
#include <filesystem>
#include <optional>
#include <string>

#include "app/services/storage/backup_names.h"

namespace app::services::storage {

struct PreparedStorage {
  std::filesystem::path database;
  bool moved_from_legacy = false;
  std::optional<std::filesystem::path> startup_copy;
};

PreparedStorage prepare_local_database_storage(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& legacy_data_dir,
                                               const std::string& file_name, bool startup_copy,
                                               std::optional<Moment> moment = std::nullopt);

// Deletes all but the newest `retain` start-up copies (by name); files that
// cannot be deleted are skipped.
void apply_startup_retention(const std::filesystem::path& backups_dir, int retain = STARTUP_BACKUP_RETENTION);

}  // namespace app::services::storage
