// The exact decimal keeps its mantissa in a 128-bit integer while it has at
// most 38 digits and in a big integer beyond. These cases sit on both sides
// of that line and of the 64-bit line, and check the invoice split against a
// big-integer-only reference over many amounts and rates.
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <random>

#include "app/services/calc/money.h"

namespace calc = app::services::calc;
using calc::Decimal;
using Int = Decimal::Int;

namespace {

Decimal dec(const char* text) { return *Decimal::parse(text); }

const std::string NINES_38(38, '9');

}  // namespace

TEST(Decimal, ValuesAcrossThe64BitAnd38DigitLines) {
  struct Case {
    const char* what;
    Decimal value;
    std::string text;
    bool small;
  };
  const Case cases[] = {
      {"int64 max + 1", dec("9223372036854775807") + Decimal(1), "9223372036854775808", true},
      {"-(int64 max) - 2", dec("-9223372036854775807") - Decimal(2), "-9223372036854775809", true},
      {"1e19 x 10^19: mantissa 10^19, exponent 19", dec("1e19") * dec("10000000000000000000"),
       "1" + std::string(38, '0'), true},
      {"38 nines", dec(NINES_38.c_str()), NINES_38, true},
      {"38 nines + 1 = 10^38", dec(NINES_38.c_str()) + Decimal(1), "100000000000000000000000000000000000000", false},
      {"38 nines x 10", dec(NINES_38.c_str()) * Decimal(10), NINES_38 + "0", false},
      {"back under the line", (dec(NINES_38.c_str()) + Decimal(1)) - Decimal(2), std::string(37, '9') + "8",
       true},
      {"40 digits parsed", dec("1234567890123456789012345678901234567890"), "1234567890123456789012345678901234567890",
       false},
      {"40 digits with a point", dec("-12345678901234567890.12345678901234567890"),
       "-12345678901234567890.12345678901234567890", false},
      {"big - big small again", dec("1234567890123456789012345678901234567890") -
                                    dec("1234567890123456789012345678901234567889"),
       "1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.to_string(), c.text) << c.what;
    EXPECT_EQ(c.value.is_small(), c.small) << c.what;
  }
  // 10^19 x 10^19: the exponents add, the product of the mantissas is 1.
  EXPECT_EQ((dec("1e19") * dec("1e19")).to_string(), "1" + std::string(38, '0'));
  EXPECT_EQ((dec("10000000000000000000") * dec("10000000000000000000")).to_string(), "1" + std::string(38, '0'));
  EXPECT_FALSE((dec("10000000000000000000") * dec("10000000000000000000")).is_small());
}

TEST(Decimal, CompareAcrossRepresentations) {
  const Decimal big = dec(NINES_38.c_str()) + Decimal(1);  // 10^38, big
  EXPECT_GT(big, dec(NINES_38.c_str()));
  EXPECT_EQ(big, dec("1e38"));  // small mantissa 1, exponent 38
  EXPECT_LT(-big.mantissa(), 0);
  EXPECT_LT(dec("-1e38") - Decimal(1), dec("-1e38"));
  // Alignment that overflows the fixed width goes through the big integer.
  EXPECT_LT(dec("1e-30"), dec("1e30"));
  EXPECT_EQ(compare(dec("1.50"), dec("1.5")), 0);
  EXPECT_EQ(dec("0.1") + dec("1e-40"), dec("0.1000000000000000000000000000000000000001"));
}

TEST(Decimal, HalfUpTiesBothSignsAndBothWidths) {
  struct Case {
    const char* value;
    const char* money;  // quantize_half_up(-2)
  };
  const Case cases[] = {
      {"2.675", "2.68"},   {"-2.675", "-2.68"}, {"0.125", "0.13"},   {"-0.125", "-0.13"},
      {"0.345", "0.35"},   {"-0.345", "-0.35"}, {"973.915", "973.92"}, {"-973.915", "-973.92"},
      {"-0.005", "-0.01"}, {"-0.0049", "0.00"}, {"0.0049999999999999999999999999999999999999", "0.00"},
      {"9223372036854775.805", "9223372036854775.81"},
      {"-99999999999999999999999999999999999.995", "-100000000000000000000000000000000000.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(dec(c.value).quantize_half_up(-2).to_string(), c.money) << c.value;
  // The doubles of the classic ties, read through their shortest text.
  EXPECT_EQ(calc::money_to_float(2.675), 2.68);
  EXPECT_EQ(calc::money_to_float(-0.125), -0.13);
  EXPECT_EQ(calc::money_to_float(1150 * 0.0003), 0.35);
  EXPECT_EQ(calc::money_to_float(1000 * 0.973915), 973.92);
  EXPECT_EQ(calc::money_to_float(-1150 * 0.0003), -0.35);
  // Far below the quantum: 0, never -0.
  EXPECT_FALSE(std::signbit(calc::money_to_float(-1e-30)));
  EXPECT_EQ(dec("5e-40").quantize_half_up(-2).to_string(), "0.00");
}

TEST(Decimal, DivisionRoundsTo28DigitsTiesToEvenInBothWidths) {
  // 31 digits / 1: the fixed-width path drops 3 digits; an exact half keeps
  // an even digit and raises an odd one.
  EXPECT_EQ((dec("1000000000000000000000000000500") / Decimal(1)).to_string(), "1000000000000000000000000000000");
  EXPECT_EQ((dec("1000000000000000000000000001500") / Decimal(1)).to_string(), "1000000000000000000000000002000");
  EXPECT_EQ((dec("1000000000000000000000000000501") / Decimal(1)).to_string(), "1000000000000000000000000001000");
  // 41 digits / 1: the same rule through the big integer.
  EXPECT_EQ((dec("10000000000000000000000000005000000000000") / Decimal(1)).to_string(),
            "10000000000000000000000000000000000000000");
  EXPECT_EQ((dec("10000000000000000000000000015000000000000") / Decimal(1)).to_string(),
            "10000000000000000000000000020000000000000");
  // A remainder behind an exact-looking half rounds up (sticky tail):
  // 2 / 3 x 10^-28 ... and negative quotients keep their sign.
  EXPECT_EQ((Decimal(-2) / Decimal(3)).to_string(), "-0.6666666666666666666666666667");
  EXPECT_EQ((Decimal(2) / Decimal(-3)).to_string(), "-0.6666666666666666666666666667");
  EXPECT_EQ((dec("1090.00") / dec("1.09")).to_string(), "1000.000000000000000000000000");
  // 38 digits / 1 digit still fits: 28 threes, then the exponent.
  EXPECT_EQ((dec(NINES_38.c_str()) / Decimal(3)).to_string(), std::string(28, '3') + std::string(10, '0'));
}

TEST(Decimal, ToDoubleInsideAndOutsideTheExactWindow) {
  EXPECT_EQ(dec("0.1").to_double(), 0.1);
  EXPECT_EQ(dec("-973.92").to_double(), -973.92);
  EXPECT_EQ(dec("9007199254740993").to_double(), 9007199254740992.0);  // 2^53 + 1: ties to even
  EXPECT_EQ(dec("12345678901234567890").to_double(), 12345678901234567890.0);
  EXPECT_EQ(dec("1e30").to_double(), 1e30);
  EXPECT_EQ(dec("1e-30").to_double(), 1e-30);
  EXPECT_EQ(dec("1234567890123456789012345678901234567890").to_double(), 1.2345678901234568e39);
  EXPECT_EQ(dec("1000.000000000000000000000000").to_double(), 1000.0);
}

namespace {

// The invoice split as big-integer arithmetic only: shortest text of each
// double, quotient to 28 significant digits (ties to even, remainder as a
// sticky tail), half-up to cents.
struct Exact {
  Int m;
  int e;
};

Exact exact_of(double d) {
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  std::string s(buf.data(), res.ptr);
  const size_t epos = s.find('e');
  int e = std::stoi(s.substr(epos + 1));
  std::string mant = s.substr(0, epos);
  const bool negative = mant[0] == '-';
  if (negative) mant.erase(0, 1);
  const size_t point = mant.find('.');
  std::string digits = mant;
  if (point != std::string::npos) {
    digits.erase(point, 1);
    e -= static_cast<int>(mant.size() - point - 1);
  }
  Int m(digits);
  return {negative ? Int(-m) : m, e};
}

Int ten_to(int n) {
  Int r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

int digits_of(const Int& v) { return v.is_zero() ? 1 : static_cast<int>(Int(abs(v)).str().size()); }

Int to_cents_half_up(const Exact& x) {
  if (x.e >= -2) return x.m * ten_to(x.e + 2);
  const Int d = ten_to(-2 - x.e);
  Int q = x.m / d;
  const Int r = x.m % d;
  if (2 * abs(r) >= d) q += x.m.sign();
  return q;
}

// Answers (excl, tax) in cents.
std::pair<Int, Int> reference_split(double amount, double rate) {
  const Int incl = to_cents_half_up(exact_of(amount));
  Exact r = exact_of(rate);
  // 1 + rate as an exact decimal.
  const int re = std::min(r.e, 0);
  const Int divisor = ten_to(-re) + r.m * ten_to(r.e - re);
  if (incl.is_zero()) return {0, 0};
  const Int na = abs(incl);
  const int k = std::max(0, 29 + digits_of(divisor) - digits_of(na));
  Int q = na * ten_to(k) / divisor;
  const Int rem = na * ten_to(k) % divisor;
  int exp = -2 - re - k;
  const int drop = digits_of(q) - 28;
  if (drop > 0) {
    const Int p = ten_to(drop);
    Int kept = q / p;
    const Int tail = q % p;
    if (tail > p / 2 || (tail == p / 2 && (!rem.is_zero() || kept % 2 != 0))) kept += 1;
    q = kept;
    exp += drop;
  }
  const Int excl = to_cents_half_up({incl.sign() < 0 ? Int(-q) : q, exp});
  return {excl, incl - excl};
}

double cents(const Int& c) { return std::stod(c.str() + "e-2"); }

}  // namespace

TEST(Decimal, InvoiceSplitMatchesTheBigIntegerReference) {
  std::mt19937_64 gen(20240601);
  std::uniform_int_distribution<int64_t> cents_dist(-100000000000, 100000000000);  // up to 1e9 yuan
  std::uniform_int_distribution<int> mills(0, 999);
  const double rates[] = {0.0, 0.01, 0.03, 0.06, 0.09, 0.13, 0.0912345678, 1.0, 0.000001};
  for (int i = 0; i < 20000; ++i) {
    // Whole cents, a third decimal (ties and near-ties), and products with a share.
    double amount = static_cast<double>(cents_dist(gen)) / 100.0;
    if (i % 3 == 1) amount += (amount < 0 ? -1 : 1) * mills(gen) / 100000.0;
    if (i % 3 == 2) amount *= 0.972477;
    const double rate = rates[static_cast<size_t>(i) % std::size(rates)];
    const auto [excl, tax] = reference_split(amount, rate);
    const calc::InvoiceSplit s = calc::calculate_invoice(amount, rate, std::nullopt);
    ASSERT_EQ(s.amount_tax_excluded, cents(excl) + 0.0) << calc::float_text(amount) << " at " << rate;
    ASSERT_EQ(s.tax_amount, cents(tax) + 0.0) << calc::float_text(amount) << " at " << rate;
  }
  // The hand-checked ties: 973.915 at 0 -> 973.92; 1150 x 0.0003 at 0 -> 0.35.
  EXPECT_EQ(calc::calculate_invoice(1000 * 0.973915, 0.0, std::nullopt).amount_tax_excluded, 973.92);
  EXPECT_EQ(calc::calculate_invoice(1150 * 0.0003, 0.0, std::nullopt).amount_tax_included, 0.35);
  EXPECT_EQ(calc::calculate_invoice(-2.675, 0.0, std::nullopt).amount_tax_included, -2.68);
  EXPECT_EQ(calc::calculate_invoice(0.125, 0.0, std::nullopt).amount_tax_included, 0.13);
  // Near the largest amounts a double carries in cents.
  EXPECT_EQ(calc::calculate_invoice(9.2e15, 0.09, std::nullopt).amount_tax_excluded,
            cents(reference_split(9.2e15, 0.09).first));
  EXPECT_EQ(calc::calculate_invoice(1e300, 0.13, std::nullopt).amount_tax_excluded,
            cents(reference_split(1e300, 0.13).first));
}
