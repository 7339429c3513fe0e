/*
 * Provides two kinds of arithmetic. Decimal is an exact mantissa x 10^exponent, held in a 128-bit
 * fixed width while the mantissa stays below 10^38 and in the big Int otherwise; it serves money
 * and rate rounding and invoice splits. The binary helpers round doubles through their fixed-point
 * text and format them as text. JSON values enter as Scalar, to_decimal turns them into Decimal,
 * and quantize_half_up rounds them. Each Decimal operation tries the fixed width first and falls
 * back to Int on overflow. The rate entry rules accept either a percentage or a fraction. The two
 * VAT calculations work on doubles with rf2 at every step and share the prepaid and offset steps.
 */
#include "app/services/calc/money.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/core/errors.h"

namespace app::services::calc {

namespace {

using Int = Decimal::Int;
using Small = Decimal::Small;
// Unsigned magnitudes in this width hold 10^38, the largest power used.
__extension__ using U128 = unsigned __int128;

// Exponents beyond this are refused as "not a number" on input; doubles need
// at most about 330.
constexpr int32_t MAX_TEXT_EXPONENT = 400;
// Quotients are kept to this many significant digits.
constexpr int DIVISION_DIGITS = 28;
// The fixed-width mantissa holds at most this many digits.
constexpr int SMALL_DIGITS = 38;

// 10^0 through 10^38, computed at compile time; 10^38 is below 2^128, so the table never wraps.
constexpr std::array<U128, SMALL_DIGITS + 1> make_small_pow10() {
  std::array<U128, SMALL_DIGITS + 1> t{};
  t[0] = 1;
  for (int i = 1; i <= SMALL_DIGITS; ++i) t[i] = t[i - 1] * 10;
  return t;
}
constexpr std::array<U128, SMALL_DIGITS + 1> SMALL_POW10 = make_small_pow10();
constexpr U128 SMALL_LIMIT = SMALL_POW10[SMALL_DIGITS];  // 10^38

// A strict bound: a fitting mantissa has at most 38 digits.
bool fits(Small v) { return v < static_cast<Small>(SMALL_LIMIT) && v > -static_cast<Small>(SMALL_LIMIT); }
U128 magnitude(Small v) { return v < 0 ? static_cast<U128>(-v) : static_cast<U128>(v); }
int sign_of(Small v) { return (v > 0) - (v < 0); }

// 0 counts as 1 digit; 999 gives 3 and 1000 gives 4.
int small_digit_count(U128 v) {
  int n = 1;
  while (n <= SMALL_DIGITS && v >= SMALL_POW10[n]) ++n;
  return n;
}

// m x 10^n in the fixed width, or nullopt when it would not fit.
std::optional<Small> scale_small(Small m, int32_t n) {
  // Zero scales to zero for any shift, even one beyond the table.
  if (m == 0) return Small(0);
  if (n < 0 || n > SMALL_DIGITS) return std::nullopt;
  Small r = 0;
  // A product that overflows the width or reaches 10^38 is refused, and the caller then takes the
  // Int path.
  if (__builtin_mul_overflow(m, static_cast<Small>(SMALL_POW10[n]), &r) || !fits(r)) return std::nullopt;
  return r;
}

// The magnitude is carried over as two 64-bit halves, and the sign is applied afterwards.
Int small_to_int(Small v) {
  const U128 a = magnitude(v);
  Int r = static_cast<uint64_t>(a >> 64);
  r <<= 64;
  r |= static_cast<uint64_t>(a);
  return v < 0 ? Int(-r) : r;
}

// Magnitudes of 10^38 or more stay in Int; the limit is built once.
std::optional<Small> int_to_small(const Int& v) {
  static const Int limit = small_to_int(static_cast<Small>(SMALL_LIMIT));
  const Int a = abs(v);
  if (a >= limit) return std::nullopt;
  const U128 hi = static_cast<uint64_t>(a >> 64);
  const U128 lo = static_cast<uint64_t>(a & Int(UINT64_MAX));
  const Small s = static_cast<Small>((hi << 64) | lo);
  return v.sign() < 0 ? -s : s;
}

// Digits are written backwards from the end of the buffer, which has room for the 39 digits of the
// widest value. The do-while makes 0 print as "0".
std::string small_digits(U128 v) {
  char buf[48];
  char* p = buf + sizeof(buf);
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof(buf));
}

// Multiplies in steps of 10^16 and then by tens; n of 0 or less gives 1.
Int pow10(int32_t n) {
  Int r = 1;
  static const Int ten = 10;
  static const Int ten_pow_16 = Int(10000000000000000LL);
  while (n >= 16) {
    r *= ten_pow_16;
    n -= 16;
  }
  while (n-- > 0) r *= ten;
  return r;
}

int digit_count(const Int& v) {
  if (v.is_zero()) return 1;
  Int a = abs(v);
  // The decimal text is the simplest exact count for these sizes.
  return static_cast<int>(a.str().size());
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The shared failure for booleans and unparseable text or doubles in to_decimal.
[[noreturn]] void not_numeric() { throw ValidationError("money value must be numeric"); }

}  // namespace

// Friend access for the operators below (they live outside the class).
struct DecimalAccess {
  static bool small(const Decimal& d) { return !d.big_; }
  static Small value(const Decimal& d) { return d.small_; }
  static Decimal make(Small m, int32_t e) { return Decimal::make(m, e); }
  static Decimal make(Int m, int32_t e) { return Decimal::make(std::move(m), e); }

  // Both mantissas at the smaller exponent, in the fixed width when they fit.
  static bool align_small(const Decimal& a, const Decimal& b, Small& ma, Small& mb, int32_t& e) {
    // Fails for a big operand or when scaling would overflow; callers then use align_big. Example:
    // 1.5 (15, -1) and 2 (2, 0) align at exponent -1 as 15 and 20.
    if (!small(a) || !small(b)) return false;
    e = std::min(a.e_, b.e_);
    auto sa = scale_small(a.small_, a.e_ - e);
    auto sb = scale_small(b.small_, b.e_ - e);
    if (!sa || !sb) return false;
    ma = *sa;
    mb = *sb;
    return true;
  }
  // Always succeeds, with exact Int arithmetic.
  static void align_big(const Decimal& a, const Decimal& b, Int& ma, Int& mb, int32_t& e) {
    e = std::min(a.e_, b.e_);
    ma = a.mantissa() * pow10(a.e_ - e);
    mb = b.mantissa() * pow10(b.e_ - e);
  }
};

// ---------------------------------------------------------------- Decimal

Decimal::Decimal(Int m, int32_t e) : e_(e) {
  // Any mantissa below 10^38 is stored in the fixed width, so the fast paths see every value that
  // fits.
  if (auto s = int_to_small(m))
    small_ = *s;
  else
    big_ = std::move(m);
}

// Fixed-width results that have reached 10^38, such as an unchecked sum, are moved into Int.
Decimal Decimal::make(Small m, int32_t e) {
  if (fits(m)) return Decimal(m, e);
  return Decimal(small_to_int(m), e);
}

Decimal Decimal::make(Int m, int32_t e) { return Decimal(std::move(m), e); }

Decimal::Int Decimal::mantissa() const { return big_ ? *big_ : small_to_int(small_); }

int Decimal::sign() const { return big_ ? big_->sign() : sign_of(small_); }

// Accepts surrounding whitespace, an optional sign, digits with an optional point, and an optional
// exponent. Both "5." and ".5" are read, while text with no digits or trailing characters gives
// nullopt.
std::optional<Decimal> Decimal::parse(std::string_view text) {
  std::string_view s = trim_view(text);
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') {
    negative = s[i] == '-';
    ++i;
  }
  // Digits are accumulated in the fixed width; more than 38 significant
  // digits are read again through the big integer.
  U128 acc = 0;
  int significant = 0;
  int32_t frac_digits = 0;
  bool any_digit = false;
  auto take = [&](char c) {
    any_digit = true;
    // Leading zeros are not significant, but fraction zeros still move the exponent. Example:
    // "0.001" reads as 1 with 3 fraction digits.
    if (significant == 0 && c == '0') return;
    // Past 38 digits the accumulator stops growing, while the count keeps going so the big path is
    // chosen.
    if (significant < SMALL_DIGITS) acc = acc * 10 + static_cast<unsigned>(c - '0');
    ++significant;
  };
  const size_t digits_begin = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') take(s[i++]);
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      take(s[i++]);
      ++frac_digits;
    }
  }
  const size_t digits_end = i;
  if (!any_digit) return std::nullopt;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // An exponent of 6 or more digits is refused without being accumulated.
      if (i - start >= 6) return std::nullopt;  // far out of range
      exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    if (exp_negative) exp = -exp;
  }
  if (i != s.size()) return std::nullopt;
  // Example: "12.5e3" gives 125 with one fraction digit and exponent 3, so 125 x 10^2.
  int64_t e = exp - frac_digits;
  // Exponents are limited to -800 through 400, which bounds later powers of ten.
  if (e > MAX_TEXT_EXPONENT || e < -MAX_TEXT_EXPONENT - 400) return std::nullopt;
  if (significant <= SMALL_DIGITS) {
    const Small m = static_cast<Small>(acc);
    return Decimal(negative ? -m : m, static_cast<int32_t>(e));
  }
  // The big path reads the raw digits again, without the point and leading zeros.
  std::string digits;
  for (size_t k = digits_begin; k < digits_end; ++k)
    if (s[k] != '.') digits.push_back(s[k]);
  size_t nz = digits.find_first_not_of('0');
  Int m = nz == std::string::npos ? Int(0) : Int(digits.substr(nz));
  if (negative) m = -m;
  return Decimal(std::move(m), static_cast<int32_t>(e));
}

namespace {

int decimal_digits(int64_t v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// A double that is the nearest double to a whole number of cents under 10^13
// has that number of cents as its shortest round-trip text: the double's
// rounding interval is narrower than a cent, so no other text of two places
// or fewer lies in it, and any text with more places has more digits. The
// mantissa and exponent are those the shortest text parses to: fractions
// print positionally, and a whole number prints in scientific form when that
// is strictly shorter ("1e+06"), as std::to_chars chooses.
std::optional<Decimal> from_cents_double(double d) {
  // The negated comparison also rejects NaN.
  if (!(std::fabs(d) < 1e13)) return std::nullopt;
  const int64_t cents = std::llround(d * 100.0);
  // Only a double that round-trips as a whole number of cents takes this path.
  if (static_cast<double>(cents) / 100.0 != d) return std::nullopt;
  if (cents % 100 != 0) {
    // Example: 0.1 gives 10 cents, stored as (1, -1); 12.34 gives (1234, -2).
    if (cents % 10 == 0) return DecimalAccess::make(Small(cents / 10), -1);
    return DecimalAccess::make(Small(cents), -2);
  }
  const int64_t whole = cents / 100;
  if (whole == 0) return DecimalAccess::make(Small(0), 0);
  int64_t significand = whole < 0 ? -whole : whole;
  int32_t zeros = 0;
  while (significand % 10 == 0) {
    significand /= 10;
    ++zeros;
  }
  const int significant = decimal_digits(significand);
  const int positional = significant + zeros;
  // Digits, a point when there is more than one digit, and four characters for "e+XX". Example:
  // 1000000 has 1 digit and 6 zeros, 5 < 7, so (1, 6); 1200 gives 7 against 4 and stays (1200, 0).
  const int scientific = significant + (significant > 1 ? 1 : 0) + 4;  // "d.ddde+XX"
  if (scientific < positional) return DecimalAccess::make(Small(whole < 0 ? -significand : significand), zeros);
  return DecimalAccess::make(Small(whole), 0);
}

}  // namespace

// Other doubles are parsed from their shortest round-trip text, so 0.13 becomes exactly 13 x 10^-2
// and not its binary expansion.
std::optional<Decimal> Decimal::from_double(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  if (auto cents = from_cents_double(d)) return cents;
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  return parse(std::string_view(buf.data(), static_cast<size_t>(res.ptr - buf.data())));
}

// Rounds half away from zero to the given exponent. Raising the exponent divides with a remainder,
// while lowering it scales exactly, falling back to Int when the scale does not fit. Example:
// (2345, -3) to -2 gives q 234 with r 5 of 10, so 235, that is 2.35; -2.345 gives -2.35.
Decimal Decimal::quantize_half_up(int32_t exponent) const {
  if (!big_) {
    if (e_ >= exponent) {
      if (auto s = scale_small(small_, e_ - exponent)) return Decimal(*s, exponent);
    } else {
      const int32_t shift = exponent - e_;
      // |m| < 10^38 <= 10^shift / 10: the quotient is 0 and the remainder
      // under half.
      if (shift > SMALL_DIGITS) return Decimal(Small(0), exponent);
      const U128 d = SMALL_POW10[shift];
      const U128 a = magnitude(small_);
      U128 q = a / d;
      const U128 r = a % d;
      // Comparing r with d - r avoids computing 2r, which could overflow.
      if (r >= d - r) ++q;  // 2r >= d, ties away from zero
      const Small sq = static_cast<Small>(q);
      return Decimal(small_ < 0 ? -sq : sq, exponent);
    }
  }
  const Int m = mantissa();
  if (e_ >= exponent) return Decimal(m * pow10(e_ - exponent), exponent);
  Int d = pow10(exponent - e_);
  Int q = m / d;  // truncates toward zero
  Int r = m % d;  // sign of m
  // Int truncates toward zero, so stepping by the sign of m rounds both signs away from zero.
  if (2 * abs(r) >= d) q += m.sign();
  return Decimal(std::move(q), exponent);
}

// Below 2^53 the mantissa is an exact double, and 10^22 is the largest exact power of ten, so a
// single multiply or divide is correctly rounded. Anything else goes through the text and strtod.
double Decimal::to_double() const {
  if (!big_) {
    // Both operands exact doubles: one IEEE operation rounds correctly.
    static constexpr double exact_pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr Small two_pow_53 = Small(1) << 53;
    if (small_ < two_pow_53 && small_ > -two_pow_53 && e_ >= -22 && e_ <= 22) {
      const double m = static_cast<double>(small_);
      return e_ < 0 ? m / exact_pow10[-e_] : m * exact_pow10[e_];
    }
  }
  std::string text = (sign() < 0 ? "-" : "") +
                     (big_ ? Int(abs(*big_)).str() : small_digits(magnitude(small_))) + "e" + std::to_string(e_);
  return std::strtod(text.c_str(), nullptr);
}

// Always positional. Zero gets no trailing zeros, and short fractions are padded: (5, -3) prints
// "0.005".
std::string Decimal::to_string() const {
  std::string digits = big_ ? Int(abs(*big_)).str() : small_digits(magnitude(small_));
  std::string out = sign() < 0 ? "-" : "";
  if (e_ >= 0) {
    out += digits;
    if (!is_zero()) out.append(static_cast<size_t>(e_), '0');
    return out;
  }
  size_t frac = static_cast<size_t>(-e_);
  if (digits.size() <= frac) digits.insert(0, frac - digits.size() + 1, '0');
  out += digits.substr(0, digits.size() - frac);
  out += '.';
  out += digits.substr(digits.size() - frac);
  return out;
}

// Exact. The result takes the smaller exponent, with the fixed width used when the aligned sum
// cannot overflow.
Decimal operator+(const Decimal& a, const Decimal& b) {
  Small sa, sb, r;
  int32_t e;
  if (DecimalAccess::align_small(a, b, sa, sb, e) && !__builtin_add_overflow(sa, sb, &r))
    return DecimalAccess::make(r, e);
  Int ma, mb;
  DecimalAccess::align_big(a, b, ma, mb, e);
  return Decimal(ma + mb, e);
}

Decimal operator-(const Decimal& a, const Decimal& b) {
  Small sa, sb, r;
  int32_t e;
  if (DecimalAccess::align_small(a, b, sa, sb, e) && !__builtin_sub_overflow(sa, sb, &r))
    return DecimalAccess::make(r, e);
  Int ma, mb;
  DecimalAccess::align_big(a, b, ma, mb, e);
  return Decimal(ma - mb, e);
}

// Exact: the exponents add and the mantissas multiply.
Decimal operator*(const Decimal& a, const Decimal& b) {
  const int32_t e = a.exponent() + b.exponent();
  Small r;
  if (DecimalAccess::small(a) && DecimalAccess::small(b) &&
      !__builtin_mul_overflow(DecimalAccess::value(a), DecimalAccess::value(b), &r))
    return DecimalAccess::make(r, e);
  return Decimal(a.mantissa() * b.mantissa(), e);
}

// A zero divisor throws and a zero dividend returns plain 0. Any other quotient is rounded to 28
// significant digits, ties to even.
Decimal operator/(const Decimal& a, const Decimal& b) {
  if (b.is_zero()) throw ValidationError("除数不能为0");
  if (a.is_zero()) return Decimal(0);
  const int sign = a.sign() * b.sign();
  if (DecimalAccess::small(a) && DecimalAccess::small(b)) {
    // The same steps as below, in the fixed width, while the scaled
    // dividend has at most 38 digits.
    const U128 na = magnitude(DecimalAccess::value(a));
    const U128 nb = magnitude(DecimalAccess::value(b));
    const int da = small_digit_count(na);
    // k makes the scaled dividend at least db + 29 digits long, so the quotient has 29 or more.
    // Example: 1/3 gives k = 29, q = 29 threes, one dropped digit of 3 below the half of 5, so 28
    // threes at exponent -28.
    const int32_t k = std::max(0, DIVISION_DIGITS + 1 + small_digit_count(nb) - da);
    if (da + k <= SMALL_DIGITS) {
      const U128 scaled = na * SMALL_POW10[k];
      U128 q = scaled / nb;
      const U128 r = scaled % nb;
      int32_t exp = a.exponent() - b.exponent() - k;
      const int drop = small_digit_count(q) - DIVISION_DIGITS;
      if (drop > 0) {
        const U128 p = SMALL_POW10[drop];
        U128 kept = q / p;
        const U128 tail = q % p;
        const U128 half = p / 2;
        // A dropped tail of exactly half rounds up when the remainder is non-zero and rounds to
        // even otherwise.
        const bool up = tail > half || (tail == half && (r != 0 || (kept % 2) != 0));
        if (up) kept += 1;
        q = kept;
        exp += drop;
      }
      const Small sq = static_cast<Small>(q);
      return DecimalAccess::make(sign < 0 ? -sq : sq, exp);
    }
  }
  Int na = abs(a.mantissa());
  Int nb = abs(b.mantissa());
  // Scale the dividend so the integer quotient has at least 29 digits.
  int32_t k = std::max(0, DIVISION_DIGITS + 1 + digit_count(nb) - digit_count(na));
  Int q = (na * pow10(k)) / nb;
  Int r = (na * pow10(k)) % nb;
  int32_t exp = a.exponent() - b.exponent() - k;
  // Round to DIVISION_DIGITS significant digits, ties to even; the remainder
  // and any dropped digits decide as a sticky tail.
  int drop = digit_count(q) - DIVISION_DIGITS;
  if (drop > 0) {
    Int p = pow10(drop);
    Int kept = q / p;
    Int tail = q % p;
    Int half = p / 2;
    bool up = tail > half || (tail == half && (!r.is_zero() || (kept % 2) != 0));
    if (up) kept += 1;
    q = kept;
    exp += drop;
  }
  if (sign < 0) q = -q;
  return Decimal(std::move(q), exp);
}

int compare(const Decimal& a, const Decimal& b) {
  // Different signs decide at once, and with equal signs the aligned mantissas compare directly.
  if (a.sign() != b.sign()) return a.sign() < b.sign() ? -1 : 1;
  Small sa, sb;
  int32_t e;
  if (DecimalAccess::align_small(a, b, sa, sb, e)) return sa < sb ? -1 : (sa > sb ? 1 : 0);
  Int ma, mb;
  DecimalAccess::align_big(a, b, ma, mb, e);
  return ma < mb ? -1 : (ma > mb ? 1 : 0);
}

// ---------------------------------------------------------------- Scalar

Scalar Scalar::from_json(const Json& j) {
  if (j.is_null()) return Scalar();
  if (j.is_boolean()) return Scalar(j.get<bool>());
  // JSON reports unsigned numbers as integers too, so they are kept out here. Values above the
  // int64 range stay exact through Int.
  if (j.is_number_integer() && !j.is_number_unsigned()) return Scalar(static_cast<long long>(j.get<int64_t>()));
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    return Scalar(Decimal(Int(u), 0));
  }
  if (j.is_number_float()) return Scalar(j.get<double>());
  if (j.is_string()) return Scalar(j.get<std::string>());
  // Arrays and objects become their dumped text, which to_decimal then fails to parse and reports
  // as not numeric.
  return Scalar(j.dump());
}

// ---------------------------------------------------------------- decimal rounding

Decimal to_decimal(const Scalar& value) {
  // Null and empty text count as 0, booleans throw, and a Decimal passes through unchanged.
  return std::visit(
      [](const auto& v) -> Decimal {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return Decimal(0);
        } else if constexpr (std::is_same_v<T, bool>) {
          not_numeric();
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return Decimal(v);
        } else if constexpr (std::is_same_v<T, double>) {
          auto d = Decimal::from_double(v);
          if (!d) not_numeric();
          return *d;
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (v.empty()) return Decimal(0);
          auto d = Decimal::parse(v);
          if (!d) not_numeric();
          return *d;
        } else {
          return v;
        }
      },
      value.variant());
}

Decimal round_money(const Scalar& value) { return to_decimal(value).quantize_half_up(MONEY_EXPONENT); }
// Adding 0.0 turns a -0.0 result into 0.0.
double money_to_float(const Scalar& value) { return round_money(value).to_double() + 0.0; }
Decimal round_rate(const Scalar& value) { return to_decimal(value).quantize_half_up(RATE_EXPONENT); }
double rate_to_float(const Scalar& value) { return round_rate(value).to_double() + 0.0; }

// ---------------------------------------------------------------- binary rounding

double round_float(double x, int n) {
  if (!std::isfinite(x)) return x;
  n = std::clamp(n, 0, 30);
  // Large enough for the widest double (309 integer digits) and 30 decimals.
  // The fixed form with a precision is printf's "%.*f" (the exact binary
  // value rounded to n places, ties to even), and from_chars reads it back
  // correctly rounded, as strtod does, without the C library's cost.
  std::array<char, 400> buf{};
  auto printed = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, n);
  double out = 0.0;
  std::from_chars(buf.data(), printed.ptr, out);
  // "+ 0.0" turns a rounded -0.0 into 0.0, so no "-0.0" reaches an answer.
  return out + 0.0;
}

double rf2(double x) { return round_float(x, 2); }
double rf2(const std::optional<double>& x) { return round_float(x.value_or(0.0), 2); }
double rf6(double x) { return round_float(x, 6); }

// Shortest round-trip digits, positional for exponents -4 through 15 and scientific outside them,
// with whole numbers ending in ".0". Example: 5000.0 is "5e+03", so exp 3, int_len 4, and
// "5000.0"; 1e16 stays "1e+16".
std::string float_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
  std::string sci(buf.data(), res.ptr);
  // sci = [-]d[.ddd]e(+|-)XX
  size_t epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string mant = sci.substr(0, epos);
  bool negative = !mant.empty() && mant[0] == '-';
  if (negative) mant.erase(0, 1);
  if (exp < -4 || exp >= 16) {
    std::string e = sci.substr(epos);  // already "e+16" / "e-05"
    return (negative ? "-" : "") + mant + e;
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out;
  if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return (negative ? "-" : "") + out;
}

// "%g" keeps 6 significant digits, so 0.13 x 100 = 13.000000000000002 prints as "13%".
std::string rate_label(double rate) {
  std::array<char, 64> buf{};
  std::snprintf(buf.data(), buf.size(), "%g", rate * 100.0);
  return std::string(buf.data()) + "%";
}

std::string money_text(double amount) {
  std::array<char, 400> buf{};
  std::snprintf(buf.data(), buf.size(), "%.2f", rf2(amount));
  std::string s(buf.data());
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.erase(0, 1);
  size_t point = s.find('.');
  std::string int_part = s.substr(0, point);
  std::string grouped;
  for (size_t i = 0; i < int_part.size(); ++i) {
    if (i > 0 && (int_part.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(int_part[i]);
  }
  return std::string("￥") + (negative ? "-" : "") + grouped + s.substr(point);
}

// ---------------------------------------------------------------- rate entry

namespace {

// No sign, exponent or bare point is accepted, so "-1", "1e3", ".5" and "5." are all refused.
bool plain_decimal_text(const std::string& s) {
  // ^[0-9]+(\.[0-9]+)?$
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  size_t j = ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > j && i == s.size();
}

}  // namespace

// Null and empty text give 0. Values above 1 are read as percentages, so "9" gives 0.09, 100 gives
// 1, and 1 itself stays 1. Values strictly between 1 and 2 are refused as ambiguous. The result is
// rounded to 6 places.
double normalize_rate(const Json& value, const std::string& field_name) {
  double v = 0.0;
  if (value.is_null()) {
    v = 0.0;
  } else if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.empty()) {
      v = 0.0;
    } else {
      if (!plain_decimal_text(s)) throw ValidationError(field_name + "必须是数字");
      v = std::strtod(s.c_str(), nullptr);
    }
  } else if (value.is_number()) {
    v = value.get<double>();
  } else {
    // Booleans, arrays and objects are not rate entries.
    throw ValidationError(field_name + "必须是数字");
  }
  if (!std::isfinite(v)) throw ValidationError(field_name + "必须是数字");
  if (v < 0) throw ValidationError(field_name + "不能小于0");
  if (v > 100) throw ValidationError(field_name + "应为0到100之间的数字");
  if (v > 1 && v < 2) throw ValidationError(field_name + "输入值含义不明确，请输入百分数9或小数0.09");
  if (v > 1) v = v / 100.0;
  return rf6(v);
}

void validate_rate(const Json& value, const std::string& field_name) { (void)normalize_rate(value, field_name); }

double normalize_invoice_tax_rate(const Json& value, const std::string& field_name) {
  // The normalized rate must equal one of ALLOWED_INVOICE_TAX_RATES exactly, so 13 and 0.13 both
  // pass and 0.125 throws.
  double r = rf6(normalize_rate(value, field_name));
  for (double allowed : ALLOWED_INVOICE_TAX_RATES)
    if (r == allowed) return allowed;
  throw ValidationError(field_name + "仅支持0%、1%、3%、6%、9%、13%");
}

void validate_invoice_tax_rate(const Json& value, const std::string& field_name) {
  (void)normalize_invoice_tax_rate(value, field_name);
}

// Any invoice type containing "专票" counts as special, and is therefore deductible.
bool is_special_invoice(std::string_view invoice_type) {
  return invoice_type.find("专票") != std::string_view::npos;
}

// ---------------------------------------------------------------- invoice and VAT

InvoiceSplit calculate_invoice(const Scalar& amount_tax_included, const Scalar& tax_rate,
                               const std::optional<std::string>& invoice_type) {
  // The amount is rounded first, the excluded part is derived from it, and the tax is the
  // difference, so the excluded part and the tax always add up to the rounded included amount. A
  // rate outside 0 to 1 throws before any rounding.
  Decimal amount = to_decimal(amount_tax_included);
  Decimal rate = to_decimal(tax_rate);
  if (rate < Decimal(0) || rate > Decimal(1)) throw ValidationError("税率必须在0到1之间");
  Decimal incl = amount.quantize_half_up(MONEY_EXPONENT);
  Decimal excl = (incl / (Decimal(1) + rate)).quantize_half_up(MONEY_EXPONENT);
  Decimal tax = (incl - excl).quantize_half_up(MONEY_EXPONENT);
  InvoiceSplit s;
  s.amount_tax_included = incl.to_double() + 0.0;
  s.amount_tax_excluded = excl.to_double() + 0.0;
  s.tax_amount = tax.to_double() + 0.0;
  s.tax_rate = rate.to_double();
  s.invoice_type = invoice_type.value_or("");
  s.is_deductible = is_special_invoice(s.invoice_type);
  return s;
}

Json to_json(const InvoiceSplit& s) {
  Json j = Json::object();
  j["amount_tax_included"] = s.amount_tax_included;
  j["amount_tax_excluded"] = s.amount_tax_excluded;
  j["tax_amount"] = s.tax_amount;
  j["tax_rate"] = s.tax_rate;
  j["is_deductible"] = s.is_deductible;
  j["invoice_type"] = s.invoice_type;
  return j;
}

// Both methods round their inputs and then every step with rf2; prepaid VAT
// is consumed before the existing offset balance.
namespace {
template <class V>
void apply_prepaid_and_offset(double measure, double prepaid, double offset, V& v) {
  v.prepaid_applied = rf2(std::min(std::max(prepaid, 0.0), measure));
  const double after_prepaid = rf2(measure - v.prepaid_applied);
  v.existing_offset_used = rf2(std::min(std::max(offset, 0.0), after_prepaid));
  v.vat_to_pay = rf2(after_prepaid - v.existing_offset_used);
  v.prepaid_carryforward = rf2(std::max(prepaid - v.prepaid_applied, 0.0));
}
}  // namespace
// A positive measure is taxed, and a negative one becomes new input credit that carries forward
// with the unused offset. Example: output 13,000 against input 15,000 gives credit 2,000; with
// 1,000 of unused offset the carryforward is 3,000.
GeneralVat calculate_general_vat(const GeneralVatInput& in) {
  const double output = rf2(in.output_tax);
  const double input = rf2(in.deductible_input_tax);
  const double transfer = rf2(in.input_transfer_tax);
  const double prepaid = rf2(in.prepaid_vat);
  const double offset = rf2(in.existing_offset_balance);
  GeneralVat v;
  v.raw_measure = rf2(output - input + transfer);
  v.measure_before_prepaid = rf2(std::max(v.raw_measure, 0.0));
  v.input_credit_generated = rf2(std::max(-v.raw_measure, 0.0));
  apply_prepaid_and_offset(v.measure_before_prepaid, prepaid, offset, v);
  v.input_credit_carryforward = rf2(v.input_credit_generated + std::max(offset - v.existing_offset_used, 0.0));
  return v;
}

Json to_json(const GeneralVat& v) {
  Json j = Json::object();
  j["raw_measure"] = v.raw_measure;
  j["measure_before_prepaid"] = v.measure_before_prepaid;
  j["input_credit_generated"] = v.input_credit_generated;
  j["prepaid_applied"] = v.prepaid_applied;
  j["existing_offset_used"] = v.existing_offset_used;
  j["vat_to_pay"] = v.vat_to_pay;
  j["input_credit_carryforward"] = v.input_credit_carryforward;
  j["prepaid_carryforward"] = v.prepaid_carryforward;
  return j;
}

// The tax is the part embedded in the tax-included base: sales 1,030,000, no deduction and levy
// 0.03 give 30,000. A levy of 0 or less gives 0, the base never goes below 0, and the levy itself
// is not rounded.
SimplifiedVat calculate_simplified_vat(const SimplifiedVatInput& in) {
  const double levy = in.levy_rate;
  const double prepaid = rf2(in.prepaid_vat);
  const double offset = rf2(in.existing_offset_balance);
  SimplifiedVat v;
  v.sales_amount_tax_included = rf2(in.sales_amount_tax_included);
  v.deductible_subcontract_amount = rf2(in.deductible_subcontract_amount);
  v.tax_base_tax_included = rf2(std::max(v.sales_amount_tax_included - v.deductible_subcontract_amount, 0.0));
  v.measure_before_prepaid =
      levy > 0 ? rf2(v.tax_base_tax_included - v.tax_base_tax_included / (1.0 + levy)) : 0.0;
  apply_prepaid_and_offset(v.measure_before_prepaid, prepaid, offset, v);
  v.input_credit_carryforward = rf2(std::max(offset - v.existing_offset_used, 0.0));
  return v;
}

Json to_json(const SimplifiedVat& v) {
  Json j = Json::object();
  j["sales_amount_tax_included"] = v.sales_amount_tax_included;
  j["deductible_subcontract_amount"] = v.deductible_subcontract_amount;
  j["tax_base_tax_included"] = v.tax_base_tax_included;
  j["measure_before_prepaid"] = v.measure_before_prepaid;
  j["prepaid_applied"] = v.prepaid_applied;
  j["existing_offset_used"] = v.existing_offset_used;
  j["vat_to_pay"] = v.vat_to_pay;
  j["input_credit_carryforward"] = v.input_credit_carryforward;
  j["prepaid_carryforward"] = v.prepaid_carryforward;
  return j;
}

}  // namespace app::services::calc
