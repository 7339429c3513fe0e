/*
 * Checks number and date texts by first scanning the exact accepted shape by hand and only then
 * converting with from_chars, so forms that from_chars would accept but the shape does not are
 * refused. body_number accepts a JSON number or a trimmed decimal string, within_amount_range
 * bounds magnitudes, and is_calendar_date checks the digit layout and real month lengths.
 */
#include "app/core/numbers.h"

#include <charconv>
#include <cmath>
#include <string>

#include "app/core/strings.h"

namespace app {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Counts consecutive ASCII digits starting at from, stopping at the end of s.
size_t count_digits(std::string_view s, size_t from) {
  size_t n = 0;
  while (from + n < s.size() && is_digit(s[from + n])) ++n;
  return n;
}
}  // namespace

// "-3.50" scans as sign, one whole digit, point, two digits, ending at size 5; "1." and ".5" fail
// for lack of digits on one side.
std::optional<double> parse_decimal_text(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t whole = count_digits(text, i);
  if (whole == 0) return std::nullopt;
  i += whole;
  if (i < text.size() && text[i] == '.') {
    size_t frac = count_digits(text, i + 1);
    if (frac == 0) return std::nullopt;
    i += 1 + frac;
  }
  // Anything left, as in "1e5" or "12abc", fails the match.
  if (i != text.size()) return std::nullopt;
  // from_chars takes no leading "+".
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  double value = 0;
  // fixed format refuses exponents, and an out-of-range result comes back as an error code.
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<int64_t> parse_integer_text(std::string_view text) {
  // Only "-" is taken as a sign, so "+5" fails and "-0" gives 0.
  size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  size_t digits = count_digits(text, i);
  // 18 digits cap the value at 999999999999999999, which is below the int64 limit, so from_chars
  // cannot overflow.
  if (digits == 0 || digits > 18 || i + digits != text.size()) return std::nullopt;
  int64_t value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> body_number(const Json& value) {
  // Integer, unsigned and float values all count; booleans do not, since the library does not
  // treat them as numbers.
  if (value.is_number()) {
    double d = value.get<double>();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (value.is_string()) return parse_decimal_text(trim(value.get_ref<const std::string&>()));
  return std::nullopt;
}

// The bound is strict: 1e13 itself is out of range.
bool within_amount_range(double value) { return std::isfinite(value) && std::fabs(value) < MAX_AMOUNT_MAGNITUDE; }

bool is_calendar_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit(t[i])) return false;
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t k = at; k < at + len; ++k) v = v * 10 + (t[k] - '0');
    return v;
  };
  // Four digits cap the year at 9999; year 0000 is refused on the next line.
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static const int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A year divisible by 100 but not by 400 is not leap, so its February has 28 days, while a year
  // divisible by 400 gets 29.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int last = days_in_month[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

}  // namespace app
