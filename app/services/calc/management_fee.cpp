/*
 * Works out a project's company management fee and splits income and borne taxes between the
 * project and the company. calculate_management_fee normalises the stored method and sums receipts
 * and recorded deductions. It takes its base from upstream settlements, else upstream contracts,
 * else the project contract amount, then applies the method's formula and reports due, deducted
 * and their difference. calculate_income_allocation works only from a due amount, base, method and
 * rate passed in, not from ProjectData. It produces the project share rate that the project income
 * functions and split_bearing_amount take as input.
 */
#include "app/services/calc/management_fee.h"

#include <algorithm>

#include "app/services/calc/money.h"
#include "app/services/calc/tax_rules.h"

namespace app::services::calc {

// The text is trimmed and two stored labels are mapped to the short names. Any other text is
// returned trimmed and unchanged, so an unknown method falls through to the rate formula in
// calculate_management_fee.
std::string read_management_fee_method(const OptText& stored) {
  std::string m = trim_copy(stored.value_or(""));
  if (m.empty() || m == "固定比例费率") return "固定比例";
  if (m == "固定公司管理费金额") return "固定金额";
  return m;
}

namespace {

double value_or_zero(const OptReal& v) { return v.value_or(0.0); }

// The stage method: stepwise rates over the cumulative receipts; stages are
// taken in list order, unsorted, each on its own.
double stage_fee(const Json& params, double receipts) {
  auto sr = params.find("stage_rate");
  if (sr == params.end() || !sr->is_object()) return 0.0;
  auto stages = sr->find("stages");
  if (stages == sr->end() || !stages->is_array()) return 0.0;
  double fee = 0.0;
  for (const auto& st : *stages) {
    if (!st.is_object()) continue;
    auto num = [&](const char* k) { return st.contains(k) ? json_number(st[k]) : 0.0; };
    const double from = num("from_amount");
    const double to = num("to_amount");
    const double rate = num("rate");
    // A to_amount of 0 or less leaves the stage open-ended, reaching up to the receipts.
    const double upper = to > 0 ? to : receipts;
    // Only the part of the receipts inside [from, upper] is charged. Example: stages 0 to
    // 1,000,000 at 0.02 and 1,000,000 open at 0.01, with receipts of 1,500,000, give 20,000 +
    // 5,000 = 25,000. The fee is not rounded here.
    const double segment = std::max(std::min(receipts, upper) - from, 0.0);
    if (segment > 0) fee += segment * rate;
  }
  return fee;
}

}  // namespace

ManagementFee calculate_management_fee(const ProjectData& data) {
  const ProjectRow& p = data.project;
  ManagementFee f;
  f.calc_method = read_management_fee_method(p.management_fee_calc_method);
  const double rate = value_or_zero(p.management_fee_rate);
  const double fixed = value_or_zero(p.fixed_management_fee_amount);
  const double cap = value_or_zero(p.management_fee_cap_amount);

  double receipts = 0.0;
  for (const auto& r : data.upstream_receipts) receipts += value_or_zero(r.amount);
  double deducted = 0.0;
  for (const auto& r : data.management_fee_records) deducted += value_or_zero(r.amount);

  double settlement_total = 0.0;
  int final_settlements = 0;
  // Once any settlement is final, the base is the sum of all settlement amounts, non-final ones
  // included.
  for (const auto& s : data.upstream_settlements) {
    settlement_total += value_or_zero(s.settlement_amount);
    if (s.settlement_node.value_or("") == "最终结算") ++final_settlements;
  }

  double base = 0.0;
  if (final_settlements > 0) {
    base = settlement_total;
    f.base_source = "最终结算额";
  } else {
    bool any_upstream = false, any_final = false, any_provisional = false;
    // Each upstream contract adds its final settlement amount when one is set, else its
    // tax-included amount. A mix of both kinds gets the combined base label.
    for (const auto& c : data.contracts) {
      if (c.direction.value_or("") != "对上") continue;
      any_upstream = true;
      if (c.final_settlement_amount) {
        base += *c.final_settlement_amount;
        any_final = true;
      } else {
        base += value_or_zero(c.amount_tax_included);
        any_provisional = true;
      }
    }
    if (!any_upstream) {
      base = p.contract_amount;
      f.base_source = "暂定合同额";
    } else if (any_final && any_provisional) {
      f.base_source = "最终结算额/暂定合同额";
    } else {
      f.base_source = any_final ? "最终结算额" : "暂定合同额";
    }
  }

  double rule = 0.0;
  const std::string& m = f.calc_method;
  // The fixed amount replaces the base too, so base_amount then reports the fixed amount.
  if (m == "固定金额") {
    rule = fixed;
    base = fixed;
    f.base_source = "固定金额";
  } else if (m == "按回款比例封顶") {
    rule = receipts * rate;
    if (cap > 0) rule = std::min(rule, cap);
  } else if (m == "固定+比例组合") {
    // Fixed part and rate from the mode parameters replace the project's own values only when they
    // are present and not null.
    Json params = parse_mode_params(p.mode_params_json);
    double part_fixed = fixed, part_rate = rate;
    auto fp = params.find("fixed_plus_rate");
    if (fp != params.end() && fp->is_object()) {
      if (fp->contains("fixed_amount") && !(*fp)["fixed_amount"].is_null())
        part_fixed = json_number((*fp)["fixed_amount"]);
      if (fp->contains("rate") && !(*fp)["rate"].is_null()) part_rate = json_number((*fp)["rate"]);
    }
    rule = part_fixed + base * part_rate;
  } else if (m == "分阶段/按回款节点") {
    rule = stage_fee(parse_mode_params(p.mode_params_json), receipts);
  } else {
    rule = base * rate;  // "固定比例" and any older text
  }

  // Every method except the two current ones counts as historical, unknown text included.
  f.is_historical_method = !(m == "固定比例" || m == "固定金额");
  f.base_amount = rf2(base);
  f.due_amount = rf2(rule);
  f.deducted_amount = rf2(deducted);
  // The signed difference is rounded once, and both clamped figures come from it, so at most one
  // is non-zero. Example: due 50,000 and deducted 53,000 give -3,000, so undeducted is 0 and
  // over-deducted is 3,000.
  const double signed_undeducted = rf2(rule - deducted);
  f.undeducted_amount = std::max(signed_undeducted, 0.0);
  f.over_deducted_amount = signed_undeducted < 0 ? -signed_undeducted : 0.0;
  f.receipt_amount = rf2(receipts);
  f.management_fee_rate = rate;
  f.fixed_management_fee_amount = rf2(fixed);
  f.management_fee_cap_amount = rf2(cap);
  // Both figures come from the unrounded rule amount and are opposite in sign: adjustment is what
  // remains due, variance is the deducted excess.
  f.adjustment_amount = rf2(rule - deducted);
  f.variance = rf2(deducted - rule);
  return f;
}

// Several figures are written under two keys each, such as mode and calc_method, base_amount and
// contract_base_amount, due_amount and rule_amount, deducted_amount and actual_amount.
Json to_json(const ManagementFee& f) {
  Json j = Json::object();
  j["mode"] = f.calc_method;
  j["calc_method"] = f.calc_method;
  j["base_source"] = f.base_source;
  j["base_amount"] = f.base_amount;
  j["contract_base_amount"] = f.base_amount;
  j["due_amount"] = f.due_amount;
  j["rule_amount"] = f.due_amount;
  j["deducted_amount"] = f.deducted_amount;
  j["actual_amount"] = f.deducted_amount;
  j["undeducted_amount"] = f.undeducted_amount;
  j["over_deducted_amount"] = f.over_deducted_amount;
  j["is_historical_method"] = f.is_historical_method;
  j["receipt_amount"] = f.receipt_amount;
  j["management_fee_rate"] = f.management_fee_rate;
  j["fixed_management_fee_amount"] = f.fixed_management_fee_amount;
  j["management_fee_cap_amount"] = f.management_fee_cap_amount;
  j["adjustment_amount"] = f.adjustment_amount;
  j["variance"] = f.variance;
  return j;
}

// Negative due and base amounts count as 0. The method is only trimmed, not mapped through
// read_management_fee_method, so only the exact text "固定金额" takes the fixed branch.
IncomeAllocation calculate_income_allocation(const IncomeAllocationInput& in) {
  IncomeAllocation a;
  const double gross = in.upstream_gross_amount;
  const double due = std::max(in.due_amount, 0.0);
  const double base = std::max(in.base_amount, 0.0);
  std::string method = trim_copy(in.calc_method);
  if (method.empty()) method = "固定比例";

  double matched = 0.0;
  // With no gross income or no fee due, nothing is matched and the whole gross stays with the
  // project.
  if (gross <= 0 || due <= 0) {
    matched = 0.0;
  } else if (method == "固定金额") {
    double recognition = 0.0;
    if (base > 0) {
      // The fixed fee is recognised in proportion to how much of the base has come in, at most all
      // of it. Example: due 100,000, base 2,000,000 and gross 500,000 give 0.25, so 25,000 is
      // matched. A base of 0 adds the warning and matches nothing.
      recognition = std::min(std::max(gross / base, 0.0), 1.0);
    } else {
      a.warnings.emplace_back("管理费计取基数未形成，固定管理费暂不分配至所得税收入");
    }
    matched = std::min(due, due * recognition);
  } else {
    // The rate is applied to gross income and capped at the fee due. Example: gross 500,000 at
    // 0.03 gives 15,000, below any due amount of 15,000 or more.
    matched = std::min(std::max(gross * std::max(in.management_fee_rate, 0.0), 0.0), due);
  }
  a.upstream_gross_amount = rf2(gross);
  a.matched_management_fee_amount = rf2(std::max(matched, 0.0));
  a.project_gross_amount = rf2(gross - a.matched_management_fee_amount);
  // Derived as a remainder of gross, so the project and company parts always add up to the rounded
  // gross.
  a.company_gross_amount = rf2(gross - a.project_gross_amount);
  // Without positive gross the project keeps the whole share. The company share is the complement
  // of the clamped project share.
  double share = gross > 0 ? rf6(a.project_gross_amount / gross) : 1.0;
  a.project_share_rate = std::clamp(share, 0.0, 1.0);
  a.company_share_rate = rf6(1.0 - a.project_share_rate);
  return a;
}

Json to_json(const IncomeAllocation& a) {
  Json j = Json::object();
  j["upstream_gross_amount"] = a.upstream_gross_amount;
  j["matched_management_fee_amount"] = a.matched_management_fee_amount;
  j["project_gross_amount"] = a.project_gross_amount;
  j["company_gross_amount"] = a.company_gross_amount;
  j["project_share_rate"] = a.project_share_rate;
  j["company_share_rate"] = a.company_share_rate;
  j["warnings"] = a.warnings;
  return j;
}

// Each invoice is split at its own rate and rounded on its own before summing. calculate_invoice
// throws when a rate lies outside 0 to 1.
double calculate_general_project_income(const std::vector<UpstreamInvoiceRow>& invoices, double share) {
  share = std::clamp(share, 0.0, 1.0);
  double total = 0.0;
  for (const auto& inv : invoices) {
    const double part = inv.amount_tax_included.value_or(0.0) * share;
    total += calculate_invoice(part, inv.tax_rate, inv.invoice_type).amount_tax_excluded;
  }
  return rf2(total);
}

// Only the VAT payable is scaled by the share; project_gross is used as given.
double calculate_simplified_project_income(double project_gross, double simple_vat_payable, double share) {
  share = std::clamp(share, 0.0, 1.0);
  return rf2(project_gross - simple_vat_payable * share);
}

// Under the project-bearing mode the project takes the whole clamped total and the company 0. Any
// other mode splits by share, with the company taking the remainder so both parts add up to the
// total. Example: 1,000.01 at 0.333333 gives 333.34 and 666.67.
BearingSplit split_bearing_amount(double total, double share, const std::string& link_mode) {
  BearingSplit s;
  total = rf2(std::max(total, 0.0));
  if (link_mode == PROJECT_BEARING) {
    s.project_amount = total;
    return s;
  }
  share = std::clamp(share, 0.0, 1.0);
  s.project_amount = rf2(total * share);
  s.company_amount = rf2(total - s.project_amount);
  return s;
}

}  // namespace app::services::calc
