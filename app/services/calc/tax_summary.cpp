/*
 * Builds one project's full tax summary from its settings, invoices and stored tax records through
 * a fixed chain of steps. calculate_tax_summary classifies the records once, then runs the steps
 * in order, and each step reads only the structs that earlier steps filled: settings, invoice
 * totals, record totals, VAT, surtaxes, other taxes, income allocation, income tax, project
 * totals, package, project and company shares, prepayments and settlement. Every intermediate
 * struct is kept in Steps. summary_record flattens them into one JSON object of money and rate
 * fields, with many values repeated under alias keys, and the result also lifts a few totals out
 * of that record.
 */
#include "app/services/calc/tax_summary.h"

#include <algorithm>
#include <array>
#include <map>

#include "app/core/errors.h"
#include "app/core/numbers.h"
#include "app/services/calc/money.h"
#include "app/services/calc/tax_rules.h"

namespace app::services::calc {

namespace {

// Matches a type exactly against a fixed list by linear scan. Callers pass ClassifiedRecord::type,
// which classify has already trimmed, so surrounding spaces in a stored type do not prevent a
// match.
template <size_t N>
bool in_set(std::string_view trimmed_type, const std::array<std::string_view, N>& set) {
  for (auto s : set)
    if (trimmed_type == s) return true;
  return false;
}

// Prepaid surtax: "异地预缴附加税费" is one of the prepayment tax types and a
// surtax by its name, so it belongs here (and, below, among the types that
// are not "other taxes"); counting it in both would charge it twice.
constexpr std::array<std::string_view, 2> PREPAID_VAT_TYPES = {"预缴增值税", "异地预缴增值税"};
constexpr std::array<std::string_view, 4> PREPAID_SURTAX_TYPES = {"异地预缴附加税", "异地已缴附加税费",
                                                                  "预缴增值税附加税", "异地预缴附加税费"};
constexpr std::array<std::string_view, 2> PREPAID_INCOME_TAX_TYPES = {"预缴所得税", "异地预缴企业所得税"};
constexpr std::array<std::string_view, 1> INPUT_TRANSFER_TYPES = {"进项转出"};
constexpr std::array<std::string_view, 1> UPSTREAM_STAMP_TYPES = {"对上合同印花税"};
constexpr std::array<std::string_view, 1> DOWNSTREAM_STAMP_TYPES = {"对下合同印花税"};
constexpr std::array<std::string_view, 2> OTHER_STAMP_TYPES = {"印花税", "项目合同印花税"};
constexpr std::array<std::string_view, 1> WATER_FUND_TYPES = {"水利基金"};
constexpr std::array<std::string_view, 1> UNION_FUND_TYPES = {"工会经费"};
// These types are kept out of the other_tax sum of step 6. Any measure row whose type is not
// listed here is added to other_tax. A type added to any of the sets above must therefore be added
// here too, or it is counted both in its own total and in other_tax.
constexpr std::array<std::string_view, 22> NOT_OTHER_TAX_TYPES = {
    "补缴增值税",       "补缴所得税",       "补缴附加税",       "综合税费计提",     "补缴企业所得税",
    "补交增值税附加税", "补缴增值税附加税", "印花税",           "工会经费",         "水利基金",
    "进项转出",         "预缴增值税",       "预缴所得税",       "对上合同印花税",   "对下合同印花税",
    "异地预缴增值税",   "异地预缴附加税",   "项目合同印花税",   "异地已缴附加税费", "预缴增值税附加税",
    "异地预缴企业所得税", "异地预缴附加税费"};

// A missing amount counts as zero, so such a row still passes every filter but adds nothing to any
// sum.
double amount_of(const TaxRecordRow& r) { return r.amount.value_or(0.0); }

// A stored tax record with the row predicates every step asks, worked out
// once per record (the records stay in id order).
struct ClassifiedRecord {
  // Points into the caller's row vector, so that vector must outlive the classified list and must
  // not be reallocated while the list is in use.
  const TaxRecordRow* row;
  std::string_view type;  // trimmed
  double amount;          // null as 0
  bool measure;           // is_project_measure_record
  bool balance;           // is_project_balance_record
  bool actual;            // is_actual_prepayment_record
};

// Builds one entry per input row, in input order, after reserving the full size up front. A null
// tax_type is trimmed as an empty view, so it matches none of the named sets.
std::vector<ClassifiedRecord> classify(const std::vector<TaxRecordRow>& rows) {
  std::vector<ClassifiedRecord> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    const bool measure = is_project_measure_record(r);
    // is_project_balance_record is asked only for measure rows, so balance is never true without
    // measure.
    out.push_back({&r, trim_view(r.tax_type ? std::string_view(*r.tax_type) : std::string_view()), amount_of(r),
                   measure, measure && is_project_balance_record(r), is_actual_prepayment_record(r)});
  }
  return out;
}

// Adds up the amounts of measure rows whose type is in the set. Rows that are not measure rows are
// ignored here, even when they are actual prepayments.
template <size_t N>
double measure_sum(const std::vector<ClassifiedRecord>& rows, const std::array<std::string_view, N>& set) {
  double s = 0.0;
  for (const auto& r : rows)
    if (r.measure && in_set(r.type, set)) s += r.amount;
  return s;
}

// Step 3.1: the actual prepayment rows of the set when there is one, else the
// older project-measure rows of the set (the fallback is per set).
template <size_t N>
double actual_prepayment_total(const std::vector<ClassifiedRecord>& rows,
                               const std::array<std::string_view, N>& set) {
  double actual = 0.0;
  bool any = false;
  for (const auto& r : rows) {
    if (r.actual && in_set(r.type, set)) {
      actual += r.amount;
      any = true;
    }
  }
  // Example: a set with one actual row of 50 and measure rows totalling 80 gives 50. With no
  // actual row in this set, the result is 80, even if other sets do have actual rows.
  return any ? actual : measure_sum(rows, set);
}

// Returns the part of a tax-inclusive base that is tax at the levy rate. For example, a base of
// 103 at a levy of 0.03 gives 103 - 103/1.03 = 3. A levy of -1 or lower would make the divisor
// zero or negative, so in that case the whole base is returned.
double simple_vat_amount(double base, double levy) {
  if (levy <= -1) return base;
  return base - base / (1.0 + levy);
}

// An object keyed by the five categories, in their order.
Json by_category(const std::array<double, 5>& v) {
  // Keys come from TAX_CATEGORIES, and value i is v[i], so every ByCategory array must be filled
  // in TAX_CATEGORIES order.
  Json j = Json::object();
  for (size_t i = 0; i < TAX_CATEGORIES.size(); ++i) j[std::string(TAX_CATEGORIES[i])] = v[i];
  return j;
}

// Gives the position of a category name in TAX_CATEGORIES. A name that is not found maps to 4, the
// last slot, so an unrecognised prepayment category is added into that slot.
size_t category_index(std::string_view c) {
  for (size_t i = 0; i < TAX_CATEGORIES.size(); ++i)
    if (TAX_CATEGORIES[i] == c) return i;
  return 4;
}

// A plain sum of the five slots with no rounding; callers pass the result through rf2 where they
// need to.
double sum_of(const std::array<double, 5>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

// An empty text is treated like a missing one, so both fall back to def.
std::string text_or(const OptText& t, const std::string& def) { return (t && !t->empty()) ? *t : def; }

using Rules = std::array<TaxBearingRule, 5>;
using ByCategory = std::array<double, 5>;

// ---- step 1: settings
struct Settings {
  std::string vat_method;
  // Only the exact text 简易计税 selects the simplified path; any other method, including the default
  // 一般计税, takes the general path.
  bool simplified = false;
  double vat_rate = 0, levy_rate = 0, prepaid_vat_rate = 0;
  double education_rate = 0, local_education_rate = 0, reduction_rate = 0;
  double prepaid_income_tax_rate = 0, income_tax_rate = 0;
  std::string income_tax_handling, offset_owner, link_mode, income_tax_bearing;
  double institution_city_rate = 0, project_city_rate = 0;
  std::string project_location_type, institution_location_type;
  double institution_surtax_rate = 0, project_surtax_rate = 0;
  // reduction_factor scales every surtax in step 5, and a value of 1 means no reduction.
  double effective_reduction = 0, reduction_factor = 1;
  bool income_in_balance = false;
};

// Fills every rate from the project row, using fixed defaults for missing values, and then derives
// the surtax rates. today is used only for the expiry test, and rules only to decide whether
// income tax is part of the project balance.
Settings read_settings(const ProjectRow& p, const std::string& today, const Rules& rules) {
  Settings s;
  s.vat_method = text_or(p.vat_tax_method, "一般计税");
  s.simplified = s.vat_method == "简易计税";
  s.vat_rate = p.vat_rate.value_or(0.09);
  s.levy_rate = p.vat_levy_rate.value_or(0.03);
  s.prepaid_vat_rate = p.prepaid_vat_rate.value_or(0.0);
  const double surcharge_total_rate = p.surcharge_tax_rate.value_or(0.12);
  s.education_rate = p.education_surcharge_rate.value_or(0.03);
  s.local_education_rate = p.local_education_surcharge_rate.value_or(0.02);
  s.reduction_rate = p.surcharge_reduction_rate.value_or(0.0);
  s.prepaid_income_tax_rate = p.prepaid_income_tax_rate.value_or(0.0);
  s.income_tax_rate = p.income_tax_measure_rate.value_or(0.25);
  s.income_tax_handling = text_or(p.income_tax_handling, "项目扣减");
  s.offset_owner = trim_copy(p.offset_benefit_owner.value_or(""));
  // A blank owner, or the value 项目, is normalised to 暂不分配.
  if (s.offset_owner.empty() || s.offset_owner == "项目") s.offset_owner = "暂不分配";
  s.link_mode = normalize_management_fee_tax_link_mode(p.management_fee_tax_link_mode);
  s.income_tax_bearing = p.income_tax_bearing.value_or("");
  // A blank bearing, or the legacy resource value, becomes PROJECT_BEARING.
  if (s.income_tax_bearing.empty() || s.income_tax_bearing == LEGACY_RESOURCE_BEARING)
    s.income_tax_bearing = PROJECT_BEARING;

  // The city rate is whatever remains of the surcharge total. With the defaults this is 0.12 -
  // 0.03 - 0.02 = 0.07. It is floored at zero when the two education rates exceed the total.
  const double derived_city_rate = std::max(surcharge_total_rate - s.education_rate - s.local_education_rate, 0.0);
  s.institution_city_rate = derived_city_rate;
  s.project_city_rate = derived_city_rate;
  s.project_location_type = "自定义";
  s.institution_location_type = "自定义";
  // Only a configured location replaces the derived rates and the 自定义 location types. Even then,
  // each missing city rate still falls back to the derived one.
  if (p.surcharge_location_configured) {
    s.institution_city_rate = p.institution_city_tax_rate.value_or(derived_city_rate);
    s.project_city_rate = p.project_city_tax_rate.value_or(derived_city_rate);
    s.project_location_type = text_or(p.project_location_type, "自定义");
    s.institution_location_type = text_or(p.institution_location_type, "自定义");
  }
  // With the defaults, both surtax rates are 0.07 + 0.03 + 0.02 = 0.12. Step 5 uses the
  // institution's city rate, not the project's.
  s.institution_surtax_rate = s.institution_city_rate + s.education_rate + s.local_education_rate;
  s.project_surtax_rate = s.project_city_rate + s.education_rate + s.local_education_rate;
  // A reduction outside 0..1 is clamped, so 1.5 gives a factor of 0 and removes all surtax. An
  // expired reduction drops to 0, which gives a factor of 1.
  s.effective_reduction = std::clamp(s.reduction_rate, 0.0, 1.0);
  if (reduction_expired(p.surcharge_reduction_expiry, today)) s.effective_reduction = 0.0;
  s.reduction_factor = 1.0 - s.effective_reduction;
  // Only the exact value 是 puts income tax into the project balance.
  s.income_in_balance = rule_for_category(rules, "企业所得税").included_in_project_balance == "是";
  return s;
}

// ---- step 2: invoices
struct InvoiceTotals {
  double general_output_tax = 0, gross = 0, full_share_income = 0;
  double deductible_subcontract = 0, deductible_input = 0, income_tax_cost = 0;
  double full_tax_base = 0, full_payable_reference = 0, simple_tax_base = 0, simple_vat_payable = 0;
  // general_output_tax and deductible_input are always summed. output_tax and input_tax carry them
  // on the general path only and are zero when simplified.
  double output_tax = 0, input_tax = 0;
};

// Each invoice is split once here; at a project share of exactly 1 the
// income of step 8 splits the same amounts, so their excluded parts are
// summed now, in the same order.
InvoiceTotals sum_invoices(const ProjectData& data, const Settings& s) {
  InvoiceTotals t;
  // gross takes the stored tax-included amount, with null as 0. The output tax and the
  // tax-excluded income come from the invoice split instead.
  for (const auto& inv : data.upstream_invoices) {
    const InvoiceSplit split = calculate_invoice(inv.amount_tax_included, inv.tax_rate, inv.invoice_type);
    t.general_output_tax += split.tax_amount;
    t.full_share_income += split.amount_tax_excluded;
    t.gross += inv.amount_tax_included.value_or(0.0);
  }
  for (const auto& inv : data.downstream_invoices) {
    const InvoiceSplit split = calculate_invoice(inv.amount_tax_included, inv.tax_rate, inv.invoice_type);
    // A downstream invoice lowers the simplified tax base only on the simplified path, and only
    // when its flag trims to exactly 是.
    if (s.simplified && trim_copy(inv.simple_vat_deductible_subcontract.value_or("")) == "是")
      t.deductible_subcontract += inv.amount_tax_included.value_or(0.0);
    // Input tax counts unless the flag trims to 否, and only if the split itself marks the invoice
    // deductible. A blank flag does not block it.
    const bool deductible = trim_copy(inv.is_deductible.value_or("")) != "否" && split.is_deductible;
    if (deductible) t.deductible_input += split.tax_amount;
    // On the simplified path no input tax is credited, so the full tax-included amount is cost. On
    // the general path, a deductible invoice contributes its tax-excluded amount and any other
    // invoice its tax-included amount.
    if (s.simplified)
      t.income_tax_cost += split.amount_tax_included;
    else
      t.income_tax_cost += deductible ? split.amount_tax_excluded : split.amount_tax_included;
  }
  // Example at a levy of 0.03: gross 1030 with subcontract 206 gives a simple base of 824 and a
  // payable of 24. The full-base reference ignores subcontracts and gives 30. Both bases are
  // floored at zero.
  t.full_tax_base = std::max(t.gross, 0.0);
  t.full_payable_reference = simple_vat_amount(t.full_tax_base, s.levy_rate);
  t.simple_tax_base = std::max(t.gross - t.deductible_subcontract, 0.0);
  t.simple_vat_payable = simple_vat_amount(t.simple_tax_base, s.levy_rate);
  // On the simplified path both output tax and input tax are zeroed, so the VAT result is driven
  // only by gross, subcontracts and levy.
  t.output_tax = s.simplified ? 0.0 : t.general_output_tax;
  t.input_tax = s.simplified ? 0.0 : t.deductible_input;
  return t;
}

// ---- step 3: tax records
struct RecordTotals {
  double prepaid_vat = 0, prepaid_surtax = 0, prepaid_income_tax = 0, input_transfer = 0;
  double income_tax_cost = 0;  // the invoices' cost plus the input transfer
};

// Prepaid VAT, surtax and income tax each use the actual-or-measure choice, made separately per
// set. Input transfer counts only measure rows, and it is forced to zero on the simplified path,
// where it also stays out of the income-tax cost.
RecordTotals sum_tax_records(const std::vector<ClassifiedRecord>& records, const Settings& s,
                             const InvoiceTotals& invoices) {
  RecordTotals t;
  t.prepaid_vat = actual_prepayment_total(records, PREPAID_VAT_TYPES);
  t.prepaid_surtax = actual_prepayment_total(records, PREPAID_SURTAX_TYPES);
  t.prepaid_income_tax = actual_prepayment_total(records, PREPAID_INCOME_TAX_TYPES);
  t.input_transfer = s.simplified ? 0.0 : measure_sum(records, INPUT_TRANSFER_TYPES);
  t.income_tax_cost = invoices.income_tax_cost;
  if (!s.simplified) t.income_tax_cost += t.input_transfer;
  return t;
}

// ---- step 4: VAT
struct Vat {
  double measure_before = 0, prepaid_applied = 0, to_pay = 0, prepaid_carry = 0, credit_carry = 0;
  double offset_balance = 0, pay_or_credit = 0;
};

// Copies the fields shared by both VAT result types; it accepts any result type that has these
// member names.
template <typename VatResult>
Vat vat_from(const VatResult& v) {
  Vat out;
  out.measure_before = v.measure_before_prepaid;
  out.prepaid_applied = v.prepaid_applied;
  out.to_pay = v.vat_to_pay;
  out.prepaid_carry = v.prepaid_carryforward;
  out.credit_carry = v.input_credit_carryforward;
  // The offset balance is what carries forward. pay_or_credit goes negative when the carryforwards
  // exceed the payable: to_pay 0 with a credit of 30 and a prepaid carry of 20 gives an offset of
  // 50 and a value of -50.
  out.offset_balance = rf2(out.credit_carry + out.prepaid_carry);
  out.pay_or_credit = out.to_pay - out.offset_balance;
  return out;
}

// Only the simplified call uses gross, subcontracts and levy, and only the general call uses
// output, input and input transfer. Both pass the same prepaid VAT from step 3.
Vat calculate_vat(const Settings& s, const InvoiceTotals& invoices, const RecordTotals& records) {
  if (s.simplified)
    return vat_from(calculate_simplified_vat({.sales_amount_tax_included = invoices.gross,
                                              .deductible_subcontract_amount = invoices.deductible_subcontract,
                                              .levy_rate = s.levy_rate,
                                              .prepaid_vat = records.prepaid_vat}));
  return vat_from(calculate_general_vat({.output_tax = invoices.output_tax,
                                         .deductible_input_tax = invoices.input_tax,
                                         .input_transfer_tax = records.input_transfer,
                                         .prepaid_vat = records.prepaid_vat}));
}

// ---- step 5: surtaxes at the company's seat, products left to right
struct Surtaxes {
  double city_tax = 0, education = 0, local_education = 0, institution = 0;
  double measure_total = 0, to_pay = 0, expense_total = 0;
};

// Surtaxes are levied on the VAT still to pay after prepayment, at the institution city rate.
// Example: to pay 1000 at rates 0.07, 0.03 and 0.02 with no reduction gives 70 + 30 + 20 = 120.
// Each part passes through rf2 before the sum.
Surtaxes calculate_surtaxes(const Settings& s, const Vat& vat, const RecordTotals& records) {
  Surtaxes t;
  t.city_tax = rf2(vat.to_pay * s.institution_city_rate * s.reduction_factor);
  t.education = rf2(vat.to_pay * s.education_rate * s.reduction_factor);
  t.local_education = rf2(vat.to_pay * s.local_education_rate * s.reduction_factor);
  t.institution = rf2(t.city_tax + t.education + t.local_education);
  t.measure_total = t.institution;
  t.to_pay = t.institution;
  // The expense adds the surtax already prepaid to the institution surtax, so step 8 deducts both.
  t.expense_total = rf2(records.prepaid_surtax + t.institution);
  return t;
}

// ---- step 6: stamp and other taxes
struct OtherTaxes {
  double upstream_stamp = 0, downstream_stamp = 0, other_stamp = 0, contract_stamp = 0, manual_stamp = 0;
  double water_fund = 0, union_fund = 0, other_tax = 0;
};

// manual_stamp is fixed at zero here, but it is still added wherever stamp totals are formed
// later.
OtherTaxes sum_other_taxes(const std::vector<ClassifiedRecord>& records) {
  OtherTaxes t;
  t.upstream_stamp = measure_sum(records, UPSTREAM_STAMP_TYPES);
  t.downstream_stamp = measure_sum(records, DOWNSTREAM_STAMP_TYPES);
  t.other_stamp = measure_sum(records, OTHER_STAMP_TYPES);
  t.contract_stamp = t.upstream_stamp + t.downstream_stamp + t.other_stamp;
  t.manual_stamp = 0.0;
  t.water_fund = measure_sum(records, WATER_FUND_TYPES);
  t.union_fund = measure_sum(records, UNION_FUND_TYPES);
  // Any measure row whose type is in none of the excluded names counts as other_tax, including a
  // row with no type.
  for (const auto& r : records)
    if (r.measure && !in_set(r.type, NOT_OTHER_TAX_TYPES)) t.other_tax += r.amount;
  return t;
}

// ---- step 7: income allocation
IncomeAllocation allocate_income(const ProjectRow& p, const ManagementFee& fee, const InvoiceTotals& invoices) {
  // The contract amount is used as the base unless it is exactly zero; in that case the fee's base
  // amount is used.
  return calculate_income_allocation({
      .upstream_gross_amount = invoices.gross,
      .calc_method = fee.calc_method,
      .management_fee_rate = p.management_fee_rate.value_or(0.0),
      .fixed_management_fee_amount = p.fixed_management_fee_amount.value_or(0.0),
      .due_amount = fee.due_amount,
      .base_amount = p.contract_amount != 0 ? p.contract_amount : fee.base_amount,
  });
}

// ---- step 8: income tax, unrounded until output
struct IncomeTax {
  double revenue = 0, pre_deductible = 0, profit = 0, measure = 0, to_pay = 0, to_balance = 0;
};

// Revenue depends on the VAT path. Costs come from step 3, and the deductible taxes from steps 5
// and 6. Example: revenue 1000, cost 600 and pre-deductible 100 give a profit of 300 and a measure
// of 75 at 0.25. With 100 already prepaid, to_pay is 0, not -25. A loss gives a measure of 0.
IncomeTax calculate_income_tax(const ProjectData& data, const Settings& s, const InvoiceTotals& invoices,
                               const RecordTotals& records, const Surtaxes& surtaxes, const OtherTaxes& other,
                               const IncomeAllocation& alloc) {
  const double share = alloc.project_share_rate;
  IncomeTax t;
  // The simplified path derives revenue from the project's gross, the simplified payable and the
  // share. A share of exactly 1.0 reuses the step-2 sums instead of splitting every upstream
  // invoice again.
  if (s.simplified)
    t.revenue = calculate_simplified_project_income(alloc.project_gross_amount, invoices.simple_vat_payable, share);
  else if (share == 1.0)  // amount x 1.0 is the amount: the splits of step 2
    t.revenue = rf2(invoices.full_share_income);
  else
    t.revenue = calculate_general_project_income(data.upstream_invoices, share);
  // The surtax expense here already includes prepaid surtax. Stamp, funds and other taxes are
  // added whole, with no clamping.
  t.pre_deductible = surtaxes.expense_total + other.contract_stamp + other.manual_stamp + other.water_fund +
                     other.union_fund + other.other_tax;
  t.profit = t.revenue - records.income_tax_cost - t.pre_deductible;
  t.measure = std::max(t.profit, 0.0) * s.income_tax_rate;
  t.to_pay = std::max(t.measure - records.prepaid_income_tax, 0.0);
  // Income tax reaches the balance only when the rule read in step 1 includes it.
  t.to_balance = s.income_in_balance ? t.to_pay : 0.0;
  return t;
}

// ---- step 9: project totals
struct ProjectTotals {
  double measure_without_income = 0, measure_total = 0, remaining_total = 0;
  double vat_bearing_base = 0, surtax_bearing_base = 0, income_bearing_base = 0;
};

// The measure totals use VAT before prepayment and the full surtax measure, while remaining_total
// uses only the amounts still to pay.
ProjectTotals project_totals(const Vat& vat, const Surtaxes& surtaxes, const OtherTaxes& other,
                             const IncomeTax& income, const RecordTotals& records) {
  ProjectTotals t;
  t.measure_without_income = vat.measure_before + surtaxes.measure_total + other.contract_stamp + other.manual_stamp +
                             other.water_fund + other.union_fund + other.other_tax;
  t.measure_total = t.measure_without_income + income.measure;
  t.remaining_total = vat.to_pay + surtaxes.to_pay + other.contract_stamp + other.manual_stamp + other.water_fund +
                      other.union_fund + other.other_tax + income.to_pay;
  // The bearing bases add prepayments back onto what is still to pay; for example, VAT to pay of
  // 40 with 60 prepaid gives a base of 100.
  t.vat_bearing_base = rf2(vat.to_pay + records.prepaid_vat);
  t.surtax_bearing_base = rf2(surtaxes.institution + records.prepaid_surtax);
  t.income_bearing_base = rf2(income.to_pay + records.prepaid_income_tax);
  return t;
}

// ---- step 10: comprehensive package
struct Package {
  bool enabled = false;
  Json agreed_rate = nullptr, actual_base = nullptr, actual_amount = nullptr, actual_rate = nullptr;
  std::string actual_rate_status;
};

// Outside package mode, the record gets enabled false, status not_applicable and null values.
Package comprehensive_package(const ProjectRow& p, const InvoiceTotals& invoices, const ProjectTotals& totals) {
  Package k;
  k.enabled = is_package_mode(p.settlement_main_mode);
  k.actual_rate_status = k.enabled ? "not_formed" : "not_applicable";
  if (!k.enabled) return k;
  Json raw = package_rate_value(parse_mode_params(p.mode_params_json));
  // A null or empty agreed rate stays null. A value that fails validation also becomes null rather
  // than stopping the whole summary.
  if (!raw.is_null() && !(raw.is_string() && raw.get<std::string>().empty())) {
    try {
      k.agreed_rate = normalize_rate(raw, std::string(PACKAGE_RATE_FIELD));
    } catch (const ValidationError&) {
      k.agreed_rate = nullptr;
    }
  }
  const double base = rf2(invoices.gross);
  const double amount = rf2(totals.measure_total);
  k.actual_base = base;
  k.actual_amount = amount;
  // Example: gross 10000 with a measure total of 900 gives a rate of 0.09 and status formed. A
  // gross of zero or below leaves the rate null and the status not_formed.
  if (base > 0) {
    k.actual_rate = rf6(amount / base);
    k.actual_rate_status = "formed";
  }
  return k;
}

// ---- step 11: project share per category
struct ProjectShare {
  ByCategory share{};  // what the project bears, before rounding per category
  double balance_measure_total = 0;
  ByCategory remaining{};
  double remaining_total = 0;
};

// For each category, the rule decides whether the project bears it at all. In company link mode,
// VAT, surtax and upstream stamp go through split_bearing_amount with the project share. Otherwise
// the full amount is used, floored at zero. Income tax is never split. Slots are filled in the
// order VAT, surtax, income tax, stamp, other.
ProjectShare project_share(const Rules& rules, const Settings& s, const Vat& vat, const Surtaxes& surtaxes,
                           const OtherTaxes& other, const IncomeTax& income, double share) {
  auto included = [&](std::string_view c) { return rule_for_category(rules, c).included_in_project_balance == "是"; };
  const bool company_link = s.link_mode == COMPANY_BEARING;
  auto linked_share = [&](double amount) {
    return company_link ? split_bearing_amount(amount, share, s.link_mode).project_amount
                        : rf2(std::max(amount, 0.0));
  };
  ProjectShare t;
  t.share[0] = included("增值税") ? linked_share(vat.to_pay) : 0.0;
  t.share[1] = included("附加税") ? linked_share(surtaxes.to_pay) : 0.0;
  t.share[2] = included("企业所得税") ? rf2(std::max(income.to_pay, 0.0)) : 0.0;
  if (included("印花税")) {
    // In company link mode only the upstream stamp is split; downstream, other and manual stamp
    // are added whole.
    t.share[3] = company_link
                     ? rf2(split_bearing_amount(other.upstream_stamp, share, s.link_mode).project_amount +
                           std::max(other.downstream_stamp + other.other_stamp + other.manual_stamp, 0.0))
                     : rf2(std::max(other.contract_stamp + other.manual_stamp, 0.0));
  }
  t.share[4] = included("其他税费") ? rf2(std::max(other.water_fund + other.union_fund + other.other_tax, 0.0)) : 0.0;
  // balance_measure_total sums the unrounded shares, while remaining rounds each slot first and
  // then rounds the sum.
  t.balance_measure_total = sum_of(t.share);
  for (size_t i = 0; i < 5; ++i) t.remaining[i] = rf2(t.share[i]);
  t.remaining_total = rf2(sum_of(t.remaining));
  return t;
}

// ---- step 12: company share
struct CompanyShare {
  ByCategory tax_result{};
  ByCategory remaining{};
  double remaining_total = 0;
};

// The company keeps what the project does not: each category's tax result minus the project's
// remaining, floored at zero. For example, a result of 100 with 60 for the project gives 40; if
// the project's remaining is 120, it gives 0.
CompanyShare company_share(const Vat& vat, const Surtaxes& surtaxes, const OtherTaxes& other, const IncomeTax& income,
                           const ProjectShare& project) {
  CompanyShare t;
  t.tax_result = {rf2(vat.to_pay), rf2(surtaxes.to_pay), rf2(income.to_pay),
                  rf2(other.contract_stamp + other.manual_stamp),
                  rf2(other.water_fund + other.union_fund + other.other_tax)};
  for (size_t i = 0; i < 5; ++i) t.remaining[i] = rf2(std::max(t.tax_result[i] - project.remaining[i], 0.0));
  t.remaining_total = rf2(sum_of(t.remaining));
  return t;
}

// ---- steps 13 and 14: prepayments by bearer and by payer
struct Prepayments {
  ByCategory project_prepaid{}, company_prepaid{}, company_paid{}, excluded{}, pending{};
  ByCategory project_bearing{}, company_bearing{};
  double project_bearing_total = 0, company_bearing_total = 0, bearing_gross_total = 0;
  double company_paid_total = 0, excluded_total = 0, pending_total = 0, project_balance_tax_total = 0;
};

// Step 13: the prepayment rows by category and bearer; a project-borne row
// counts in the balance when paid by the company, else it is excluded (and
// pending when its fields need review).
void sum_prepayments(const std::vector<ClassifiedRecord>& records, Prepayments& t) {
  // Unlike step 3.1, this choice is global. One actual row anywhere means only actual rows count,
  // for every category. With no actual rows, measure rows whose type is in PREPAYMENT_TAX_TYPES
  // count instead.
  bool any_actual = false;
  for (const auto& r : records)
    if (r.actual) any_actual = true;
  for (const auto& c : records) {
    const bool counts = any_actual ? c.actual : (c.measure && in_set(c.type, PREPAYMENT_TAX_TYPES));
    if (!counts) continue;
    const TaxRecordRow& r = *c.row;
    auto category = prepayment_tax_category(r.tax_type);
    // Rows whose type maps to no prepayment category are skipped entirely.
    if (!category) continue;
    const size_t ci = category_index(*category);
    const bool project_side = is_project_bearing_prepayment(r.bearing_method);
    (project_side ? t.project_prepaid : t.company_prepaid)[ci] += amount_of(r);
    if (!project_side) continue;
    const PrepaymentFields f = normalize_prepayment_fields(r.payment_method, r.reimbursement_status, true);
    // The balance, excluded and pending sums use the amount floored at zero, so a negative row
    // lowers project_prepaid but none of these.
    const double clamped = rf2(std::max(amount_of(r), 0.0));
    if (prepayment_affects_balance(f.payment_method, f.reimbursement_status)) {
      t.company_paid[ci] += clamped;
    } else {
      t.excluded[ci] += clamped;
      // pending is a subset of excluded: only the excluded rows whose fields still need review are
      // added to it.
      if (prepayment_fields_need_review(f.payment_method, f.reimbursement_status)) t.pending[ci] += clamped;
    }
  }
  // Slots accumulate unrounded and are passed through rf2 only once all rows are in.
  for (size_t i = 0; i < 5; ++i) {
    t.project_prepaid[i] = rf2(t.project_prepaid[i]);
    t.company_prepaid[i] = rf2(t.company_prepaid[i]);
    t.company_paid[i] = rf2(t.company_paid[i]);
    t.excluded[i] = rf2(t.excluded[i]);
    t.pending[i] = rf2(t.pending[i]);
  }
}

// Step 14: what each side bears, its remaining share plus its prepayments
// (stamp and other taxes have none).
void bearing_totals(const ProjectShare& project, const CompanyShare& company, Prepayments& t) {
  for (size_t i = 0; i < 3; ++i) {
    t.project_bearing[i] = rf2(project.remaining[i] + t.project_prepaid[i]);
    t.company_bearing[i] = rf2(company.remaining[i] + t.company_prepaid[i]);
  }
  for (size_t i = 3; i < 5; ++i) {
    t.project_bearing[i] = project.remaining[i];
    t.company_bearing[i] = company.remaining[i];
  }
  // The totals add all five prepaid slots. A prepayment that landed in slot 3 or 4, for example
  // through the fallback to 4, reaches these totals but not the per-category bearing.
  t.project_bearing_total = rf2(project.remaining_total + sum_of(t.project_prepaid));
  t.company_bearing_total = rf2(company.remaining_total + sum_of(t.company_prepaid));
  t.bearing_gross_total = rf2(t.project_bearing_total + t.company_bearing_total);
  t.company_paid_total = rf2(sum_of(t.company_paid));
  t.excluded_total = rf2(sum_of(t.excluded));
  t.pending_total = rf2(sum_of(t.pending));
  // The project balance is the project-borne prepayments that the company paid, plus the project's
  // remaining share.
  t.project_balance_tax_total = rf2(t.company_paid_total + project.remaining_total);
}

Prepayments prepayments(const std::vector<ClassifiedRecord>& records, const ProjectShare& project,
                        const CompanyShare& company) {
  Prepayments t;
  sum_prepayments(records, t);
  bearing_totals(project, company, t);
  return t;
}

// ---- step 15: deducted and to settle
struct ToSettle {
  double deducted = 0, to_supplement = 0, to_refund = 0;
};

// deducted is the sum of balance rows other than input transfer, compared with the unrounded
// balance measure total. A total of 500 with 700 deducted gives a supplement of 0 and a refund of
// 200; 300 deducted gives a supplement of 200. At most one of the two is non-zero.
ToSettle to_settle(const std::vector<ClassifiedRecord>& records, const ProjectShare& project) {
  ToSettle t;
  for (const auto& r : records)
    if (r.balance && r.type != "进项转出") t.deducted += r.amount;
  t.to_supplement = std::max(project.balance_measure_total - t.deducted, 0.0);
  t.to_refund = std::max(t.deducted - project.balance_measure_total, 0.0);
  return t;
}

// Every figure of the steps, for the record.
struct Steps {
  Settings settings;
  InvoiceTotals invoices;
  RecordTotals records;
  Vat vat;
  Surtaxes surtaxes;
  OtherTaxes other;
  IncomeAllocation alloc;
  IncomeTax income;
  ProjectTotals totals;
  Package package;
  ProjectShare project;
  CompanyShare company;
  Prepayments prepaid;
  ToSettle settle;
};

// The flat record: every key in its order, aliases included.
Json summary_record(const ProjectRow& p, const Steps& x) {
  const Settings& s = x.settings;
  const InvoiceTotals& i = x.invoices;
  const RecordTotals& r = x.records;
  const Vat& vat = x.vat;
  const Surtaxes& u = x.surtaxes;
  const OtherTaxes& o = x.other;
  const IncomeTax& n = x.income;
  const ProjectTotals& t = x.totals;
  const Package& k = x.package;
  const ProjectShare& ps = x.project;
  const CompanyShare& cs = x.company;
  const Prepayments& pp = x.prepaid;
  const ToSettle& st = x.settle;
  Json j = Json::object();
  // Every money value passes through rf2 and every rate through rf6 here, so values kept unrounded
  // in the steps are rounded only at output.
  auto money = [&](const char* key, double v) { j[key] = rf2(v); };
  auto rate = [&](const char* key, double v) { j[key] = rf6(v); };
  j["income_tax_handling"] = s.income_tax_handling;
  j["management_fee_tax_link_mode"] = s.link_mode;
  money("management_fee_full_income", x.alloc.upstream_gross_amount);
  money("management_fee_matched_amount", x.alloc.matched_management_fee_amount);
  money("project_gross_income", x.alloc.project_gross_amount);
  money("company_management_fee_income", x.alloc.company_gross_amount);
  rate("project_income_share_rate", x.alloc.project_share_rate);
  rate("company_management_fee_share_rate", x.alloc.company_share_rate);
  j["income_allocation_warnings"] = x.alloc.warnings;
  j["income_tax_bearing"] = s.income_tax_bearing;
  j["offset_benefit_owner"] = s.offset_owner;
  j["vat_offset_benefit_owner"] = s.offset_owner;
  j["vat_offset_benefit_note"] = "留抵/可抵减余额默认暂不分配，不自动增加项目余额";
  j["vat_tax_method"] = s.vat_method;
  j["tax_measure_scope"] = "项目全周期";
  rate("vat_rate", s.vat_rate);
  rate("vat_levy_rate", s.levy_rate);
  rate("prepaid_vat_rate", s.prepaid_vat_rate);
  // surcharge_tax_rate carries the institution surtax rate, not the configured surcharge total.
  rate("surcharge_tax_rate", s.institution_surtax_rate);
  j["is_cross_region"] = p.is_cross_region;
  j["project_location_type"] = s.project_location_type;
  j["institution_location_type"] = s.institution_location_type;
  rate("project_city_tax_rate", s.project_city_rate);
  rate("project_surcharge_tax_rate", s.project_surtax_rate);
  rate("institution_city_tax_rate", s.institution_city_rate);
  rate("education_surcharge_rate", s.education_rate);
  rate("local_education_surcharge_rate", s.local_education_rate);
  rate("institution_surcharge_tax_rate", s.institution_surtax_rate);
  rate("surcharge_reduction_rate", s.reduction_rate);
  rate("effective_surcharge_reduction_rate", s.effective_reduction);
  // A missing expiry is written as JSON null.
  j["surcharge_reduction_expiry"] = p.surcharge_reduction_expiry ? Json(*p.surcharge_reduction_expiry) : Json();
  rate("prepaid_income_tax_rate", s.prepaid_income_tax_rate);
  rate("income_tax_measure_rate", s.income_tax_rate);
  money("general_output_tax", i.general_output_tax);
  money("simple_vat_sales_amount", i.gross);
  money("simple_vat_deductible_subcontract_amount", i.deductible_subcontract);
  money("simple_vat_full_tax_base", i.full_tax_base);
  money("simple_vat_full_payable_reference", i.full_payable_reference);
  money("simple_vat_tax_base", i.simple_tax_base);
  money("simple_vat_payable", i.simple_vat_payable);
  money("output_tax", i.output_tax);
  // Many keys repeat one value under a second name, such as output_tax and output_tax_total, so
  // changing a value means changing every alias together.
  money("output_tax_total", i.output_tax);
  money("input_tax", i.input_tax);
  money("deductible_input_tax_total", i.input_tax);
  money("input_transfer_tax", r.input_transfer);
  money("input_transfer_tax_total", r.input_transfer);
  money("prepaid_vat", r.prepaid_vat);
  money("prepaid_vat_total", r.prepaid_vat);
  money("vat_measure_before_prepaid", vat.measure_before);
  money("prepaid_vat_applied", vat.prepaid_applied);
  money("prepaid_vat_carryforward", vat.prepaid_carry);
  money("vat_input_credit_balance", vat.credit_carry);
  money("prepaid_surcharge", r.prepaid_surtax);
  money("prepaid_surcharge_total", r.prepaid_surtax);
  // actual_offsite_surcharge is the same prepaid surtax total, not a separate sum.
  money("actual_offsite_surcharge", r.prepaid_surtax);
  money("institution_city_tax_measure", u.city_tax);
  money("institution_education_surcharge_measure", u.education);
  money("institution_local_education_surcharge_measure", u.local_education);
  money("institution_surcharge_measure", u.institution);
  money("surcharge_measure_total", u.measure_total);
  money("surcharge_tax_expense_total", u.expense_total);
  money("prepaid_income_tax", r.prepaid_income_tax);
  money("prepaid_income_tax_total", r.prepaid_income_tax);
  money("vat_to_pay", vat.to_pay);
  money("vat_to_pay_total", vat.to_pay);
  money("surcharge_to_pay", u.to_pay);
  money("vat_surcharge_to_pay", u.to_pay);
  money("surcharge_to_pay_total", u.to_pay);
  money("income_tax_to_pay", n.to_pay);
  money("income_tax_revenue", n.revenue);
  money("income_tax_cost", r.income_tax_cost);
  money("income_tax_pre_deductible_tax", n.pre_deductible);
  money("income_tax_measure_profit", n.profit);
  money("income_tax_measure_total", n.measure);
  money("income_tax_to_balance", n.to_balance);
  // These income fields are always written as zero.
  money("other_income_amount", 0.0);
  money("other_income_deductible_amount", 0.0);
  money("contract_stamp_tax", o.contract_stamp);
  money("contract_stamp_tax_total", o.contract_stamp);
  money("upstream_contract_stamp_tax", o.upstream_stamp);
  money("downstream_contract_stamp_tax", o.downstream_stamp);
  money("other_contract_stamp_tax", o.other_stamp);
  money("water_conservancy_fund", o.water_fund);
  money("union_fund", o.union_fund);
  money("other_tax", o.other_tax);
  // tax_gap is simply the VAT still to pay.
  money("tax_gap", vat.to_pay);
  money("vat_pay_or_credit_balance", vat.pay_or_credit);
  money("vat_offset_signed_balance", vat.pay_or_credit);
  money("vat_offset_balance", vat.offset_balance);
  money("project_tax_measure_total", t.measure_total);
  money("project_tax_operating_total", t.measure_total);
  j["comprehensive_package_enabled"] = k.enabled;
  // Each of these package fields may be null, depending on the mode and the gross.
  j["agreed_comprehensive_package_rate"] = k.agreed_rate;
  j["actual_comprehensive_tax_base"] = k.actual_base;
  j["actual_comprehensive_tax_amount"] = k.actual_amount;
  j["actual_comprehensive_tax_rate"] = k.actual_rate;
  j["actual_comprehensive_tax_rate_status"] = k.actual_rate_status;
  money("project_tax_measure_total_without_income_tax", t.measure_without_income);
  money("project_tax_remaining_total", t.remaining_total);
  j["project_remaining_tax_by_category"] = by_category(ps.remaining);
  money("project_remaining_tax_total", ps.remaining_total);
  j["tax_result_by_category"] = by_category(cs.tax_result);
  j["company_remaining_tax_by_category"] = by_category(cs.remaining);
  money("company_remaining_tax_total", cs.remaining_total);
  money("vat_balance_measure_total", ps.share[0]);
  money("surcharge_balance_measure_total", ps.share[1]);
  money("income_tax_balance_measure_total", ps.share[2]);
  money("stamp_balance_measure_total", ps.share[3]);
  money("other_tax_balance_measure_total", ps.share[4]);
  money("vat_company_remaining_total", cs.remaining[0]);
  money("surcharge_company_remaining_total", cs.remaining[1]);
  money("income_tax_company_remaining_total", cs.remaining[2]);
  money("stamp_company_remaining_total", cs.remaining[3]);
  money("other_tax_company_remaining_total", cs.remaining[4]);
  money("project_tax_balance_measure_total", ps.balance_measure_total);
  money("tax_bearing_gross_total", pp.bearing_gross_total);
  money("vat_bearing_gross_total", t.vat_bearing_base);
  money("surcharge_bearing_gross_total", t.surtax_bearing_base);
  money("income_tax_bearing_gross_total", t.income_bearing_base);
  money("vat_project_bearing_total", pp.project_bearing[0]);
  money("vat_company_bearing_total", pp.company_bearing[0]);
  money("surcharge_project_bearing_total", pp.project_bearing[1]);
  money("surcharge_company_bearing_total", pp.company_bearing[1]);
  money("income_tax_project_bearing_total", pp.project_bearing[2]);
  money("income_tax_company_bearing_total", pp.company_bearing[2]);
  // The stamp and other-tax gross totals come from the company tax result, while the VAT, surtax
  // and income-tax gross totals come from the step-9 bases.
  money("stamp_bearing_gross_total", cs.tax_result[3]);
  money("stamp_project_bearing_total", pp.project_bearing[3]);
  money("stamp_company_bearing_total", pp.company_bearing[3]);
  money("other_tax_bearing_gross_total", cs.tax_result[4]);
  money("other_tax_project_bearing_total", pp.project_bearing[4]);
  money("other_tax_company_bearing_total", pp.company_bearing[4]);
  money("project_bearing_tax_total", pp.project_bearing_total);
  money("company_bearing_tax_total", pp.company_bearing_total);
  money("project_balance_excluded_prepayment_total", pp.excluded_total);
  money("project_balance_pending_prepayment_total", pp.pending_total);
  j["company_project_prepayment_by_category"] = by_category(pp.company_paid);
  j["actual_prepayment_project_bearing_by_category"] = by_category(pp.project_prepaid);
  j["actual_prepayment_company_bearing_by_category"] = by_category(pp.company_prepaid);
  money("company_project_prepayment_vat", pp.company_paid[0]);
  money("company_project_prepayment_surcharge", pp.company_paid[1]);
  money("company_project_prepayment_income_tax", pp.company_paid[2]);
  money("company_project_prepayment_total", pp.company_paid_total);
  money("project_balance_tax_total", pp.project_balance_tax_total);
  money("project_tax_deducted_amount", st.deducted);
  money("tax_to_balance", st.deducted);
  money("tax_to_deduct", st.deducted);
  money("project_tax_to_supplement", st.to_supplement);
  money("project_tax_to_refund", st.to_refund);
  // The resource fields use VAT before prepayment, the surtax measure, and income tax as prepaid
  // plus still to pay.
  money("resource_vat", vat.measure_before);
  money("resource_surcharge", u.measure_total);
  money("resource_income_tax", r.prepaid_income_tax + n.to_pay);
  return j;
}

}  // namespace

// Only the first ten characters are checked. A missing, shorter or non-calendar value never counts
// as expired. The test is a plain string comparison with today, so both must share the same
// fixed-width format for the order to follow the calendar.
bool reduction_expired(const OptText& expiry, const std::string& today) {
  if (!expiry || expiry->size() < 10) return false;
  std::string d = expiry->substr(0, 10);
  if (!is_calendar_date(d)) return false;
  return d < today;
}

// The order of the steps matters, because each step reads the ones before it. records points into
// data.tax_records, which stays alive for the whole call.
TaxSummary calculate_tax_summary(const ProjectData& data, const ManagementFee& fee) {
  const ProjectRow& p = data.project;
  // The rules are loaded once and shared by step 1 and step 11.
  const Rules rules = project_tax_bearing_rules(data.tax_bearing_rules);
  const std::vector<ClassifiedRecord> records = classify(data.tax_records);

  Steps x;
  x.settings = read_settings(p, data.today, rules);
  x.invoices = sum_invoices(data, x.settings);
  x.records = sum_tax_records(records, x.settings, x.invoices);
  x.vat = calculate_vat(x.settings, x.invoices, x.records);
  x.surtaxes = calculate_surtaxes(x.settings, x.vat, x.records);
  x.other = sum_other_taxes(records);
  x.alloc = allocate_income(p, fee, x.invoices);
  x.income = calculate_income_tax(data, x.settings, x.invoices, x.records, x.surtaxes, x.other, x.alloc);
  x.totals = project_totals(x.vat, x.surtaxes, x.other, x.income, x.records);
  x.package = comprehensive_package(p, x.invoices, x.totals);
  x.project = project_share(rules, x.settings, x.vat, x.surtaxes, x.other, x.income, x.alloc.project_share_rate);
  x.company = company_share(x.vat, x.surtaxes, x.other, x.income, x.project);
  x.prepaid = prepayments(records, x.project, x.company);
  x.settle = to_settle(records, x.project);

  TaxSummary out;
  out.record = summary_record(p, x);
  out.project_bearing_tax_total = x.prepaid.project_bearing_total;
  out.project_balance_excluded_prepayment_total = x.prepaid.excluded_total;
  out.company_project_prepayment_total = x.prepaid.company_paid_total;
  out.project_remaining_tax_total = x.project.remaining_total;
  // Both by-category fields are copied from the finished record, so they always match the keys
  // written there.
  out.company_project_prepayment_by_category = out.record["company_project_prepayment_by_category"];
  out.project_remaining_tax_by_category = out.record["project_remaining_tax_by_category"];
  out.comprehensive_package_enabled = x.package.enabled;
  return out;
}

}  // namespace app::services::calc
