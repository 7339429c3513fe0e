/*
 * Turns backup kinds, company codes and names, and moments into backup file names, and reads names
 * back into kind, location, time and suffix. The kind table links each code to the label written
 * in new names and to the texts shown for it; parse_backup_name maps a label back to its code
 * through kind_by_label. Cleaning runs four passes over UTF-8 text, and the company parts fall
 * back to texts built from the id when cleaning leaves nothing. Times are written in local time,
 * and start-up copies add microseconds so that two copies made in one second get different names.
 */
#include "app/services/storage/backup_names.h"

#include <ctime>
#include <regex>

#include "app/core/strings.h"

namespace app::services::storage {

namespace {

// Each code and each label appears once, so each lookup finds at most one row; the labels must
// stay the same as the alternation in parse_backup_name's pattern.
const BackupKind kKinds[] = {
    {"daily", "自动备份", "每日备份", "系统自动"},
    {"monthly", "月度备份", "月度备份", "系统月度留存"},
    {"manual", "手动备份", "手动备份", "管理员创建"},
    {"downloaded", "云端下载", "云端下载", "从云端保存"},
    {"before_restore", "恢复前保护", "恢复前备份", "恢复前保护"},
};

// Going through time_t drops the sub-second part; 64 bytes hold every format used here, the
// longest being 19 characters.
std::string format_local(Moment t, const char* fmt) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// Decodes one UTF-8 code point at s[i]; returns its length (1 for a stray byte).
size_t next_code_point(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: below 0x80 is one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four, and a continuation or invalid lead byte counts as one; for example 0xE4 >> 4 == 0xE
  // gives 3.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken as one byte, so the loop never reads past
  // the end.
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    cp = c;
    return 1;
  }
  // Keeps the payload bits of the lead byte (len 3 gives mask 0x0F), then adds six low bits from
  // each following byte; those bytes are not checked for the 10xxxxxx form.
  cp = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool is_white_space(char32_t cp) {
  return cp == U' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The fallback goes through the same cleaning and limit; only an empty cleaned value selects it.
std::string fallback_or(const std::string& cleaned, const std::string& fallback, size_t max_chars) {
  return cleaned.empty() ? clean_name_part(fallback, max_chars) : cleaned;
}

}  // namespace

const BackupKind* kind_by_code(std::string_view code) {
  for (const auto& k : kKinds)
    if (code == k.code) return &k;
  return nullptr;
}

const BackupKind* kind_by_label(std::string_view label) {
  for (const auto& k : kKinds)
    if (label == k.label) return &k;
  return nullptr;
}

std::string clean_name_part(std::string_view raw, size_t max_chars) {
  // 1. path characters and control codes -> "_"
  std::string replaced;
  replaced.reserve(raw.size());
  for (char ch : raw) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Works byte by byte, so bytes of multibyte characters pass unchanged; control codes such as
    // tab and newline become "_" here, before the white space pass could remove them.
    bool bad = c < 32 || std::string_view("<>:\"/\\|?*").find(ch) != std::string_view::npos;
    replaced.push_back(bad ? '_' : ch);
  }
  // 2. remove every white space character
  std::string compact;
  for (size_t i = 0; i < replaced.size();) {
    char32_t cp = 0;
    size_t len = next_code_point(replaced, i, cp);
    if (!is_white_space(cp)) compact.append(replaced, i, len);
    i += len;
  }
  // 3. strip blanks, points and underscores from both ends
  size_t b = compact.find_first_not_of(" ._");
  // Nothing but blanks, points and underscores left gives "", which the company parts replace with
  // their fallback.
  if (b == std::string::npos) return "";
  size_t e = compact.find_last_not_of(" ._");
  std::string stripped = compact.substr(b, e - b + 1);
  // 4. cut to max_chars characters
  size_t pos = 0;
  // Counts characters, not bytes: "公司名" is 9 bytes but 3 characters, and a well-formed character
  // is never split.
  for (size_t n = 0; n < max_chars && pos < stripped.size(); ++n) {
    char32_t cp = 0;
    pos += next_code_point(stripped, pos, cp);
  }
  return stripped.substr(0, pos);
}

std::string company_code_part(const std::optional<std::string>& code, int64_t company_id) {
  // A code of only blanks cleans to "", so company 7 gets "COMPANY-7".
  return fallback_or(code ? clean_name_part(*code, CODE_MAX_CHARS) : "", "COMPANY-" + std::to_string(company_id),
                     CODE_MAX_CHARS);
}

std::string company_name_part(const std::optional<std::string>& name, int64_t company_id) {
  return fallback_or(name ? clean_name_part(*name, NAME_MAX_CHARS) : "", "公司" + std::to_string(company_id),
                     NAME_MAX_CHARS);
}

// Minute precision: two backups of one kind within a minute share the stamp and are told apart by
// backup_file_name's attempt suffix.
std::string name_stamp(Moment moment) { return format_local(moment, "%Y-%m-%d_%H-%M"); }

// Takes the date at 0–9, the hour at 11–12 and the minute at 14–15; the seconds are dropped.
std::string name_stamp_from_created_at(const std::string& created_at) {
  // "YYYY-MM-DDTHH:MM:SS" -> "YYYY-MM-DD_HH-MM"
  return created_at.substr(0, 10) + "_" + created_at.substr(11, 2) + "-" + created_at.substr(14, 2);
}

std::string backup_file_name(const std::string& code_part, const std::string& name_part, const std::string& stamp,
                             const BackupKind& kind, int attempt) {
  // With code "C1", name "公司7" and kind manual this gives "C1_公司7_<stamp>_手动备份.db"; attempt 1 adds
  // nothing, attempt 2 adds "_2".
  std::string name = code_part + "_" + name_part + "_" + stamp + "_" + kind.label;
  if (attempt > 1) name += "_" + std::to_string(attempt);
  return name + ".db";
}

std::optional<ParsedName> parse_backup_name(const std::string& file_name) {
  // New names are read from the end: code and name may contain "_".
  static const std::regex kNew(
      R"(^(.*)_(\d{4})-(\d{2})-(\d{2})_(\d{2})-(\d{2})_(自动备份|月度备份|手动备份|云端下载|恢复前保护)(?:_(\d+))?\.db$)");
  static const std::regex kOlder(
      R"(^company_(\d+)_(local|cloud)_(daily|monthly|manual|downloaded|before_restore)_(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2})\.db$)");
  std::smatch m;
  if (std::regex_match(file_name, m, kNew)) {
    ParsedName p;
    p.style = NameStyle::New;
    // The pattern admits only the labels in kKinds, so the lookup finds a row.
    p.kind = kind_by_label(m[7].str())->code;
    p.location = "local";
    // New names carry only minutes, so the seconds are ":00".
    p.created_at = m[2].str() + "-" + m[3].str() + "-" + m[4].str() + "T" + m[5].str() + ":" + m[6].str() + ":00";
    if (m[8].matched) {
      try {
        // A digit run too long for int makes stoi throw, and the suffix is then taken as 1.
        p.suffix = std::stoi(m[8].str());
      } catch (const std::exception&) {
        p.suffix = 1;
      }
    }
    return p;
  }
  if (std::regex_match(file_name, m, kOlder)) {
    ParsedName p;
    p.style = NameStyle::Older;
    try {
      // A company id beyond int64 makes the file count as no backup.
      p.company_id = std::stoll(m[1].str());
    } catch (const std::exception&) {
      return std::nullopt;
    }
    p.location = m[2].str();
    p.kind = m[3].str();
    p.created_at = m[4].str() + "-" + m[5].str() + "-" + m[6].str() + "T" + m[7].str() + ":" + m[8].str() + ":" +
                   m[9].str();
    return p;
  }
  // Any other name with this exact prefix and a ".db" ending in any case, start-up copies
  // included, is read as a local manual backup with an empty created_at.
  if (starts_with(file_name, "project_settlement_") && ends_with(to_lower(file_name), ".db")) {
    ParsedName p;
    p.style = NameStyle::StartupOrOther;
    p.kind = "manual";
    p.location = "local";
    return p;
  }
  return std::nullopt;
}

std::string startup_copy_name(Moment moment) {
  // For moments before the epoch the remainder is negative, and adding 1000000 brings it into
  // 0..999999.
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(moment.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  char frac[8];
  // Six zero-padded digits plus the terminator fit in frac[8].
  std::snprintf(frac, sizeof frac, "%06lld", static_cast<long long>(micros));
  return "project_settlement_startup_" + format_local(moment, "%Y%m%d_%H%M%S") + "_" + frac + ".db";
}

std::optional<std::string> startup_copy_day(const std::string& file_name) {
  // Matches the shape startup_copy_name writes and captures only the day.
  static const std::regex kStartup(R"(^project_settlement_startup_(\d{8})_\d{6}_\d{6}\.db$)");
  std::smatch m;
  if (!std::regex_match(file_name, m, kStartup)) return std::nullopt;
  return m[1].str();
}

std::string local_day(Moment moment) { return format_local(moment, "%Y%m%d"); }

std::string iso_local(Moment moment) { return format_local(moment, "%Y-%m-%dT%H:%M:%S"); }

}  // namespace app::services::storage
