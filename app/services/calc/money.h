#pragma once
// Money and rate primitives, and the two VAT methods.
//
// Amounts are yuan held as doubles; rates are fractions (0.09 = 9 %). Two
// roundings exist and each caller uses the one its rule names:
//
//  * decimal rounding (round_money / money_to_float, round_rate /
//    rate_to_float): the value is first written as its shortest round-trip
//    decimal text, read as an exact decimal and rounded half-up (ties away
//    from zero) to 0.01 or 0.000001. 2.675 -> 2.68, 0.125 -> 0.13,
//    1150 x 0.0003 (0.345 as text) -> 0.35, 973.915 -> 973.92.
//  * binary rounding (round_float, rf2, rf6): the double's exact binary value
//    is rounded to n decimals, exact ties to the even digit (what "%.nf"
//    gives). 2.675 (binary 2.67499..) -> 2.67, 0.125 -> 0.12,
//    1150 x 0.0003 (binary 0.34499..) -> 0.34, 973.915 -> 973.91.
//
// Every value that is stored is rounded with money_to_float; the
// calculations round with rf2 where their steps say "rounded".
//
// All functions are pure. Validation failures throw app::ValidationError
// with the exact message (the HTTP layer answers 400).
#include <boost/multiprecision/cpp_int.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/core/json.h"

namespace app::services::calc {

// An exact decimal: mantissa x 10^exponent.
//
// The mantissa is held in a 128-bit integer while it has at most 38 digits
// (every amount, rate and 28-digit quotient the engine meets) and in a big
// integer beyond; each operation takes the fixed-width path when its operands
// and its result fit and falls back to the big integer otherwise, so the two
// paths give the same values.
class Decimal {
 public:
  using Int = boost::multiprecision::cpp_int;
  __extension__ using Small = __int128;

  Decimal() = default;
  Decimal(int64_t v) : small_(v), e_(0) {}  // NOLINT(implicit): integers are exact
  Decimal(Int m, int32_t e);

  // Parses a decimal text: optional sign, digits with an optional point
  // (".5" and "5." allowed), optional exponent; surrounding white space is
  // trimmed. Returns nullopt when the text is not a number.
  static std::optional<Decimal> parse(std::string_view text);
  // The exact decimal of a double's shortest round-trip text (0.1 -> 0.1).
  // Nullopt for infinities and NaN.
  static std::optional<Decimal> from_double(double d);

  Int mantissa() const;
  int32_t exponent() const { return e_; }
  int sign() const;
  bool is_zero() const { return big_ ? big_->is_zero() : small_ == 0; }
  // True while the mantissa is held in the fixed-width integer.
  bool is_small() const { return !big_; }

  // Rounded half-up (ties away from zero) to a multiple of 10^exponent.
  Decimal quantize_half_up(int32_t exponent) const;
  // The nearest double (correctly rounded).
  double to_double() const;
  // Plain positional text, e.g. "1234.50", "-0.001", "120".
  std::string to_string() const;

  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  // Quotient rounded to 28 significant digits, ties to even (the usual
  // decimal context). Throws ValidationError on a zero divisor.
  friend Decimal operator/(const Decimal& a, const Decimal& b);
  friend int compare(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return compare(a, b) == 0; }
  friend bool operator<(const Decimal& a, const Decimal& b) { return compare(a, b) < 0; }
  friend bool operator>(const Decimal& a, const Decimal& b) { return compare(a, b) > 0; }
  friend bool operator<=(const Decimal& a, const Decimal& b) { return compare(a, b) <= 0; }
  friend bool operator>=(const Decimal& a, const Decimal& b) { return compare(a, b) >= 0; }

 private:
  Decimal(Small m, int32_t e) : small_(m), e_(e) {}
  static Decimal make(Small m, int32_t e);
  static Decimal make(Int m, int32_t e);
  friend struct DecimalAccess;

  // |small_| < 10^38 when big_ is empty; otherwise big_ holds the mantissa
  // (always one that does not fit the fixed width).
  Small small_ = 0;
  std::optional<Int> big_;
  int32_t e_ = 0;
};

// "Any scalar" input of the decimal functions: null, a boolean (refused), an
// integer, a double, a text, or an exact decimal.
class Scalar {
 public:
  using Variant = std::variant<std::nullptr_t, bool, int64_t, double, std::string, Decimal>;
  Scalar() : v_(nullptr) {}
  Scalar(std::nullptr_t) : v_(nullptr) {}
  Scalar(bool b) : v_(b) {}
  Scalar(int i) : v_(static_cast<int64_t>(i)) {}
  Scalar(long i) : v_(static_cast<int64_t>(i)) {}
  Scalar(long long i) : v_(static_cast<int64_t>(i)) {}
  Scalar(double d) : v_(d) {}
  Scalar(const char* s) : v_(std::string(s)) {}
  Scalar(std::string s) : v_(std::move(s)) {}
  Scalar(std::string_view s) : v_(std::string(s)) {}
  Scalar(Decimal d) : v_(std::move(d)) {}
  template <class T>
  Scalar(const std::optional<T>& o) : v_(nullptr) {
    if (o) *this = Scalar(*o);
  }
  // A JSON scalar; arrays and objects are kept as their dump (not numeric).
  static Scalar from_json(const Json& j);

  const Variant& variant() const { return v_; }
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }

 private:
  Variant v_;
};

inline constexpr int32_t MONEY_EXPONENT = -2;  // MONEY_QUANT = 0.01
inline constexpr int32_t RATE_EXPONENT = -6;   // RATE_QUANT = 0.000001

// Null or "" -> 0; a boolean or an unreadable text fails with
// "money value must be numeric".
Decimal to_decimal(const Scalar& value);
Decimal round_money(const Scalar& value);
double money_to_float(const Scalar& value);
Decimal round_rate(const Scalar& value);
double rate_to_float(const Scalar& value);

// Binary rounding of x to n decimals, exact ties to even ("%.nf" and back).
// Infinities and NaN are returned unchanged.
double round_float(double x, int n);
// round_float with n = 2 (amounts) and n = 6 (rates); a null amount is 0.
double rf2(double x);
double rf2(const std::optional<double>& x);
double rf6(double x);

// The shortest text that reads back to the same double, always with a
// decimal point for integral values (100.0, -5.0, 1234.5), exponent form
// only from 1e16 upward or below 1e-4 in magnitude (1e+16, 1e-05).
std::string float_text(double x);
// A rate as a percentage label with 6 significant digits: 0.13 -> "13%",
// 0.0003 -> "0.03%".
std::string rate_label(double rate);
// "￥1,234.50": the amount rf2-rounded with thousands separators.
std::string money_text(double amount);

// Rate entry: "9" and "0.09" both give 0.09; see the checks in money.cpp.
// A value is a JSON number, a JSON text or null.
double normalize_rate(const Json& value, const std::string& field_name = "税率");
void validate_rate(const Json& value, const std::string& field_name = "税率");

inline constexpr double ALLOWED_INVOICE_TAX_RATES[] = {0.0, 0.01, 0.03, 0.06, 0.09, 0.13};
double normalize_invoice_tax_rate(const Json& value, const std::string& field_name = "发票税率");
void validate_invoice_tax_rate(const Json& value, const std::string& field_name = "发票税率");

// A special VAT invoice ("专票", "电子专票") carries deductible input tax.
bool is_special_invoice(std::string_view invoice_type);

struct InvoiceSplit {
  double amount_tax_included = 0;
  double amount_tax_excluded = 0;
  double tax_amount = 0;
  double tax_rate = 0;  // the rate passed in, not rounded
  bool is_deductible = false;
  std::string invoice_type;
};
// Splits a tax-included amount: excl = RM(incl / (1 + rate)) with the
// quotient taken to 28 significant digits, tax = incl - excl.
// A rate below 0 or above 1 fails with "税率必须在0到1之间".
InvoiceSplit calculate_invoice(const Scalar& amount_tax_included, const Scalar& tax_rate,
                               const std::optional<std::string>& invoice_type);
Json to_json(const InvoiceSplit& s);

struct GeneralVatInput {
  double output_tax = 0;
  double deductible_input_tax = 0;
  double input_transfer_tax = 0;
  double prepaid_vat = 0;
  double existing_offset_balance = 0;
};
struct GeneralVat {
  double raw_measure = 0;
  double measure_before_prepaid = 0;
  double input_credit_generated = 0;
  double prepaid_applied = 0;
  double existing_offset_used = 0;
  double vat_to_pay = 0;
  double input_credit_carryforward = 0;
  double prepaid_carryforward = 0;
};
GeneralVat calculate_general_vat(const GeneralVatInput& in);
Json to_json(const GeneralVat& v);

struct SimplifiedVatInput {
  double sales_amount_tax_included = 0;
  double deductible_subcontract_amount = 0;
  double levy_rate = 0;
  double prepaid_vat = 0;
  double existing_offset_balance = 0;
};
struct SimplifiedVat {
  double sales_amount_tax_included = 0;
  double deductible_subcontract_amount = 0;
  double tax_base_tax_included = 0;
  double measure_before_prepaid = 0;
  double prepaid_applied = 0;
  double existing_offset_used = 0;
  double vat_to_pay = 0;
  double input_credit_carryforward = 0;
  double prepaid_carryforward = 0;
};
SimplifiedVat calculate_simplified_vat(const SimplifiedVatInput& in);
Json to_json(const SimplifiedVat& v);

}  // namespace app::services::calc
