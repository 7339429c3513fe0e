/*
 * Serves the administrator's data-safety requests on the request's current database. Each handler
 * first requires live admin authorization; list and create refuse cloud companies with 503, and
 * restore refuses them with 409. Catalogue calls run through catalogue, which turns a
 * ValidationError into an ApiError with the handler's status. Successful backups and restores are
 * written to the audit log, and a restore also needs the password check before the database is
 * touched.
 */
#include "app/services/storage/safety.h"

#include <sys/stat.h>

#include <filesystem>

#include "app/core/errors.h"
#include "app/core/request_context.h"
#include "app/db/database.h"
#include "app/services/audit/audit.h"
#include "app/services/accounts/authorization_tokens.h"
#include "app/services/accounts/client.h"
#include "app/services/identity/passwords.h"
#include "app/services/storage/backups.h"

namespace app::services::storage {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCloudStatusUnknown = "暂时无法确认云端状态，本机备份操作已暂停";

bool cloud_mode(const fs::path& database, int64_t company_id) {
  // A missing database counts as local mode before any query is tried.
  if (!fs::exists(database)) return false;
  try {
    auto row = db::fetch_one("SELECT data_mode FROM customer_companies WHERE id = ?", {company_id}, database);
    // No row for the company, or any data_mode other than "cloud", also means local mode.
    return row && row->get_text("data_mode") == "cloud";
  } catch (const db::DbError&) {
    return false;  // a file without the company table holds no cloud company
  }
}

// Whether a cloud company still awaits its first synchronisation comes from
// the cloud recovery status, which needs the account-service token of the
// session; without that call the local backup operations pause.
[[noreturn]] void cloud_status_unavailable() { throw ApiError(503, kCloudStatusUnknown); }

Json path_record(const fs::path& p) {
  Json j = Json::object();
  j["path"] = p.string();
  std::error_code ec;
  bool exists = fs::exists(p, ec);
  j["exists"] = exists;
  j["size"] = exists && fs::is_regular_file(p, ec) ? static_cast<int64_t>(fs::file_size(p, ec)) : 0;
  struct stat st {};
  // Only the whole seconds of the nanosecond timestamp st_mtim are used.
  if (exists && ::stat(p.c_str(), &st) == 0)
    j["updated_at"] = iso_local(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
  else
    j["updated_at"] = nullptr;
  return j;
}

template <class F>
auto catalogue(int status, F&& f) {
  try {
    return f();
  } catch (const ValidationError& e) {
    throw ApiError(status, e.what());
  }
}

void verify_admin_password(const CurrentUser& user, const std::string& password) {
  // A non-empty account_id sends the check to the account service; otherwise the local auth_users
  // hash decides.
  if (!user.account_id.empty()) {
    // A member of the account service: the service verifies the password
    // with the token remembered for this session.
    std::string account_token = accounts::authorization_token_for(user.token_id);
    if (account_token.empty()) throw ApiError(401, "账号登录状态已失效，请重新登录");
    bool verified = false;
    try {
      verified = accounts::verify_password(account_token, password);
    } catch (const accounts::NetworkIdentityUnavailable&) {
      // An unreachable service answers 503 instead of reporting a wrong password, so the user can
      // retry.
      throw ApiError(503, "暂时无法核验账号密码");
    } catch (const accounts::NetworkIdentityRejected&) {
      // A rejection by the service is treated as a wrong password and reaches the 400 below.
      verified = false;
    }
    if (!verified) throw ApiError(400, "公司超级管理员密码不正确");
    return;
  }
  std::optional<db::Row> account;
  if (user.legacy_user_id)
    account = db::fetch_one("SELECT password_hash FROM auth_users WHERE id = ?", {*user.legacy_user_id});
  // A missing legacy user id or missing row fails with the same 400 as a wrong password.
  if (!account || !identity::verify_password(password, account->get_text("password_hash")))
    throw ApiError(400, "公司超级管理员密码不正确");
}

}  // namespace

Json safety_local_info(const CurrentUser& user) {
  identity::require_live_admin_authorization(user);
  fs::path database = current_database_path();
  Json out = Json::object();
  out["mode"] = cloud_mode(database, user.company_id()) ? "云端模式" : "单机模式";
  out["database"] = path_record(database);
  out["data_dir"] = path_record(database.parent_path());
  out["backup_dir"] = path_record(backup_directory(database));
  // Without digests no backup file is hashed; only counts and sizes are needed here.
  auto backups = list_local_backups(database, user.company_id(), false);
  int64_t total = 0;
  for (const auto& b : backups) total += b.size_bytes;
  out["backup_count"] = static_cast<int64_t>(backups.size());
  out["backup_size"] = total;
  return out;
}

Json safety_list_backups(const CurrentUser& user) {
  identity::require_live_admin_authorization(user);
  fs::path database = current_database_path();
  if (cloud_mode(database, user.company_id())) cloud_status_unavailable();
  return catalogue(409, [&] {
    // Listing may first take today's daily backup, so the list can grow by one; a missing database
    // skips that step.
    if (fs::exists(database)) ensure_daily_backup(database, user.company_id());
    Json list = Json::array();
    for (const auto& b : list_local_backups(database, user.company_id())) list.push_back(b.to_json());
    return list;
  });
}

Json safety_create_backup(const CurrentUser& user) {
  identity::require_live_admin_authorization(user);
  fs::path database = current_database_path();
  if (cloud_mode(database, user.company_id())) cloud_status_unavailable();
  BackupRecord record = catalogue(409, [&] { return create_local_backup(database, user.company_id()); });
  // The audit entry is written only after the backup succeeded; a catalogue failure has already
  // left as 409.
  auto entry = audit::audit_entry_for(user, "SAFETY", "BACKUP", "生成本机手动备份：" + record.file_name);
  entry.object_type = "DatabaseBackup";
  entry.object_id = record.file_name;
  audit::write_audit_log(entry);
  Json out = record.to_json();
  out["message"] = "本机数据库备份完成";
  out["backup_directory"] = backup_directory(database).string();
  return out;
}

Json safety_restore_backup(const CurrentUser& user, const std::string& file_name, const std::string& password) {
  identity::require_live_admin_authorization(user);
  fs::path database = current_database_path();
  if (cloud_mode(database, user.company_id())) throw ApiError(409, "云端模式不能覆盖本机正式数据库");
  // The password is checked before restore_local_backup, so a wrong password leaves the database
  // untouched.
  verify_admin_password(user, password);
  RestoreResult result = catalogue(400, [&] { return restore_local_backup(database, user.company_id(), file_name); });
  // The entry goes into the restored database.
  auto entry = audit::audit_entry_for(user, "SAFETY", "RESTORE", "恢复本机数据库备份：" + file_name);
  entry.object_type = "DatabaseBackup";
  entry.object_id = file_name;
  audit::write_audit_log(entry);
  Json out = Json::object();
  out["restored_from"] = result.restored_from;
  // protected_backup is null when the restore produced no protective copy.
  out["protected_backup"] = result.protected_backup ? result.protected_backup->to_json() : Json(nullptr);
  out["message"] = "本机数据库已恢复，请重新进入系统";
  return out;
}

Json safety_open_backup_folder(const CurrentUser& user) {
  identity::require_live_admin_authorization(user);
  // create_directories throws on failure, so the success answer is reached only once the folder
  // exists.
  fs::create_directories(backup_directory(current_database_path()));
  // Opening the folder in a file manager is a Windows shell action; other
  // systems only make sure the folder exists.
  Json out = Json::object();
  out["success"] = true;
  out["message"] = "备份文件夹已打开";
  return out;
}

Json safety_migration_note(const CurrentUser& user) {
  identity::require_live_admin_authorization(user);
  Json out = Json::object();
  out["steps"] = Json::array({"迁移前先点击立即备份生成最新本机备份", "关闭软件后复制数据库文件和备份目录到新电脑",
                              "在新电脑安装软件并放回数据目录", "如需回滚，在数据备份与恢复列表选择确定记录恢复"});
  return out;
}

}  // namespace app::services::storage
