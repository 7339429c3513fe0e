/*
 * Prepares the data directory before the main database opens. It clears leftover temporary files,
 * moves a database from the legacy directory once when the new location has none, then takes at
 * most one start-up copy per local day and trims older copies. Each copy is written to a hidden
 * temporary file by copy_database and only then published without replacing an existing name.
 */
#include "app/services/storage/preparation.h"

#include <algorithm>
#include <vector>

#include "app/core/logging.h"
#include "app/core/paths.h"
#include "app/db/database.h"
#include "app/services/storage/sqlite_files.h"

namespace app::services::storage {

namespace fs = std::filesystem;

namespace {

// Copies a database into a temporary file of `folder`: through the backup
// facility, or byte for byte with its modification time when SQLite refuses
// the file as a database. The caller publishes the temporary file.
void copy_database(const fs::path& source, const fs::path& temp) {
  try {
    backup_to_new_file(source, temp);
  } catch (const db::DbError& e) {
    logger()->warn("数据库文件按字节复制：{}：{}", source.string(), e.what());
    // The failed backup may have left a partial file with side files, and copy_file with default
    // options refuses an existing target, so they are removed first.
    remove_database_file(temp);
    fs::copy_file(source, temp);
    // The copy keeps the source's modification time rather than the time of copying.
    fs::last_write_time(temp, fs::last_write_time(source));
  }
}

// Unfinished copies left by an interrupted process.
void remove_stale_temporaries(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm;
    // Errors land in `rm` and are ignored, so a leftover that cannot be deleted does not stop
    // start-up.
    if (is_temporary_name(it->path().filename().string())) fs::remove(it->path(), rm);
  }
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec)) return true;
  // When either path is missing, equivalent cannot answer, so normalised paths are compared; this
  // stops the move when both names point at one place.
  return canonical_or_normal(a) == canonical_or_normal(b);
}

std::vector<std::string> startup_copies(const fs::path& backups_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(backups_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (startup_copy_day(name)) names.push_back(name);
  }
  std::sort(names.rbegin(), names.rend());  // newest first
  return names;
}

}  // namespace

void apply_startup_retention(const fs::path& backups_dir, int retain) {
  auto names = startup_copies(backups_dir);
  // A negative retain acts as zero and deletes every copy; with retain 3 and five names, names[3]
  // and names[4] are removed.
  for (size_t i = static_cast<size_t>(std::max(retain, 0)); i < names.size(); ++i)
    remove_database_file(backups_dir / names[i]);  // a file that cannot be deleted is skipped
}

PreparedStorage prepare_local_database_storage(const fs::path& data_dir, const fs::path& legacy_data_dir,
                                               const std::string& file_name, bool startup_copy,
                                               std::optional<Moment> moment) {
  Moment now = moment.value_or(std::chrono::system_clock::now());
  fs::create_directories(data_dir);
  PreparedStorage out;
  out.database = data_dir / file_name;
  fs::path backups = data_dir / "backups";
  remove_stale_temporaries(data_dir);
  remove_stale_temporaries(backups);

  std::error_code ec;
  fs::path legacy = legacy_data_dir.empty() ? fs::path() : legacy_data_dir / file_name;
  if (!fs::exists(out.database, ec) && !legacy.empty() && fs::is_regular_file(legacy, ec) &&
      !same_file(legacy, out.database)) {
    TemporaryDatabase temp{temporary_name(data_dir, "legacy-move")};
    copy_database(legacy, temp.path);
    // Returns false when the database appeared meanwhile, leaving moved_from_legacy false and the
    // existing file untouched.
    out.moved_from_legacy = publish_no_replace(temp.path, out.database);
  }

  if (!startup_copy || out.moved_from_legacy || !fs::is_regular_file(out.database, ec)) return out;
  fs::create_directories(backups);
  std::string today = local_day(now);
  for (const auto& name : startup_copies(backups)) {
    // A copy dated today is reused, but retention still runs.
    if (*startup_copy_day(name) == today) {
      out.startup_copy = backups / name;
      apply_startup_retention(backups);
      return out;
    }
  }
  TemporaryDatabase temp{temporary_name(backups, "startup")};
  copy_database(out.database, temp.path);
  out.startup_copy = publish_exclusive(temp.path, backups, [&](int attempt) {
    // Each retry moves the moment by one microsecond, so a name already taken yields a
    // neighbouring name on the next attempt.
    return startup_copy_name(now + std::chrono::microseconds(attempt - 1));
  });
  apply_startup_retention(backups);
  return out;
}

}  // namespace app::services::storage
