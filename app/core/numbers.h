#pragma once
// Number and date texts as the system accepts them from outside: plain
// decimal digits only (no hexadecimal, exponent, blanks inside, NUL or
// "inf"), amounts within the range where a double still holds every cent,
// and real calendar dates. Pure functions; thread-safe; never throw.
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/core/json.h"

namespace app {

// Amounts and rates must stay below this magnitude: up to 10^13 yuan a double
// still tells every cent apart, and sums of many such amounts stay exact.
inline constexpr double MAX_AMOUNT_MAGNITUDE = 1e13;

// "12", "-3.50", "+0.09": an optional sign, one or more digits, optionally a
// point and one or more digits. The text is taken as is (callers trim).
std::optional<double> parse_decimal_text(std::string_view text);
// An optional "-" and 1 to 18 digits, nothing else.
std::optional<int64_t> parse_integer_text(std::string_view text);
// A number of a request body: a JSON number or a decimal text (blanks around
// it trimmed), finite. Anything else (booleans, "12abc", "0x10", "1e5") is
// nullopt. The range is the caller's to check (within_amount_range).
std::optional<double> body_number(const Json& value);
// Finite and below MAX_AMOUNT_MAGNITUDE in magnitude.
bool within_amount_range(double value);
// "YYYY-MM-DD" naming a day that exists (leap years included), years 1-9999.
bool is_calendar_date(std::string_view text);

}  // namespace app
