/*
 * Finds the greatest numeric serial that follows a fixed head and returns the next one,
 * zero-padded. next_year_code builds the head from the prefix and a year, and next_unit_code uses
 * the head "U" with width 6. Both go through greatest_serial, which fetches candidates by a string
 * range and filters them here. When the next serial no longer fits the width, a ValidationError is
 * raised and the code is never widened.
 */
#include "app/services/numbering/numbering.h"

#include <ctime>

#include "app/core/errors.h"

namespace app::services::numbering {

namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Greatest serial among values "head" + exactly `width` digits, 0 when none.
// The range condition lets the column's index narrow the scan; the digit test
// is done here so that tails such as "ABC" are skipped.
long long greatest_serial(db::Connection& conn, const std::string& sql, const std::string& head, int width) {
  long long best = 0;
  // The upper bound head + "\x7f" (the highest ASCII byte) sorts above every value that starts
  // with head and continues with ASCII digits.
  conn.for_each(sql, {head, head + "\x7f"}, [&](const db::Row& row) {
    std::string v = row[0].as_text();
    // With width 3 and head "X2024", "X2024001" is kept while "X20241" and "X20240001" are skipped
    // for their length.
    if (v.size() != head.size() + static_cast<size_t>(width) || v.compare(0, head.size(), head) != 0) return;
    std::string tail = v.substr(head.size());
    if (!all_digits(tail)) return;
    long long n = std::stoll(tail);
    if (n > best) best = n;
  });
  return best;
}

long long power10(int width) {
  long long p = 1;
  for (int i = 0; i < width; ++i) p *= 10;
  return p;
}

std::string pad(long long n, int width) {
  std::string s = std::to_string(n);
  // Only pads. A number with more digits than width is returned as is, but both callers reject
  // such numbers first.
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

}  // namespace

std::string next_year_code(db::Connection& conn, const std::string& table, const std::string& column,
                           const std::string& prefix, int width, int year) {
  // Table and column names come only from this fixed list.
  if (table != "projects" || column != "project_no" || width < 1 || width > 12)
    throw std::invalid_argument("next_year_code: unsupported numbering target");
  std::string head = prefix + std::to_string(year);
  long long next =
      greatest_serial(conn, "SELECT project_no FROM projects WHERE project_no >= ? AND project_no < ?", head, width) + 1;
  // With width 3, serials run 1 to 999: a greatest serial of 999 gives next 1000, which is above
  // 999 and throws.
  if (next > power10(width) - 1) throw ValidationError("编号流水已达到最大值");
  return head + pad(next, width);
}

std::string next_year_code(db::Connection& conn, const std::string& table, const std::string& column,
                           const std::string& prefix, int width) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r is the POSIX thread-safe form; the year comes from the computer's local time zone.
  localtime_r(&now, &local);
  return next_year_code(conn, table, column, prefix, width, local.tm_year + 1900);
}

std::string next_unit_code(db::Connection& conn) {
  long long next =
      greatest_serial(conn, "SELECT unit_code FROM units WHERE unit_code >= ? AND unit_code < ?", "U", 6) + 1;
  if (next > 999999) throw ValidationError("编号流水已达到最大值");
  return "U" + pad(next, 6);
}

}  // namespace app::services::numbering
