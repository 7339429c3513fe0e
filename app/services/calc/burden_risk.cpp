/*
 * Builds the tax burden risk board as JSON from a BurdenRiskInput without changing any of it.
 * calculate_tax_burden_risk measures the VAT borne and the project's total borne tax against their
 * target rates, both on the same sales base taken from the tax summary record. It then checks
 * downstream payments against invoices received and against receipts plus partner money. Every
 * assessment helper gets the same suggestions array by reference and appends its warning there.
 * The call order fixes the order of suggestions: VAT, total, invoice closure, funding. A single
 * info entry is added only when none of them appended anything.
 */
#include "app/services/calc/burden_risk.h"

#include <algorithm>
#include <array>
#include <optional>

#include "app/services/calc/money.h"
#include "app/services/calc/project_summary.h"

namespace app::services::calc {

namespace {

// Estimate rates of the special invoices that would close a VAT gap.
constexpr std::array<double, 2> INVOICE_TAX_RATES_FOR_ESTIMATE = {0.13, 0.09};

// A missing key or a non-numeric value, such as a string "0.13", reads as 0.
double number_of(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A zero denominator gives 0 instead of an infinite or NaN rate; other ratios are rounded to 6
// places.
double ratio(double numerator, double denominator) { return denominator == 0 ? 0.0 : rf6(numerator / denominator); }

// Every risk suggestion has this shape; only the no-action fallback builds its own entry with
// severity "info".
Json warning(const char* type, const char* title, const std::string& message, double amount) {
  return Json{{"type", type}, {"severity", "warning"}, {"title", title}, {"message", message}, {"amount", amount}};
}

// Target amount and the part of the current amount above it.
struct TargetFigures {
  double target_rate = 0;
  double sales_base = 0;
  double current = 0;
  // Stays 0 unless both the rate and the base are positive.
  double target_amount = 0;
  double over_target = 0;
};

// Example: rate 0.03, base 1,000,000 and current 35,000 give a target of 30,000 and an excess of
// 5,000. A current amount below the target gives an excess of 0, never a negative one.
TargetFigures target_figures(double target_rate, double sales_base, double current) {
  TargetFigures t{target_rate, sales_base, current, 0, 0};
  if (target_rate > 0 && sales_base > 0) t.target_amount = rf2(sales_base * target_rate);
  if (t.target_amount > 0) t.over_target = rf2(std::max(current - t.target_amount, 0.0));
  return t;
}

// The checks run in this order, so a missing rate is reported ahead of a missing base. A target
// that rounds to 0 leaves over_target at 0 and reports within_target.
std::string target_status(const TargetFigures& t) {
  if (t.target_rate <= 0) return "not_set";
  if (t.sales_base <= 0) return "missing_base";
  if (t.over_target > 0) return "over_target";
  return "within_target";
}

// The figures every target entry lists, in their order; the VAT entry names
// its method after the status.
Json target_json(const TargetFigures& t, const std::optional<std::string>& vat_tax_method = std::nullopt) {
  Json j = Json::object();
  j["status"] = target_status(t);
  if (vat_tax_method) j["vat_tax_method"] = *vat_tax_method;
  j["sales_base_amount"] = t.sales_base;
  j["current_amount"] = t.current;
  j["current_rate"] = ratio(t.current, t.sales_base);
  j["target_rate"] = t.target_rate;
  j["target_amount"] = t.target_amount;
  j["over_target_amount"] = t.over_target;
  return j;
}

// The same conditions under which target_status reports over_target.
bool actionable(const TargetFigures& t) { return t.target_rate > 0 && t.sales_base > 0 && t.over_target > 0; }

// A non-actionable target returns zero action figures and adds no suggestion. Only "简易计税" takes
// the simplified branch; any other method text, empty included, is treated as general VAT and
// estimated through input invoices.
Json vat_assessment(const BurdenRiskInput& in, const std::string& method, const TargetFigures& t, Json& suggestions) {
  Json j = target_json(t, method);
  if (!actionable(t)) {
    j["action_amount"] = 0.0;
    j["invoice_tax_amount_options"] = Json::array();
    return j;
  }
  const std::string over = float_text(t.over_target);
  if (method == "简易计税") {
    const double levy = number_of(in.tax.record, "vat_levy_rate");
    const double current_base = number_of(in.tax.record, "simple_vat_tax_base");
    // Simplified VAT is base x levy / (1 + levy), so the tax-included base that would yield the
    // target is target x (1 + levy) / levy. Example: levy 0.03 and target 30,000 give 1,030,000;
    // with a current base of 1,200,000 the deductible subcontract still needed is 170,000. With no
    // positive levy, target_base equals current_base and the amount needed is 0.
    const double target_base = levy > 0 ? t.target_amount * (1 + levy) / levy : current_base;
    const double needed = rf2(std::max(current_base - target_base, 0.0));
    j["action_amount"] = needed;
    j["action_basis"] = "simple_vat_deductible_subcontract_amount";
    j["invoice_tax_amount_options"] = Json::array();
    suggestions.push_back(warning("vat_burden_over_target", "增值税税负率高于目标",
                                  "当前简易计税增值税税负率高于目标，超出目标金额约 " + over +
                                      " 元。请确认是否存在符合条件但尚未标记的可扣除分包款，按当前目标需确认可扣除分包款约 " +
                                      float_text(needed) + " 元。",
                                  needed));
    return j;
  }
  // For each estimate rate, the tax-included invoice amount whose input tax equals the excess is
  // excess x (1 + r) / r. Example: an excess of 5,000 gives 43,461.54 at 13% and 60,555.56 at 9%.
  Json options = Json::array();
  for (double r : INVOICE_TAX_RATES_FOR_ESTIMATE)
    options.push_back(Json{{"tax_rate", r},
                           {"tax_rate_label", rate_label(r)},
                           {"amount_tax_included", rf2(t.over_target * (1 + r) / r)}});
  j["action_amount"] = t.over_target;
  j["action_basis"] = "deductible_input_tax_amount";
  j["invoice_tax_amount_options"] = options;
  // The message reads options[0] and options[1] as the 13% and 9% entries, so it depends on
  // INVOICE_TAX_RATES_FOR_ESTIMATE keeping those two rates in that order.
  Json s = warning("vat_burden_over_target", "增值税税负率高于目标",
                   "当前一般计税增值税税负率高于目标，超出目标金额约 " + over +
                       " 元。请确认是否存在尚未录入的合规进项发票，按当前目标至少需确认可抵扣进项税额约 " + over +
                       " 元；折合13%专票含税金额约 " + float_text(options[0]["amount_tax_included"].get<double>()) +
                       " 元，9%专票含税金额约 " + float_text(options[1]["amount_tax_included"].get<double>()) + " 元。",
                   t.over_target);
  s["invoice_tax_amount_options"] = options;
  suggestions.push_back(std::move(s));
  return j;
}

// Unlike the VAT entry, it has no action amount; it adds a suggestion only when the excess is
// actionable.
Json total_assessment(const TargetFigures& t, Json& suggestions) {
  Json j = target_json(t);
  if (actionable(t))
    suggestions.push_back(warning("total_tax_rate_over_target", "项目综合税费率高于目标",
                                  "当前项目综合税费率高于目标，超出目标金额约 " + float_text(t.over_target) +
                                      " 元。请复核税费测算范围、预缴及补录税费状态，以及是否存在尚未归集的可扣除成本或进项资料。",
                                  t.over_target));
  return j;
}

struct Payments {
  double paid = 0;
  double fee = 0;
};

// Missing amounts and fees count as 0. The sums are rounded once at the end, not row by row.
Payments payment_totals(const ProjectData& data) {
  Payments p;
  for (const auto& r : data.downstream_payments) {
    p.paid += r.amount.value_or(0);
    p.fee += r.fee_amount.value_or(0);
  }
  return {rf2(p.paid), rf2(p.fee)};
}

// The payment figures both closure assessments start with.
Json payment_assessment(const std::string& status, const Payments& p) {
  return Json{{"status", status},
              {"paid_amount", p.paid},
              {"payment_fee_amount", p.fee},
              {"paid_amount_with_fee", rf2(p.paid + p.fee)}};
}

// The status checks "no payment" before the gap. Paid amounts are compared without fees, and the
// coverage rate is 0 when nothing has been paid.
Json invoice_closure(const ProjectData& data, const Payments& p, Json& suggestions) {
  double received = 0;
  for (const auto& r : data.downstream_invoices) received += r.amount_tax_included.value_or(0);
  received = rf2(received);
  // At most one of missing and over is non-zero, because each is clamped at 0 from opposite
  // differences.
  const double missing = rf2(std::max(p.paid - received, 0.0));
  const double over = rf2(std::max(received - p.paid, 0.0));
  Json j = payment_assessment(p.paid <= 0 ? "no_payment" : missing > 0 ? "invoice_gap" : "within_target", p);
  j["received_invoice_amount"] = received;
  j["missing_invoice_amount"] = missing;
  j["invoice_over_amount"] = over;
  j["coverage_rate"] = p.paid > 0 ? ratio(received, p.paid) : 0.0;
  if (missing > 0)
    suggestions.push_back(warning("invoice_closure_gap", "付款收票尚未闭合",
                                  "当前已付款金额高于已收票金额，未收票金额约 " + float_text(missing) +
                                      " 元。请确认付款对应的合规成本发票是否已取得并录入，或相关票据资料是否完整。",
                                  missing));
  return j;
}

// The money available is the receipts plus the partner net from partner_net_for_summary, and the
// excess is measured against the paid amount without fees.
Json payment_funding(const ProjectData& data, const Payments& p, Json& suggestions) {
  double receipts = 0;
  for (const auto& r : data.upstream_receipts) receipts += r.amount.value_or(0);
  receipts = rf2(receipts);
  const double partner = partner_net_for_summary(data.partner_transactions);
  const double available = rf2(receipts + partner);
  const double over = rf2(std::max(p.paid - available, 0.0));
  Json j = payment_assessment(p.paid <= 0 ? "no_payment" : over > 0 ? "over_funding" : "within_funding", p);
  j["receipt_amount"] = receipts;
  j["partner_amount"] = partner;
  j["funding_available_amount"] = available;
  j["over_funding_amount"] = over;
  if (over > 0)
    suggestions.push_back(warning("payment_funding_gap", "对下付款超过回款及往来资金",
                                  "当前累计对下付款金额高于项目累计对上回款和往来账净增加金额，超出约 " + float_text(over) +
                                      " 元。请核对是否存在公司垫付、内部调拨或未登记往来资金；如属实，先在往来账登记后再复核。",
                                  over));
  return j;
}

}  // namespace

// The catalogue holds exactly one scope, the rules-based one.
Json tax_inclusion_scopes() {
  return Json::array({Json{{"code", TAX_INCLUSION_SCOPE_RULES}, {"label", "按税费规则计入项目"}}});
}

Json calculate_tax_burden_risk(const BurdenRiskInput& in) {
  const Json& tax = in.tax.record;
  // Missing targets become 0, which target_status reports as not_set.
  const double target_vat = rf6(in.target_vat_burden_rate.value_or(0));
  const double target_total = rf6(in.target_total_tax_rate.value_or(0));
  // A non-empty method string in the tax record wins; otherwise the project's stored method is
  // used, else empty text, which vat_assessment handles as general VAT.
  std::string method;
  if (auto it = tax.find("vat_tax_method"); it != tax.end() && it->is_string() && !it->get<std::string>().empty())
    method = it->get<std::string>();
  else
    method = in.vat_tax_method.value_or("");

  Json suggestions = Json::array();
  const TargetFigures vat = target_figures(target_vat, rf2(number_of(tax, "income_tax_revenue")),
                                           rf2(number_of(tax, "vat_project_bearing_total")));
  // The total check reuses the VAT sales base, so both rates share one denominator.
  const TargetFigures total = target_figures(target_total, vat.sales_base, rf2(in.tax.project_bearing_tax_total));
  Json burden = Json::object();
  burden["vat"] = vat_assessment(in, method, vat, suggestions);
  burden["total"] = total_assessment(total, suggestions);
  // Computed once so the invoice and funding checks see the same paid and fee totals.
  const Payments payments = payment_totals(in.data);
  Json closure = invoice_closure(in.data, payments, suggestions);
  Json funding = payment_funding(in.data, payments, suggestions);
  if (suggestions.empty())
    suggestions.push_back(Json{{"type", "no_action_required"},
                               {"severity", "info"},
                               {"title", "当前未发现明显风险"},
                               {"message", "当前测算未发现高于目标或付款收票未闭合的情况，可继续结合项目资料完整性复核。"}});

  Json j = Json::object();
  j["project_id"] = in.data.project.id;
  j["project_no"] = in.project_no;
  j["project_name"] = in.project_name;
  j["targets"] = Json{{"target_vat_burden_rate", target_vat}, {"target_total_tax_rate", target_total}};
  j["tax_burden_target"] = std::move(burden);
  j["invoice_closure"] = std::move(closure);
  j["payment_funding"] = std::move(funding);
  j["suggestions"] = std::move(suggestions);
  j["compliance_notes"] = Json::array({"本看板仅用于资料完整性和经营风险复核建议，不自动修改税费规则、台账或项目余额。",
                                       "建议中的金额为按当前已录入资料测算的参考值，最终以合规发票、合同、结算和税务申报资料复核为准。"});
  return j;
}

}  // namespace app::services::calc
