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
constexpr std::array<std::string_view, 22> NOT_OTHER_TAX_TYPES = {
    "补缴增值税",       "补缴所得税",       "补缴附加税",       "综合税费计提",     "补缴企业所得税",
    "补交增值税附加税", "补缴增值税附加税", "印花税",           "工会经费",         "水利基金",
    "进项转出",         "预缴增值税",       "预缴所得税",       "对上合同印花税",   "对下合同印花税",
    "异地预缴增值税",   "异地预缴附加税",   "项目合同印花税",   "异地已缴附加税费", "预缴增值税附加税",
    "异地预缴企业所得税", "异地预缴附加税费"};

double amount_of(const TaxRecordRow& r) { return r.amount.value_or(0.0); }

// A stored tax record with the row predicates every step asks, worked out
// once per record (the records stay in id order).
struct ClassifiedRecord {
  const TaxRecordRow* row;
  std::string_view type;  // trimmed
  double amount;          // null as 0
  bool measure;           // is_project_measure_record
  bool balance;           // is_project_balance_record
  bool actual;            // is_actual_prepayment_record
};

std::vector<ClassifiedRecord> classify(const std::vector<TaxRecordRow>& rows) {
  std::vector<ClassifiedRecord> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    const bool measure = is_project_measure_record(r);
    out.push_back({&r, trim_view(r.tax_type ? std::string_view(*r.tax_type) : std::string_view()), amount_of(r),
                   measure, measure && is_project_balance_record(r), is_actual_prepayment_record(r)});
  }
  return out;
}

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
  return any ? actual : measure_sum(rows, set);
}

double simple_vat_amount(double base, double levy) {
  if (levy <= -1) return base;
  return base - base / (1.0 + levy);
}

// An object keyed by the five categories, in their order.
Json by_category(const std::array<double, 5>& v) {
  Json j = Json::object();
  for (size_t i = 0; i < TAX_CATEGORIES.size(); ++i) j[std::string(TAX_CATEGORIES[i])] = v[i];
  return j;
}

size_t category_index(std::string_view c) {
  for (size_t i = 0; i < TAX_CATEGORIES.size(); ++i)
    if (TAX_CATEGORIES[i] == c) return i;
  return 4;
}

double sum_of(const std::array<double, 5>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

std::string text_or(const OptText& t, const std::string& def) { return (t && !t->empty()) ? *t : def; }

}  // namespace

bool reduction_expired(const OptText& expiry, const std::string& today) {
  if (!expiry || expiry->size() < 10) return false;
  std::string d = expiry->substr(0, 10);
  if (!is_calendar_date(d)) return false;
  return d < today;
}

TaxSummary calculate_tax_summary(const ProjectData& data, const ManagementFee& fee) {
  const ProjectRow& p = data.project;
  const auto rules = project_tax_bearing_rules(data.tax_bearing_rules);
  const std::vector<ClassifiedRecord> records = classify(data.tax_records);

  // ---- step 1: settings
  const std::string vat_method = text_or(p.vat_tax_method, "一般计税");
  const bool simplified = vat_method == "简易计税";
  const double vat_rate = p.vat_rate.value_or(0.09);
  const double levy_rate = p.vat_levy_rate.value_or(0.03);
  const double prepaid_vat_rate = p.prepaid_vat_rate.value_or(0.0);
  const double surcharge_total_rate = p.surcharge_tax_rate.value_or(0.12);
  const double education_rate = p.education_surcharge_rate.value_or(0.03);
  const double local_education_rate = p.local_education_surcharge_rate.value_or(0.02);
  const double reduction_rate = p.surcharge_reduction_rate.value_or(0.0);
  const double prepaid_income_tax_rate = p.prepaid_income_tax_rate.value_or(0.0);
  const double income_tax_rate = p.income_tax_measure_rate.value_or(0.25);
  const std::string income_tax_handling = text_or(p.income_tax_handling, "项目扣减");
  std::string offset_owner = trim_copy(p.offset_benefit_owner.value_or(""));
  if (offset_owner.empty() || offset_owner == "项目") offset_owner = "暂不分配";
  const std::string link_mode = normalize_management_fee_tax_link_mode(p.management_fee_tax_link_mode);
  std::string income_tax_bearing = p.income_tax_bearing.value_or("");
  if (income_tax_bearing.empty() || income_tax_bearing == LEGACY_RESOURCE_BEARING)
    income_tax_bearing = PROJECT_BEARING;

  const double derived_city_rate = std::max(surcharge_total_rate - education_rate - local_education_rate, 0.0);
  double institution_city_rate = derived_city_rate, project_city_rate = derived_city_rate;
  std::string project_location_type = "自定义", institution_location_type = "自定义";
  if (p.surcharge_location_configured) {
    institution_city_rate = p.institution_city_tax_rate.value_or(derived_city_rate);
    project_city_rate = p.project_city_tax_rate.value_or(derived_city_rate);
    project_location_type = text_or(p.project_location_type, "自定义");
    institution_location_type = text_or(p.institution_location_type, "自定义");
  }
  const double institution_surtax_rate = institution_city_rate + education_rate + local_education_rate;
  const double project_surtax_rate = project_city_rate + education_rate + local_education_rate;
  double effective_reduction = std::clamp(reduction_rate, 0.0, 1.0);
  if (reduction_expired(p.surcharge_reduction_expiry, data.today)) effective_reduction = 0.0;
  const double reduction_factor = 1.0 - effective_reduction;
  const bool income_in_balance = rule_for_category(rules, "企业所得税").included_in_project_balance == "是";

  // ---- step 2: invoices
  // Each invoice is split once here; at a project share of exactly 1 the
  // income of step 8 splits the same amounts, so their excluded parts are
  // summed now, in the same order.
  double general_output_tax = 0.0, gross = 0.0, full_share_income = 0.0;
  for (const auto& inv : data.upstream_invoices) {
    const InvoiceSplit s = calculate_invoice(inv.amount_tax_included, inv.tax_rate, inv.invoice_type);
    general_output_tax += s.tax_amount;
    full_share_income += s.amount_tax_excluded;
    gross += inv.amount_tax_included.value_or(0.0);
  }
  double deductible_subcontract = 0.0, deductible_input = 0.0, income_tax_cost = 0.0;
  for (const auto& inv : data.downstream_invoices) {
    const InvoiceSplit s = calculate_invoice(inv.amount_tax_included, inv.tax_rate, inv.invoice_type);
    if (simplified && trim_copy(inv.simple_vat_deductible_subcontract.value_or("")) == "是")
      deductible_subcontract += inv.amount_tax_included.value_or(0.0);
    const bool deductible = trim_copy(inv.is_deductible.value_or("")) != "否" && s.is_deductible;
    if (deductible) deductible_input += s.tax_amount;
    if (simplified)
      income_tax_cost += s.amount_tax_included;
    else
      income_tax_cost += deductible ? s.amount_tax_excluded : s.amount_tax_included;
  }
  const double full_tax_base = std::max(gross, 0.0);
  const double full_payable_reference = simple_vat_amount(full_tax_base, levy_rate);
  const double simple_tax_base = std::max(gross - deductible_subcontract, 0.0);
  const double simple_vat_payable = simple_vat_amount(simple_tax_base, levy_rate);
  const double output_tax = simplified ? 0.0 : general_output_tax;
  const double input_tax = simplified ? 0.0 : deductible_input;

  // ---- step 3: tax records
  const double prepaid_vat = actual_prepayment_total(records, PREPAID_VAT_TYPES);
  const double prepaid_surtax = actual_prepayment_total(records, PREPAID_SURTAX_TYPES);
  const double prepaid_income_tax = actual_prepayment_total(records, PREPAID_INCOME_TAX_TYPES);
  const double input_transfer = simplified ? 0.0 : measure_sum(records, INPUT_TRANSFER_TYPES);
  if (!simplified) income_tax_cost += input_transfer;

  // ---- step 4: VAT
  double vat_measure_before = 0, prepaid_applied = 0, vat_to_pay = 0, prepaid_carry = 0, credit_carry = 0;
  auto take_vat = [&](const auto& v) {
    vat_measure_before = v.measure_before_prepaid;
    prepaid_applied = v.prepaid_applied;
    vat_to_pay = v.vat_to_pay;
    prepaid_carry = v.prepaid_carryforward;
    credit_carry = v.input_credit_carryforward;
  };
  if (simplified) {
    take_vat(calculate_simplified_vat({.sales_amount_tax_included = gross,
                                       .deductible_subcontract_amount = deductible_subcontract,
                                       .levy_rate = levy_rate,
                                       .prepaid_vat = prepaid_vat}));
  } else {
    take_vat(calculate_general_vat({.output_tax = output_tax,
                                    .deductible_input_tax = input_tax,
                                    .input_transfer_tax = input_transfer,
                                    .prepaid_vat = prepaid_vat}));
  }
  const double offset_balance = rf2(credit_carry + prepaid_carry);
  const double pay_or_credit = vat_to_pay - offset_balance;

  // ---- step 5: surtaxes at the company's seat, products left to right
  const double city_tax = rf2(vat_to_pay * institution_city_rate * reduction_factor);
  const double education = rf2(vat_to_pay * education_rate * reduction_factor);
  const double local_education = rf2(vat_to_pay * local_education_rate * reduction_factor);
  const double institution_surtax = rf2(city_tax + education + local_education);
  const double surtax_measure_total = institution_surtax;
  const double surtax_to_pay = institution_surtax;
  const double surtax_expense_total = rf2(prepaid_surtax + institution_surtax);

  // ---- step 6: stamp and other taxes
  const double upstream_stamp = measure_sum(records, UPSTREAM_STAMP_TYPES);
  const double downstream_stamp = measure_sum(records, DOWNSTREAM_STAMP_TYPES);
  const double other_stamp = measure_sum(records, OTHER_STAMP_TYPES);
  const double contract_stamp = upstream_stamp + downstream_stamp + other_stamp;
  const double manual_stamp = 0.0;
  const double water_fund = measure_sum(records, WATER_FUND_TYPES);
  const double union_fund = measure_sum(records, UNION_FUND_TYPES);
  double other_tax = 0.0;
  for (const auto& r : records)
    if (r.measure && !in_set(r.type, NOT_OTHER_TAX_TYPES)) other_tax += r.amount;

  // ---- step 7: income allocation
  const IncomeAllocation alloc = calculate_income_allocation({
      .upstream_gross_amount = gross,
      .calc_method = fee.calc_method,
      .management_fee_rate = p.management_fee_rate.value_or(0.0),
      .fixed_management_fee_amount = p.fixed_management_fee_amount.value_or(0.0),
      .due_amount = fee.due_amount,
      .base_amount = p.contract_amount != 0 ? p.contract_amount : fee.base_amount,
  });
  const double share = alloc.project_share_rate;

  // ---- step 8: income tax, unrounded until output
  double revenue = 0.0;
  if (simplified)
    revenue = calculate_simplified_project_income(alloc.project_gross_amount, simple_vat_payable, share);
  else if (share == 1.0)  // amount x 1.0 is the amount: the splits of step 2
    revenue = rf2(full_share_income);
  else
    revenue = calculate_general_project_income(data.upstream_invoices, share);
  const double pre_deductible =
      surtax_expense_total + contract_stamp + manual_stamp + water_fund + union_fund + other_tax;
  const double profit = revenue - income_tax_cost - pre_deductible;
  const double income_tax_measure = std::max(profit, 0.0) * income_tax_rate;
  const double income_tax_to_pay = std::max(income_tax_measure - prepaid_income_tax, 0.0);
  const double income_tax_to_balance = income_in_balance ? income_tax_to_pay : 0.0;

  // ---- step 9: project totals
  const double measure_without_income = vat_measure_before + surtax_measure_total + contract_stamp + manual_stamp +
                                        water_fund + union_fund + other_tax;
  const double measure_total = measure_without_income + income_tax_measure;
  const double remaining_total = vat_to_pay + surtax_to_pay + contract_stamp + manual_stamp + water_fund +
                                 union_fund + other_tax + income_tax_to_pay;
  const double vat_bearing_base = rf2(vat_to_pay + prepaid_vat);
  const double surtax_bearing_base = rf2(institution_surtax + prepaid_surtax);
  const double income_bearing_base = rf2(income_tax_to_pay + prepaid_income_tax);

  // ---- step 10: comprehensive package
  const bool package_enabled = is_package_mode(p.settlement_main_mode);
  Json agreed_rate = nullptr, actual_base = nullptr, actual_amount = nullptr, actual_rate = nullptr;
  std::string actual_rate_status = package_enabled ? "not_formed" : "not_applicable";
  if (package_enabled) {
    Json raw = package_rate_value(parse_mode_params(p.mode_params_json));
    if (!raw.is_null() && !(raw.is_string() && raw.get<std::string>().empty())) {
      try {
        agreed_rate = normalize_rate(raw, std::string(PACKAGE_RATE_FIELD));
      } catch (const ValidationError&) {
        agreed_rate = nullptr;
      }
    }
    const double base = rf2(gross);
    const double amount = rf2(measure_total);
    actual_base = base;
    actual_amount = amount;
    if (base > 0) {
      actual_rate = rf6(amount / base);
      actual_rate_status = "formed";
    }
  }

  // ---- step 11: project share per category
  auto included = [&](std::string_view c) { return rule_for_category(rules, c).included_in_project_balance == "是"; };
  const bool company_link = link_mode == COMPANY_BEARING;
  auto linked_share = [&](double amount) {
    return company_link ? split_bearing_amount(amount, share, link_mode).project_amount : rf2(std::max(amount, 0.0));
  };
  std::array<double, 5> project_share{};
  project_share[0] = included("增值税") ? linked_share(vat_to_pay) : 0.0;
  project_share[1] = included("附加税") ? linked_share(surtax_to_pay) : 0.0;
  project_share[2] = included("企业所得税") ? rf2(std::max(income_tax_to_pay, 0.0)) : 0.0;
  if (included("印花税")) {
    project_share[3] =
        company_link ? rf2(split_bearing_amount(upstream_stamp, share, link_mode).project_amount +
                           std::max(downstream_stamp + other_stamp + manual_stamp, 0.0))
                     : rf2(std::max(contract_stamp + manual_stamp, 0.0));
  }
  project_share[4] = included("其他税费") ? rf2(std::max(water_fund + union_fund + other_tax, 0.0)) : 0.0;
  const double balance_measure_total = sum_of(project_share);
  std::array<double, 5> project_remaining{};
  for (size_t i = 0; i < 5; ++i) project_remaining[i] = rf2(project_share[i]);
  const double project_remaining_total = rf2(sum_of(project_remaining));

  // ---- step 12: company share
  const std::array<double, 5> tax_result = {rf2(vat_to_pay), rf2(surtax_to_pay), rf2(income_tax_to_pay),
                                            rf2(contract_stamp + manual_stamp),
                                            rf2(water_fund + union_fund + other_tax)};
  std::array<double, 5> company_remaining{};
  for (size_t i = 0; i < 5; ++i) company_remaining[i] = rf2(std::max(tax_result[i] - project_remaining[i], 0.0));
  const double company_remaining_total = rf2(sum_of(company_remaining));

  // ---- steps 13 and 14: prepayments by bearer and by payer
  bool any_actual = false;
  for (const auto& r : records)
    if (r.actual) any_actual = true;
  std::array<double, 5> project_prepaid{}, company_prepaid{}, company_paid{}, excluded{}, pending{};
  for (const auto& c : records) {
    const bool counts = any_actual ? c.actual : (c.measure && in_set(c.type, PREPAYMENT_TAX_TYPES));
    if (!counts) continue;
    const TaxRecordRow& r = *c.row;
    auto category = prepayment_tax_category(r.tax_type);
    if (!category) continue;
    const size_t ci = category_index(*category);
    const bool project_side = is_project_bearing_prepayment(r.bearing_method);
    (project_side ? project_prepaid : company_prepaid)[ci] += amount_of(r);
    if (!project_side) continue;
    const PrepaymentFields f = normalize_prepayment_fields(r.payment_method, r.reimbursement_status, true);
    const double clamped = rf2(std::max(amount_of(r), 0.0));
    if (prepayment_affects_balance(f.payment_method, f.reimbursement_status)) {
      company_paid[ci] += clamped;
    } else {
      excluded[ci] += clamped;
      if (prepayment_fields_need_review(f.payment_method, f.reimbursement_status)) pending[ci] += clamped;
    }
  }
  for (size_t i = 0; i < 5; ++i) {
    project_prepaid[i] = rf2(project_prepaid[i]);
    company_prepaid[i] = rf2(company_prepaid[i]);
    company_paid[i] = rf2(company_paid[i]);
    excluded[i] = rf2(excluded[i]);
    pending[i] = rf2(pending[i]);
  }
  std::array<double, 5> project_bearing{}, company_bearing{};
  for (size_t i = 0; i < 3; ++i) {
    project_bearing[i] = rf2(project_remaining[i] + project_prepaid[i]);
    company_bearing[i] = rf2(company_remaining[i] + company_prepaid[i]);
  }
  for (size_t i = 3; i < 5; ++i) {
    project_bearing[i] = project_remaining[i];
    company_bearing[i] = company_remaining[i];
  }
  const double project_bearing_total = rf2(project_remaining_total + sum_of(project_prepaid));
  const double company_bearing_total = rf2(company_remaining_total + sum_of(company_prepaid));
  const double bearing_gross_total = rf2(project_bearing_total + company_bearing_total);
  const double company_paid_total = rf2(sum_of(company_paid));
  const double excluded_total = rf2(sum_of(excluded));
  const double pending_total = rf2(sum_of(pending));
  const double project_balance_tax_total = rf2(company_paid_total + project_remaining_total);

  // ---- step 15: deducted and to settle
  double deducted = 0.0;
  for (const auto& r : records)
    if (r.balance && r.type != "进项转出") deducted += r.amount;
  const double to_supplement = std::max(balance_measure_total - deducted, 0.0);
  const double to_refund = std::max(deducted - balance_measure_total, 0.0);

  // ---- the record
  Json j = Json::object();
  auto money = [&](const char* key, double v) { j[key] = rf2(v); };
  auto rate = [&](const char* key, double v) { j[key] = rf6(v); };
  j["income_tax_handling"] = income_tax_handling;
  j["management_fee_tax_link_mode"] = link_mode;
  money("management_fee_full_income", alloc.upstream_gross_amount);
  money("management_fee_matched_amount", alloc.matched_management_fee_amount);
  money("project_gross_income", alloc.project_gross_amount);
  money("company_management_fee_income", alloc.company_gross_amount);
  rate("project_income_share_rate", alloc.project_share_rate);
  rate("company_management_fee_share_rate", alloc.company_share_rate);
  j["income_allocation_warnings"] = alloc.warnings;
  j["income_tax_bearing"] = income_tax_bearing;
  j["offset_benefit_owner"] = offset_owner;
  j["vat_offset_benefit_owner"] = offset_owner;
  j["vat_offset_benefit_note"] = "留抵/可抵减余额默认暂不分配，不自动增加项目余额";
  j["vat_tax_method"] = vat_method;
  j["tax_measure_scope"] = "项目全周期";
  rate("vat_rate", vat_rate);
  rate("vat_levy_rate", levy_rate);
  rate("prepaid_vat_rate", prepaid_vat_rate);
  rate("surcharge_tax_rate", institution_surtax_rate);
  j["is_cross_region"] = p.is_cross_region;
  j["project_location_type"] = project_location_type;
  j["institution_location_type"] = institution_location_type;
  rate("project_city_tax_rate", project_city_rate);
  rate("project_surcharge_tax_rate", project_surtax_rate);
  rate("institution_city_tax_rate", institution_city_rate);
  rate("education_surcharge_rate", education_rate);
  rate("local_education_surcharge_rate", local_education_rate);
  rate("institution_surcharge_tax_rate", institution_surtax_rate);
  rate("surcharge_reduction_rate", reduction_rate);
  rate("effective_surcharge_reduction_rate", effective_reduction);
  j["surcharge_reduction_expiry"] = p.surcharge_reduction_expiry ? Json(*p.surcharge_reduction_expiry) : Json();
  rate("prepaid_income_tax_rate", prepaid_income_tax_rate);
  rate("income_tax_measure_rate", income_tax_rate);
  money("general_output_tax", general_output_tax);
  money("simple_vat_sales_amount", gross);
  money("simple_vat_deductible_subcontract_amount", deductible_subcontract);
  money("simple_vat_full_tax_base", full_tax_base);
  money("simple_vat_full_payable_reference", full_payable_reference);
  money("simple_vat_tax_base", simple_tax_base);
  money("simple_vat_payable", simple_vat_payable);
  money("output_tax", output_tax);
  money("output_tax_total", output_tax);
  money("input_tax", input_tax);
  money("deductible_input_tax_total", input_tax);
  money("input_transfer_tax", input_transfer);
  money("input_transfer_tax_total", input_transfer);
  money("prepaid_vat", prepaid_vat);
  money("prepaid_vat_total", prepaid_vat);
  money("vat_measure_before_prepaid", vat_measure_before);
  money("prepaid_vat_applied", prepaid_applied);
  money("prepaid_vat_carryforward", prepaid_carry);
  money("vat_input_credit_balance", credit_carry);
  money("prepaid_surcharge", prepaid_surtax);
  money("prepaid_surcharge_total", prepaid_surtax);
  money("actual_offsite_surcharge", prepaid_surtax);
  money("institution_city_tax_measure", city_tax);
  money("institution_education_surcharge_measure", education);
  money("institution_local_education_surcharge_measure", local_education);
  money("institution_surcharge_measure", institution_surtax);
  money("surcharge_measure_total", surtax_measure_total);
  money("surcharge_tax_expense_total", surtax_expense_total);
  money("prepaid_income_tax", prepaid_income_tax);
  money("prepaid_income_tax_total", prepaid_income_tax);
  money("vat_to_pay", vat_to_pay);
  money("vat_to_pay_total", vat_to_pay);
  money("surcharge_to_pay", surtax_to_pay);
  money("vat_surcharge_to_pay", surtax_to_pay);
  money("surcharge_to_pay_total", surtax_to_pay);
  money("income_tax_to_pay", income_tax_to_pay);
  money("income_tax_revenue", revenue);
  money("income_tax_cost", income_tax_cost);
  money("income_tax_pre_deductible_tax", pre_deductible);
  money("income_tax_measure_profit", profit);
  money("income_tax_measure_total", income_tax_measure);
  money("income_tax_to_balance", income_tax_to_balance);
  money("other_income_amount", 0.0);
  money("other_income_deductible_amount", 0.0);
  money("contract_stamp_tax", contract_stamp);
  money("contract_stamp_tax_total", contract_stamp);
  money("upstream_contract_stamp_tax", upstream_stamp);
  money("downstream_contract_stamp_tax", downstream_stamp);
  money("other_contract_stamp_tax", other_stamp);
  money("water_conservancy_fund", water_fund);
  money("union_fund", union_fund);
  money("other_tax", other_tax);
  money("tax_gap", vat_to_pay);
  money("vat_pay_or_credit_balance", pay_or_credit);
  money("vat_offset_signed_balance", pay_or_credit);
  money("vat_offset_balance", offset_balance);
  money("project_tax_measure_total", measure_total);
  money("project_tax_operating_total", measure_total);
  j["comprehensive_package_enabled"] = package_enabled;
  j["agreed_comprehensive_package_rate"] = agreed_rate;
  j["actual_comprehensive_tax_base"] = actual_base;
  j["actual_comprehensive_tax_amount"] = actual_amount;
  j["actual_comprehensive_tax_rate"] = actual_rate;
  j["actual_comprehensive_tax_rate_status"] = actual_rate_status;
  money("project_tax_measure_total_without_income_tax", measure_without_income);
  money("project_tax_remaining_total", remaining_total);
  j["project_remaining_tax_by_category"] = by_category(project_remaining);
  money("project_remaining_tax_total", project_remaining_total);
  j["tax_result_by_category"] = by_category(tax_result);
  j["company_remaining_tax_by_category"] = by_category(company_remaining);
  money("company_remaining_tax_total", company_remaining_total);
  money("vat_balance_measure_total", project_share[0]);
  money("surcharge_balance_measure_total", project_share[1]);
  money("income_tax_balance_measure_total", project_share[2]);
  money("stamp_balance_measure_total", project_share[3]);
  money("other_tax_balance_measure_total", project_share[4]);
  money("vat_company_remaining_total", company_remaining[0]);
  money("surcharge_company_remaining_total", company_remaining[1]);
  money("income_tax_company_remaining_total", company_remaining[2]);
  money("stamp_company_remaining_total", company_remaining[3]);
  money("other_tax_company_remaining_total", company_remaining[4]);
  money("project_tax_balance_measure_total", balance_measure_total);
  money("tax_bearing_gross_total", bearing_gross_total);
  money("vat_bearing_gross_total", vat_bearing_base);
  money("surcharge_bearing_gross_total", surtax_bearing_base);
  money("income_tax_bearing_gross_total", income_bearing_base);
  money("vat_project_bearing_total", project_bearing[0]);
  money("vat_company_bearing_total", company_bearing[0]);
  money("surcharge_project_bearing_total", project_bearing[1]);
  money("surcharge_company_bearing_total", company_bearing[1]);
  money("income_tax_project_bearing_total", project_bearing[2]);
  money("income_tax_company_bearing_total", company_bearing[2]);
  money("stamp_bearing_gross_total", tax_result[3]);
  money("stamp_project_bearing_total", project_bearing[3]);
  money("stamp_company_bearing_total", company_bearing[3]);
  money("other_tax_bearing_gross_total", tax_result[4]);
  money("other_tax_project_bearing_total", project_bearing[4]);
  money("other_tax_company_bearing_total", company_bearing[4]);
  money("project_bearing_tax_total", project_bearing_total);
  money("company_bearing_tax_total", company_bearing_total);
  money("project_balance_excluded_prepayment_total", excluded_total);
  money("project_balance_pending_prepayment_total", pending_total);
  j["company_project_prepayment_by_category"] = by_category(company_paid);
  j["actual_prepayment_project_bearing_by_category"] = by_category(project_prepaid);
  j["actual_prepayment_company_bearing_by_category"] = by_category(company_prepaid);
  money("company_project_prepayment_vat", company_paid[0]);
  money("company_project_prepayment_surcharge", company_paid[1]);
  money("company_project_prepayment_income_tax", company_paid[2]);
  money("company_project_prepayment_total", company_paid_total);
  money("project_balance_tax_total", project_balance_tax_total);
  money("project_tax_deducted_amount", deducted);
  money("tax_to_balance", deducted);
  money("tax_to_deduct", deducted);
  money("project_tax_to_supplement", to_supplement);
  money("project_tax_to_refund", to_refund);
  money("resource_vat", vat_measure_before);
  money("resource_surcharge", surtax_measure_total);
  money("resource_income_tax", prepaid_income_tax + income_tax_to_pay);

  TaxSummary out;
  out.project_bearing_tax_total = project_bearing_total;
  out.project_balance_excluded_prepayment_total = excluded_total;
  out.company_project_prepayment_total = company_paid_total;
  out.project_remaining_tax_total = project_remaining_total;
  out.company_project_prepayment_by_category = j["company_project_prepayment_by_category"];
  out.project_remaining_tax_by_category = j["project_remaining_tax_by_category"];
  out.comprehensive_package_enabled = package_enabled;
  out.record = std::move(j);
  return out;
}

}  // namespace app::services::calc
