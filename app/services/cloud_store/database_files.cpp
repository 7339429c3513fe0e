/*
 * Checks and copies whole SQLite files for the cloud store. check_incoming runs its checks from
 * cheap to costly: existence and size, then the optional SHA-256, then the quick check, and last
 * the workspace query, which needs a readable database. content_fingerprint uses the online backup
 * API to copy the database into a temporary file that is in write-ahead mode and has the source's
 * page size. It checkpoints that copy back into its main file and hashes the file.
 * snapshot_database copies through the storage layer and then proves the copy with the same quick
 * check.
 */
#include "app/services/cloud_store/database_files.h"

#include <sqlite3.h>

#include <memory>
#include <set>

#include "app/core/crypto.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/services/cloud_store/errors.h"
#include "app/services/storage/sqlite_files.h"
#include "app/services/workspace/workspace.h"

namespace app::services::cloud_store {

namespace fs = std::filesystem;

namespace {

// The online copy into a new write-ahead target of the source's page size,
// folded back into one file.
void copy_in_wal_mode(const fs::path& source, const fs::path& target) {
  db::Connection src = db::Connection::open_read_only(source);
  // The page size is set before journal_mode = WAL in the same exec, because SQLite cannot change
  // it once the file is in write-ahead mode. Matching the source keeps the copy's page layout tied
  // to the source.
  int64_t page_size = src.fetch_one("PRAGMA page_size")->operator[](0).as_int();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(target.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // The handle is owned from here on. It is closed when sqlite3_open_v2 failed, since SQLite hands
  // back a handle to close even then, and also when a later check throws.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> dst(raw, sqlite3_close_v2);
  // SQLITE_DONE is accepted as well, because sqlite3_backup_step(-1) returns it once every page
  // has been copied.
  auto check = [&](int code) {
    if (code != SQLITE_OK && code != SQLITE_DONE) throw db::DbError(code, sqlite3_errstr(code));
  };
  check(rc);
  std::string setup = "PRAGMA page_size = " + std::to_string(page_size) + "; PRAGMA journal_mode = WAL;";
  check(sqlite3_exec(dst.get(), setup.c_str(), nullptr, nullptr, nullptr));
  sqlite3_backup* b = sqlite3_backup_init(dst.get(), "main", src.handle(), "main");
  if (!b) throw db::DbError(sqlite3_extended_errcode(dst.get()), sqlite3_errmsg(dst.get()));
  // A step of -1 copies all pages in one call. finish runs before either code is checked, so the
  // backup object is released even when the step failed.
  rc = sqlite3_backup_step(b, -1);
  int finish = sqlite3_backup_finish(b);
  check(rc);
  check(finish);
  // The TRUNCATE checkpoint moves every frame into the main file and empties the -wal file, so
  // hashing the main file alone covers the whole content.
  check(sqlite3_exec(dst.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr));
}

}  // namespace

void require_integrity(const fs::path& path) {
  if (!storage::quick_check(path).ok()) throw CloudWorkspaceStoreError("数据库完整性检查失败");
}

void require_workspace(const fs::path& path, const std::string& workspace_id) {
  std::set<std::string> found;
  bool has_table = false;
  try {
    db::Connection conn = db::Connection::open_read_only(path);
    has_table = conn.fetch_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'customer_companies'")
                    .has_value();
    if (has_table) {
      for (const auto& row : conn.fetch_all("SELECT DISTINCT workspace_id FROM customer_companies")) {
        auto id = workspace::canonical_uuid(row[0].as_text());
        // An id that is not a valid UUID goes into the set as the empty string. That makes the set
        // differ from one that holds only the canonical workspace id.
        found.insert(id ? *id : "");
      }
    }
  } catch (const db::DbError&) {
    // Any database error while reading, such as a file that is not a database, becomes the store's
    // own message.
    throw CloudWorkspaceStoreError("无法核验上传数据库的工作空间");
  }
  if (!has_table) throw CloudWorkspaceStoreError("上传数据库缺少公司工作空间结构");
  // Set equality demands exactly one distinct workspace. A table with no rows gives an empty set
  // and fails here, and so does a second workspace beside the right one.
  if (found != std::set<std::string>{workspace_id}) throw CloudWorkspaceStoreError("上传数据库与当前工作空间不一致");
}

void snapshot_database(const fs::path& source, const fs::path& target) {
  storage::backup_to_new_file(source, target);
  require_integrity(target);
}

std::string content_fingerprint(const fs::path& database) {
  storage::TemporaryDatabase copy{storage::temporary_name(database.parent_path(), "fingerprint")};
  copy_in_wal_mode(database, copy.path);
  return sha256_file_hex(copy.path);
}

void check_incoming(const fs::path& file, const std::string& expected_sha256, const std::string& workspace_id,
                    int64_t max_bytes) {
  // The error_code overloads keep filesystem failures from throwing. A missing path or an
  // unreadable size ends in the store's messages below.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw CloudWorkspaceStoreError("上传的数据库不存在");
  auto size = fs::file_size(file, ec);
  // An empty upload is refused, and the size is compared as int64_t. For example, max_bytes
  // 1048576 admits a 1048576-byte file and rejects one of 1048577 bytes.
  if (ec || size == 0 || static_cast<int64_t>(size) > max_bytes)
    throw CloudWorkspaceStoreError("上传的数据库大小不符合要求");
  std::string expected = to_lower(trim(expected_sha256));
  // A blank expected hash skips the digest check. Otherwise the file's hex digest is compared in
  // constant time against the trimmed, lowercased value.
  if (!expected.empty() && !constant_time_equals(sha256_file_hex(file), expected))
    throw CloudWorkspaceStoreError("上传数据校验失败");
  require_integrity(file);
  require_workspace(file, workspace_id);
}

}  // namespace app::services::cloud_store
