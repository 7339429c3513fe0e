/*
 * Formats times in UTC for records and backup names, and reads a time back from a file name. Each
 * formatter splits the moment into whole seconds and microseconds and formats the seconds with
 * strftime. When asked, it appends the microseconds as six digits.
 */
#include "app/services/cloud_store/cloud_time.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "app/core/clock.h"

namespace app::services::cloud_store {

namespace {

std::tm utc_parts(Moment t, long& micros) {
  auto since = t.time_since_epoch();
  // floor, not truncation, keeps the microseconds non-negative for moments before the epoch.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  micros = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

std::string format(Moment t, const char* pattern, bool with_micros) {
  long micros = 0;
  std::tm tm = utc_parts(t, micros);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  std::string out(buf, n);
  if (with_micros) {
    char frac[8];
    // Zero-padding keeps the width fixed: 123 microseconds become "000123".
    std::snprintf(frac, sizeof frac, "%06ld", micros);
    out += frac;
  }
  return out;
}

bool digits(const std::string& s, size_t from, size_t count) {
  if (from + count > s.size()) return false;
  for (size_t i = from; i < from + count; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

}  // namespace

std::string iso_micro(Moment t) { return format(t, "%Y-%m-%dT%H:%M:%S.", true) + "+00:00"; }
std::string iso_now() { return iso_micro(std::chrono::system_clock::now()); }
std::string name_stamp(Moment t) { return format(t, "%Y%m%d_%H%M%S_", true); }
std::string utc_day(Moment t) { return format(t, "%Y-%m-%d", false); }
std::string utc_month(Moment t) { return format(t, "%Y%m", false); }

std::optional<std::string> iso_from_name(const std::string& name) {
  for (size_t i = 0; i + 15 <= name.size(); ++i) {
    // Positions that are not eight digits, an underscore and six digits are skipped. The first
    // match decides: an invalid date or time there ends the scan with nullopt.
    if (!digits(name, i, 8) || name[i + 8] != '_' || !digits(name, i + 9, 6)) continue;
    std::string date = name.substr(i, 4) + "-" + name.substr(i + 4, 2) + "-" + name.substr(i + 6, 2);
    int hh = std::stoi(name.substr(i + 9, 2)), mm = std::stoi(name.substr(i + 11, 2)),
        ss = std::stoi(name.substr(i + 13, 2));
    if (!is_valid_date(date) || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    return date + "T" + name.substr(i + 9, 2) + ":" + name.substr(i + 11, 2) + ":" + name.substr(i + 13, 2) +
           "+00:00";
  }
  return std::nullopt;
}

}  // namespace app::services::cloud_store
