/*
 * Names, classifies and lists cloud backup files, and decides which to prune or promote. A file's
 * kind and stamp come only from its name, through kind_of_name and stamp_of_name; keep counts and
 * labels come from kKinds. obsolete_backups and dailies_to_promote work on lists of names and rely
 * on a descending sort to put the newest stamp of each kind first.
 */
#include "app/services/cloud_store/backup_catalogue.h"

#include <algorithm>
#include <set>

#include "app/core/clock.h"
#include "app/core/strings.h"
#include "app/services/storage/backups.h"

namespace app::services::cloud_store {

namespace fs = std::filesystem;

namespace {

const CloudBackupKind kKinds[] = {
    {"daily", "每日备份", "系统自动", 7},
    {"monthly", "月度备份", "系统月度留存", 6},
    {"manual", "手动备份", "公司超级管理员创建", 0},
    {"before_restore", "恢复前备份", "恢复前保护", 3},
};

// The order in which a name is tested for its kind.
const char* const kNameOrder[] = {"before_restore", "monthly", "daily", "manual"};

const std::string kPrefix = "project_settlement_cloud_";

// Converts the file's write time to system time by its offset from the file clock's current time.
// When the write time cannot be read, it falls back to the current time.
std::string modification_iso(const fs::path& file) {
  std::error_code ec;
  auto when = fs::last_write_time(file, ec);
  if (ec) return utc_iso_timestamp();
  auto system = std::chrono::system_clock::now() +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(when - fs::file_time_type::clock::now());
  return utc_iso_timestamp(system);
}

}  // namespace

const CloudBackupKind* cloud_backup_kind(std::string_view code) {
  for (const auto& k : kKinds)
    if (code == k.code) return &k;
  return nullptr;
}

std::string cloud_backup_name(std::string_view kind, const std::string& stamp) {
  return kPrefix + std::string(kind) + "_" + stamp + ".db";
}

std::string kind_of_name(const std::string& file_name) {
  // The first kind in kNameOrder whose "_cloud_{kind}_" marker appears wins, so a name carrying
  // several markers is classed by this order.
  for (const char* kind : kNameOrder)
    if (file_name.find(std::string("_cloud_") + kind + "_") != std::string::npos) return kind;
  return "manual";
}

std::string stamp_of_name(const std::string& file_name) {
  std::string kind = kind_of_name(file_name);
  std::string head = kPrefix + kind + "_";
  // A name outside the prefix, such as one classed as manual only by fallback, gives an empty
  // stamp. Otherwise the last three characters, the extension, are dropped after the head.
  if (!starts_with(file_name, head) || !ends_with(to_lower(file_name), ".db")) return "";
  return file_name.substr(head.size(), file_name.size() - head.size() - 3);
}

std::vector<std::string> backup_file_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable folder sets ec and yields no entries, so the result is an empty list,
  // not an exception.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (entry.is_regular_file(ec) && ends_with(to_lower(name), ".db")) names.push_back(name);
  }
  // Descending order puts later stamps first within each kind, because names of one kind differ
  // only in their fixed-width stamp.
  std::sort(names.rbegin(), names.rend());
  return names;
}

int64_t backup_folder_bytes(const fs::path& folder) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& name : backup_file_names(folder)) {
    auto size = fs::file_size(folder / name, ec);
    if (!ec) total += static_cast<int64_t>(size);
  }
  return total;
}

Json backup_record(const fs::path& file, const std::string& sha256) {
  storage::BackupRecord r;
  r.file_name = file.filename().string();
  r.backup_type = kind_of_name(r.file_name);
  // kind_of_name only returns codes listed in kKinds, so k is never null here.
  const CloudBackupKind* k = cloud_backup_kind(r.backup_type);
  // The time carried in the name is preferred; the file's write time is used only when the name
  // has no valid stamp.
  r.created_at = iso_from_name(r.file_name).value_or(modification_iso(file));
  r.backup_type_text = k->type_text;
  r.location = "cloud";
  r.location_text = "云端";
  r.source = k->source;
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  r.size_bytes = ec ? 0 : static_cast<int64_t>(size);
  r.sha256 = sha256;
  return r.to_json();
}

std::vector<std::string> obsolete_backups(const std::vector<std::string>& names, int64_t manual_keep) {
  std::vector<std::string> sorted = names;
  std::sort(sorted.rbegin(), sorted.rend());
  std::map<std::string, int64_t> seen;
  std::vector<std::string> obsolete;
  for (const auto& name : sorted) {
    std::string kind = kind_of_name(name);
    // A keep of 0 marks the manual kind, which takes manual_keep instead. With a daily keep of 7
    // and nine dailies, the two oldest are returned.
    int64_t keep = cloud_backup_kind(kind)->keep;
    if (keep == 0) keep = manual_keep;
    if (++seen[kind] > keep) obsolete.push_back(name);
  }
  return obsolete;
}

std::vector<std::string> dailies_to_promote(const std::vector<std::string>& names, const std::string& current_month) {
  std::set<std::string> months_with_monthly;
  for (const auto& name : names)
    if (kind_of_name(name) == "monthly") months_with_monthly.insert(stamp_of_name(name).substr(0, 6));
  std::vector<std::string> sorted = names;
  std::sort(sorted.rbegin(), sorted.rend());
  std::set<std::string> taken;
  std::vector<std::string> promote;
  for (const auto& name : sorted) {
    if (kind_of_name(name) != "daily") continue;
    std::string month = stamp_of_name(name).substr(0, 6);
    // Skips stamps too short to give a month, the current month, months that already hold a
    // monthly copy, and months already taken. Because of the descending sort, only the newest
    // daily of each month is promoted.
    if (month.size() != 6 || month == current_month || months_with_monthly.count(month) || taken.count(month))
      continue;
    taken.insert(month);
    promote.push_back(name);
  }
  return promote;
}

}  // namespace app::services::cloud_store
