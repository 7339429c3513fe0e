/*
 * Wraps raw SQLite files for the storage layer: online-backup copies into a new file or over a
 * live database, header and quick_check inspection, exclusive publishing of a temporary file under
 * its final name, and removal of a database with its side files. Copies open the source read-only
 * inside a read transaction and drive sqlite3_backup through run_backup, while Handle closes each
 * connection on every path. Publishing and removal call db::drain_pool on the affected path.
 */
#include "app/services/storage/sqlite_files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "app/core/crypto.h"
#include "app/core/strings.h"
#include "app/db/database.h"

namespace app::services::storage {

namespace fs = std::filesystem;

namespace {

// A raw SQLite handle closed on every path.
struct Handle {
  sqlite3* db = nullptr;
  ~Handle() {
    if (db) sqlite3_close_v2(db);
  }
};

[[noreturn]] void fail(sqlite3* db, int rc) {
  // Without a handle the message comes from the result code alone; with one, the thrown code is
  // the extended code.
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw db::DbError(db ? sqlite3_extended_errcode(db) : rc, msg);
}

void open_handle(Handle& h, const fs::path& path, int flags, int busy_timeout_ms) {
  int rc = sqlite3_open_v2(path.c_str(), &h.db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // On failure h.db may still hold a handle; fail reads its message and the Handle destructor
  // closes it.
  if (rc != SQLITE_OK) fail(h.db, rc);
  sqlite3_extended_result_codes(h.db, 1);
  sqlite3_busy_timeout(h.db, busy_timeout_ms);
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw db::DbError(sqlite3_extended_errcode(db), msg);
  }
}

// Opens the source read-only and starts a read transaction, so that every
// backup step sees one snapshot even while other connections write.
void open_source_snapshot(Handle& src, const fs::path& source, int busy_timeout_ms) {
  if (!fs::exists(source)) throw db::DbError(SQLITE_CANTOPEN, "unable to open database file");
  open_handle(src, source, SQLITE_OPEN_READONLY, busy_timeout_ms);
  exec(src.db, "BEGIN");
  // BEGIN alone takes no lock; this read starts the snapshot now, before the first backup step.
  exec(src.db, "SELECT count(*) FROM sqlite_master");
}

void run_backup(sqlite3* dst, sqlite3* src, int pages_per_step, const CopyOptions& options) {
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (!b) fail(dst, sqlite3_errcode(dst));
  int rc = SQLITE_OK;
  while (true) {
    rc = sqlite3_backup_step(b, pages_per_step);
    // Step returns SQLITE_OK while pages remain and SQLITE_DONE at the end; BUSY, LOCKED or any
    // error also ends the loop and fails below.
    if (rc != SQLITE_OK) break;
    if (options.on_progress) options.on_progress(sqlite3_backup_remaining(b), sqlite3_backup_pagecount(b));
  }
  // Progress is reported only after steps that left work; with pages_per_step -1 the first step
  // returns DONE, so this final (0, total) is the only report.
  if (rc == SQLITE_DONE && options.on_progress) options.on_progress(0, sqlite3_backup_pagecount(b));
  int finish = sqlite3_backup_finish(b);
  // finish runs before either failure is thrown, so the backup object is always released.
  if (rc != SQLITE_DONE) fail(dst, rc);
  if (finish != SQLITE_OK) fail(dst, finish);
}

}  // namespace

void backup_to_new_file(const fs::path& source, const fs::path& target, const CopyOptions& options) {
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  try {
    Handle src;
    open_source_snapshot(src, source, options.busy_timeout_ms);
    Handle dst;
    open_handle(dst, target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, options.busy_timeout_ms);
    run_backup(dst.db, src.db, options.pages_per_step > 0 ? options.pages_per_step : -1, options);
    // A copy of a write-ahead database carries the WAL mark; make the copy
    // a single self-contained file.
    exec(dst.db, "PRAGMA journal_mode = DELETE");
  } catch (...) {
    // Any failure deletes the partly written target and its side files before rethrowing.
    remove_database_file(target);
    throw;
  }
}

void backup_over_database(const fs::path& source, const fs::path& target, const CopyOptions& options) {
  Handle src;
  open_source_snapshot(src, source, options.busy_timeout_ms);
  Handle dst;
  open_handle(dst, target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, options.busy_timeout_ms);
  // All pages in one step: the target is written under one write lock.
  run_backup(dst.db, src.db, -1, options);
  exec(src.db, "COMMIT");
  sqlite3_stmt* st = nullptr;
  // The checkpoint folds WAL content into the main file; result rows are stepped through and
  // ignored, and a failed prepare is ignored too.
  if (sqlite3_prepare_v2(dst.db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
  }
  sqlite3_finalize(st);
  db::drain_pool(target);
}

bool has_sqlite_header(const fs::path& path) {
  static const char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  std::ifstream in(path, std::ios::binary);
  char buf[16] = {};
  // A file shorter than 16 bytes fails the read and counts as not a database.
  if (!in.read(buf, sizeof buf)) return false;
  return std::memcmp(buf, kHeader, sizeof buf) == 0;
}

CheckResult quick_check(const fs::path& path) {
  if (!has_sqlite_header(path)) return {CheckOutcome::NotADatabase, "file is not a database"};
  try {
    db::Connection conn = db::Connection::open_read_only(path);
    auto row = conn.fetch_one("PRAGMA quick_check");
    std::string first = row ? (*row)[0].as_text() : "";
    if (first == "ok") return {CheckOutcome::Ok, first};
    return {CheckOutcome::Damaged, first};
  } catch (const db::DbError& e) {
    // The low byte of an extended code is the primary code, so SQLITE_CANTOPEN_ISDIR still maps to
    // NotADatabase.
    int primary = e.code() & 0xFF;
    if (primary == SQLITE_NOTADB || primary == SQLITE_CANTOPEN) return {CheckOutcome::NotADatabase, e.what()};
    return {CheckOutcome::Damaged, e.what()};
  }
}

bool publish_no_replace(const fs::path& temp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    db::drain_pool(target);
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno == EINVAL || errno == ENOSYS) {
    // File systems without RENAME_NOREPLACE: a hard link is just as exclusive.
    if (::link(temp.c_str(), target.c_str()) == 0) {
      ::unlink(temp.c_str());
      db::drain_pool(target);
      return true;
    }
    if (errno == EEXIST) return false;
  }
  // Any other error, including a link failure other than EEXIST, is thrown as runtime_error.
  throw std::runtime_error("cannot publish " + target.string() + ": " + std::strerror(errno));
}

fs::path publish_exclusive(const fs::path& temp, const fs::path& folder,
                           const std::function<std::string(int attempt)>& name_for) {
  // Attempts count from 1, and at most 99999 names are tried.
  for (int attempt = 1; attempt < 100000; ++attempt) {
    fs::path target = folder / name_for(attempt);
    if (publish_no_replace(temp, target)) return target;
  }
  throw std::runtime_error("no free name for " + temp.string());
}

fs::path temporary_name(const fs::path& folder, const std::string& purpose) {
  return folder / ("." + purpose + "." + random_hex(8) + ".partial");
}

bool is_temporary_name(const std::string& file_name) {
  return starts_with(file_name, ".") && file_name.find(".partial") != std::string::npos;
}

bool remove_database_file(const fs::path& path) {
  db::drain_pool(path);
  std::error_code ec;
  // Side-file errors are ignored; only the main file decides the result, and a missing file counts
  // as removed because fs::remove sets no error for it.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(fs::path(path.string() + suffix), ec);
  ec.clear();
  fs::remove(path, ec);
  return !ec;
}

int page_size_of(const fs::path& path) {
  db::Connection conn = db::Connection::open_read_only(path);
  return static_cast<int>(conn.fetch_one("PRAGMA page_size")->operator[](0).as_int());
}

void rewrite_page_size(const fs::path& path, int page_size) {
  Handle h;
  open_handle(h, path, SQLITE_OPEN_READWRITE, 10000);
  // The page size of a WAL database cannot change, so the journal mode is set to DELETE first and
  // VACUUM rebuilds the file with the new size.
  exec(h.db, "PRAGMA journal_mode = DELETE");
  exec(h.db, ("PRAGMA page_size = " + std::to_string(page_size)).c_str());
  exec(h.db, "VACUUM");
}

std::vector<std::string> table_names(const fs::path& path) {
  db::Connection conn = db::Connection::open_read_only(path);
  std::vector<std::string> names;
  for (const auto& row : conn.fetch_all("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    names.push_back(row[0].as_text());
  return names;
}

}  // namespace app::services::storage
