/*
 * Keeps the pending, current and previous installer packages of one product as files under
 * package_dir_ and as rows in its own SQLite database, with release_state holding the id of each
 * slot. An upload streams into a staging file, which is checked, renamed to a unique storage name
 * and recorded in one transaction. Confirm and rollback only move ids between the slots and
 * rewrite status. Every method that touches the database takes the recursive lock_, so confirm,
 * rollback and active_path can call state() while already holding it. A file leaving the store is
 * deleted only after the transaction that dropped its row commits.
 */
#include "app/services/releases/release_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "app/core/clock.h"
#include "app/core/config.h"
#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/paths.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/services/releases/installer_file.h"

namespace app::services::releases {

namespace fs = std::filesystem;

namespace {

// Passed to sqlite3_busy_timeout: a connection that finds the database locked by another
// connection retries for up to 5000 ms before failing with SQLITE_BUSY.
constexpr int STORE_BUSY_TIMEOUT_MS = 5000;

// Runs on every start; IF NOT EXISTS leaves existing tables and rows untouched. pending_package_id
// is added by initialize, not here, and storage_name is UNIQUE so no two rows name one file.
const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS release_packages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  product_key TEXT NOT NULL,
  version TEXT NOT NULL,
  release_notes TEXT NOT NULL DEFAULT '',
  original_filename TEXT NOT NULL,
  storage_name TEXT NOT NULL UNIQUE,
  sha256 TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'archived',
  created_at TEXT NOT NULL,
  activated_at TEXT
);
CREATE TABLE IF NOT EXISTS release_state (
  product_key TEXT PRIMARY KEY,
  active_package_id INTEGER,
  previous_package_id INTEGER
);
CREATE TABLE IF NOT EXISTS release_audit_log (
  id INTEGER PRIMARY KEY,
  action TEXT NOT NULL,
  result TEXT NOT NULL,
  package_id INTEGER,
  message TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
)sql";

struct StateIds {
  std::optional<int64_t> active, previous, pending;
};

std::optional<int64_t> optional_id(const db::Row& row, const char* column) {
  if (row.is_null(column)) return std::nullopt;
  return row.get_int(column);
}

db::Connection open_store(const fs::path& database) {
  db::Connection conn = db::get_connection(database);
  sqlite3_busy_timeout(conn.handle(), STORE_BUSY_TIMEOUT_MS);
  return conn;
}

// Without a state row all three slots come back empty, the same as a fresh store.
StateIds read_state_ids(db::Connection& conn) {
  auto row = conn.fetch_one(
      "SELECT active_package_id, previous_package_id, pending_package_id FROM release_state WHERE product_key = ?",
      {PRODUCT_KEY});
  if (!row) return {};
  return {optional_id(*row, "active_package_id"), optional_id(*row, "previous_package_id"),
          optional_id(*row, "pending_package_id")};
}

// JSON null both for an empty slot and for an id whose row no longer exists.
Json package_row(db::Connection& conn, const std::optional<int64_t>& id) {
  if (!id) return nullptr;
  auto row = conn.fetch_one("SELECT * FROM release_packages WHERE id = ?", {*id});
  return row ? row->to_json() : Json(nullptr);
}

// Written on the caller's connection inside its transaction, so the entry is rolled back together
// with the change it describes.
void log_release_action(db::Connection& conn, const char* action, int64_t package_id, const std::string& message) {
  conn.execute("INSERT INTO release_audit_log (action, result, package_id, message, created_at) VALUES (?, ?, ?, ?, ?)",
               {action, "success", package_id, message, utc_iso_timestamp()});
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Removes the file when the scope ends, whatever happened in it.
struct RemovedAtExit {
  fs::path path;
  // On success stage_stream has already renamed this file away, so the removal finds nothing and
  // its error is swallowed.
  ~RemovedAtExit() { remove_quietly(path); }
};

// The name of the file as uploaded, without any folder part.
std::string last_path_part(const std::string& filename) {
  // Both separators count: "C:\dl\setup.exe" and "dl/setup.exe" both give "setup.exe", and a name
  // with neither comes back whole.
  auto cut = filename.find_last_of("/\\");
  return cut == std::string::npos ? filename : filename.substr(cut + 1);
}

bool ends_with_exe(const std::string& name) {
  // Case-insensitive, and more than four characters are needed, so a bare ".exe" is refused.
  return name.size() > 4 && to_lower(name.substr(name.size() - 4)) == ".exe";
}

// The name goes into a download header: control characters and quotes are
// refused with the file-type message.
bool safe_for_header(const std::string& name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '"') return false;
  return true;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A letter or digit, then at most 63 letters, digits, points, underscores
// or hyphens.
bool is_upload_version(const std::string& v) {
  // "1.2.0-rc1" passes; "-1", ".x" and any 65-character string fail. Storage names start with the
  // version, so this charset also keeps them free of separators.
  if (v.empty() || v.size() > 64 || !is_ascii_alnum(v.front())) return false;
  for (char c : v)
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

void validate_upload(const std::string& version, const std::string& notes, const std::string& filename,
                     std::optional<int64_t> declared_length) {
  if (!is_upload_version(version))
    throw ValidationError("版本号只能包含字母、数字、点、短横线和下划线。");
  if (utf8_length(notes) > MAX_RELEASE_NOTES_CHARS) throw ValidationError("更新说明不能超过 2000 个字符。");
  std::string name = last_path_part(filename);
  if (!ends_with_exe(name) || !safe_for_header(name)) throw ValidationError("安装包必须是 .exe 文件。");
  // A declared length, when sent, must lie in 1..MAX_RELEASE_BYTES; the real byte count is checked
  // again during writing.
  if (declared_length && (*declared_length <= 0 || *declared_length > MAX_RELEASE_BYTES))
    throw ValidationError("安装包不能为空且不能超过 500 MB。");
}

// Writes the pieces to a new file, flushed to disk; answers the byte count.
int64_t write_upload(const fs::path& target, const ChunkSource& chunks) {
  // O_EXCL makes the call fail rather than reuse an existing file.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + target.string());
  // Closes the descriptor on every exit, including each throw below.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  int64_t total = 0;
  while (auto chunk = chunks()) {
    if (chunk->empty()) continue;
    total += static_cast<int64_t>(chunk->size());
    // Checked before the chunk is written, so the file never grows past the limit: with 524287000
    // bytes written, a 2000-byte chunk throws and none of it reaches disk.
    if (total > MAX_RELEASE_BYTES) throw ValidationError("安装包不能超过 500 MB。");
    size_t off = 0;
    while (off < chunk->size()) {
      // write may accept fewer bytes than offered; the loop resends the rest, and a result of zero
      // or less ends the upload.
      ssize_t n = ::write(fd, chunk->data() + off, chunk->size() - off);
      if (n <= 0) throw std::runtime_error("cannot write " + target.string());
      off += static_cast<size_t>(n);
    }
  }
  if (::fsync(fd) != 0) throw std::runtime_error("cannot flush " + target.string());
  return total;
}

// Applied to every name joined onto package_dir_, whether for lookup or deletion.
bool is_bare_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

ReleaseStore::ReleaseStore(fs::path database, fs::path package_dir)
    : database_(absolute_normal(database)), package_dir_(absolute_normal(package_dir)) {
  initialize();
}

void ReleaseStore::initialize() {
  std::lock_guard guard(lock_);
  fs::create_directories(staging_dir());
  db::Connection conn = open_store(database_);
  conn.exec_script(SCHEMA);
  bool has_pending = false;
  for (const auto& col : conn.fetch_all("PRAGMA table_info(release_state)"))
    if (col.get_text("name") == "pending_package_id") has_pending = true;
  if (!has_pending) conn.execute("ALTER TABLE release_state ADD COLUMN pending_package_id INTEGER");
  // Ensures the single state row exists, so the later UPDATE ... WHERE product_key statements
  // always hit a row.
  conn.execute("INSERT OR IGNORE INTO release_state (product_key) VALUES (?)", {PRODUCT_KEY});
}

fs::path ReleaseStore::package_path(const std::string& storage_name) const {
  // Besides being a bare name, the canonical_or_normal result must lie inside the folder and must
  // not be the folder itself.
  fs::path resolved = canonical_or_normal(package_dir_ / storage_name);
  if (!is_bare_name(storage_name) || !path_inside(resolved, canonical_or_normal(package_dir_)) ||
      resolved == canonical_or_normal(package_dir_))
    throw ValidationError("安装包存储路径无效。");
  return resolved;
}

void ReleaseStore::verify_package(const Json& row) const {
  fs::path path = package_path(row.value("storage_name", ""));
  // Size and SHA-256 of the file as it is now must equal the values recorded at upload; a mismatch
  // is a ValidationError, which active_path treats as no installer.
  InstallerFacts facts = check_installer_file(path);
  if (facts.size_bytes != row.value("size_bytes", int64_t(-1)) ||
      !constant_time_equals(facts.sha256, row.value("sha256", "")))
    throw ValidationError("安装包文件与上传记录不一致。");
}

Json ReleaseStore::state() {
  std::lock_guard guard(lock_);
  db::Connection conn = open_store(database_);
  StateIds ids = read_state_ids(conn);
  Json out = Json::object();
  out["product_key"] = PRODUCT_KEY;
  out["pending"] = package_row(conn, ids.pending);
  out["current"] = package_row(conn, ids.active);
  out["previous"] = package_row(conn, ids.previous);
  return out;
}

Json ReleaseStore::stage_stream(const ChunkSource& chunks, const std::string& version_in,
                                const std::string& notes_in, const std::string& filename,
                                std::optional<int64_t> declared_length) {
  // Trimmed first, so surrounding spaces neither fail the version check nor count toward the notes
  // limit.
  std::string version = trim(version_in);
  std::string notes = trim(notes_in);
  // Runs before the lock, so a bad request is refused without waiting behind another upload.
  validate_upload(version, notes, filename, declared_length);

  std::lock_guard guard(lock_);
  fs::create_directories(staging_dir());
  // Staged in a subfolder of the package folder; RemovedAtExit deletes the staging file on any
  // failure before the rename.
  RemovedAtExit staging{staging_dir() / (random_hex(16) + ".upload")};
  int64_t written = write_upload(staging.path, chunks);
  // Zero bytes, or a count that differs from the declared length, is a broken upload: declared
  // 1000 with 900 received throws.
  if (written == 0 || (declared_length && written != *declared_length))
    throw ValidationError("安装包上传不完整。");
  InstallerFacts facts = check_installer_file(staging.path);

  // The version is already validated and the suffix is hex, so the name is bare, and the random
  // part keeps two uploads of one version apart.
  std::string storage_name = version + "-" + random_hex(16) + ".exe";
  fs::path stored = package_dir_ / storage_name;
  fs::rename(staging.path, stored);
  std::string replaced_file;
  // From here on the file sits in the package folder; the catch removes it if the database work
  // fails, so no file is left without a row.
  try {
    db::Connection conn = open_store(database_);
    db::Transaction tx(conn, true);
    StateIds ids = read_state_ids(conn);
    if (ids.pending) {
      auto old = conn.fetch_one("SELECT storage_name FROM release_packages WHERE id = ?", {*ids.pending});
      if (old) replaced_file = old->get_text("storage_name");
    }
    int64_t id = conn.execute(
        "INSERT INTO release_packages (product_key, version, release_notes, original_filename, storage_name, sha256,"
        " size_bytes, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', ?)",
        {PRODUCT_KEY, version, notes, last_path_part(filename), storage_name, facts.sha256, facts.size_bytes,
         utc_iso_timestamp()});
    conn.execute("UPDATE release_state SET pending_package_id = ? WHERE product_key = ?", {id, PRODUCT_KEY});
    // The old pending row is deleted only after the new one is inserted and pointed to, all in one
    // transaction; its file goes after commit.
    if (ids.pending) conn.execute("DELETE FROM release_packages WHERE id = ?", {*ids.pending});
    log_release_action(conn, "UPLOAD_PENDING", id, version);
    tx.commit();
  } catch (...) {
    remove_quietly(stored);
    throw;
  }
  // Checked again because the name comes from the database; a failed removal leaves a stray file
  // but does not fail the upload.
  if (is_bare_name(replaced_file)) remove_quietly(package_dir_ / replaced_file);
  return state();
}

Json ReleaseStore::confirm() {
  std::lock_guard guard(lock_);
  Json before = state();
  const Json& pending = before["pending"];
  if (pending.is_null()) throw ValidationError("当前没有等待确认的结算安装包。");
  // Verified before any row changes, so a damaged or missing pending file is never promoted.
  verify_package(pending);
  int64_t pending_id = pending["id"].get<int64_t>();
  std::string dropped_file = before["previous"].is_null() ? "" : before["previous"].value("storage_name", "");
  {
    db::Connection conn = open_store(database_);
    db::Transaction tx(conn, true);
    StateIds ids = read_state_ids(conn);
    // Re-read inside the transaction: if another connection replaced the pending package since
    // state() ran, nothing is changed.
    if (ids.pending != pending_id) throw ValidationError("待发布安装包状态已变化，请刷新后重试。");
    // Active 5, previous 3, pending 7 becomes active 7, previous 5, no pending; row 3 is deleted
    // here and its file after commit.
    if (ids.previous) conn.execute("DELETE FROM release_packages WHERE id = ?", {*ids.previous});
    if (ids.active) conn.execute("UPDATE release_packages SET status = 'previous' WHERE id = ?", {*ids.active});
    conn.execute("UPDATE release_packages SET status = 'current', activated_at = ? WHERE id = ?",
                 {utc_iso_timestamp(), pending_id});
    conn.execute(
        "UPDATE release_state SET pending_package_id = NULL, active_package_id = ?, previous_package_id = ?"
        " WHERE product_key = ?",
        {pending_id, ids.active, PRODUCT_KEY});
    log_release_action(conn, "CONFIRM_RELEASE", pending_id, pending.value("version", ""));
    tx.commit();
  }
  if (is_bare_name(dropped_file)) remove_quietly(package_dir_ / dropped_file);
  return state();
}

Json ReleaseStore::rollback() {
  std::lock_guard guard(lock_);
  Json before = state();
  // Both slots must be filled, so a store that has confirmed only one package cannot roll back.
  if (before["current"].is_null() || before["previous"].is_null())
    throw ValidationError("当前没有可回滚的上一版结算安装包。");
  verify_package(before["previous"]);
  int64_t current_id = before["current"]["id"].get<int64_t>();
  int64_t previous_id = before["previous"]["id"].get<int64_t>();
  db::Connection conn = open_store(database_);
  db::Transaction tx(conn, true);
  // Active 7, previous 5 becomes active 5, previous 7, and a second rollback swaps them back;
  // nothing is deleted and activated_at is left unchanged.
  conn.execute("UPDATE release_packages SET status = 'previous' WHERE id = ?", {current_id});
  conn.execute("UPDATE release_packages SET status = 'current' WHERE id = ?", {previous_id});
  conn.execute("UPDATE release_state SET active_package_id = ?, previous_package_id = ? WHERE product_key = ?",
               {previous_id, current_id, PRODUCT_KEY});
  log_release_action(conn, "ROLLBACK_RELEASE", previous_id, before["previous"].value("version", ""));
  tx.commit();
  return state();
}

std::optional<ActiveInstaller> ReleaseStore::active_path() {
  std::lock_guard guard(lock_);
  Json current = state()["current"];
  if (current.is_null()) return std::nullopt;
  try {
    verify_package(current);
  } catch (const ValidationError&) {
    return std::nullopt;
  }
  return ActiveInstaller{package_path(current["storage_name"].get<std::string>()),
                         current.value("original_filename", ""), current.value("version", ""),
                         current.value("sha256", ""), current["size_bytes"].get<int64_t>()};
}

std::string ReleaseStore::integrity_check() {
  std::lock_guard guard(lock_);
  db::Connection conn = open_store(database_);
  auto row = conn.fetch_one("PRAGMA integrity_check");
  return row ? (*row)[0].as_text() : "";
}

ReleaseStore& get_release_store(const fs::path& database, const fs::path& package_dir) {
  static std::mutex stores_lock;
  // Keyed by the normalized pair, so two spellings of the same paths share one store and one lock.
  // unique_ptr keeps every store at a fixed address while the map grows, and construction under
  // stores_lock runs initialize once per pair.
  static std::map<std::pair<fs::path, fs::path>, std::unique_ptr<ReleaseStore>> stores;
  std::lock_guard guard(stores_lock);
  auto key = std::make_pair(absolute_normal(database), absolute_normal(package_dir));
  auto& slot = stores[key];
  if (!slot) slot = std::make_unique<ReleaseStore>(key.first, key.second);
  return *slot;
}

ReleaseStore& default_release_store() {
  return get_release_store(config().data_dir / "settlement_releases.db",
                           config().data_dir / "releases" / PRODUCT_KEY);
}

}  // namespace app::services::releases
