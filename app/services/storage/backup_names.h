#pragma once
// Backup file names: the kinds with their labels, the cleaning of company
// codes and names, building new names and reading new, older and start-up
// names back. Pure text rules; the only clock input is the moment passed in.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::services::storage {

using Moment = std::chrono::system_clock::time_point;

struct BackupKind {
  const char* code;       // daily, monthly, manual, downloaded, before_restore
  const char* label;      // the label in new file names
  const char* type_text;  // backup_type_text
  const char* source;     // source
};
const BackupKind* kind_by_code(std::string_view code);
const BackupKind* kind_by_label(std::string_view label);

inline constexpr size_t CODE_MAX_CHARS = 32;
inline constexpr size_t NAME_MAX_CHARS = 36;

// Path characters and control codes become "_", every kind of white space
// is removed, blanks, points and underscores are stripped from both ends,
// and the result is cut to `max_chars` characters.
std::string clean_name_part(std::string_view raw, size_t max_chars);
// The cleaned company code and name, or "COMPANY-{id}" / "公司{id}" when the
// value is missing or cleans to nothing.
std::string company_code_part(const std::optional<std::string>& code, int64_t company_id);
std::string company_name_part(const std::optional<std::string>& name, int64_t company_id);

// "YYYY-MM-DD_HH-MM" in local time.
std::string name_stamp(Moment moment);
// The same stamp from a record's created_at ("YYYY-MM-DDTHH:MM:SS").
std::string name_stamp_from_created_at(const std::string& created_at);
// "{code}_{name}_{stamp}_{label}.db", with "_{attempt}" before ".db" from the
// second attempt on.
std::string backup_file_name(const std::string& code_part, const std::string& name_part, const std::string& stamp,
                             const BackupKind& kind, int attempt);

enum class NameStyle { New, Older, StartupOrOther };
struct ParsedName {
  NameStyle style = NameStyle::New;
  std::string kind;      // kind code
  std::string location;  // local or cloud
  std::string created_at;  // "YYYY-MM-DDTHH:MM:SS"; empty for StartupOrOther (modification time)
  int suffix = 1;          // collision suffix of new names (1 without one)
  std::optional<int64_t> company_id;  // older names only
};
// Nullopt for files that are not backups (wrong pattern or extension).
std::optional<ParsedName> parse_backup_name(const std::string& file_name);

// Start-up copies of the main database.
inline constexpr int STARTUP_BACKUP_RETENTION = 7;
// "project_settlement_startup_{YYYYMMDD_HHMMSS_ffffff}.db"
std::string startup_copy_name(Moment moment);
// The "YYYYMMDD" of a start-up copy's name, or nullopt for other names.
std::optional<std::string> startup_copy_day(const std::string& file_name);
// "YYYYMMDD" in local time.
std::string local_day(Moment moment);

// Local time texts for records: "YYYY-MM-DDTHH:MM:SS".
std::string iso_local(Moment moment);

}  // namespace app::services::storage
