/*
 * Tests the money and rate helpers: decimal half-up rounding of a double's shortest text against
 * binary rounding, reading doubles and scalars as Decimal, number and money text, rate
 * normalization with its exact messages, invoice splitting, and general and simplified VAT. Two
 * property tests use fixed seeds so any failure reproduces. One compares round_float with snprintf
 * "%.*f" read back by strtod. The other compares Decimal::from_double with parsing the to_chars
 * text. error_of turns a ValidationError into its message so tests compare messages as strings.
 */
#include "app/services/calc/money.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "app/core/errors.h"

namespace calc = app::services::calc;
using app::Json;
using app::ValidationError;

namespace {

// Returns the ValidationError message, or "(no error)" when f returns normally. Any other
// exception escapes and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

// The ties that tell the two roundings apart: decimal half-up works on the
// shortest text of the double, round_float on its exact binary value.
TEST(Money, DecimalAndBinaryRoundingDifferAtTies) {
  struct Case {
    const char* what;
    double value;
    double decimal_half_up;  // money_to_float
    double binary_even;      // round_float(x, 2)
  };
  // Each value's binary form lies just off a decimal tie, or exactly on it. Half-up on the text
  // then rounds away from zero, while round_float follows the binary value or ties to even.
  const Case cases[] = {
      {"2.675 (binary 2.67499..)", 2.675, 2.68, 2.67},
      {"0.125 (exact tie, even digit 2)", 0.125, 0.13, 0.12},
      {"1150 x 0.0003 = 0.345 (binary just below)", 1150.0 * 0.0003, 0.35, 0.34},
      {"3350 x 0.0003 = 1.005 (binary just below)", 3350.0 * 0.0003, 1.01, 1.0},
      {"1000 x 0.973915 = 973.915 (binary just below)", 1000.0 * 0.973915, 973.92, 973.91},
      {"100.01 x 0.5 = 50.005 (binary just above)", 100.01 * 0.5, 50.01, 50.01},
      {"25000 x 0.972477 = 24311.925 (binary just below)", 25000.0 * 0.972477, 24311.93, 24311.92},
      {"-2.675 (half-up means away from zero)", -2.675, -2.68, -2.67},
      {"plain 1234.5", 1234.5, 1234.5, 1234.5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calc::money_to_float(c.value), c.decimal_half_up) << c.what;
    EXPECT_EQ(calc::round_float(c.value, 2), c.binary_even) << c.what;
  }
}

TEST(Money, RateRoundingToSixDecimals) {
  // 5e-7 as text is "5e-07": half-up gives 0.000001; its binary value lies
  // just below the half, so round_float gives 0.
  EXPECT_EQ(calc::rate_to_float(0.0000005), 0.000001);
  EXPECT_EQ(calc::round_float(0.0000005, 6), 0.0);
  // 0.12 - 0.03 - 0.02 is not exactly 0.07 as a double. round_rate gives a six-place Decimal, so
  // its text keeps the trailing zeros, while rf6 gives the double 0.07.
  EXPECT_EQ(calc::round_rate(0.12 - 0.03 - 0.02).to_string(), "0.070000");
  EXPECT_EQ(calc::rf6(0.12 - 0.03 - 0.02), 0.07);
}

TEST(Money, RoundingNeverAnswersNegativeZero) {
  // -0.001 rounds to zero at two places, and the result must be +0, not -0.
  EXPECT_FALSE(std::signbit(calc::round_float(-0.001, 2)));
  EXPECT_FALSE(std::signbit(calc::money_to_float(-0.001)));
}

// The binary rounding must be exactly the C library's "%.*f" read back with
// strtod, whatever the value and the places: amounts, rates, ties, tiny and
// huge values, negatives.
TEST(Money, BinaryRoundingIsPrintfsRounding) {
  // The + 0.0 turns the -0.0 that strtod returns for text like "-0.00" into +0.0. This matches
  // round_float's no-negative-zero rule. The 400-byte buffer holds the widest case: about 309
  // integer digits, sign, point and 30 places.
  auto by_printf = [](double x, int n) {
    std::array<char, 400> buf{};
    std::snprintf(buf.data(), buf.size(), "%.*f", n, x);
    return std::strtod(buf.data(), nullptr) + 0.0;
  };
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> places(0, 30);
  std::uniform_real_distribution<double> amount(-1e9, 1e9);
  // The fixed values cover exact and inexact ties, the smallest subnormal, a huge value and an
  // integer above 2^53.
  const std::vector<double> fixed = {0.125, 0.375, 2.675, 1.005, 0.5, 1.5, 2.5, -2.5, 1e-300, 5e-324, 1e300,
                                     123456789.125, -0.0049999999999999, 0.045, 9007199254740993.0};
  for (double x : fixed)
    for (int n = 0; n <= 30; ++n) ASSERT_EQ(calc::round_float(x, n), by_printf(x, n)) << x << " " << n;
  for (int i = 0; i < 100000; ++i) {
    // Odd iterations draw ordinary amounts. Even ones reinterpret random bits as any double, and
    // NaN and infinity are skipped below.
    double x = i % 2 ? amount(rng) : std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    // Two iterations in three use 2 places, the money case; the rest draw 0 to 30.
    int n = i % 3 ? 2 : places(rng);
    ASSERT_EQ(calc::round_float(x, n), by_printf(x, n)) << x << " " << n;
  }
}

// Reading a double as a decimal must give exactly what its shortest
// round-trip text parses to (mantissa and exponent, hence the printed form),
// whether or not the value is a whole number of cents.
TEST(Money, DecimalOfDoubleIsItsShortestText) {
  auto by_text = [](double x) {
    std::array<char, 64> buf{};
    // to_chars without a format gives the shortest round-trip text, which serves as the reference.
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x);
    return *calc::Decimal::parse(std::string_view(buf.data(), static_cast<size_t>(res.ptr - buf.data())));
  };
  auto same = [&](double x) {
    const calc::Decimal fast = *calc::Decimal::from_double(x);
    const calc::Decimal slow = by_text(x);
    // Mantissa and exponent are compared separately, not just the values, so trailing zeros must
    // agree too. Equal values such as 1.50 and 1.5 would differ here.
    return fast.exponent() == slow.exponent() && fast.mantissa() == slow.mantissa();
  };
  std::vector<double> fixed = {0.0, -0.0, 0.01, -0.01, 0.1, 0.05, 0.5, 1.0, 10.0, 100.0, 1000.0, 1e5, 1e6, 1.5e6,
                               -2e6, 1234500.0, 12345000.0, 1.2e7, 9.99e12, 9999999999999.99, 1e13, 1e13 - 1,
                               -9999999999999.99, 0.005, 2.675, 1.005, 123456.785, 1e-7, 3e15, 0.3, 0.1 + 0.2};
  // Powers of ten and their multiples up to 10^13, both signs, probe how trailing zeros move into
  // the exponent.
  for (int e = 0; e <= 13; ++e) {
    fixed.push_back(std::pow(10.0, e));
    fixed.push_back(-std::pow(10.0, e));
    fixed.push_back(std::pow(10.0, e) * 12);
    fixed.push_back(std::pow(10.0, e) * 123);
  }
  for (double x : fixed) ASSERT_TRUE(same(x)) << x;
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> cents(-1'000'000'000'000'000, 1'000'000'000'000'000);
  std::uniform_int_distribution<int> digits(0, 15);
  for (int i = 0; i < 200000; ++i) {
    double x;
    switch (i % 4) {
      case 0: x = static_cast<double>(cents(rng)) / 100.0; break;  // any amount in cents
      case 1: {                                                     // round amounts, few digits
        // Round amounts: a scale of 10^0 to 10^11 times a cent count under 1000 gives many
        // trailing zeros. For example, digits 5 gives 123 x 100000 / 100 = 123000.
        const int64_t scale = static_cast<int64_t>(std::pow(10.0, digits(rng) % 12));
        x = static_cast<double>((cents(rng) % 1000) * scale) / 100.0;
        break;
      }
      case 2: x = std::bit_cast<double>(rng()); break;  // any double
      // Values with three decimals, up to about ±100000, where the third place is usually not a
      // whole cent.
      default: x = static_cast<double>(cents(rng) % 100'000'000) / 1000.0; break;  // three places
    }
    if (!std::isfinite(x)) continue;
    ASSERT_TRUE(same(x)) << x;
  }
}

TEST(Money, ToDecimalReadsScalars) {
  // Null and empty text both read as 0. Text is trimmed and keeps its written scale ("12.50"),
  // exponent text is expanded, and a double reads as its shortest text.
  EXPECT_EQ(calc::to_decimal(nullptr).to_string(), "0");
  EXPECT_EQ(calc::to_decimal("").to_string(), "0");
  EXPECT_EQ(calc::to_decimal(0.1).to_string(), "0.1");  // shortest text, not 0.1000000000000000055..
  EXPECT_EQ(calc::to_decimal(7).to_string(), "7");
  EXPECT_EQ(calc::to_decimal(" 12.50 ").to_string(), "12.50");
  EXPECT_EQ(calc::to_decimal("1e3").to_string(), "1000");
  EXPECT_EQ(calc::to_decimal(1e16).to_string(), "10000000000000000");
  // A JSON int64 above 2^53 keeps its exact digits; as a double it would read 9007199254740992.
  EXPECT_EQ(calc::to_decimal(calc::Scalar::from_json(Json(9007199254740993LL))).to_string(), "9007199254740993");
  // Booleans, non-numeric text, "nan" and infinity all give the same validation message.
  for (const calc::Scalar& bad : {calc::Scalar(true), calc::Scalar("abc"), calc::Scalar("1.2.3"), calc::Scalar("--1"),
                                  calc::Scalar("nan"), calc::Scalar(std::numeric_limits<double>::infinity())}) {
    EXPECT_EQ(error_of([&] { calc::to_decimal(bad); }), "money value must be numeric");
  }
  // round_money rounds half-up to two places and shows both places, even for null.
  EXPECT_EQ(calc::round_money("1234.565").to_string(), "1234.57");
  EXPECT_EQ(calc::round_money(nullptr).to_string(), "0.00");
}

TEST(Money, DecimalDivisionKeeps28SignificantDigits) {
  // Quotients keep 28 significant digits with the last one rounded, so 2/3 ends in 7.
  EXPECT_EQ((calc::Decimal(1) / calc::Decimal(3)).to_string(), "0.3333333333333333333333333333");
  EXPECT_EQ((calc::Decimal(2) / calc::Decimal(3)).to_string(), "0.6666666666666666666666666667");
  EXPECT_EQ((calc::to_decimal("1090.00") / calc::to_decimal("1.09")).quantize_half_up(-2).to_string(), "1000.00");
}

TEST(Money, FloatText) {
  // Whole values keep ".0". Exponent form starts at 1e16 and below 1e-4, while 9999999999999998
  // stays positional.
  const std::pair<double, const char*> cases[] = {
      {100.0, "100.0"},     {1234.5, "1234.5"},    {-5.0, "-5.0"},      {13929.63, "13929.63"},
      {1158.8, "1158.8"},   {0.0, "0.0"},          {1e16, "1e+16"},     {1.5e16, "1.5e+16"},
      {0.00001, "1e-05"},   {0.0001, "0.0001"},    {0.1, "0.1"},        {9999999999999998.0, "9999999999999998.0"},
      {123456.789, "123456.789"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(calc::float_text(v), text) << text;
}

TEST(Money, LabelsAndMoneyText) {
  // money_text puts the currency sign first, then any minus, groups thousands and always shows two
  // places.
  EXPECT_EQ(calc::rate_label(0.13), "13%");  // 0.13 x 100 = 13.000000000000002 as a double
  EXPECT_EQ(calc::rate_label(0.0003), "0.03%");
  EXPECT_EQ(calc::money_text(1234.5), "￥1,234.50");
  EXPECT_EQ(calc::money_text(200000), "￥200,000.00");
  EXPECT_EQ(calc::money_text(-1234567.891), "￥-1,234,567.89");
  EXPECT_EQ(calc::money_text(12), "￥12.00");
}

TEST(Money, NormalizeRate) {
  struct Case {
    Json value;
    double expected;
  };
  // Numbers above 1 are percentages (9 gives 0.09, 100 gives 1.0), while 1 and values below it are
  // taken as fractions. Empty and null give 0. The result is rounded to six places, so 0.0000004
  // gives 0.
  const Case ok[] = {
      {Json(""), 0.0},       {Json(nullptr), 0.0}, {Json("9"), 0.09}, {Json("0.09"), 0.09},
      {Json(9), 0.09},       {Json(0.09), 0.09},   {Json(1), 1.0},    {Json(2), 0.02},
      {Json(100), 1.0},      {Json("13"), 0.13},   {Json(0.0000004), 0.0},
  };
  for (const auto& c : ok) EXPECT_EQ(calc::normalize_rate(c.value), c.expected) << c.value.dump();

  struct Bad {
    Json value;
    const char* message;
  };
  // Non-integers between 1 and 100 are ambiguous, and values above 100 are out of range. Text must
  // be bare digits with an optional point followed by digits: no sign, space, percent, exponent or
  // trailing point. A negative number gets its own message.
  const Bad bad[] = {
      {Json(1.5), "税率输入值含义不明确，请输入百分数9或小数0.09"},
      {Json(1.0000001), "税率输入值含义不明确，请输入百分数9或小数0.09"},
      {Json(100.5), "税率应为0到100之间的数字"},
      {Json("9%"), "税率必须是数字"},
      {Json("-1"), "税率必须是数字"},
      {Json(" 9"), "税率必须是数字"},
      {Json("1e2"), "税率必须是数字"},
      {Json("+9"), "税率必须是数字"},
      {Json("9."), "税率必须是数字"},
      {Json(true), "税率必须是数字"},
      {Json::array(), "税率必须是数字"},
      {Json(-0.5), "税率不能小于0"},
  };
  for (const auto& c : bad) EXPECT_EQ(error_of([&] { calc::normalize_rate(c.value); }), c.message) << c.value.dump();
  // The optional second argument replaces the field name at the start of the message.
  EXPECT_EQ(error_of([] { calc::normalize_rate(Json("x"), "管理费费率"); }), "管理费费率必须是数字");
}

TEST(Money, NormalizeInvoiceTaxRate) {
  // The normalized rate must be one of the listed invoice rates. 1 normalizes to 1.0, and 5 to
  // 0.05, so both are rejected.
  EXPECT_EQ(calc::normalize_invoice_tax_rate(Json(13)), 0.13);
  EXPECT_EQ(calc::normalize_invoice_tax_rate(Json("9")), 0.09);
  EXPECT_EQ(calc::normalize_invoice_tax_rate(Json("0.09")), 0.09);
  EXPECT_EQ(calc::normalize_invoice_tax_rate(Json(0)), 0.0);
  // 1 means 100 %, which no invoice carries.
  EXPECT_EQ(error_of([] { calc::normalize_invoice_tax_rate(Json(1)); }), "发票税率仅支持0%、1%、3%、6%、9%、13%");
  EXPECT_EQ(error_of([] { calc::normalize_invoice_tax_rate(Json(5)); }), "发票税率仅支持0%、1%、3%、6%、9%、13%");
  EXPECT_EQ(error_of([] { calc::normalize_invoice_tax_rate(Json("x")); }), "发票税率必须是数字");
}

TEST(Money, CalculateInvoice) {
  // The excluded amount is included / (1 + rate), rounded half-up to cents. Tax is included minus
  // excluded, so the two parts always add back to the included amount. Deductibility follows the
  // invoice type.
  auto a = calc::calculate_invoice(1090, 0.09, std::string("专票"));
  EXPECT_EQ(a.amount_tax_included, 1090.0);
  EXPECT_EQ(a.amount_tax_excluded, 1000.0);  // 1090 / 1.09
  EXPECT_EQ(a.tax_amount, 90.0);
  EXPECT_TRUE(a.is_deductible);

  auto b = calc::calculate_invoice(100, 0.13, std::string("普票"));
  EXPECT_EQ(b.amount_tax_excluded, 88.5);  // 100 / 1.13 = 88.4955.. -> 88.50
  EXPECT_EQ(b.tax_amount, 11.5);           // 100 - 88.50
  EXPECT_FALSE(b.is_deductible);
  EXPECT_EQ(b.tax_rate, 0.13);

  auto e = calc::calculate_invoice(1000, 0.06, std::string("电子专票"));
  EXPECT_EQ(e.amount_tax_excluded, 943.4);  // 1000 / 1.06 = 943.396.. -> 943.40
  EXPECT_EQ(e.tax_amount, 56.6);
  EXPECT_TRUE(e.is_deductible);

  // A null amount gives all zeros, and a missing type gives an empty type text.
  auto z = calc::calculate_invoice(nullptr, 0.09, std::nullopt);
  EXPECT_EQ(z.amount_tax_included, 0.0);
  EXPECT_EQ(z.amount_tax_excluded, 0.0);
  EXPECT_EQ(z.tax_amount, 0.0);
  EXPECT_EQ(z.invoice_type, "");

  // 2.675 at rate 0: the included amount is rounded half-up on the decimal.
  EXPECT_EQ(calc::calculate_invoice(2.675, 0, std::nullopt).amount_tax_included, 2.68);
  // The rate as passed is reported unrounded.
  EXPECT_EQ(calc::calculate_invoice(100, 0.0912345678, std::nullopt).tax_rate, 0.0912345678);

  // The rate must lie in 0..1 inclusive. At exactly 1, 100 splits as 100 / 2 = 50.
  EXPECT_EQ(error_of([] { calc::calculate_invoice(100, 1.2, std::nullopt); }), "税率必须在0到1之间");
  EXPECT_EQ(error_of([] { calc::calculate_invoice(100, -0.01, std::nullopt); }), "税率必须在0到1之间");
  EXPECT_EQ(calc::calculate_invoice(100, 1, std::nullopt).amount_tax_excluded, 50.0);

  // Keys come out in field order, and whole amounts print with ".0".
  Json j = calc::to_json(a);
  EXPECT_EQ(j.dump(),
            R"({"amount_tax_included":1090.0,"amount_tax_excluded":1000.0,"tax_amount":90.0,"tax_rate":0.09,)"
            R"("is_deductible":true,"invoice_type":"专票"})");
}

TEST(Money, GeneralVat) {
  // Output 100, input 150, prepaid 20: raw -50, credit 50, prepaid carried.
  auto a = calc::calculate_general_vat({.output_tax = 100, .deductible_input_tax = 150, .prepaid_vat = 20});
  EXPECT_EQ(a.raw_measure, -50.0);
  EXPECT_EQ(a.measure_before_prepaid, 0.0);
  EXPECT_EQ(a.input_credit_generated, 50.0);
  EXPECT_EQ(a.prepaid_applied, 0.0);
  EXPECT_EQ(a.vat_to_pay, 0.0);
  EXPECT_EQ(a.input_credit_carryforward, 50.0);
  EXPECT_EQ(a.prepaid_carryforward, 20.0);

  // Output 100, input 40, prepaid 30, offset 50: measure 60, prepaid first.
  auto b = calc::calculate_general_vat(
      {.output_tax = 100, .deductible_input_tax = 40, .prepaid_vat = 30, .existing_offset_balance = 50});
  EXPECT_EQ(b.measure_before_prepaid, 60.0);
  EXPECT_EQ(b.prepaid_applied, 30.0);
  // Prepaid tax is applied before the existing offset balance, and only the part of the offset
  // still needed is used.
  EXPECT_EQ(b.existing_offset_used, 30.0);  // min(50, 60 - 30)
  EXPECT_EQ(b.vat_to_pay, 0.0);
  EXPECT_EQ(b.input_credit_carryforward, 20.0);  // 0 + (50 - 30)
  EXPECT_EQ(b.prepaid_carryforward, 0.0);

  // Transfer-out adds to the measure.
  auto c = calc::calculate_general_vat({.output_tax = 100, .deductible_input_tax = 40, .input_transfer_tax = 5.5});
  // raw measure = output - input + transfer-out = 100 - 40 + 5.5.
  EXPECT_EQ(c.raw_measure, 65.5);
  EXPECT_EQ(c.vat_to_pay, 65.5);
  EXPECT_EQ(calc::to_json(c).size(), 8u);
}

TEST(Money, SimplifiedVat) {
  // measure = base - base / (1 + levy rate), where base = sales - deductible subcontract amount.
  auto a = calc::calculate_simplified_vat({.sales_amount_tax_included = 1030, .levy_rate = 0.03});
  EXPECT_EQ(a.tax_base_tax_included, 1030.0);
  EXPECT_EQ(a.measure_before_prepaid, 30.0);  // 1030 - 1030 / 1.03
  EXPECT_EQ(a.vat_to_pay, 30.0);

  // At a levy rate of 0 the divisor is 1, so the measure is 0.
  auto zero = calc::calculate_simplified_vat({.sales_amount_tax_included = 1030, .levy_rate = 0});
  EXPECT_EQ(zero.measure_before_prepaid, 0.0);

  // Subcontract deduction, prepaid, offset: base 1030 - 515 = 515;
  // measure 515 - 515/1.03 = 15; prepaid 10 applied; offset 8 -> used 5.
  auto b = calc::calculate_simplified_vat({.sales_amount_tax_included = 1030,
                                           .deductible_subcontract_amount = 515,
                                           .levy_rate = 0.03,
                                           .prepaid_vat = 10,
                                           .existing_offset_balance = 8});
  EXPECT_EQ(b.tax_base_tax_included, 515.0);
  EXPECT_EQ(b.measure_before_prepaid, 15.0);
  EXPECT_EQ(b.prepaid_applied, 10.0);
  EXPECT_EQ(b.existing_offset_used, 5.0);
  EXPECT_EQ(b.vat_to_pay, 0.0);
  // The unused offset, 8 - 5 = 3, carries forward.
  EXPECT_EQ(b.input_credit_carryforward, 3.0);
  EXPECT_EQ(b.prepaid_carryforward, 0.0);
  Json j = calc::to_json(b);
  // The simplified result has no raw measure or generated credit, so its JSON has one more field
  // than the general result's 8.
  EXPECT_FALSE(j.contains("raw_measure"));
  EXPECT_FALSE(j.contains("input_credit_generated"));
  EXPECT_EQ(j.size(), 9u);
}
