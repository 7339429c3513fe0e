/*
 * Runs what-if cash checks for one project, as a payment scenario or a tail settlement scenario,
 * over a SimulationBase of project summary, tax summary, rules, bearing rules and tax package that
 * is only read. The screen wrappers simulate_payment and calculate_final_settlement reject
 * negative numeric inputs, copy a whitelist of body keys plus the tax input keys into a scenario,
 * dispatch through calculate_project_simulation, and then flatten the nested result into top-level
 * and `details` keys. Each scenario reads its amounts and payment lines, and fixes the effective
 * receipt, which is zero when the receipt is already in the pool. It then takes the tax deduction
 * and the rule deductions, and compares available funds with outflow. A result is feasible when
 * the balance afterwards is not negative.
 */
#include "app/services/calc/simulation.h"

#include <algorithm>
#include <vector>

#include "app/core/errors.h"
#include "app/services/calc/management_fee.h"
#include "app/services/calc/money.h"
#include "app/services/calc/records/receipt_deductions.h"

namespace app::services::calc {

namespace {

// The shared infeasibility reason. It is used by both scenarios and by the final settlement
// wrapper whenever the balance afterwards is below zero.
constexpr const char* NOT_FEASIBLE_REASON = "模拟余额不足，仅可测算，不得进入正式付款台账";

double money(double x) { return money_to_float(x); }

// ---- reading the scenario

const Json* given(const Json& object, const char* key) {
  // Missing keys, null values and non-object containers all give nullptr, so each reader below
  // treats them alike as "not given".
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Whitespace-only text counts as blank, so "  " is read like a missing entry.
bool blank_text(const Json& v) { return v.is_string() && trim_copy(v.get<std::string>()).empty(); }

// An amount entry: missing, null or "" is 0; a number or a decimal text is
// read; anything else, and a negative value, fails with `message`.
double read_amount(const Json* v, const std::string& message) {
  // For example, " 12.5 " reads as 12.5 and a blank entry as 0. The text "-1", the text "abc", the
  // value true or an array all throw the caller's message.
  if (!v || blank_text(*v)) return 0.0;
  std::optional<Decimal> d;
  if (v->is_number() && !v->is_boolean()) d = Decimal::from_double(v->get<double>());
  if (v->is_string()) d = Decimal::parse(trim_copy(v->get<std::string>()));
  if (!d) throw ValidationError(message);
  if (d->sign() < 0) throw ValidationError(message);
  return money_to_float(*d);
}

double amount_of(const Json& scenario, const char* key, const std::string& message) {
  return read_amount(given(scenario, key), message);
}

// Not given when missing, null or an empty text.
std::optional<double> optional_amount_of(const Json& scenario, const char* key, const std::string& message) {
  // Only the exact empty text means "not given". Whitespace passes through to read_amount, which
  // returns 0, so it counts as a given 0 and overrides the rule value.
  const Json* v = given(scenario, key);
  if (!v || (v->is_string() && v->get<std::string>().empty())) return std::nullopt;
  return read_amount(v, message);
}

// The first of two keys that is given.
const char* first_given(const Json& scenario, const char* key, const char* fallback) {
  // Returns the fallback key whenever the first is missing or null, even if the fallback is
  // missing too. The amount readers then give 0 for it.
  return given(scenario, key) ? key : fallback;
}

// A blank rate gives nullopt so that the caller's fallback chain applies. A rate that
// normalize_rate rejects throws.
std::optional<double> rate_of(const Json& scenario, const char* key) {
  const Json* v = given(scenario, key);
  if (!v || blank_text(*v)) return std::nullopt;
  return normalize_rate(*v, "本次模拟税率");
}

// Only a JSON boolean true counts. The text "true" and the number 1 read as false.
bool flag_of(const Json& scenario, const char* key) {
  const Json* v = given(scenario, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Non-numeric values, numeric text included, give the fallback.
double number_of(const Json& record, const char* key, double fallback = 0.0) {
  const Json* v = given(record, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

std::string text_of(const Json& record, const char* key, const std::string& fallback = "") {
  const Json* v = given(record, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

// ---- payment lines

struct PaymentLine {
  Json json;
  double amount = 0;
  double invoice_amount = 0;
  double tax_rate = 0;
  std::string is_deductible;
  std::string invoice_type;
  std::string simple_vat_deductible_subcontract;
};

// The snake-case key when present, else the camel-case one.
const Json* line_value(const Json& line, const char* snake, const char* camel) {
  // When the snake-case key exists, even as null, the camel-case key is never consulted. For
  // example, {"tax_rate": null, "taxRate": 0.13} yields nullptr and thus a rate of 0.
  if (line.contains(snake)) return given(line, snake);
  return camel ? given(line, camel) : nullptr;
}

std::string line_text(const Json& line, const char* snake, const char* camel, const std::string& fallback) {
  const Json* v = line_value(line, snake, camel);
  if (!v) return fallback;
  // Non-text values are dumped as JSON text. An is_deductible of true becomes "true", which
  // line_deductible does not treat as an explicit yes or no.
  return v->is_string() ? v->get<std::string>() : v->dump();
}

std::vector<PaymentLine> payment_lines(const Json& scenario) {
  std::vector<PaymentLine> lines;
  const Json* list = given(scenario, "downstream_payment_lines");
  // A missing or non-array list gives no lines. A non-object element becomes an all-default line
  // (amount 0, simple flag "否") instead of being skipped.
  if (!list || !list->is_array()) return lines;
  for (const Json& raw : *list) {
    const Json line = raw.is_object() ? raw : Json::object();
    PaymentLine l;
    // The amount has no camel-case alias, unlike the invoice fields.
    l.amount = read_amount(line_value(line, "amount", nullptr), "本次拟付款金额不能小于0");
    l.invoice_amount = read_amount(line_value(line, "invoice_amount", "invoiceAmount"), "本次模拟发票金额不能小于0");
    l.invoice_type = line_text(line, "invoice_type", "invoiceType", "");
    const Json* rate = line_value(line, "tax_rate", "taxRate");
    // A missing rate is normalised from 0, so such a line contributes no input tax.
    l.tax_rate = normalize_invoice_tax_rate(rate ? *rate : Json(0), "本次模拟下游发票税率");
    l.is_deductible = line_text(line, "is_deductible", "isDeductible", "");
    l.simple_vat_deductible_subcontract =
        line_text(line, "simple_vat_deductible_subcontract", "simpleVatDeductibleSubcontract", "否");
    l.json = Json{{"unit", line_text(line, "unit", nullptr, "")},
                  {"source", line_text(line, "source", nullptr, "")},
                  {"category", line_text(line, "category", nullptr, "")},
                  {"remark", line_text(line, "remark", nullptr, "")},
                  {"amount", l.amount},
                  {"invoice_amount", l.invoice_amount},
                  {"invoice_type", l.invoice_type},
                  {"tax_rate", l.tax_rate},
                  {"is_deductible", l.is_deductible},
                  {"simple_vat_deductible_subcontract", l.simple_vat_deductible_subcontract}};
    lines.push_back(std::move(l));
  }
  return lines;
}

double lines_total(const std::vector<PaymentLine>& lines) {
  double t = 0;
  for (const auto& l : lines) t += l.amount;
  return money(t);
}

Json lines_json(const std::vector<PaymentLine>& lines) {
  Json out = Json::array();
  for (const auto& l : lines) out.push_back(l.json);
  return out;
}

// ---- taxes

// Tax-excluded part of a tax-included amount: decimal, half-up to cents.
double tax_excluded_amount(double amount, double rate) {
  // The amount is rounded to money, divided by 1 + rate and rounded half-up to cents. Rates at or
  // below -1 return the amount, which avoids a zero or negative divisor. For example, 109.00 at
  // 0.09 gives 100.00, and 100.00 at 0.13 gives 88.50. The trailing + 0.0 turns a negative zero
  // into 0.
  const Decimal a = round_money(amount);
  if (rate <= -1) return a.to_double();
  const Decimal r = *Decimal::from_double(rate);
  return (a / (Decimal(1) + r)).quantize_half_up(MONEY_EXPONENT).to_double() + 0.0;
}

double tax_amount(double amount, double rate) {
  // The tax is the rounded amount minus the excluded part, so the two always add up to the rounded
  // amount. For example, 100.00 at 0.13 gives 11.50.
  const Decimal a = round_money(amount);
  return (a - Decimal::from_double(tax_excluded_amount(amount, rate)).value()).to_double() + 0.0;
}

// An explicit "是" or "否", after trimming, wins. Otherwise only the two special invoice types count
// as deductible, so an empty flag on an ordinary invoice adds no input tax.
bool line_deductible(const PaymentLine& l) {
  const std::string flag = trim_copy(l.is_deductible);
  if (flag == "是") return true;
  if (flag == "否") return false;
  const std::string type = trim_copy(l.invoice_type);
  return type == "专票" || type == "电子专票";
}

// Built as a temporary inside each scenario and held only for one tax_deduction call, so its
// references never outlive the scenario's locals. Independent measures ignore the carried VAT
// offset and, by default, take the contract stamp tax.
struct TaxContext {
  const SimulationBase& base;
  const Json& scenario;
  const std::vector<PaymentLine>& lines;
  bool independent = false;
};

// A missing, non-text or empty method reads as general taxation.
std::string vat_method_of(const SimulationBase& base) {
  return text_of(base.tax_summary, "vat_tax_method", "一般计税").empty()
             ? std::string("一般计税")
             : text_of(base.tax_summary, "vat_tax_method", "一般计税");
}

// The simulated tax record when taxes are not worked out.
Json empty_tax_record(const SimulationBase& base) {
  const Json& t = base.tax_summary;
  const double offset = number_of(t, "vat_offset_balance");
  Json j = Json::object();
  j["vat_tax_method"] = vat_method_of(base);
  j["simulated_receipt_tax_rate"] = 0.0;
  j["simulated_receipt_tax_base"] = 0.0;
  j["simulated_receipt_excluded_amount"] = 0.0;
  j["simulated_output_tax"] = 0.0;
  j["simulated_simple_vat_payable"] = 0.0;
  j["simulated_input_tax"] = 0.0;
  j["simulated_input_transfer_tax"] = 0.0;
  j["simulated_prepaid_vat"] = 0.0;
  j["project_surcharge_tax_rate"] = number_of(t, "project_surcharge_tax_rate");
  j["institution_surcharge_tax_rate"] = number_of(t, "institution_surcharge_tax_rate");
  j["effective_surcharge_reduction_rate"] = number_of(t, "effective_surcharge_reduction_rate");
  for (const char* key : {"simulated_offsite_surcharge", "simulated_prepaid_surcharge", "simulated_prepaid_income_tax"})
    j[key] = 0.0;
  j["current_vat_offset_balance"] = offset;
  for (const char* key : {"simulated_vat_net_change", "simulated_vat_offset_change", "simulated_vat_offset_used"})
    j[key] = 0.0;
  j["simulated_vat_offset_balance"] = offset;
  for (const char* key : {"simulated_vat_to_pay", "simulated_institution_surcharge", "simulated_surcharge_to_pay",
                          "simulated_surcharge_total", "simulated_stamp_tax_amount", "simulated_other_tax_amount",
                          "simulated_income_tax_adjustment", "simulated_tax_deduct_total"})
    j[key] = 0.0;
  return j;
}

// A surcharge rate: the scenario's own, else the older combined one, else
// the tax summary's side rate, else its combined rate, else 0.
double surcharge_rate(const TaxContext& c, const char* own_key, const char* summary_key) {
  // For example, a scenario that gives only simulated_surcharge_tax_rate = 0.07 applies 0.07 to
  // both the project and the institution surcharge. The summary's side rate is used only when it
  // is numeric.
  if (auto r = rate_of(c.scenario, own_key)) return *r;
  if (auto r = rate_of(c.scenario, "simulated_surcharge_tax_rate")) return *r;
  if (const Json* v = given(c.base.tax_summary, summary_key); v && v->is_number()) return v->get<double>();
  return number_of(c.base.tax_summary, "surcharge_tax_rate");
}

// Rates fall back from the scenario to the tax summary, then to 0.03 for simple and 0.09 for
// general taxation when the summary lacks them. VAT is worked out by method. Prepayments and the
// income tax are taken on the tax-excluded receipt, and the result goes to the general or
// simplified VAT calculation. Surcharges are cut by the reduction factor, and every part is summed
// into the deduction total.
Json simulated_taxes(const TaxContext& c, double receipt) {
  const Json& t = c.base.tax_summary;
  const std::string method = vat_method_of(c.base);
  const bool simple = method == "简易计税";
  const double receipt_rate = rate_of(c.scenario, "simulated_receipt_tax_rate")
                                  .value_or(simple ? number_of(t, "vat_levy_rate", 0.03) : number_of(t, "vat_rate", 0.09));
  const double prepaid_rate = rate_of(c.scenario, "simulated_prepaid_vat_rate").value_or(number_of(t, "prepaid_vat_rate"));
  const double project_surcharge = surcharge_rate(c, "simulated_project_surcharge_tax_rate", "project_surcharge_tax_rate");
  const double institution_surcharge =
      surcharge_rate(c, "simulated_institution_surcharge_tax_rate", "institution_surcharge_tax_rate");
  const double reduction = number_of(t, "effective_surcharge_reduction_rate");
  // A reduction rate of 0.5 halves both surcharges. A reduction of 1 removes them.
  const double factor = 1 - reduction;
  const double income_rate =
      rate_of(c.scenario, "simulated_prepaid_income_tax_rate").value_or(number_of(t, "prepaid_income_tax_rate"));

  double input_transfer = amount_of(c.scenario, "simulated_input_transfer_tax", "本次模拟进项转出税额不能小于0");
  // A stamp amount in the scenario always wins. Otherwise an independent measure takes the
  // summary's contract stamp tax and a dependent one takes none.
  const double stamp = given(c.scenario, "simulated_stamp_tax_amount")
                           ? amount_of(c.scenario, "simulated_stamp_tax_amount", "本次模拟合同印花税额不能小于0")
                           : (c.independent ? number_of(t, "contract_stamp_tax") : 0.0);
  const double other = amount_of(c.scenario, "simulated_other_tax_amount", "本次模拟其他税费额不能小于0");
  const double income_adjustment =
      amount_of(c.scenario, "simulated_income_tax_adjustment", "本次模拟企业所得税调整额不能小于0");

  const double excluded = tax_excluded_amount(receipt, receipt_rate);
  double output = 0, input = 0, deductible = 0, simple_payable = 0, change = 0;
  // Under simple taxation any input transfer is ignored. For example, receipt 103,000 with 51,500
  // of flagged subcontract invoices at 0.03 gives a base of 51,500, an excluded part of 50,000 and
  // a payable of 1,500.
  if (simple) {
    input_transfer = 0;
    double d = 0;
    for (const auto& l : c.lines)
      if (l.simple_vat_deductible_subcontract == "是") d += l.invoice_amount;
    deductible = money(d);
    simple_payable = tax_amount(std::max(receipt - deductible, 0.0), receipt_rate);
    change = simple_payable;
  } else {
    // For example, receipt 109,000 at 0.09 gives an output of 9,000. A deductible line with an
    // invoice of 11,300 at 0.13 gives an input of 1,300, so the change is 7,700 before the
    // prepayment.
    output = tax_amount(receipt, receipt_rate);
    double in = 0;
    for (const auto& l : c.lines)
      if (line_deductible(l)) in += tax_amount(l.invoice_amount, l.tax_rate);
    input = money(in);
    change = output - input + input_transfer;
  }
  // For example, an excluded receipt of 100,000 at a prepaid rate of 0.02 gives 2,000, and that
  // prepayment times a project surcharge of 0.07 with no reduction gives 140.
  const double prepaid = money(excluded * prepaid_rate);
  const double offsite = money(prepaid * project_surcharge * factor);
  const double prepaid_income = money(excluded * income_rate);
  // The prepayment is netted out of the change, and the result is reported under both the
  // net-change and offset-change keys.
  change = money(change - prepaid);
  // A negative carried balance is floored at 0. Independent measures start from no offset at all.
  const double offset = c.independent ? 0.0 : money(std::max(number_of(t, "vat_offset_balance"), 0.0));

  double offset_used = 0, vat_to_pay = 0, offset_balance = 0;
  if (simple) {
    const SimplifiedVat v = calculate_simplified_vat({receipt, deductible, receipt_rate, prepaid, offset});
    offset_used = v.existing_offset_used;
    vat_to_pay = v.vat_to_pay;
    // The new offset balance is the sum of the input credit and prepayment carried forward by the
    // VAT calculation.
    offset_balance = money(v.input_credit_carryforward + v.prepaid_carryforward);
  } else {
    const GeneralVat v = calculate_general_vat({output, input, input_transfer, prepaid, offset});
    offset_used = v.existing_offset_used;
    vat_to_pay = v.vat_to_pay;
    offset_balance = money(v.input_credit_carryforward + v.prepaid_carryforward);
  }
  // The institution surcharge is charged on the VAT still to pay after offsets, not on the output
  // tax.
  const double institution = money(vat_to_pay * institution_surcharge * factor);
  const double surcharge_total = money(offsite + institution);
  const double deduct_total =
      money(prepaid + offsite + prepaid_income + vat_to_pay + institution + stamp + other + income_adjustment);

  Json j = Json::object();
  j["vat_tax_method"] = method;
  j["simulated_receipt_tax_rate"] = rf6(receipt_rate);
  j["simulated_receipt_tax_base"] = money(receipt);
  j["simulated_receipt_excluded_amount"] = excluded;
  j["simulated_output_tax"] = output;
  j["simulated_simple_vat_payable"] = simple_payable;
  j["simulated_simple_vat_sales_amount"] = simple ? money(receipt) : 0.0;
  j["simulated_simple_vat_deductible_subcontract_amount"] = deductible;
  j["simulated_simple_vat_tax_base"] = simple ? money(std::max(receipt - deductible, 0.0)) : 0.0;
  j["simulated_deductible_subcontract_amount"] = deductible;
  j["simulated_input_tax"] = input;
  j["simulated_input_transfer_tax"] = input_transfer;
  j["simulated_prepaid_vat"] = prepaid;
  j["project_surcharge_tax_rate"] = rf6(project_surcharge);
  j["institution_surcharge_tax_rate"] = rf6(institution_surcharge);
  j["effective_surcharge_reduction_rate"] = rf6(reduction);
  j["simulated_offsite_surcharge"] = offsite;
  // The prepaid and offsite surcharge keys hold the same value, and so do the institution and
  // surcharge-to-pay keys.
  j["simulated_prepaid_surcharge"] = offsite;
  j["simulated_prepaid_income_tax"] = prepaid_income;
  j["current_vat_offset_balance"] = offset;
  j["simulated_vat_net_change"] = change;
  j["simulated_vat_offset_change"] = change;
  j["simulated_vat_offset_used"] = offset_used;
  j["simulated_vat_offset_balance"] = offset_balance;
  j["simulated_vat_to_pay"] = vat_to_pay;
  j["simulated_institution_surcharge"] = institution;
  j["simulated_surcharge_to_pay"] = institution;
  j["simulated_surcharge_total"] = surcharge_total;
  j["simulated_stamp_tax_amount"] = stamp;
  j["simulated_other_tax_amount"] = other;
  j["simulated_income_tax_adjustment"] = income_adjustment;
  j["simulated_tax_deduct_total"] = deduct_total;
  return j;
}

// Who bears the simulated taxes, by the project's tax-bearing rules.
void allocate_taxes(const SimulationBase& base, Json& tax) {
  const Json& t = base.tax_summary;
  const std::string mode = normalize_management_fee_tax_link_mode(
      given(t, "management_fee_tax_link_mode") ? OptText(text_of(t, "management_fee_tax_link_mode")) : std::nullopt);
  double share = number_of(t, "project_income_share_rate");
  // A missing or zero income share is read as 1.0.
  if (share == 0) share = 1.0;
  const auto n = [&](const char* key) { return number_of(tax, key); };
  const std::pair<const char*, double> categories[] = {
      {"增值税", n("simulated_vat_to_pay") + n("simulated_prepaid_vat")},
      {"附加税", n("simulated_surcharge_total")},
      {"企业所得税", n("simulated_prepaid_income_tax") + n("simulated_income_tax_adjustment")},
      {"印花税", n("simulated_stamp_tax_amount")},
      {"其他税费", n("simulated_other_tax_amount")}};
  double project = 0, company = 0;
  for (const auto& [category, amount] : categories) {
    const double total = money(amount);
    const TaxBearingRule& rule = rule_for_category(base.tax_bearing_rules, category);
    if (rule.included_in_project_balance != "是") continue;
    if (rule.bearing_method != PROJECT_BEARING) {
      company += total;
    } else if ((std::string_view(category) == "增值税" || std::string_view(category) == "附加税") &&
               mode == COMPANY_BEARING) {
      const BearingSplit split = split_bearing_amount(total, share, mode);
      project += split.project_amount;
      company += split.company_amount;
    } else {
      project += total;
    }
  }
  project = money(project);
  company = money(company);
  tax["management_fee_tax_link_mode"] = mode;
  tax["simulated_tax_bearing_gross_total"] = money(project + company);
  tax["simulated_project_bearing_tax_total"] = project;
  tax["simulated_company_bearing_tax_total"] = company;
}

// Steps 4 and 5 shared by both scenarios: the simulated taxes on the
// effective receipt and the tax deduction with its source.
struct TaxDeduction {
  Json record;
  double amount = 0;
};

// Priority: the package amount when the package is enabled, no manual value is given and the
// product is positive; then the manual value, even 0; then the simulated project-bearing total.
// For example, an effective receipt of 100,000 at a package rate of 0.06 gives 6,000 from
// tax_package_auto. A receipt already in the pool (effective 0) falls through to the next source.
TaxDeduction tax_deduction(const TaxContext& c, double effective_receipt) {
  TaxDeduction out;
  out.record = flag_of(c.scenario, "auto_calculate_tax") ? simulated_taxes(c, effective_receipt) : empty_tax_record(c.base);
  // Allocation runs on the zeroed record too, so the bearing totals exist whatever the auto flag
  // says.
  allocate_taxes(c.base, out.record);
  const auto manual = optional_amount_of(c.scenario, "simulated_tax_deduct", "本次模拟税费扣减不能小于0");
  const TaxPackage& package = c.base.package;
  double package_deduct = 0;
  if (package.enabled && !manual) package_deduct = effective_receipt * package.rate.value_or(0);
  std::string source;
  if (package_deduct > 0) {
    out.amount = money(package_deduct);
    source = "tax_package_auto";
  } else if (manual) {
    out.amount = *manual;
    source = "manual";
  } else {
    out.amount = number_of(out.record, "simulated_project_bearing_tax_total");
    source = "auto";
  }
  const Json& t = c.base.tax_summary;
  out.record["tax_deduct_source"] = source;
  out.record["tax_package_enabled"] = package.enabled;
  out.record["tax_package_deduct_amount"] = package.deduct_amount;
  out.record["tax_package_simulated_deduct"] = money(package_deduct);
  // These package figures are copied from the tax summary as they stand, or as null when absent.
  for (const char* key : {"agreed_comprehensive_package_rate", "actual_comprehensive_tax_rate",
                          "actual_comprehensive_tax_rate_status"})
    out.record[key] = given(t, key) ? t[key] : Json();
  return out;
}

// ---- rule deductions

struct RuleDeductions {
  double management_fee = 0;
  double guarantee = 0;
};

// Nothing is deducted when the effective receipt is 0 or less. The fee defaults to the
// receipt-ratio method, and instalment collection skips it. With a base amount, the progress ratio
// is (received so far + e) / base, capped at 1. The target is the full due once the ratio reaches
// the completion threshold, else due × ratio, and the fee is that target minus what is already
// deducted, held within [0, remaining]. For example, due 10,000, deducted 2,000, base 1,000,000,
// received 300,000, e 200,000 and a threshold above 0.5 give ratio 0.5, target 5,000 and fee
// 3,000.
RuleDeductions dependent_deductions(const SimulationBase& base, double e) {
  RuleDeductions d;
  if (e <= 0) return d;
  const Json& s = base.project_summary;
  const SimulationRules& r = base.rules;
  const double due = number_of(s, "management_fee_due");
  const double deducted = number_of(s, "management_fee_deducted");
  const double remaining = std::max(due - deducted, 0.0);
  const std::string method = r.management_fee_method.value_or("").empty() ? "按回款比例扣留" : *r.management_fee_method;
  if (remaining > 0 && method != "分期扣完") {
    double base_amount = number_of(s, "management_fee_base_amount");
    if (base_amount == 0) base_amount = number_of(s, "contract_amount");
    if (base_amount > 0 && due > 0) {
      const double ratio = std::min((number_of(s, "receipt_amount") + e) / base_amount, 1.0);
      const double threshold = records::completion_threshold(r.management_fee_trigger.value_or(""));
      const double target = ratio >= threshold ? due : due * ratio;
      d.management_fee = money(std::min(std::max(target - deducted, 0.0), remaining));
    } else {
      // Without a usable base or due, the fee is e × rate, capped at the remaining fee.
      d.management_fee = money(std::min(std::max(e * r.management_fee_rate.value_or(0), 0.0), remaining));
    }
  }
  const std::string mode = r.guarantee_mode.value_or("").empty() ? text_of(s, "guarantee_mode") : *r.guarantee_mode;
  const double guarantee_remaining =
      std::max(number_of(s, "guarantee_due") - number_of(s, "guarantee_deducted"), 0.0);
  if (guarantee_remaining > 0) {
    // In fixed-amount mode the whole remaining guarantee is taken in one go. In ratio mode it is e
    // × rate, capped at the remainder. Any other mode takes nothing.
    if (mode == "固定金额")
      d.guarantee = money(guarantee_remaining);
    else if (mode == "按回款比例")
      d.guarantee = money(std::min(std::max(e * r.guarantee_rate.value_or(0), 0.0), guarantee_remaining));
  }
  return d;
}

// Works from the rules alone and ignores what the project has already deducted. For example, e
// 100,000 at a rate of 0.03 with a cap of 2,000 under the capped method gives 2,000. The fixed fee
// applies only when the rate gives nothing.
RuleDeductions independent_deductions(const SimulationBase& base, double e) {
  RuleDeductions d;
  if (e <= 0) return d;
  const SimulationRules& r = base.rules;
  const std::string method = r.management_fee_calc_method.value_or("");
  double fee = e * r.management_fee_rate.value_or(0);
  if (fee <= 0 && (method == "固定公司管理费金额" || method == "固定金额")) fee = r.fixed_management_fee_amount.value_or(0);
  if (r.management_fee_cap_amount.value_or(0) > 0 && method == "按回款比例封顶")
    fee = std::min(fee, *r.management_fee_cap_amount);
  d.management_fee = money(std::max(fee, 0.0));
  double guarantee = 0;
  if (r.guarantee_mode.value_or("") == "按回款比例")
    guarantee = e * r.guarantee_rate.value_or(0);
  else if (r.guarantee_amount.value_or(0) > 0)
    guarantee = *r.guarantee_amount;
  d.guarantee = money(std::max(guarantee, 0.0));
  return d;
}

// One label and amount pair of `calculation_steps`. Outflows are passed in as negative amounts.
Json step(const char* label, double amount) { return Json{{"label", label}, {"amount", amount}}; }

// Combines the project-level tax figures of the tax summary (null when absent), the simulated
// bearing totals, and the package fields of the project summary. The link mode defaults to company
// bearing only when the summary lacks it.
Json tax_part(const SimulationBase& base, const Json& simulation_tax) {
  const Json& t = base.tax_summary;
  const Json& s = base.project_summary;
  auto from = [](const Json& record, const char* key) { return given(record, key) ? record[key] : Json(); };
  Json j = Json::object();
  j["vat_tax_method"] = vat_method_of(base);
  for (const char* key : {"project_tax_measure_total", "project_tax_deducted_amount", "project_tax_to_supplement",
                          "project_tax_to_refund", "project_bearing_tax_total", "company_bearing_tax_total"})
    j[key] = from(t, key);
  j["management_fee_tax_link_mode"] = text_of(t, "management_fee_tax_link_mode", "公司承担");
  for (const char* key : {"project_balance_excluded_prepayment_total", "project_balance_tax_total",
                          "agreed_comprehensive_package_rate", "actual_comprehensive_tax_rate",
                          "actual_comprehensive_tax_rate_status"})
    j[key] = from(t, key);
  for (const char* key : {"simulated_tax_bearing_gross_total", "simulated_project_bearing_tax_total",
                          "simulated_company_bearing_tax_total"})
    j[key] = simulation_tax[key];
  j["simulation_tax"] = simulation_tax;
  j["simulated_tax_deduct_total"] = simulation_tax["simulated_tax_deduct_total"];
  j["tax_deduction_mode"] = text_of(s, "tax_deduction_mode", "standard");
  j["tax_package_deduct_amount"] = number_of(s, "tax_package_deduct_amount");
  const Json* enabled = given(s, "tax_package_enabled");
  j["tax_package_enabled"] = enabled && enabled->is_boolean() ? enabled->get<bool>() : false;
  return j;
}

// The common result shape of both scenarios. `warnings` holds the reason only when the scenario is
// infeasible, and the raw simulated tax appears both at the top level and inside `tax`.
Json result_record(const SimulationBase& base, const char* type, Json input_snapshot, Json funds, const Json& tax,
                   const std::vector<PaymentLine>& lines, double payment_total, Json deductions, Json tail_check,
                   Json steps, Json visible, bool feasible, const std::string& reason) {
  Json j = Json::object();
  j["project_id"] = base.project_id;
  j["scenario_type"] = type;
  j["base"] = simulation_base_json(base);
  j["input_snapshot"] = std::move(input_snapshot);
  j["funds"] = std::move(funds);
  j["simulation_tax"] = tax;
  j["tax"] = tax_part(base, tax);
  j["payments"] = Json{{"lines", lines_json(lines)}, {"payment_total", payment_total}};
  j["deductions"] = std::move(deductions);
  j["tail_check"] = std::move(tail_check);
  j["warnings"] = feasible ? Json::array() : Json::array({reason});
  j["calculation_steps"] = std::move(steps);
  j["visible_fields"] = std::move(visible);
  j["feasible"] = feasible;
  j["reason"] = reason;
  return j;
}

Json payment_scenario(const SimulationBase& base, const Json& sc) {
  const bool independent = flag_of(sc, "independent_measure");
  // The starting balance is the rounded available balance from simulation_base_json. It is 0 for
  // an independent measure, which is judged on the new money alone.
  const double before = independent ? 0.0 : number_of(simulation_base_json(base), "current_true_available_balance");
  const std::vector<PaymentLine> lines = payment_lines(sc);
  double payment = amount_of(sc, "payment_amount", "本次拟付款金额不能小于0");
  // An explicit positive payment wins. Otherwise the line total is used, so
  // `payments.payment_total` (always the line sum) can differ from `funds.payment_amount`.
  if (payment == 0 && !lines.empty()) payment = lines_total(lines);
  const double receipt =
      amount_of(sc, first_given(sc, "simulated_receipt_amount", "simulated_receipt"), "本次模拟回款金额不能小于0");
  // A receipt already in the pool is counted in the balance, so its effective amount is 0.
  // Independent measures ignore the pool flag.
  const bool in_pool = !independent && flag_of(sc, "receipt_in_pool");
  const double effective = in_pool ? 0.0 : receipt;
  const double additional = amount_of(sc, first_given(sc, "simulated_additional_available_funds", "additional_available_funds"),
                                      "本次模拟新增其他资金不能小于0");
  const TaxDeduction tax = tax_deduction({base, sc, lines, independent}, effective);
  const RuleDeductions rule = independent ? independent_deductions(base, effective) : dependent_deductions(base, effective);
  const auto manual_fee =
      optional_amount_of(sc, "simulated_management_fee_deduct", "本次模拟公司管理费扣减不能小于0");
  const auto manual_guarantee = optional_amount_of(
      sc, first_given(sc, "simulated_risk_deposit_deduct", "simulated_guarantee_deduct"), "本次模拟综合风险保证金扣减不能小于0");
  const double other = amount_of(sc, "simulated_other_deduct", "本次模拟其他扣减不能小于0");
  const double fee = manual_fee.value_or(rule.management_fee);
  const double guarantee = manual_guarantee.value_or(rule.guarantee);
  const double itemized = money(fee + tax.amount + guarantee + other);
  const double older = amount_of(sc, "simulated_deductions", "本次模拟扣减合计不能小于0");
  // The legacy total and the itemised deductions exclude each other. The itemised sum includes the
  // automatic tax and rule amounts, so a positive legacy total is refused whenever those come out
  // above zero.
  if (older > 0 && itemized > 0) throw ValidationError("旧版扣减合计不能与分项扣减同时填写");
  const double deduction_total = older > 0 ? older : itemized;

  // For example, before 50,000 + effective 100,000 gives 150,000 available. Deductions of 12,000 +
  // payment 130,000 give an outflow of 142,000, leaving 8,000, which is feasible.
  const double available = money(before + effective + additional);
  const double outflow = money(deduction_total + payment);
  const double after = money(available - outflow);
  const bool feasible = after >= 0;
  const std::string reason = feasible ? "模拟可付款" : NOT_FEASIBLE_REASON;

  Json deductions = Json{{"management_fee", fee}, {"tax", tax.amount}, {"guarantee", guarantee}, {"other", other},
                         {"total", deduction_total}};
  Json snapshot = Json{{"receipt_in_pool", in_pool},
                       {"independent_measure", independent},
                       {"simulated_receipt_amount", rf2(receipt)},
                       {"simulated_additional_available_funds", rf2(additional)},
                       {"downstream_payment_lines", lines_json(lines)},
                       {"deductions", deductions},
                       {"tax", tax.record}};
  Json funds = Json{{"before_balance", rf2(before)},           {"effective_receipt_amount", rf2(effective)},
                    {"additional_available_funds", rf2(additional)}, {"available_funds_total", available},
                    {"payment_amount", rf2(payment)},          {"simulated_deduction_total", rf2(deduction_total)},
                    {"total_outflow", outflow},                {"after_balance", after}};
  Json steps = Json::array({step("当前真实可支付余额", rf2(before)), step("+ 有效模拟回款金额", rf2(effective)),
                            step("+ 本次模拟新增其他资金", rf2(additional)),
                            step("- 本次模拟扣减合计", -rf2(deduction_total)), step("- 本次拟付款金额", -rf2(payment)),
                            step("= 测算后预计余额", after)});
  Json visible = Json::array({"current_true_available_balance", "effective_simulated_receipt_amount",
                              "additional_available_funds", "simulated_deduction_total", "payment_amount",
                              "after_balance", "feasible"});
  return result_record(base, "payment", std::move(snapshot), std::move(funds), tax.record, lines, lines_total(lines),
                       std::move(deductions), Json::object(), std::move(steps), std::move(visible), feasible, reason);
}

Json tail_scenario(const SimulationBase& base, const Json& sc) {
  // Tail settlements always use the project balance and the dependent rules.
  const double before = number_of(simulation_base_json(base), "current_true_available_balance");
  const std::vector<PaymentLine> lines = payment_lines(sc);
  double final_payment = amount_of(sc, "final_payment_amount", "本次拟结清付款金额不能小于0");
  if (final_payment == 0 && !lines.empty()) final_payment = lines_total(lines);
  const double tail = amount_of(sc, "tail_receipt_amount", "本次模拟尾款回款金额不能小于0");
  const bool in_pool = flag_of(sc, "tail_receipt_in_pool");
  const double effective = in_pool ? 0.0 : tail;
  const TaxDeduction tax = tax_deduction({base, sc, lines, false}, effective);
  const double release = amount_of(sc, "simulated_guarantee_release_amount", "本次模拟综合风险保证金释放金额不能小于0");
  const RuleDeductions rule = dependent_deductions(base, effective);
  const double withhold =
      optional_amount_of(sc, "simulated_guarantee_withhold_amount", "本次模拟综合风险保证金扣留金额不能小于0")
          .value_or(rule.guarantee);
  const double fee =
      optional_amount_of(sc, "simulated_management_fee_deduct", "本次模拟公司管理费扣减不能小于0").value_or(rule.management_fee);
  const double penalty = amount_of(sc, "simulated_penalty_deduct", "本次模拟罚款扣减不能小于0");
  const double other = amount_of(sc, "simulated_other_deduct", "本次模拟其他扣减不能小于0");

  // A released guarantee adds to available funds and is subtracted in the deduction total, so that
  // total can be negative. For example, fee 3,000 + tax 4,000 − release 10,000 gives −3,000. The
  // outflow excludes the release.
  const double deduction_total = money(fee + tax.amount + penalty + other + withhold - release);
  const double available = money(before + effective + release);
  // For example, before 20,000 + tail 50,000 + release 10,000 gives 80,000 available. An outflow
  // of payment 60,000 + fee 3,000 + tax 4,000 = 67,000 leaves 13,000.
  const double outflow = money(final_payment + fee + withhold + tax.amount + penalty + other);
  const double after = money(available - outflow);
  const bool feasible = after >= 0;
  const std::string reason = feasible ? "模拟可结清" : NOT_FEASIBLE_REASON;

  Json deductions = Json{{"management_fee", fee},   {"tax", tax.amount},
                         {"penalty", penalty},       {"other", other},
                         {"guarantee_withhold", withhold}, {"guarantee_release", rf2(release)},
                         {"total", deduction_total}};
  Json snapshot = Json{{"tail_receipt_in_pool", in_pool},
                       {"tail_receipt_amount", rf2(tail)},
                       {"downstream_payment_lines", lines_json(lines)},
                       {"simulated_guarantee_release_amount", rf2(release)},
                       {"simulated_guarantee_withhold_amount", rf2(withhold)},
                       {"deductions", deductions},
                       {"tax", tax.record}};
  Json funds = Json{{"before_balance", rf2(before)},
                    {"effective_tail_receipt_amount", rf2(effective)},
                    {"simulated_guarantee_release_amount", rf2(release)},
                    {"available_funds_total", available},
                    {"final_payment_amount", rf2(final_payment)},
                    {"simulated_deduction_total", deduction_total},
                    {"total_outflow", outflow},
                    {"after_balance", after}};
  Json steps = Json::array({step("当前真实可支付余额", rf2(before)), step("+ 有效尾款模拟回款金额", rf2(effective)),
                            step("+ 本次模拟综合风险保证金释放金额", rf2(release)),
                            step("- 本次模拟公司管理费扣减", -fee), step("- 本次模拟综合风险保证金扣留金额", -withhold),
                            step("- 本次模拟税费扣减", -tax.amount), step("- 本次模拟罚款扣减", -penalty),
                            step("- 本次模拟其他扣减", -other), step("- 本次拟结清付款金额", -rf2(final_payment)),
                            step("= 当前余额结清后预计余额", after)});
  Json visible = Json::array({"current_true_available_balance", "effective_tail_receipt_amount", "final_payment_amount",
                              "simulated_deduction_total", "after_balance", "feasible"});
  const Json& s = base.project_summary;
  // Copies the two statuses of the project summary, or null when absent, for
  // calculate_final_settlement to extend.
  Json tail_check = Json{{"archive_status", given(s, "archive_status") ? s["archive_status"] : Json()},
                         {"guarantee_status", given(s, "guarantee_status") ? s["guarantee_status"] : Json()}};
  return result_record(base, "tail_settlement", std::move(snapshot), std::move(funds), tax.record, lines,
                       lines_total(lines), std::move(deductions), std::move(tail_check), std::move(steps),
                       std::move(visible), feasible, reason);
}

// ---- screen wrappers

double r2_at(const Json& record, const char* key) { return rf2(number_of(record, key)); }

// Only numeric negatives are caught here, with the wrapper's message. A negative text such as "-5"
// passes and is refused later by read_amount with the scenario's message.
void refuse_negative(const Json& body, const char* key, const std::string& message) {
  const Json* v = given(body, key);
  if (v && v->is_number() && v->get<double>() < 0) throw ValidationError(message);
}

}  // namespace

// The optional rules come out as null when unset. The scenarios read
// `current_true_available_balance` from this record, so their starting balance is the available
// balance rounded to cents.
Json simulation_base_json(const SimulationBase& base) {
  const Json& s = base.project_summary;
  auto from = [&](const char* key) { return given(s, key) ? s[key] : Json(); };
  const SimulationRules& r = base.rules;
  auto real = [](const OptReal& v) { return v ? Json(*v) : Json(); };
  auto text = [](const OptText& v) { return v ? Json(*v) : Json(); };
  Json j = Json::object();
  j["project_id"] = base.project_id;
  j["project_name"] = from("project_name");
  j["current_true_available_balance"] = r2_at(s, "available_balance");
  j["owner_debt_amount"] = r2_at(s, "owner_debt_amount");
  j["guarantee_balance"] = r2_at(s, "guarantee_balance");
  j["archive_status"] = from("archive_status");
  j["guarantee_status"] = from("guarantee_status");
  j["project_summary"] = s;
  j["vat_tax_method"] = given(base.tax_summary, "vat_tax_method") ? base.tax_summary["vat_tax_method"] : Json();
  j["tax_summary"] = base.tax_summary;
  j["simulation_rules"] = Json{{"management_fee_rate", real(r.management_fee_rate)},
                               {"management_fee_method", text(r.management_fee_method)},
                               {"management_fee_trigger", text(r.management_fee_trigger)},
                               {"management_fee_calc_method", text(r.management_fee_calc_method)},
                               {"fixed_management_fee_amount", real(r.fixed_management_fee_amount)},
                               {"management_fee_cap_amount", real(r.management_fee_cap_amount)},
                               {"guarantee_mode", text(r.guarantee_mode)},
                               {"guarantee_rate", real(r.guarantee_rate)},
                               {"guarantee_amount", real(r.guarantee_amount)}};
  return j;
}

// A missing or unknown scenario type throws. It never falls back to the payment scenario.
Json calculate_project_simulation(const SimulationBase& base, const Json& scenario) {
  const std::string type = text_of(scenario, "scenario_type");
  if (type == "payment") return payment_scenario(base, scenario);
  if (type == "tail_settlement") return tail_scenario(base, scenario);
  throw ValidationError("模拟场景类型只能为 payment 或 tail_settlement");
}

namespace {

// Tax inputs that both wrappers forward into the scenario, in addition to their own keys.
const char* const TAX_INPUT_KEYS[] = {"simulated_receipt_tax_rate",
                                      "auto_calculate_tax",
                                      "simulated_prepaid_vat_rate",
                                      "simulated_surcharge_tax_rate",
                                      "simulated_project_surcharge_tax_rate",
                                      "simulated_institution_surcharge_tax_rate",
                                      "simulated_prepaid_income_tax_rate",
                                      "simulated_input_transfer_tax",
                                      "simulated_stamp_tax_amount",
                                      "simulated_other_tax_amount",
                                      "simulated_income_tax_adjustment"};

// Keys are copied only when present, null values included. given() later treats those nulls as not
// given.
Json pass_keys(const Json& body, std::initializer_list<const char*> keys) {
  Json scenario = Json::object();
  for (const char* key : keys)
    if (body.is_object() && body.contains(key)) scenario[key] = body[key];
  for (const char* key : TAX_INPUT_KEYS)
    if (body.is_object() && body.contains(key)) scenario[key] = body[key];
  return scenario;
}

}  // namespace

Json simulate_payment(const SimulationBase& base, const Json& body) {
  refuse_negative(body, "payment_amount", "拟付款金额不能小于0");
  // The receipt is read from whichever key the body gives and stored under the newer key, as 0
  // when absent.
  const char* receipt_key = first_given(body, "simulated_receipt_amount", "simulated_receipt");
  refuse_negative(body, receipt_key, "本次模拟回款金额不能小于0");
  refuse_negative(body, "simulated_deductions", "本次模拟扣减合计不能小于0");
  refuse_negative(body, "simulated_management_fee_deduct", "本次模拟应扣公司管理费不能小于0");
  refuse_negative(body, "simulated_tax_deduct", "本次模拟应扣税费不能小于0");
  refuse_negative(body, "simulated_risk_deposit_deduct", "本次模拟应扣综合风险保证金不能小于0");
  refuse_negative(body, "simulated_other_deduct", "本次模拟其他扣减不能小于0");
  refuse_negative(body, "simulated_additional_available_funds", "本次模拟新增其他资金不能小于0");

  Json scenario = pass_keys(body, {"payment_amount", "receipt_in_pool", "simulated_deductions",
                                   "simulated_management_fee_deduct", "simulated_tax_deduct",
                                   "simulated_risk_deposit_deduct", "simulated_other_deduct",
                                   "simulated_additional_available_funds", "downstream_payment_lines",
                                   "independent_measure"});
  scenario["scenario_type"] = "payment";
  const Json* receipt = given(body, receipt_key);
  scenario["simulated_receipt_amount"] = receipt ? *receipt : Json(0);
  Json result = calculate_project_simulation(base, scenario);

  const Json& funds = result["funds"];
  const Json& deductions = result["deductions"];
  // Taken from the snapshot, so it keeps the amount entered even when the pool flag set the
  // effective receipt to 0.
  const double entered_receipt = rf2(number_of(result["input_snapshot"], "simulated_receipt_amount"));
  Json flat = Json::object();
  // The alias pairs (simulated_receipt/simulated_receipt_amount, after_balance/projected_balance,
  // feasible/is_feasible) carry identical values, and is_insufficient is the negation of feasible.
  flat["before_balance"] = r2_at(funds, "before_balance");
  flat["receipt_in_pool"] = result["input_snapshot"]["receipt_in_pool"];
  flat["independent_measure"] = result["input_snapshot"]["independent_measure"];
  flat["simulated_receipt"] = entered_receipt;
  flat["simulated_receipt_amount"] = entered_receipt;
  flat["effective_simulated_receipt_amount"] = r2_at(funds, "effective_receipt_amount");
  flat["simulated_additional_available_funds"] = r2_at(funds, "additional_available_funds");
  flat["additional_available_funds"] = r2_at(funds, "additional_available_funds");
  flat["simulated_deductions"] = r2_at(deductions, "total");
  flat["simulated_deduction_total"] = r2_at(deductions, "total");
  flat["simulated_management_fee_deduct"] = r2_at(deductions, "management_fee");
  flat["simulated_tax_deduct"] = r2_at(deductions, "tax");
  flat["simulated_risk_deposit_deduct"] = r2_at(deductions, "guarantee");
  flat["simulated_other_deduct"] = r2_at(deductions, "other");
  flat["payment_amount"] = r2_at(funds, "payment_amount");
  flat["after_balance"] = r2_at(funds, "after_balance");
  flat["projected_balance"] = r2_at(funds, "after_balance");
  const bool feasible = result["feasible"].get<bool>();
  flat["feasible"] = feasible;
  flat["is_feasible"] = feasible;
  flat["is_insufficient"] = !feasible;
  flat["reason"] = result["reason"];

  // `details` combines the project totals and project-level tax figures with the flat keys, which
  // are written last and win any name clash. The flat keys are also merged into the top level of
  // the result.
  const Json& s = base.project_summary;
  const Json& tax = result["tax"];
  Json details = Json::object();
  details["receipt_amount"] = r2_at(s, "receipt_amount");
  details["other_income_amount"] = r2_at(s, "other_income_amount");
  details["partner_amount"] = r2_at(s, "partner_amount");
  details["deduction_amount"] = r2_at(s, "deduction_amount");
  details["payment_amount_total"] = r2_at(s, "payment_amount");
  details["tax_to_deduct"] = r2_at(s, "tax_to_deduct");
  details["management_fee"] = r2_at(s, "management_fee");
  details["guarantee_balance"] = r2_at(s, "guarantee_balance");
  for (const char* key : {"project_tax_measure_total", "project_tax_deducted_amount", "project_tax_to_supplement",
                          "project_tax_to_refund"})
    details[key] = r2_at(tax, key);
  for (const auto& [k, v] : flat.items()) details[k] = v;

  result["project_id"] = base.project_id;
  for (const auto& [k, v] : flat.items()) result[k] = v;
  result["details"] = std::move(details);
  return result;
}

namespace {

std::string guarantee_refundable_status(const Json& summary, const std::string& override_text) {
  // An explicit "可退" or "不可退" wins. Any other override text, the default included, falls back to
  // the automatic rule: documents complete and a refundable guarantee status, else not refundable.
  if (override_text == "可退" || override_text == "不可退") return override_text;
  if (text_of(summary, "archive_status") != "资料齐全") return "不可退";
  return text_of(summary, "guarantee_status") == "可退还" ? "可退" : "不可退";
}

std::vector<std::string> closing_warnings(const Json& summary, const std::string& status,
                                          const ProjectIncidents& incidents) {
  std::vector<std::string> warnings;
  const bool documents_complete = text_of(summary, "archive_status") == "资料齐全";
  // Warns about incomplete documents unless the status was forced to refundable.
  if (!documents_complete && status != "可退") warnings.push_back("资料未齐全，综合风险保证金默认不可退");
  if (status == "不可退" && number_of(summary, "guarantee_balance") > 0)
    warnings.push_back("综合风险保证金仍有余额，正式结清前需核实释放或扣留口径");
  std::string unhandled;
  // Collects risk events that occurred but are not handled, joining their types with "、".
  for (const auto& e : incidents.exceptions)
    if (e.is_occurred.value_or("") == "是" && e.is_handled.value_or("") != "是")
      unhandled += (unhandled.empty() ? "" : "、") + e.exception_type.value_or("");
  if (!unhandled.empty()) warnings.push_back("存在未处理风险事项：" + unhandled);
  if (penalty_total(incidents.penalties) > 0) warnings.push_back("存在罚款记录，请核实后再办理正式结清");
  return warnings;
}

}  // namespace

// Every amount check shares one message. The refund status and the closing warnings are worked out
// apart from feasibility and replace the scenario's warnings, so the infeasibility reason stays
// only in `reason`. `can_close` mirrors `feasible`.
Json calculate_final_settlement(const SimulationBase& base, const Json& body, const ProjectIncidents& incidents) {
  for (const char* key : {"tail_receipt_amount", "final_payment_amount", "simulated_guarantee_release_amount",
                          "simulated_guarantee_withhold_amount", "simulated_management_fee_deduct",
                          "simulated_tax_deduct", "simulated_penalty_deduct", "simulated_other_deduct"})
    refuse_negative(body, key, "当前余额结清测算金额不能小于0");
  Json scenario = pass_keys(body, {"tail_receipt_amount", "tail_receipt_in_pool", "final_payment_amount",
                                   "simulated_guarantee_release_amount", "simulated_guarantee_withhold_amount",
                                   "simulated_management_fee_deduct", "simulated_tax_deduct",
                                   "simulated_penalty_deduct", "simulated_other_deduct", "downstream_payment_lines"});
  scenario["scenario_type"] = "tail_settlement";
  Json result = calculate_project_simulation(base, scenario);

  const Json& s = base.project_summary;
  const std::string status = guarantee_refundable_status(s, text_of(body, "guarantee_refundable_override", "自动判断"));
  const std::vector<std::string> warnings = closing_warnings(s, status, incidents);
  const bool feasible = result["feasible"].get<bool>();
  const Json& funds = result["funds"];
  const Json& deductions = result["deductions"];
  Json flat = Json::object();
  flat["before_balance"] = r2_at(funds, "before_balance");
  flat["tail_receipt_in_pool"] = result["input_snapshot"]["tail_receipt_in_pool"];
  flat["tail_receipt_amount"] = r2_at(result["input_snapshot"], "tail_receipt_amount");
  flat["effective_tail_receipt_amount"] = r2_at(funds, "effective_tail_receipt_amount");
  flat["guarantee_refundable_status"] = status;
  flat["simulated_guarantee_release_amount"] = r2_at(deductions, "guarantee_release");
  flat["simulated_guarantee_withhold_amount"] = r2_at(deductions, "guarantee_withhold");
  flat["simulated_guarantee_net_deduct"] =
      rf2(number_of(deductions, "guarantee_withhold") - number_of(deductions, "guarantee_release"));
  flat["simulated_management_fee_deduct"] = r2_at(deductions, "management_fee");
  flat["simulated_tax_deduct"] = r2_at(deductions, "tax");
  flat["simulated_penalty_deduct"] = r2_at(deductions, "penalty");
  flat["simulated_other_deduct"] = r2_at(deductions, "other");
  flat["simulated_deduction_total"] = r2_at(funds, "simulated_deduction_total");
  flat["final_payment_amount"] = r2_at(funds, "final_payment_amount");
  flat["after_balance"] = r2_at(funds, "after_balance");

  result["project_id"] = base.project_id;
  for (const auto& [k, v] : flat.items()) result[k] = v;
  result["feasible"] = feasible;
  result["can_close"] = feasible;
  result["warnings"] = warnings;
  result["reason"] = feasible ? "模拟可结清" : NOT_FEASIBLE_REASON;
  // Rebuilt from the scenario's statuses, with the refund status and the warnings added, so the
  // screen has every closing check in one object.
  result["tail_check"] = Json{{"archive_status", result["tail_check"]["archive_status"]},
                              {"guarantee_status", result["tail_check"]["guarantee_status"]},
                              {"guarantee_refundable_status", status},
                              {"warnings", warnings}};
  // `details` is the flat record plus the two statuses and the warnings.
  Json details = flat;
  details["archive_status"] = result["tail_check"]["archive_status"];
  details["guarantee_status"] = result["tail_check"]["guarantee_status"];
  details["warnings"] = warnings;
  result["details"] = std::move(details);
  return result;
}

}  // namespace app::services::calc
