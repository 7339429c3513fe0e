#pragma once
// File-level helpers for SQLite database files: consistent copies through
// SQLite's online backup facility, read-only inspection, file digests and
// the publication of a finished file under a name nobody else holds.
//
// A database file is never copied byte for byte while it may be in use; the
// backup facility reads a consistent snapshot (write-ahead journal included).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app::services::storage {

struct CopyOptions {
  // How long the copy waits for other users of the target (and source).
  int busy_timeout_ms = 10000;
  // Pages copied per step; the source snapshot is held across all steps.
  int pages_per_step = 256;
  // Called after every step with the pages still to copy and the total.
  std::function<void(int remaining, int total)> on_progress;
};

// Copies `source` into a new file `target` (which must not exist yet; its
// folder is created). The target is left in rollback-journal mode so that it
// is one self-contained file. Throws db::DbError when SQLite refuses the
// source; the partly written target is removed on failure.
void backup_to_new_file(const std::filesystem::path& source, const std::filesystem::path& target,
                        const CopyOptions& options = {});

// Copies `source` over the live database `target` through the backup
// facility (never by renaming files), waiting up to options.busy_timeout_ms
// for other connections, then folds the write-ahead journal back into the
// file (checkpoint TRUNCATE). The target keeps its own journal mode. The
// pooled connections of the target are retired (db::drain_pool).
void backup_over_database(const std::filesystem::path& source, const std::filesystem::path& target,
                          const CopyOptions& options = {});

// The result of PRAGMA quick_check on a read-only connection.
enum class CheckOutcome { Ok, NotADatabase, Damaged };
struct CheckResult {
  CheckOutcome outcome = CheckOutcome::Ok;
  std::string detail;  // the first line of the check, or SQLite's message
  bool ok() const { return outcome == CheckOutcome::Ok; }
};
// A file without the SQLite header (including an empty file) is not a
// database; a file whose check does not answer "ok" is damaged.
CheckResult quick_check(const std::filesystem::path& path);

// True when the file starts with the SQLite 3 header.
bool has_sqlite_header(const std::filesystem::path& path);

// Moves the finished file `temp` to `target` unless `target` exists; the
// check and the move are one atomic step. False when the name is taken.
// Pooled connections of `target` are retired after the move.
bool publish_no_replace(const std::filesystem::path& temp, const std::filesystem::path& target);

// Moves the finished file `temp` to the first free name that `name_for`
// gives for attempts 1, 2, 3, ... in `folder`. A name is taken atomically
// (no check-then-write race): an existing file is never replaced. Returns the
// final path.
std::filesystem::path publish_exclusive(const std::filesystem::path& temp, const std::filesystem::path& folder,
                                        const std::function<std::string(int attempt)>& name_for);

// A fresh hidden temporary name in `folder` for building `purpose` (never
// ending in ".db", so unfinished files are never taken for backups).
std::filesystem::path temporary_name(const std::filesystem::path& folder, const std::string& purpose);
bool is_temporary_name(const std::string& file_name);

// Removes a database file and its -wal, -shm and -journal companions, after
// closing its pooled connections.
// Returns false when the main file could not be removed (a missing file is
// no error).
bool remove_database_file(const std::filesystem::path& path);

// A temporary database file removed (with its companions) when the object
// goes away; harmless once the file has been published under another name.
struct TemporaryDatabase {
  std::filesystem::path path;
  ~TemporaryDatabase() { remove_database_file(path); }
};

// The page size of a database file (read-only), and a rewrite of a private
// file (no other connection may use it) to another page size. A write-ahead
// database only accepts a backup of its own page size.
int page_size_of(const std::filesystem::path& path);
void rewrite_page_size(const std::filesystem::path& path, int page_size);

// Names of the tables of a database, read-only.
std::vector<std::string> table_names(const std::filesystem::path& path);

}  // namespace app::services::storage
