/*
 * Formats time points as fixed-pattern texts in UTC or local time, and checks date texts. Every
 * formatter goes through one helper: it converts to time_t, splits the value with the thread-safe
 * localtime_r or gmtime_r, and writes it with strftime into a 64-byte buffer. Every pattern used
 * here is far shorter than that buffer.
 */
#include "app/core/clock.h"

#include <ctime>
#include <cstdio>

namespace app {

namespace {
std::string format(std::chrono::system_clock::time_point t, const char* fmt, bool local) {
  // to_time_t drops any fraction of a second, so every text is whole seconds.
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (local)
    localtime_r(&tt, &tm);
  else
    gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}
}  // namespace

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
std::string utc_timestamp(std::chrono::system_clock::time_point t) { return format(t, "%Y-%m-%d %H:%M:%S", false); }
std::string utc_iso_timestamp(std::chrono::system_clock::time_point t) {
  return format(t, "%Y-%m-%dT%H:%M:%S", false) + "+00:00";
}
std::string local_timestamp(std::chrono::system_clock::time_point t) { return format(t, "%Y-%m-%d %H:%M:%S", true); }
std::string local_date(std::chrono::system_clock::time_point t) { return format(t, "%Y-%m-%d", true); }
std::string local_file_stamp(std::chrono::system_clock::time_point t) { return format(t, "%Y%m%d_%H%M%S", true); }

bool is_valid_date(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  // stoi cannot throw here, because all eight digit positions were checked just above.
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  if (m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = days[m - 1];
  // Gregorian leap rule: divisible by 4 but not by 100, or divisible by 400. So 2024-02-29 and
  // 2000-02-29 pass, and 1900-02-29 fails with a maximum of 28.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

}  // namespace app
