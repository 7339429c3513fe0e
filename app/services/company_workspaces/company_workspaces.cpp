/*
 * Opens, creates and upgrades a company's local workspace database and writes the signed-in
 * identity into it. An existing file is inspected first. When its marker file does not hold the
 * fingerprint of the current schema script and revision, the file is copied beside itself,
 * initialized, inspected and marked, and the copy is written back if any of that fails. A new file
 * is created only for the allowed reasons and only where none exists. Both paths end in
 * sync_network_identity_into_workspace, which writes the company row and the member in one unit of
 * work and then registers the workspace. Repairs given to set_workspace_repairs are kept in one
 * function-local static and run after every initialization.
 */
#include "app/services/company_workspaces/company_workspaces.h"
#include "app/services/company_workspaces/stamps.h"

#include <chrono>
#include <ctime>

#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/logging.h"
#include "app/core/paths.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/db/initialize.h"
#include "app/services/members/projection.h"
#include "app/services/storage/sqlite_files.h"
#include "app/services/workspace/workspace.h"

namespace app::services::company_workspaces {

namespace fs = std::filesystem;
using members::json_text;

// Local time "YYYYMMDD-HHMMSS-uuuuuu" for the names of files kept beside a
// workspace.
std::string local_micro_stamp() {
  auto now = std::chrono::system_clock::now();
  // The whole seconds go through time_t for the calendar fields, and the sub-second part is taken
  // from the same `now`, so both parts describe one instant.
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // localtime_r fills the caller's own tm instead of a shared static buffer.
  localtime_r(&t, &tm);
  // The remainder keeps only the microseconds within the current second: 1,700,000,000,123,456 µs
  // gives 123456, printed as "123456" by %06lld.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  char buf[40];
  // With a four-digit year the text is 22 characters, well inside the 40-byte buffer.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d-%06lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

namespace {

// Example: ".../acme/project_settlement.db" gives
// ".../acme/project_settlement.before-compat-<stamp>.db", so the copy keeps the database's
// extension and sits in the same folder.
fs::path pre_upgrade_backup_path(const fs::path& database) {
  return database.parent_path() /
         (database.stem().string() + ".before-compat-" + local_micro_stamp() + database.extension().string());
}

fs::path workspace_path_of(const Json& identity) {
  return workspace::workspace_database_path(identity_workspace_code(identity));
}

WorkspaceRepairs& workspace_repairs() {
  // A function-local static is built on first use, so set_workspace_repairs works whenever it is
  // called.
  static WorkspaceRepairs repairs;
  return repairs;
}

// Initializes, checks and marks a database as compatible.
void bring_up_to_date(const fs::path& database) {
  // The marker is written last, so a failure in initialization or inspection leaves no marker and
  // the upgrade runs again on the next open.
  initialize_workspace_database(database);
  inspect_existing_workspace(database);
  mark_workspace_compatible(database);
}

void upgrade_with_rollback(const fs::path& database, const fs::path& backup) {
  // The copy is taken before anything is changed. It stays on disk whether the upgrade succeeds or
  // fails.
  storage::backup_to_new_file(database, backup);
  try {
    bring_up_to_date(database);
  } catch (const std::exception& e) {
    logger()->error("本地数据兼容处理失败 {}: {}", database.string(), e.what());
    try {
      // The copy is written back over the database and inspected again. A failure here is only
      // logged, so the caller still gets the single message below.
      storage::backup_over_database(backup, database);
      inspect_existing_workspace(database);
    } catch (const std::exception& restore_error) {
      logger()->error("本地数据恢复失败 {}: {}", database.string(), restore_error.what());
    }
    // Every failure ends in this throw, so the caller never goes on to sync the identity into a
    // database that failed its upgrade.
    throw WorkspaceUnavailable("本地数据兼容处理失败，已恢复原数据");
  }
}

// The company row of a code in a workspace database, written from the
// identity's company; returns its id.
int64_t write_company_row(db::Connection& conn, const Json& company, const std::string& code) {
  std::optional<int64_t> id;
  // A row matching the code in either column, compared without case, is reused. MIN(id) picks the
  // oldest when several match.
  auto found = conn.fetch_one(
      "SELECT MIN(id) AS id FROM customer_companies WHERE lower(workspace_id) = lower(?) OR "
      "lower(company_code) = lower(?)",
      {code, code});
  if (found && !found->is_null("id")) id = found->get_int("id");
  if (!id) {
    // The service's numeric id is used only when no other company holds it.
    auto numeric = members::strict_integer(json_text(company, "id"));
    if (numeric) {
      // Example: service id 7 with row 7 holding code "ACME" leaves id empty, and a new row is
      // inserted with a NULL id. If row 7 has a blank code, id becomes 7 and the update below
      // takes that row over.
      auto holder = conn.fetch_one("SELECT company_code FROM customer_companies WHERE id = ?", {*numeric});
      if (!holder || trim(holder->get_text("company_code")).empty()) id = numeric;
    }
  }
  std::string status = json_text(company, "status");
  std::string mode = json_text(company, "data_mode");
  // Only string values are written for tenant and URL; a missing key, null or a value of any other
  // type becomes NULL.
  Json tenant = company.contains("cloud_tenant_id") ? company["cloud_tenant_id"] : Json(nullptr);
  Json cloud_url = company.contains("cloud_api_base_url") ? company["cloud_api_base_url"] : Json(nullptr);
  db::Params values{code,
                    code,
                    json_text(company, "company_name"),
                    status.empty() ? "active" : status,
                    mode.empty() ? "standalone" : mode,
                    tenant.is_string() ? db::Value(tenant.get<std::string>()) : db::Value(nullptr),
                    cloud_url.is_string() ? db::Value(cloud_url.get<std::string>()) : db::Value(nullptr)};
  // The id can come from the service's number with no row behind it yet. In that case the insert
  // below creates the row under that id.
  if (id && conn.fetch_one("SELECT 1 FROM customer_companies WHERE id = ?", {*id})) {
    values.push_back(*id);
    conn.execute(
        "UPDATE customer_companies SET company_code = ?, workspace_id = ?, company_name = ?, status = ?, "
        "data_mode = ?, cloud_tenant_id = ?, cloud_api_base_url = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        values);
    return *id;
  }
  values.push_back(id ? db::Value(*id) : db::Value(nullptr));
  // The value execute returns for the insert is passed back as the new row's id.
  return conn.execute(
      "INSERT INTO customer_companies (company_code, workspace_id, company_name, status, data_mode, cloud_tenant_id, "
      "cloud_api_base_url, id, contact_name, contact_phone, remark) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '', '', "
      "'网络授权公司')",
      values);
}

}  // namespace

void set_workspace_repairs(WorkspaceRepairs repairs) { workspace_repairs() = std::move(repairs); }

void initialize_workspace_database(const fs::path& database) {
  db::initialize_database(database);
  // Repairs run only after the schema initialization, and only when some have been set.
  if (workspace_repairs()) workspace_repairs()(database);
}

std::string identity_workspace_code(const Json& identity) {
  return workspace::safe_workspace_code(json_text(identity.value("company", Json::object()), "company_code"));
}

void inspect_existing_workspace(const fs::path& database) {
  std::error_code ec;
  // The error_code overload turns a filesystem error into "not a regular file", so it gives the
  // same message as a missing database.
  if (!fs::is_regular_file(database, ec)) throw WorkspaceUnavailable("本机尚未找到该公司的本地数据");
  try {
    // A database error raised while checking is mapped to the same message as a failed check.
    if (!storage::quick_check(database).ok()) throw WorkspaceUnavailable("本地数据完整性检查未通过");
  } catch (const db::DbError&) {
    throw WorkspaceUnavailable("本地数据完整性检查未通过");
  }
}

std::string compatibility_fingerprint() {
  // Any change to the schema script or to the revision text changes this value. Every workspace
  // then fails the marker check on its next open and is upgraded once.
  return sha256_hex(read_file(db::schema_script_path()) + COMPATIBILITY_MIGRATION_REVISION);
}

fs::path compatibility_marker(const fs::path& database) {
  // Example: "project_settlement.db" gets "project_settlement.db.compatibility.sha256" in the same
  // folder.
  return database.parent_path() / (database.filename().string() + ".compatibility.sha256");
}

bool needs_compatibility_upgrade(const fs::path& database) {
  std::error_code ec;
  fs::path marker = compatibility_marker(database);
  // A missing marker, or an error while checking for it, counts as needing the upgrade.
  if (!fs::exists(marker, ec)) return true;
  // The marker's text is trimmed, so trailing whitespace or a newline in the file does not force
  // another upgrade.
  return trim(read_file(marker)) != compatibility_fingerprint();
}

void mark_workspace_compatible(const fs::path& database) {
  atomic_write_file(compatibility_marker(database), compatibility_fingerprint());
}

void sync_network_identity_into_workspace(const Json& identity, const fs::path& database, bool register_it) {
  const Json company = identity.value("company", Json::object());
  std::string code = identity_workspace_code(identity);
  db::unit_of_work(
      [&](db::Connection& conn) {
        int64_t company_id = write_company_row(conn, company, code);
        members::sync_identity_member(conn, identity, company_id);
      },
      true, database);
  // Registration happens only after the unit of work has finished.
  if (register_it) workspace::register_workspace(code, json_text(company, "company_name"), database);
}

OpenedWorkspace open_existing_network_company_workspace(const Json& identity) {
  OpenedWorkspace out;
  out.company_code = identity_workspace_code(identity);
  out.database_path = workspace_path_of(identity);
  // Inspection comes before the upgrade, so a missing or damaged file throws here and is never
  // created or changed.
  inspect_existing_workspace(out.database_path);
  if (needs_compatibility_upgrade(out.database_path)) {
    fs::path backup = pre_upgrade_backup_path(out.database_path);
    upgrade_with_rollback(out.database_path, backup);
    // The backup path is reported only when an upgrade ran and succeeded.
    out.pre_upgrade_backup = backup;
  }
  sync_network_identity_into_workspace(identity, out.database_path);
  return out;
}

OpenedWorkspace initialize_new_network_company_workspace(const Json& identity, const std::string& reason) {
  // Any other reason, including a plain sign-in, is refused before anything touches the disk.
  if (reason != "self_registration" && reason != "cloud_initialization" && reason != "user_confirmed_empty")
    throw WorkspaceUnavailable("禁止在普通登录时创建空数据库");
  OpenedWorkspace out;
  out.company_code = identity_workspace_code(identity);
  out.database_path = workspace_path_of(identity);
  std::error_code ec;
  // An existing database is never overwritten here; the open path above handles existing files.
  if (fs::exists(out.database_path, ec)) throw WorkspaceUnavailable("本地数据已经存在");
  fs::create_directories(out.database_path.parent_path(), ec);
  // The new file is also marked compatible, so its first later open skips the upgrade.
  bring_up_to_date(out.database_path);
  sync_network_identity_into_workspace(identity, out.database_path);
  return out;
}

}  // namespace app::services::company_workspaces
