/*
 * Checks the ticket-tax entries, turns them into the body of an independent payment simulation,
 * and turns the simulated tax record that comes back into the preview's answer. ticket_tax_answer
 * reads that record once into SimulatedTax and then derives, in turn, SalesBurden, BurdenBase
 * (which needs the sales base), a VatAction chosen by the VAT method, and Comprehensive. Each
 * block of the answer is built from those values. Nothing is kept between calls: every figure
 * comes from the entries and the record passed in.
 */
#include "app/services/calc/ticket_tax.h"

#include <algorithm>
#include <initializer_list>

#include "app/core/errors.h"
#include "app/services/calc/money.h"

namespace app::services::calc {

namespace {

constexpr const char* SIMPLE_METHOD = "简易计税";
constexpr const char* COMPLIANCE_NOTE =
    "本结果仅按临时输入和当前项目规则作经营测算；拟取得发票不等于已取得合规发票，不能据此自动抵扣、付款或申报。";

bool is_rate(double r) { return r >= 0 && r <= 1; }

// A missing key or a non-number value reads as 0, so a record without a field gives zero figures
// instead of an error.
double number_at(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

// amount ÷ base to 6 decimals; 0 for a zero base.
double share_of(double amount, double base) { return base == 0 ? 0.0 : rf6(amount / base); }

// Sums the invoice amounts without rounding; callers round the total where they report it.
double invoice_sum(const TicketTaxInput& in) {
  double total = 0;
  for (const auto& l : in.input_lines) total += l.invoice_amount;
  return total;
}

// ---- the simulated taxes the preview reads

struct SimulatedTax {
  // True when the record's vat_tax_method equals SIMPLE_METHOD; this flag picks the formula in
  // every later step.
  bool simple = false;
  double excluded_receipt = 0;
  double simple_vat_payable = 0;
  double output = 0;
  double input = 0;
  double input_transfer = 0;
  double surcharge_total = 0;
  double prepaid_income_tax = 0;
  double stamp_tax = 0;
  double other_tax = 0;
  double income_tax_adjustment = 0;
  double deductible_subcontract = 0;
  double receipt_tax_rate = 0;  // the rate the simulation used
};

SimulatedTax read_simulated_tax(const Json& t) {
  SimulatedTax s;
  s.simple = t.value("vat_tax_method", "") == SIMPLE_METHOD;
  s.excluded_receipt = number_at(t, "simulated_receipt_excluded_amount");
  s.simple_vat_payable = number_at(t, "simulated_simple_vat_payable");
  s.output = number_at(t, "simulated_output_tax");
  s.input = number_at(t, "simulated_input_tax");
  s.input_transfer = number_at(t, "simulated_input_transfer_tax");
  s.surcharge_total = number_at(t, "simulated_surcharge_total");
  s.prepaid_income_tax = number_at(t, "simulated_prepaid_income_tax");
  s.stamp_tax = number_at(t, "simulated_stamp_tax_amount");
  s.other_tax = number_at(t, "simulated_other_tax_amount");
  s.income_tax_adjustment = number_at(t, "simulated_income_tax_adjustment");
  s.deductible_subcontract = number_at(t, "simulated_simple_vat_deductible_subcontract_amount");
  s.receipt_tax_rate = number_at(t, "simulated_receipt_tax_rate");
  return s;
}

// ---- the burden against the sales base

struct SalesBurden {
  double sales_base = 0;
  double vat_burden = 0;
  double total_burden = 0;
  double vat_target = 0;
  double total_target = 0;
  double invoice_total = 0;
  double funds_gap = 0;
};

// Under the general method the VAT burden is output minus input plus transferred-out input, with
// no clamp, so it can be negative: output 130, input 150 and no transfer give −20. funds_gap is
// negative when the expected invoices exceed the available funds.
SalesBurden sales_burden(const TicketTaxInput& in, const SimulatedTax& t) {
  SalesBurden b;
  b.sales_base = t.excluded_receipt;
  b.vat_burden = t.simple ? t.simple_vat_payable : rf2(t.output - t.input + t.input_transfer);
  b.total_burden = rf2(b.vat_burden + t.surcharge_total + t.prepaid_income_tax + t.stamp_tax + t.other_tax +
                       t.income_tax_adjustment);
  b.vat_target = rf2(b.sales_base * in.target_vat_burden_rate);
  b.total_target = rf2(b.sales_base * in.target_total_tax_rate);
  b.invoice_total = rf2(invoice_sum(in));
  b.funds_gap = rf2(in.available_funds - b.invoice_total);
  return b;
}

// ---- the VAT against the burden base

struct BurdenBase {
  double base = 0;
  double vat = 0;
  double vat_target = 0;
  double deductible_subcontract = 0;
};

// Unlike the sales burden, the general VAT here is clamped at 0, so output 130 with input 150
// gives 0. Under the simple method the base is the receipt amount as entered, not the excluded
// receipt from the record.
BurdenBase burden_base(const TicketTaxInput& in, const SimulatedTax& t, const SalesBurden& b) {
  BurdenBase out;
  out.base = t.simple ? rf2(in.receipt_amount) : b.sales_base;
  out.vat = t.simple ? t.simple_vat_payable : std::max(rf2(t.output - t.input + t.input_transfer), 0.0);
  out.vat_target = rf2(out.base * in.target_vat_burden_rate);
  out.deductible_subcontract = rf2(t.deductible_subcontract);
  return out;
}

// ---- what the expected invoices must achieve to meet the VAT target

struct VatAction {
  double required = 0;
  double gap = 0;
  double full_vat_reference = 0;
};

// The levy rate is the one the simulation worked the VAT with: the sent
// rate, else the project's. Taking 0 when none is sent would report no VAT
// reference for a tax the same answer computes at the project's rate.
VatAction simple_vat_action(const SimulatedTax& t, const BurdenBase& b) {
  const double levy = t.receipt_tax_rate;
  VatAction a;
  // target_tax_base is the amount whose VAT at the levy rate equals the target. With base 1000,
  // target rate 1% and levy 3%, the target is 10 and 10 × 1.03 ÷ 0.03 = 343.33, so 656.67 must be
  // covered. A zero levy leaves the base itself, which makes required 0.
  const double target_tax_base = levy > 0 ? rf2(b.vat_target * (1 + levy) / levy) : b.base;
  a.required = rf2(std::max(b.base - target_tax_base, 0.0));
  // A positive gap is what the deductible subcontracts still lack; a negative gap means they
  // exceed what is required.
  a.gap = rf2(a.required - b.deductible_subcontract);
  // The VAT the whole base would carry at the levy rate: 1000 − 1000 ÷ 1.03 = 29.13.
  a.full_vat_reference = levy > 0 ? rf2(b.base - b.base / (1 + levy)) : 0.0;
  return a;
}

VatAction general_vat_action(const SimulatedTax& t, const BurdenBase& b) {
  VatAction a;
  // The input tax needed for output minus input to meet the target: output 130 against a target of
  // 30 needs 100, and with input 80 the gap is 20.
  a.required = rf2(std::max(t.output - b.vat_target, 0.0));
  a.gap = rf2(a.required - t.input);
  a.full_vat_reference = rf2(t.output);
  return a;
}

// ---- the comprehensive burden against the burden base

struct Comprehensive {
  double amount = 0;
  double target = 0;
};

Comprehensive comprehensive(const TicketTaxInput& in, const SimulatedTax& t, const BurdenBase& b) {
  Comprehensive c;
  // Each part is rounded before summing, so the amount equals the sum of the rounded parts that
  // comprehensive_json reports. Other tax and the income tax adjustment are left out, though the
  // total burden includes them, and the VAT used is the clamped one.
  c.amount = rf2(rf2(b.vat) + rf2(t.surcharge_total) + rf2(t.stamp_tax) + rf2(t.prepaid_income_tax));
  c.target = rf2(b.base * in.target_total_tax_rate);
  return c;
}

// ---- the answer

Json burden_json(double amount, double base, double target_rate, double target) {
  // over_target_amount is 0 when no target is set (target 0) and is never negative.
  return Json{{"amount", amount},
              {"rate", share_of(amount, base)},
              {"target_rate", target_rate},
              {"target_amount", target},
              {"over_target_amount", target == 0 ? 0.0 : rf2(std::max(amount - target, 0.0))}};
}

Json prepayment_json(const Json& tax) {
  return Json{{"vat_paid_or_offset", number_at(tax, "simulated_prepaid_vat")},
              {"surcharge_paid", number_at(tax, "simulated_prepaid_surcharge")},
              {"income_tax_paid", number_at(tax, "simulated_prepaid_income_tax")},
              {"vat_remaining_to_pay", number_at(tax, "simulated_vat_to_pay")}};
}

Json ticket_match_json(const TicketTaxInput& in, const SimulatedTax& t, const SalesBurden& s, const BurdenBase& b,
                       const VatAction& a) {
  // action_gap here compares the current action with the whole base (simple) or the whole output
  // (general). The gap in vat_target_json instead compares it with the required amount.
  return Json{{"method", t.simple ? "simple_subcontract" : "general_input_tax"},
              {"available_funds", rf2(in.available_funds)},
              {"invoice_amount_total", s.invoice_total},
              {"available_funds_gap", s.funds_gap},
              {"current_action_amount", t.simple ? b.deductible_subcontract : rf2(t.input)},
              {"full_vat_reference", a.full_vat_reference},
              {"action_gap", t.simple ? rf2(b.deductible_subcontract - b.base) : rf2(t.input - t.output)}};
}

Json vat_target_json(const TicketTaxInput& in, const SimulatedTax& t, const BurdenBase& b, const VatAction& a) {
  return Json{{"burden_base_amount", b.base},
              {"vat_amount", b.vat},
              {"rate", share_of(b.vat, b.base)},
              {"target_rate", in.target_vat_burden_rate},
              {"target_amount", b.vat_target},
              {"action_basis", t.simple ? "可扣除分包款" : "可抵扣进项税额"},
              {"required_action_amount", a.required},
              {"action_gap", a.gap}};
}

Json comprehensive_json(const TicketTaxInput& in, const SimulatedTax& t, const BurdenBase& b, const Comprehensive& c) {
  const double stamp = rf2(t.stamp_tax);
  // The stamp tax is reported both as the total and as the upstream stamp tax; the downstream
  // stamp tax and the taxable profit are fixed at 0. Unlike over_target_amount, target_gap keeps
  // its sign.
  return Json{{"burden_base_amount", b.base},
              {"vat_amount", b.vat},
              {"surcharge_amount", rf2(t.surcharge_total)},
              {"stamp_tax_amount", stamp},
              {"upstream_stamp_tax", stamp},
              {"downstream_stamp_tax", 0.0},
              {"income_tax_amount", rf2(t.prepaid_income_tax)},
              {"taxable_profit_amount", 0.0},
              {"amount", c.amount},
              {"rate", share_of(c.amount, b.base)},
              {"target_rate", in.target_total_tax_rate},
              {"target_amount", c.target},
              {"target_gap", rf2(c.amount - c.target)}};
}

// The line flags go into the simulation body as these text labels, not as JSON booleans.
const char* yes_no(bool flag) { return flag ? "是" : "否"; }

}  // namespace

void check_ticket_tax_input(const TicketTaxInput& in) {
  // An absent stamp tax amount counts as 0, so only a present negative one is refused.
  for (double amount : {in.receipt_amount, in.other_tax_amount, in.income_tax_adjustment, in.available_funds,
                        in.stamp_tax_amount.value_or(0)})
    if (amount < 0) throw ValidationError("票税测算金额不能小于0");
  // Absent optional rates are skipped. Present ones must lie between 0 and 1 inclusive, so 1
  // (100%) passes and 1.5 is refused.
  for (const std::optional<double>& rate :
       {std::optional<double>(in.receipt_tax_rate), std::optional<double>(in.target_vat_burden_rate),
        std::optional<double>(in.target_total_tax_rate), in.prepaid_vat_rate, in.surcharge_tax_rate,
        in.prepaid_income_tax_rate, std::optional<double>(in.upstream_stamp_tax_rate),
        std::optional<double>(in.income_tax_rate)})
    if (rate && !is_rate(*rate)) throw ValidationError("票税测算税率应在0到100%之间");
  // Each line is checked on its amount and on both rates; the first failing line throws.
  for (const auto& l : in.input_lines)
    if (l.invoice_amount < 0 || !is_rate(l.tax_rate) || !is_rate(l.stamp_tax_rate))
      throw ValidationError("拟取得发票金额或税率不合法");
}

Json ticket_tax_simulation_body(const TicketTaxInput& in) {
  Json lines = Json::array();
  // Each invoice is sent under both amount and invoice_amount, with the same value.
  for (const auto& l : in.input_lines)
    lines.push_back(Json{{"amount", l.invoice_amount},
                         {"invoice_amount", l.invoice_amount},
                         {"tax_rate", l.tax_rate},
                         {"is_deductible", yes_no(l.is_deductible)},
                         {"simple_vat_deductible_subcontract", yes_no(l.simple_vat_deductible_subcontract)}});
  // payment_amount is the unrounded sum of the expected invoices.
  Json body = Json{{"independent_measure", true},
                   {"auto_calculate_tax", true},
                   {"payment_amount", invoice_sum(in)},
                   {"simulated_receipt_amount", in.receipt_amount},
                   {"downstream_payment_lines", std::move(lines)},
                   {"simulated_other_tax_amount", in.other_tax_amount},
                   {"simulated_income_tax_adjustment", in.income_tax_adjustment}};
  const std::pair<const char*, const std::optional<double>&> optional_entries[] = {
      {"simulated_receipt_tax_rate", in.receipt_tax_rate},
      {"simulated_prepaid_vat_rate", in.prepaid_vat_rate},
      {"simulated_surcharge_tax_rate", in.surcharge_tax_rate},
      {"simulated_prepaid_income_tax_rate", in.prepaid_income_tax_rate},
      {"simulated_stamp_tax_amount", in.stamp_tax_amount}};
  // Only present optionals are written; absent ones are left out of the body, not sent as 0. The
  // simulation then picks its own value, which is why the answer reads the receipt tax rate back
  // from the record.
  for (const auto& [key, value] : optional_entries)
    if (value) body[key] = *value;
  return body;
}

Json ticket_tax_answer(int64_t project_id, const TicketTaxInput& in, const Json& tax) {
  const SimulatedTax t = read_simulated_tax(tax);
  const SalesBurden s = sales_burden(in, t);
  const BurdenBase b = burden_base(in, t, s);
  // The VAT action must use the same method flag as the burden base. The simple formula reads the
  // levy and the subcontracts, while the general one reads output and input.
  const VatAction a = t.simple ? simple_vat_action(t, b) : general_vat_action(t, b);
  const Comprehensive c = comprehensive(in, t, b);
  Json j = Json::object();
  j["project_id"] = project_id;
  j["write_scope"] = "temporary_preview_only";
  j["sales_base_amount"] = s.sales_base;
  j["vat_tax_method"] = tax.value("vat_tax_method", "");
  j["vat_burden"] = burden_json(s.vat_burden, s.sales_base, in.target_vat_burden_rate, s.vat_target);
  j["total_tax_burden"] = burden_json(s.total_burden, s.sales_base, in.target_total_tax_rate, s.total_target);
  j["prepayment"] = prepayment_json(tax);
  j["ticket_match"] = ticket_match_json(in, t, s, b, a);
  j["vat_target"] = vat_target_json(in, t, b, a);
  j["comprehensive_target"] = comprehensive_json(in, t, b, c);
  // The whole simulated record is echoed beside the derived blocks.
  j["tax"] = tax;
  j["compliance_note"] = COMPLIANCE_NOTE;
  return j;
}

}  // namespace app::services::calc
