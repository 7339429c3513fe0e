/*
 * Creates, lists, keeps and restores copies of the SQLite database in a "backups" folder next to
 * it. scan is the core: it parses each name, filters by company, validates the content and sorts
 * newest first, and creation, retention, the daily check and restore all work from its lists.
 * snapshot copies into a temporary file, checks it, names it after the company row inside the copy
 * and publishes it under a free name. A restore stages, checks and upgrades a copy before it takes
 * a before_restore backup and writes over the database, and it writes that backup back if the
 * overwrite fails.
 */
#include "app/services/storage/backups.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/logging.h"
#include "app/core/paths.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/db/initialize.h"

namespace app::services::storage {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidFile = "数据库备份文件无效";
constexpr const char* kDamaged = "数据库完整性校验失败";
constexpr const char* kBadKind = "备份类型无效";
constexpr const char* kNoDatabase = "数据库文件不存在";
constexpr const char* kNoBackup = "备份文件不存在";
constexpr const char* kOtherCompany = "不能恢复其他公司的备份";
constexpr const char* kNoLocalBackup = "本机备份文件不存在";
constexpr const char* kOtherCompanyUse = "不能使用其他公司的备份";
// A whole-file restore would overwrite the other companies kept in the file.
constexpr const char* kSharedDatabase = "当前数据库保存了多个公司的数据，不能用单个公司的备份整体恢复";
constexpr const char* kUpgradeFailed = "备份数据无法升级到当前版本，原数据未受影响";
constexpr const char* kRestoreFailed = "本机数据库恢复失败，原数据未受影响";

// Tables by which a file is recognised as a database of this system.
const char* const kRecognisedTables[] = {"customer_companies", "projects", "system_settings"};

// Only the busy timeout is set; the other CopyOptions fields keep their defaults.
CopyOptions restore_copy(int busy_timeout_ms = RESTORE_BUSY_TIMEOUT_MS) {
  CopyOptions o;
  o.busy_timeout_ms = busy_timeout_ms;
  return o;
}

// A failed stat gives 0, which sorts such a file last among records with equal time and suffix.
int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

std::string iso_from_ns(int64_t ns) {
  return iso_local(Moment(std::chrono::duration_cast<Moment::duration>(std::chrono::nanoseconds(ns))));
}

bool has_company_columns(db::Connection& conn) {
  bool id = false, code = false, name = false;
  for (const auto& row : conn.fetch_all("PRAGMA table_info(customer_companies)")) {
    std::string col = row.get_text("name");
    id |= col == "id";
    code |= col == "company_code";
    name |= col == "company_name";
  }
  return id && code && name;
}

struct CompanyRow {
  std::optional<std::string> code;
  std::optional<std::string> name;
};

// A database error, missing columns or a missing row all leave both fields empty, so the name
// falls back to the id texts.
CompanyRow company_row(const fs::path& file, int64_t company_id) {
  CompanyRow out;
  try {
    db::Connection conn = db::Connection::open_read_only(file);
    if (!has_company_columns(conn)) return out;
    auto row = conn.fetch_one("SELECT company_code, company_name FROM customer_companies WHERE id = ?", {company_id});
    if (row) {
      out.code = row->get_optional_text("company_code");
      out.name = row->get_optional_text("company_name");
    }
  } catch (const db::DbError&) {
  }
  return out;
}

// The catalogue's own belonging rule: a file with company rows belongs to the
// company of its smallest id; a file without any belongs to every company.
bool belongs_to(const fs::path& file, int64_t company_id) {
  auto ids = company_ids_in(file);
  // Ids come back in ascending order, so front() is the smallest: a file with ids {3, 5} belongs
  // to company 3 only. Database errors from company_ids_in are not caught here.
  return !ids || ids->empty() || ids->front() == company_id;
}

const BackupKind& require_kind(const std::string& code) {
  const BackupKind* kind = kind_by_code(code);
  if (!kind) throw ValidationError(kBadKind);
  return *kind;
}

BackupRecord make_record(const fs::path& path, const ParsedName& parsed, bool with_digest) {
  // Every kind parse_backup_name yields is a code in the table, so the lookup finds a row.
  const BackupKind& kind = *kind_by_code(parsed.kind);
  BackupRecord r;
  r.file_name = path.filename().string();
  r.path = path;
  r.mtime_ns = mtime_ns(path);
  // Names without a time give an empty created_at, and the file's modification time is used
  // instead.
  r.created_at = parsed.created_at.empty() ? iso_from_ns(r.mtime_ns) : parsed.created_at;
  r.backup_type = kind.code;
  r.backup_type_text = kind.type_text;
  r.location = parsed.location;
  r.location_text = parsed.location == "cloud" ? "云端" : "本机";
  r.source = kind.source;
  // file_size throws on failure; scan catches that and leaves the file out.
  r.size_bytes = static_cast<int64_t>(fs::file_size(path));
  if (with_digest) r.sha256 = sha256_file_hex(path);
  r.suffix = parsed.suffix;
  return r;
}

bool newer_first(const BackupRecord& a, const BackupRecord& b) {
  // Fixed-width ISO texts compare in time order; then the later attempt of the same minute, then
  // modification time, then the name, so the order is total.
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  if (a.suffix != b.suffix) return a.suffix > b.suffix;
  if (a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
  return a.file_name > b.file_name;
}

// A missing or unreadable database counts as one company for both scan and restore.
bool holds_several_companies(const fs::path& database) {
  if (!fs::exists(database)) return false;
  try {
    auto ids = company_ids_in(database);
    return ids && ids->size() > 1;
  } catch (const db::DbError&) {
    return false;
  }
}

std::vector<BackupRecord> scan(const fs::path& database, int64_t company_id, bool with_digest) {
  std::vector<BackupRecord> out;
  fs::path dir = backup_directory(database);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  bool shared = holds_several_companies(database);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto parsed = parse_backup_name(name);
    // Name parsing runs first because it is cheap; an is_regular_file error also skips the entry.
    if (!parsed || !it->is_regular_file(ec)) continue;
    // Older names carry the company id, so the filter needs no file access.
    if (parsed->style == NameStyle::Older && parsed->company_id != company_id) continue;
    // Start-up copies hold every company of the file: only shown where the
    // file holds one company.
    if (parsed->style == NameStyle::StartupOrOther && shared) continue;
    try {
      check_backup_file(it->path());
      // New names carry no company, so ownership is read from the content, after check_backup_file
      // has accepted it.
      if (parsed->style == NameStyle::New && !belongs_to(it->path(), company_id)) continue;
      out.push_back(make_record(it->path(), *parsed, with_digest));
    } catch (const std::exception&) {
      // Unreadable or damaged files are left out of every list.
    }
  }
  std::sort(out.begin(), out.end(), newer_first);
  return out;
}

// Copies `source` into a new backup of `kind` named with `stamp`.
BackupRecord snapshot(const fs::path& source, const fs::path& dir, int64_t company_id, const BackupKind& kind,
                      const std::string& stamp, const CopyOptions& copy) {
  std::error_code ec;
  // A folder that cannot be created is not reported here; the copy into it then fails.
  fs::create_directories(dir, ec);
  // The copy goes to a temporary name first, so a backup name appears only after the copy has
  // passed check_backup_file.
  TemporaryDatabase temp{temporary_name(dir, kind.code)};
  try {
    backup_to_new_file(source, temp.path, copy);
  } catch (const db::DbError& e) {
    // The low byte of an extended SQLite code is the primary code: SQLITE_NOTADB gives
    // kInvalidFile, any other error kDamaged.
    throw ValidationError((e.code() & 0xFF) == SQLITE_NOTADB ? kInvalidFile : kDamaged);
  }
  check_backup_file(temp.path);
  // The name comes from company_id's row inside the copy, not from the live database.
  CompanyRow row = company_row(temp.path, company_id);
  std::string code = company_code_part(row.code, company_id);
  std::string name = company_name_part(row.name, company_id);
  // publish_exclusive asks for names by attempt number, and backup_file_name adds "_N" from
  // attempt 2 on.
  fs::path final_path = publish_exclusive(temp.path, dir, [&](int attempt) {
    return backup_file_name(code, name, stamp, kind, attempt);
  });
  // The published name has the new form, so parsing it succeeds; the digest is always computed
  // here.
  return make_record(final_path, *parse_backup_name(final_path.filename().string()), true);
}

BackupRecord create_backup(const fs::path& database, int64_t company_id, const std::string& kind_code, Moment now,
                           const CopyOptions& copy, const std::set<std::string>& keep) {
  // The kind is checked before the database's existence, so a bad kind gives kBadKind even without
  // a database.
  const BackupKind& kind = require_kind(kind_code);
  if (!fs::is_regular_file(database)) throw ValidationError(kNoDatabase);
  BackupRecord record = snapshot(database, backup_directory(database), company_id, kind, name_stamp(now), copy);
  std::set<std::string> protect = keep;
  // The new file is protected from the retention run that follows.
  protect.insert(record.file_name);
  apply_local_retention(database, company_id, now, protect);
  return record;
}

// Resolves a backup name inside the folder: a bare ".db" name of an existing
// file whose real path stays inside the folder.
fs::path resolve_backup(const fs::path& dir, const std::string& file_name, const char* missing) {
  // Empty and dot names, separators, an embedded NUL and any extension other than ".db" all give
  // the caller's message. The three-argument string is needed because a literal would stop at the
  // NUL.
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find_first_of(std::string("/\\\0", 3)) != std::string::npos ||
      !ends_with(to_lower(file_name), ".db"))
    throw ValidationError(missing);
  fs::path path = dir / file_name;
  std::error_code ec;
  // Comparing real paths refuses a link inside the folder that points outside it.
  if (!fs::is_regular_file(path, ec) || !path_inside(canonical_or_normal(path), canonical_or_normal(dir)))
    throw ValidationError(missing);
  return path;
}

void delete_beyond(const std::vector<BackupRecord>& records, const char* kind, int retain,
                   const std::set<std::string>& keep) {
  int seen = 0;
  for (const auto& r : records) {
    if (r.backup_type != kind) continue;
    // Records come newest first, so the first `retain` of the kind stay; kept names count toward
    // the limit but are never deleted. With retain 2 and C kept, A and B stay, C stays and D goes.
    if (++seen <= retain || keep.count(r.file_name)) continue;
    // A file that is already gone is no error.
    remove_database_file(r.path);
  }
}

}  // namespace

Json BackupRecord::to_json() const {
  Json j = Json::object();
  j["backup_id"] = file_name;
  j["file_name"] = file_name;
  j["created_at"] = created_at;
  j["updated_at"] = created_at;
  j["backup_type"] = backup_type;
  j["backup_type_text"] = backup_type_text;
  j["location"] = location;
  j["location_text"] = location_text;
  j["source"] = source;
  j["size"] = size_bytes;
  j["size_bytes"] = size_bytes;
  j["sha256"] = sha256;
  // Integrity is always "valid" because scan lists only files that passed check_backup_file.
  j["integrity"] = "valid";
  j["integrity_text"] = "校验通过";
  return j;
}

fs::path backup_directory(const fs::path& database) { return database.parent_path() / "backups"; }

std::optional<std::vector<int64_t>> company_ids_in(const fs::path& file) {
  db::Connection conn = db::Connection::open_read_only(file);
  if (!has_company_columns(conn)) return std::nullopt;
  std::vector<int64_t> ids;
  // Opening errors reach the caller; nullopt means no company columns, and the ids are ascending.
  for (const auto& row : conn.fetch_all("SELECT id FROM customer_companies ORDER BY id")) ids.push_back(row[0].as_int());
  return ids;
}

// A non-database gives kInvalidFile, a failed quick check or unreadable table list gives kDamaged,
// and a readable database with none of the recognised tables gives kInvalidFile; one recognised
// table is enough.
void check_backup_file(const fs::path& file) {
  CheckResult check = quick_check(file);
  if (check.outcome == CheckOutcome::NotADatabase) throw ValidationError(kInvalidFile);
  if (!check.ok()) throw ValidationError(kDamaged);
  std::vector<std::string> tables;
  try {
    tables = table_names(file);
  } catch (const db::DbError&) {
    throw ValidationError(kDamaged);
  }
  for (const char* t : kRecognisedTables)
    if (std::find(tables.begin(), tables.end(), t) != tables.end()) return;
  throw ValidationError(kInvalidFile);
}

BackupRecord create_local_backup(const fs::path& database, int64_t company_id, const std::string& kind,
                                 std::optional<Moment> moment, const CopyOptions& copy) {
  return create_backup(database, company_id, kind, moment.value_or(std::chrono::system_clock::now()), copy, {});
}

BackupRecord save_cloud_copy(const fs::path& source_file, const fs::path& database, int64_t company_id,
                             std::optional<Moment> moment) {
  // The source is checked before copying and the copy again in snapshot; no retention runs after
  // this kind.
  check_backup_file(source_file);
  Moment now = moment.value_or(std::chrono::system_clock::now());
  return snapshot(source_file, backup_directory(database), company_id, *kind_by_code("downloaded"), name_stamp(now),
                  {});
}

std::optional<BackupRecord> ensure_daily_backup(const fs::path& database, int64_t company_id,
                                                std::optional<Moment> moment) {
  Moment now = moment.value_or(std::chrono::system_clock::now());
  // Any daily record whose local date is today, protected ones included, means no new copy is
  // made.
  std::string today = iso_local(now).substr(0, 10);
  for (const auto& r : scan(database, company_id, false))
    if (r.backup_type == "daily" && starts_with(r.created_at, today)) return std::nullopt;
  return create_backup(database, company_id, "daily", now, {}, {});
}

std::vector<BackupRecord> list_local_backups(const fs::path& database, int64_t company_id, bool with_digest) {
  return scan(database, company_id, with_digest);
}

void apply_local_retention(const fs::path& database, int64_t company_id, std::optional<Moment> moment,
                           const std::set<std::string>& keep) {
  Moment now = moment.value_or(std::chrono::system_clock::now());
  // "YYYY-MM" of the local time; the current month gets no monthly copy yet.
  std::string this_month = iso_local(now).substr(0, 7);
  fs::path dir = backup_directory(database);
  std::set<std::string> protect = keep;

  auto records = scan(database, company_id, false);
  std::map<std::string, const BackupRecord*> newest_daily;  // month -> newest daily copy
  std::set<std::string> months_with_monthly;
  for (const auto& r : records) {
    std::string month = r.created_at.substr(0, 7);
    // Records come newest first, so the first daily copy seen for a month is its newest.
    if (r.backup_type == "daily" && month != this_month && !newest_daily.count(month)) newest_daily[month] = &r;
    if (r.backup_type == "monthly") months_with_monthly.insert(month);
  }
  for (const auto& [month, daily] : newest_daily) {
    if (months_with_monthly.count(month)) continue;
    try {
      // The monthly copy takes the daily copy's own stamp, so it is dated in the month it keeps.
      snapshot(daily->path, dir, company_id, *kind_by_code("monthly"), name_stamp_from_created_at(daily->created_at),
               {});
    } catch (const std::exception& e) {
      // Keep the daily copy whose month could not be kept as a monthly one.
      protect.insert(daily->file_name);
      logger()->warn("月度备份生成失败：{}：{}", daily->file_name, e.what());
    }
  }
  // Uses the first scan, so the monthly copies just made are not among these records.
  delete_beyond(records, "daily", DAILY_RETENTION, protect);

  // A fresh scan lets the new monthly copies count toward MONTHLY_RETENTION.
  auto again = scan(database, company_id, false);
  delete_beyond(again, "monthly", MONTHLY_RETENTION, protect);
  delete_beyond(again, "before_restore", BEFORE_RESTORE_RETENTION, protect);
}

fs::path local_backup_path(const fs::path& database, int64_t company_id, const std::string& file_name) {
  // Gives kNoLocalBackup and kOtherCompanyUse, not restore's messages, for the same refusals.
  fs::path path = resolve_backup(backup_directory(database), file_name, kNoLocalBackup);
  auto parsed = parse_backup_name(file_name);
  if (parsed && parsed->style == NameStyle::Older && parsed->company_id != company_id)
    throw ValidationError(kOtherCompanyUse);
  check_backup_file(path);
  // Uses belongs_to's smallest-id rule, which is looser than restore's rule that every id matches.
  if (!belongs_to(path, company_id)) throw ValidationError(kOtherCompany);
  return path;
}

RestoreResult restore_local_backup(const fs::path& database, int64_t company_id, const std::string& file_name,
                                   std::optional<Moment> moment, int busy_timeout_ms) {
  Moment now = moment.value_or(std::chrono::system_clock::now());
  fs::path source = resolve_backup(backup_directory(database), file_name, kNoBackup);
  auto parsed = parse_backup_name(file_name);
  if (parsed && parsed->style == NameStyle::Older && parsed->company_id != company_id)
    throw ValidationError(kOtherCompany);
  check_backup_file(source);
  // The whole file is replaced: the backup must hold no other company's rows,
  // and the database must not hold other companies either.
  auto ids = company_ids_in(source);
  // Any id other than company_id refuses; a file without company columns passes.
  if (ids && std::any_of(ids->begin(), ids->end(), [&](int64_t id) { return id != company_id; }))
    throw ValidationError(kOtherCompany);
  if (holds_several_companies(database)) throw ValidationError(kSharedDatabase);

  // Stage the candidate beside the database, check it and bring it to the
  // current schema before anything is touched.
  TemporaryDatabase staging{temporary_name(database.parent_path(), "restore")};
  try {
    // Staging uses the default restore timeout, not the caller's busy_timeout_ms.
    backup_to_new_file(source, staging.path, restore_copy());
  } catch (const db::DbError& e) {
    throw ValidationError((e.code() & 0xFF) == SQLITE_NOTADB ? kInvalidFile : kDamaged);
  }
  check_backup_file(staging.path);
  try {
    // Brings the staged copy to the current schema; a failure leaves the database untouched and
    // gives kUpgradeFailed.
    db::initialize_database(staging.path);
  } catch (const std::exception& e) {
    logger()->warn("恢复的备份无法升级：{}：{}", file_name, e.what());
    throw ValidationError(kUpgradeFailed);
  }
  // Files of older versions may use another page size, which a write-ahead
  // database refuses to take in through the backup facility.
  bool existed = fs::exists(database);
  try {
    if (existed && page_size_of(staging.path) != page_size_of(database))
      rewrite_page_size(staging.path, page_size_of(database));
  } catch (const db::DbError& e) {
    logger()->warn("恢复的备份页大小调整失败：{}：{}", file_name, e.what());
    throw ValidationError(kUpgradeFailed);
  }
  // The staged file is checked again after the page size rewrite.
  check_backup_file(staging.path);

  RestoreResult result;
  result.restored_from = file_name;
  // Only an existing database gets a before_restore copy; the source name is passed as protected,
  // so that copy's retention run cannot delete it.
  if (existed) result.protected_backup = create_backup(database, company_id, "before_restore", now, {}, {file_name});

  try {
    backup_over_database(staging.path, database, restore_copy(busy_timeout_ms));
    // A ValidationError thrown here is caught below and takes the same rollback path.
    if (!quick_check(database).ok()) throw ValidationError(kDamaged);
  } catch (const std::exception& e) {
    logger()->warn("本机数据库恢复失败：{}：{}", file_name, e.what());
    try {
      // Writes the protective copy back, or removes a database that did not exist before; a
      // rollback failure is only logged and the caller still gets the restore error.
      if (result.protected_backup)
        backup_over_database(result.protected_backup->path, database, restore_copy(busy_timeout_ms));
      else if (!existed)
        remove_database_file(database);
    } catch (const std::exception& back) {
      logger()->error("恢复失败后放回保护备份失败：{}", back.what());
    }
    // ValidationError messages reach the caller unchanged; any other error becomes kRestoreFailed.
    if (auto* v = dynamic_cast<const ValidationError*>(&e)) throw ValidationError(v->what());
    throw ValidationError(kRestoreFailed);
  }
  // The restore is complete; retention may now trim what it protected.
  try {
    // Runs with nothing protected, so the restored source may now be trimmed; a failure is only
    // logged and the restore stands.
    apply_local_retention(database, company_id, now);
  } catch (const std::exception& e) {
    logger()->warn("恢复后备份留存整理失败：{}", e.what());
  }
  return result;
}

}  // namespace app::services::storage
