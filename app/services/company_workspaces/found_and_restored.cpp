// Databases that come from elsewhere into a company's workspace: those left
// by older versions under other folder names (found and linked) and files
// uploaded by the administrator (restored). Both work on a staging file
// beside the workspace database and install it only once it is checked.
#include <algorithm>
#include <chrono>

#include "app/core/errors.h"
#include "app/core/logging.h"
#include "app/core/paths.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/services/company_workspaces/company_workspaces.h"
#include "app/services/company_workspaces/stamps.h"
#include "app/services/members/projection.h"
#include "app/services/storage/backups.h"
#include "app/services/storage/sqlite_files.h"
#include "app/services/workspace/workspace.h"

namespace app::services::company_workspaces {

namespace fs = std::filesystem;
using members::json_text;

namespace {

// Fixed messages reused by more than one failure path below.
constexpr const char* kNotLinkable = "未找到可连接的当前公司本地数据";
constexpr const char* kLinkFailed = "本地数据连接失败，原数据未受影响";
constexpr const char* kRestoreFailed = "本地备份恢复失败，原数据未受影响";
constexpr const char* kForeign = "不能恢复其他公司的备份";

// Local time from year to microsecond without separators.
std::string compact_micro_stamp() {
  // Removing every '-' gives 20 digits: "YYYYMMDD-HHMMSS-uuuuuu" becomes "YYYYMMDDHHMMSSuuuuuu".
  std::string stamp = local_micro_stamp();
  std::erase(stamp, '-');
  return stamp;
}

fs::path staging_path(const fs::path& database, const std::string& purpose) {
  // Example: "project_settlement.db" with purpose "link" gives "project_settlement.db.link-<20
  // digits>.tmp" in the database's own folder, so the later rename stays within that folder.
  return database.parent_path() / (database.filename().string() + "." + purpose + "-" + compact_micro_stamp() + ".tmp");
}

std::string company_name_of(const Json& identity) {
  return trim_unicode(json_text(identity.value("company", Json::object()), "company_name"));
}

std::optional<std::string> safe_code_or_none(const std::string& text) {
  try {
    // Only a ValidationError becomes nullopt; other exceptions pass through to the caller.
    return workspace::safe_workspace_code(text);
  } catch (const ValidationError&) {
    return std::nullopt;
  }
}

std::vector<std::string> company_columns(db::Connection& conn) {
  std::vector<std::string> names;
  for (const auto& r : conn.fetch_all("PRAGMA table_info(customer_companies)")) names.push_back(r.get_text("name"));
  return names;
}

bool has_columns(const std::vector<std::string>& columns, std::initializer_list<const char*> wanted) {
  for (const char* w : wanted)
    if (std::find(columns.begin(), columns.end(), w) == columns.end()) return false;
  return true;
}

// How many company rows of the file carry this (trimmed) name; nullopt when
// the table lacks the columns or cannot be read.
std::optional<int> rows_named(const fs::path& file, const std::string& name) {
  try {
    db::Connection conn = db::Connection::open_read_only(file);
    if (!has_columns(company_columns(conn), {"id", "company_name"})) return std::nullopt;
    int count = 0;
    // Names are trimmed and compared here rather than in SQL, so they follow the same trimming
    // rule as the identity's name.
    for (const auto& r : conn.fetch_all("SELECT company_name FROM customer_companies"))
      if (trim_unicode(r.get_text("company_name")) == name) ++count;
    return count;
  } catch (const db::DbError&) {
    return std::nullopt;
  }
}

std::optional<Candidate> candidate_in(const fs::path& folder, const fs::path& root, const fs::path& own,
                                      const std::string& company_name) {
  std::error_code ec;
  fs::path file = folder / "project_settlement.db";
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  fs::path real = canonical_or_normal(file);
  // Paths are compared in canonical form, so a link or a differently written path to the company's
  // own database, or to a file outside the workspace folder, is skipped.
  if (real == canonical_or_normal(own) || !path_inside(real, canonical_or_normal(root))) return std::nullopt;
  auto code = safe_code_or_none(folder.filename().string());
  if (!code) return std::nullopt;
  try {
    // A file that is missing or fails the quick check is skipped instead of stopping the search.
    inspect_existing_workspace(file);
  } catch (const WorkspaceUnavailable&) {
    return std::nullopt;
  }
  // An unreadable table (nullopt) counts as zero rows. Zero rows or two or more rows of the name
  // both reject the file.
  if (rows_named(file, company_name).value_or(0) != 1) return std::nullopt;
  Candidate c;
  c.candidate_code = *code;
  c.company_name = company_name;
  c.file_size = static_cast<int64_t>(fs::file_size(file, ec));
  auto mtime = fs::last_write_time(file, ec);
  // The file clock is converted to the system clock, so updated_at is seconds since the Unix
  // epoch, with a fraction.
  auto since_epoch = std::chrono::file_clock::to_sys(mtime).time_since_epoch();
  c.updated_at = std::chrono::duration<double>(since_epoch).count();
  c.path = file;
  return c;
}

// Closes every connection of a staging file and makes it one self-contained
// file (write-ahead journal folded in), so that it can be renamed.
void settle_staging_file(const fs::path& staging) {
  // Pooled connections are closed first. Switching out of write-ahead mode needs the file to
  // itself, and the rename or copy that follows must see one file.
  db::drain_pool(staging);
  db::Connection conn(staging);
  conn.fetch_one("PRAGMA journal_mode = DELETE");
}

void check_staged_copy(const fs::path& staging) {
  // A broken copy is refused before initialization writes to it. The second inspection checks what
  // initialization left behind.
  inspect_existing_workspace(staging);
  initialize_workspace_database(staging);
  inspect_existing_workspace(staging);
}

// Step 3 of a link: the one company row of the identity's name becomes the
// identity's company.
void adopt_identity(const Json& identity, const fs::path& staging, const std::string& code) {
  std::string name = company_name_of(identity);
  db::unit_of_work(
      [&](db::Connection& conn) {
        std::vector<int64_t> ids;
        // The row is looked up again inside the unit of work, and a count other than one aborts it
        // without changes.
        for (const auto& r : conn.fetch_all("SELECT id, company_name FROM customer_companies ORDER BY id"))
          if (trim_unicode(r.get_text("company_name")) == name) ids.push_back(r.get_int("id"));
        if (ids.size() != 1) throw WorkspaceUnavailable("检测到的数据与当前公司不一致");
        // The row gets the identity's code, so the later write_company_row finds it by that code
        // and updates it instead of inserting another company.
        conn.execute(
            "UPDATE customer_companies SET company_code = ?, workspace_id = ?, company_name = ?, "
            "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
            {code, code, name, ids.front()});
      },
      true, staging);
}

// The id of the company row of `code` in an existing workspace database.
int64_t workspace_company_id(const fs::path& database, const std::string& code) {
  db::Connection conn = db::Connection::open_read_only(database);
  // This is the same lookup as the one that writes the company row, so it finds the row that sync
  // gave the identity's code.
  auto row = conn.fetch_one(
      "SELECT MIN(id) AS id FROM customer_companies WHERE lower(workspace_id) = lower(?) OR "
      "lower(company_code) = lower(?)",
      {code, code});
  if (!row || row->is_null("id")) throw WorkspaceUnavailable("本地数据库缺少公司身份信息");
  return row->get_int("id");
}

void remove_quietly(const fs::path& database) {
  // A failed removal is only logged and never thrown. This function runs inside catch blocks,
  // where a throw would replace the original error.
  if (!storage::remove_database_file(database)) logger()->error("无法删除临时数据库 {}", database.string());
}

// Installs a checked staging file as the workspace database. Over an
// existing database the content is copied through the backup facility (never
// a rename: connections still open on the old file would keep writing its
// journal); a new one is renamed into place.
void install_staging_file(const fs::path& staging, const fs::path& database, bool replaces) {
  if (replaces) {
    restore_workspace_backup(staging, database);
    return;
  }
  settle_staging_file(staging);
  // publish_no_replace reports false when a file is already at the target. The caller then gets
  // the same message as when the database existed from the start.
  if (!storage::publish_no_replace(staging, database)) throw WorkspaceUnavailable("当前公司的本地数据已经存在");
}

}  // namespace

Json Candidate::to_json() const {
  return Json{{"candidate_code", candidate_code},
              {"company_name", company_name},
              {"file_size", file_size},
              {"updated_at", updated_at}};
}

Json LinkResult::to_json() const {
  return Json{{"workspace_code", workspace_code},
              {"candidate_code", candidate_code},
              {"database_path", database_path.string()},
              {"source_preserved", true}};
}

Json RestoreResult::to_json() const {
  return Json{{"workspace_code", workspace_code},
              {"file_name", file_name},
              {"database_path", database_path.string()},
              {"protected_backup", protected_backup ? *protected_backup : Json(nullptr)}};
}

std::vector<Candidate> discover_legacy_network_company_workspaces(const Json& identity) {
  std::vector<Candidate> out;
  fs::path own = workspace::workspace_database_path(identity_workspace_code(identity));
  // The company's database sits at root/<code>/file, so root is the folder that holds every
  // workspace folder.
  fs::path root = own.parent_path().parent_path();
  std::string name = company_name_of(identity);
  std::error_code ec;
  // Each of these cases returns an empty list, and link then refuses with kNotLinkable.
  if (fs::exists(own, ec) || !fs::is_directory(root, ec) || name.empty()) return out;
  std::vector<fs::path> folders;
  // With the error_code overload, an unreadable folder yields no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(root, ec))
    if (entry.is_directory(ec)) folders.push_back(entry.path());
  // Sorting makes the result follow path order, whatever order the filesystem lists entries in.
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders)
    if (auto c = candidate_in(folder, root, own, name)) out.push_back(std::move(*c));
  return out;
}

LinkResult link_existing_network_company_workspace(const Json& identity, const std::string& candidate_code) {
  LinkResult out;
  out.workspace_code = identity_workspace_code(identity);
  out.database_path = workspace::workspace_database_path(out.workspace_code);
  std::error_code ec;
  if (fs::exists(out.database_path, ec)) throw WorkspaceUnavailable("当前公司的本地数据已经存在");
  auto code = safe_code_or_none(candidate_code);
  if (!code) throw WorkspaceUnavailable(kNotLinkable);
  std::optional<Candidate> found;
  // Only the code comes from the client. The file is found again by the same discovery, so a code
  // that does not pass every check cannot be linked.
  for (auto& c : discover_legacy_network_company_workspaces(identity))
    if (c.candidate_code == *code && !found) found = std::move(c);
  if (!found) throw WorkspaceUnavailable(kNotLinkable);
  out.candidate_code = *code;

  fs::path staging = staging_path(out.database_path, "link");
  bool installed = false;
  try {
    // The candidate is read through the backup facility into the staging file. The candidate
    // itself is never opened for writing.
    storage::backup_to_new_file(found->path, staging);
    check_staged_copy(staging);
    adopt_identity(identity, staging, out.workspace_code);
    // Registration is left until the file is installed, so a failed link leaves nothing in the
    // index.
    sync_network_identity_into_workspace(identity, staging, /*register_it=*/false);
    verify_workspace_company(identity, staging);
    install_staging_file(staging, out.database_path, /*replaces=*/false);
    installed = true;
    // The marker is written only after installation, because it is named after the installed
    // database.
    mark_workspace_compatible(out.database_path);
    workspace::register_workspace(out.workspace_code, company_name_of(identity), out.database_path);
  } catch (const std::exception& e) {
    logger()->error("本地数据连接失败 {}: {}", found->path.string(), e.what());
    if (installed) {
      db::drain_pool(out.database_path);
      // A link that fails after installation moves the installed file back to the staging name, so
      // it is removed together with the staging file below.
      fs::rename(out.database_path, staging, ec);
    }
    remove_quietly(staging);
    // The marker is this link's unless a database came into place meanwhile.
    if (!fs::exists(out.database_path, ec)) fs::remove(compatibility_marker(out.database_path), ec);
    // A WorkspaceUnavailable keeps its own message; any other exception is reported as
    // kLinkFailed.
    if (dynamic_cast<const WorkspaceUnavailable*>(&e)) throw;
    throw WorkspaceUnavailable(kLinkFailed);
  }
  return out;
}

RestoreResult restore_external_network_company_workspace(const Json& identity, const fs::path& uploaded,
                                                         const std::string& file_name) {
  RestoreResult out;
  out.workspace_code = identity_workspace_code(identity);
  out.database_path = workspace::workspace_database_path(out.workspace_code);
  out.file_name = file_name;
  std::error_code ec;
  fs::path staging = staging_path(out.database_path, "restore");
  bool existed = false;
  bool installed = false;
  std::optional<storage::BackupRecord> protective;
  try {
    // The upload is checked before anything in the workspace is touched, so a wrong or damaged
    // file fails with the database unchanged.
    inspect_existing_workspace(uploaded);
    verify_workspace_company(identity, uploaded);
    existed = fs::exists(out.database_path, ec);
    if (existed) {
      int64_t company_id = workspace_company_id(out.database_path, out.workspace_code);
      // A protective copy is made only when a database already exists, and it is recorded under
      // the id of its company row.
      protective = storage::create_local_backup(out.database_path, company_id, "before_restore");
    }
    fs::create_directories(out.database_path.parent_path(), ec);
    // With default options, copy_file throws if the staging file already exists.
    fs::copy_file(uploaded, staging);
    check_staged_copy(staging);
    // The company is checked again after initialization, on the copy that will actually be
    // installed.
    verify_workspace_company(identity, staging);
    sync_network_identity_into_workspace(identity, staging, /*register_it=*/false);
    // `existed` decides the install mode: copy over a live database, or rename into an empty
    // place.
    install_staging_file(staging, out.database_path, existed);
    installed = true;
    // After a copy-over install the staging file is still on disk, so it is removed here.
    remove_quietly(staging);
    mark_workspace_compatible(out.database_path);
    workspace::register_workspace(out.workspace_code, company_name_of(identity), out.database_path);
  } catch (const std::exception& e) {
    logger()->error("本地备份恢复失败 {}: {}", out.database_path.string(), e.what());
    remove_quietly(staging);
    // Before installation the live database has not been changed, so there is nothing to put back.
    if (installed) {
      try {
        // The database that existed before comes back from the protective copy. A database that
        // did not exist before is removed again.
        if (protective)
          restore_workspace_backup(protective->path, out.database_path);
        else
          remove_quietly(out.database_path);
      } catch (const std::exception& back) {
        logger()->error("恢复前数据无法放回 {}: {}", out.database_path.string(), back.what());
      }
    }
    if (dynamic_cast<const WorkspaceUnavailable*>(&e)) throw;
    throw WorkspaceUnavailable(kRestoreFailed);
  }
  if (protective) out.protected_backup = protective->to_json();
  return out;
}

void restore_workspace_backup(const fs::path& backup, const fs::path& database) {
  storage::CopyOptions options;
  // The busy timeout lets the copy wait for other connections' locks instead of failing at once.
  options.busy_timeout_ms = storage::RESTORE_BUSY_TIMEOUT_MS;
  storage::backup_over_database(backup, database, options);
}

void verify_workspace_company(const Json& identity, const fs::path& file) {
  std::string code = identity_workspace_code(identity);
  std::vector<std::string> codes;
  // Only database errors are mapped here. The unrecognized-file error thrown inside is a different
  // type and passes through unchanged.
  try {
    db::Connection conn = db::Connection::open_read_only(file);
    if (!has_columns(company_columns(conn), {"id", "company_code"}))
      throw WorkspaceUnavailable("所选文件不是可识别的公司数据库");
    for (const auto& r : conn.fetch_all("SELECT company_code FROM customer_companies"))
      codes.push_back(r.get_text("company_code"));
  } catch (const db::DbError&) {
    throw WorkspaceUnavailable("所选文件不是有效的公司数据库");
  }
  for (const auto& c : codes)
    if (safe_code_or_none(c) == code) return;
  throw WorkspaceUnavailable(kForeign);
}

}  // namespace app::services::company_workspaces
