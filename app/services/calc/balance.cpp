/*
 * Derives a project's tax-package deduction, its guarantee position and its payable balance from
 * loaded ProjectData, each with its JSON shape. A TaxPackage and a TaxSummary feed
 * calculate_project_balance, which fills ten figures in the order of BALANCE_ITEM_DEFINITIONS and
 * walks them into a running balance. guarantee_held_for_balance and partner_sign_for_balance
 * supply the sign rules for two of those figures. Direction texts are trimmed before matching, and
 * rows with unlisted directions add nothing.
 */
#include "app/services/calc/balance.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/services/calc/money.h"
#include "app/services/calc/tax_rules.h"

namespace app::services::calc {

namespace {

// Missing amounts count as 0 in every sum below.
double value_or_zero(const OptReal& v) { return v.value_or(0.0); }

constexpr std::array<std::string_view, 2> POSITIVE_DIRECTIONS = {"扣留", "调增"};
constexpr std::array<std::string_view, 4> NEGATIVE_DIRECTIONS = {"退回", "退还", "调减", "释放"};

template <size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Directions are trimmed in the guarantee state as in the balance item, so
// the two never disagree about a padded " 扣留".
int guarantee_sign(const OptText& direction) {
  // Example: " 扣留 " trims to a listed positive direction and gives 1. An empty or unlisted
  // direction gives 0, so that row adds nothing to any guarantee sum.
  const std::string d = trim_copy(direction.value_or(""));
  if (one_of(d, POSITIVE_DIRECTIONS)) return 1;
  if (one_of(d, NEGATIVE_DIRECTIONS)) return -1;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- package

TaxPackage calculate_tax_package(const ProjectData& data) {
  TaxPackage t;
  // Outside package mode the default-constructed TaxPackage is answered without reading the mode
  // params.
  if (!is_package_mode(data.project.settlement_main_mode)) return t;
  const Json params = parse_mode_params(data.project.mode_params_json);
  const Json method = package_method_value(params);
  const double rate = normalize_rate(package_rate_value(params), std::string(PACKAGE_RATE_FIELD));
  t.method = method.is_string() ? std::optional<std::string>(method.get<std::string>()) : std::nullopt;
  t.rate = rf6(rate);
  // A missing or non-string method also takes this branch: the method and rate are still reported,
  // but enabled, base and deduction keep their defaults.
  if (!t.method || *t.method != "by_receipt") {
    t.warning = "综合包干模式只支持按有效对上回款金额乘约定综合包干税率。";
    return t;
  }
  double base = 0.0;
  for (const auto& r : data.upstream_receipts) base += value_or_zero(r.amount);
  t.enabled = true;
  t.base_amount = rf2(base);
  // The deduction multiplies the unrounded sum by the normalized rate, not by the rf6 copy.
  // Example: receipts 100000 and 50000 at rate 0.03 give base 150000 and deduction 4500.
  t.deduct_amount = rf2(base * rate);
  return t;
}

Json to_json(const TaxPackage& t) {
  Json j = Json::object();
  j["tax_package_enabled"] = t.enabled;
  j["tax_package_method"] = t.method ? Json(*t.method) : Json();
  j["tax_package_base_amount"] = t.base_amount;
  j["tax_package_rate"] = t.rate ? Json(*t.rate) : Json();
  j["tax_package_deduct_amount"] = t.deduct_amount;
  j["tax_package_warning"] = t.warning ? Json(*t.warning) : Json();
  // warning repeats tax_package_warning. The four fields below are fixed: a fixed amount of 0 and
  // three nulls that deprecated_fields names.
  j["warning"] = j["tax_package_warning"];
  j["tax_package_fixed_amount"] = 0.0;
  j["actual_tax_measure_total"] = nullptr;
  j["tax_package_difference"] = nullptr;
  j["comprehensive_accrual_amount"] = nullptr;
  j["deprecated_fields"] = Json::array({"actual_tax_measure_total", "tax_package_difference",
                                        "comprehensive_accrual_amount"});
  return j;
}

// ---------------------------------------------------------------- guarantee

Guarantee calculate_guarantee(const ProjectData& data) {
  const ProjectRow& p = data.project;
  Guarantee g;
  // A missing mode means fixed amount, and any trimmed text other than the two named modes falls
  // back to it.
  std::string mode = trim_copy(p.guarantee_mode.value_or("固定金额"));
  if (mode != "按回款比例" && mode != "不扣留") mode = "固定金额";
  g.guarantee_mode = mode;
  double held = 0.0, released = 0.0, balance = 0.0;
  // Held and released are gross sums by sign, and balance is their difference: held 10000 and
  // released 4000 give balance 6000.
  for (const auto& r : data.guarantee_records) {
    const int s = guarantee_sign(r.direction);
    if (s > 0) {
      held += value_or_zero(r.amount);
      balance += value_or_zero(r.amount);
    } else if (s < 0) {
      released += value_or_zero(r.amount);
      balance -= value_or_zero(r.amount);
    }
  }
  double upstream_total = 0.0;
  int upstream_count = 0;
  for (const auto& c : data.contracts) {
    // Only contracts whose direction is exactly 对上, untrimmed, form the ratio base.
    if (c.direction.value_or("") != "对上") continue;
    upstream_total += value_or_zero(c.amount_tax_included);
    ++upstream_count;
  }
  const double rate = value_or_zero(p.guarantee_rate);
  const double cap = value_or_zero(p.guarantee_amount);
  double base = 0.0, due = 0.0;
  if (mode == "按回款比例") {
    // contract_amount is the base only when no upstream contract exists. Upstream contracts that
    // all lack amounts still give a base of 0.
    base = upstream_count > 0 ? upstream_total : p.contract_amount;
    due = base * rate;
    // Example: base 1000000 at rate 0.03 gives 30000, and a cap of 20000 lowers due to 20000. A
    // cap of 0 or less means no cap.
    if (cap > 0) due = std::min(due, cap);
    g.base_source = "对上合同含税金额";
  } else if (mode == "不扣留") {
    g.base_source = "不扣留";
  } else {
    // Fixed mode uses guarantee_amount as both base and due, and the rate is still reported.
    base = due = cap;
    g.base_source = "固定金额";
  }
  g.base_amount = rf2(base);
  g.guarantee_rate = rf6(rate);
  g.due_amount = rf2(due);
  g.deducted_amount = rf2(held);
  g.released_amount = rf2(released);
  // Gross held, not the net balance, is compared with due: due 20000 and held 25000 give
  // undeducted 0 and over-deducted 5000.
  const double signed_undeducted = rf2(due - held);
  g.undeducted_amount = std::max(signed_undeducted, 0.0);
  g.over_deducted_amount = signed_undeducted < 0 ? -signed_undeducted : 0.0;
  g.guarantee_balance = rf2(balance);
  return g;
}

Json to_json(const Guarantee& g) {
  // Both flags and both status texts depend only on a positive balance. missing_document_count is
  // always 0 here.
  const bool positive = g.guarantee_balance > 0;
  Json j = Json::object();
  j["guarantee_mode"] = g.guarantee_mode;
  j["base_source"] = g.base_source;
  j["base_amount"] = g.base_amount;
  j["guarantee_rate"] = g.guarantee_rate;
  j["due_amount"] = g.due_amount;
  j["deducted_amount"] = g.deducted_amount;
  j["released_amount"] = g.released_amount;
  j["undeducted_amount"] = g.undeducted_amount;
  j["over_deducted_amount"] = g.over_deducted_amount;
  j["guarantee_balance"] = g.guarantee_balance;
  j["can_release"] = positive;
  j["can_refund"] = positive;
  j["release_status"] = positive ? "可释放" : "无可释放综合风险保证金";
  j["status"] = positive ? "可退还" : "无可退综合风险保证金";
  j["missing_document_count"] = 0;
  return j;
}

double guarantee_held_for_balance(const std::vector<GuaranteeRow>& rows) {
  double held = 0.0;
  for (const auto& r : rows) held += guarantee_sign(r.direction) * value_or_zero(r.amount);
  // Example: held 10000 and released 12000 net to -2000, which is floored to 0, so a release
  // larger than the holds never raises the payable balance.
  return std::max(rf2(held), 0.0);
}

int partner_sign_for_balance(const PartnerTransactionRow& row) {
  const std::string d = trim_copy(row.direction.value_or(""));
  const std::string e = trim_copy(row.direction_effect.value_or(""));
  // Direction words are tested before direction_effect, and the increase test runs first, so a row
  // whose direction is 来 counts +1 whatever its effect says. A row matching neither test counts 0.
  if (d == "来" || d == "收入" || d == "转入" || e == "增加余额") return 1;
  if (d == "往" || d == "支出" || d == "转出" || e == "减少余额") return -1;
  return 0;
}

// ---------------------------------------------------------------- balance

namespace {

// A Net item can go either way: a positive figure becomes an increase, and a negative one becomes
// a decrease of its absolute value.
enum class Direction { Increase, Decrease, Net };

struct ItemDefinition {
  const char* code;
  const char* label;
  Direction direction;
  const char* source_label;
  const char* module_key;
  const char* section_key;  // nullptr: none
  const char* description;
};

// BALANCE_ITEM_DEFINITIONS, in their fixed order.
constexpr std::array<ItemDefinition, 10> BALANCE_ITEM_DEFINITIONS = {{
    {"upstream_receipt", "项目对上回款", Direction::Increase, "对上回款", "upstream", "receipt",
     "有效对上回款增加项目可支付余额。"},
    {"partner_net", "项目往来净额", Direction::Net, "项目往来", "transfer", nullptr,
     "“来”增加余额，“往”减少余额，按净额列示。"},
    {"positive_adjustment", "项目正向调整", Direction::Increase, "项目正向调整", "positive-adjustment", nullptr,
     "已生效的项目奖励和其他正向调整增加余额。"},
    {"management_fee", "已扣公司管理费", Direction::Decrease, "公司管理费", "management", nullptr,
     "已扣公司管理费减少项目可支付余额。"},
    {"guarantee_balance", "暂扣综合风险保证金", Direction::Decrease, "保证金", "guarantee", nullptr,
     "已扣留减已释放后的保证金余额占用可支付余额。"},
    {"downstream_payment", "项目对下付款", Direction::Decrease, "对下付款", "downstream", "payment",
     "有效对下付款金额减少项目可支付余额；仅付款金额参与合同、结算和发票额度校验。"},
    {"downstream_payment_fee", "对下付款手续费", Direction::Decrease, "对下付款", "downstream", "payment",
     "对下付款手续费作为项目层面资金成本单独减少余额，不占用合同、结算或发票额度。"},
    {"company_project_prepayment", "公司代项目预缴税费", Direction::Decrease, "公司代项目预缴税费", "tax",
     "company-prepayment", "公司代项目预缴税费单独减少项目可支付余额；综合包干模式不重复扣减。"},
    {"project_tax", "项目尚应承担税费", Direction::Decrease, "项目尚应承担税费", "tax", "summary",
     "普通模式按项目尚应承担税费扣减；综合包干模式按有效对上回款乘约定综合包干税率。"},
    {"project_deduction", "其他项目扣减合计", Direction::Decrease, "其他项目扣减", "expense", nullptr,
     "其他项目扣减记录减少项目可支付余额。"},
}};

// Each sum is rounded once at the end, not row by row.
double sum_amounts(const std::vector<AmountRow>& rows) {
  double s = 0.0;
  for (const auto& r : rows) s += value_or_zero(r.amount);
  return rf2(s);
}

}  // namespace

Json calculate_project_balance(const ProjectData& data, const TaxSummary& summary, const TaxPackage& package) {
  struct Figure {
    double amount = 0;
    int64_t count = 0;
  };
  // f[i] must describe BALANCE_ITEM_DEFINITIONS[i], because the loop below pairs them by index;
  // reordering either list would put amounts under the wrong labels.
  std::array<Figure, 10> f{};

  f[0] = {sum_amounts(data.upstream_receipts), static_cast<int64_t>(data.upstream_receipts.size())};
  double partner = 0.0;
  // The partner figure is a signed net: 来 5000 and 往 8000 give -3000. Its record count also
  // includes rows whose sign is 0.
  for (const auto& r : data.partner_transactions) partner += partner_sign_for_balance(r) * value_or_zero(r.amount);
  f[1] = {rf2(partner), static_cast<int64_t>(data.partner_transactions.size())};
  f[2] = {sum_amounts(data.positive_adjustments), static_cast<int64_t>(data.positive_adjustments.size())};
  f[3] = {sum_amounts(data.management_fee_records), static_cast<int64_t>(data.management_fee_records.size())};
  f[4] = {guarantee_held_for_balance(data.guarantee_records), static_cast<int64_t>(data.guarantee_records.size())};
  double payments = 0.0, fees = 0.0;
  int64_t fee_count = 0;
  for (const auto& r : data.downstream_payments) {
    payments += value_or_zero(r.amount);
    fees += value_or_zero(r.fee_amount);
    // The fee count includes only payments with a nonzero fee, while the payment count includes
    // every payment row.
    if (value_or_zero(r.fee_amount) != 0) ++fee_count;
  }
  f[5] = {rf2(payments), static_cast<int64_t>(data.downstream_payments.size())};
  f[6] = {rf2(fees), fee_count};

  // bearing_total and excluded_total only go into details and never change the balance.
  const double bearing_total = rf2(summary.project_bearing_tax_total);
  const double excluded_total = rf2(summary.project_balance_excluded_prepayment_total);
  const double company_prepayment_total = rf2(summary.company_project_prepayment_total);
  const double remaining_total = rf2(summary.project_remaining_tax_total);
  double balance_tax_total = 0.0;
  // In package mode the company-prepayment item is zeroed, and the tax item carries the package
  // deduction with the receipt count, so prepaid tax is not subtracted twice. In standard mode
  // each tax item counts 1 record when its total is nonzero.
  if (package.enabled) {
    f[7] = {0.0, 0};
    f[8] = {rf2(package.deduct_amount), static_cast<int64_t>(data.upstream_receipts.size())};
    balance_tax_total = rf2(package.deduct_amount);
  } else {
    f[7] = {company_prepayment_total, company_prepayment_total != 0 ? 1 : 0};
    f[8] = {remaining_total, remaining_total != 0 ? 1 : 0};
    balance_tax_total = remaining_total;
  }
  f[9] = {sum_amounts(data.project_deductions), static_cast<int64_t>(data.project_deductions.size())};

  // The tax details carried by the two tax items, flat and under `details`.
  // In package mode the company-prepayment figure stays the summary's (the
  // item amount is 0).
  Json details = Json::object();
  details["company_project_prepayment_total"] = company_prepayment_total;
  details["company_project_prepayment_by_category"] = summary.company_project_prepayment_by_category;
  details["project_bearing_tax_total"] = bearing_total;
  details["project_balance_excluded_prepayment_total"] = excluded_total;
  details["project_remaining_tax_total"] = remaining_total;
  details["project_remaining_tax_by_category"] = summary.project_remaining_tax_by_category;
  details["project_balance_tax_total"] = balance_tax_total;
  details["tax_deduction_mode"] = package.enabled ? "comprehensive_package" : "standard";
  details["tax_package_base_amount"] = package.enabled ? Json(package.base_amount) : Json();
  details["tax_package_rate"] = package.enabled && package.rate ? Json(*package.rate) : Json();
  details["tax_package_deduct_amount"] = package.enabled ? Json(package.deduct_amount) : Json();

  Json items = Json::array();
  double running = 0.0, increase_total = 0.0, decrease_total = 0.0;
  for (size_t i = 0; i < BALANCE_ITEM_DEFINITIONS.size(); ++i) {
    const ItemDefinition& d = BALANCE_ITEM_DEFINITIONS[i];
    double increase = 0.0, decrease = 0.0;
    switch (d.direction) {
      case Direction::Increase: increase = f[i].amount; break;
      case Direction::Decrease: decrease = f[i].amount; break;
      case Direction::Net:
        if (f[i].amount >= 0)
          increase = f[i].amount;
        else
          decrease = std::fabs(f[i].amount);
        break;
    }
    // running is rounded after every item, while the totals are summed unrounded and rounded once
    // after the loop. Example: receipts 100000, partner net -3000 and a management fee of 2000
    // give running balances of 100000, 97000, 97000 and 95000.
    running = rf2(running + increase - decrease);
    increase_total += increase;
    decrease_total += decrease;
    // Only the project_tax item is relabelled in package mode; its code and description stay the
    // same.
    const bool package_tax_item = package.enabled && std::string_view(d.code) == "project_tax";
    Json item = Json::object();
    item["code"] = d.code;
    item["label"] = package_tax_item ? "项目税费扣除" : d.label;
    item["increase_amount"] = increase;
    item["decrease_amount"] = decrease;
    item["running_balance"] = running;
    item["source_label"] = package_tax_item ? "项目税费扣除" : d.source_label;
    item["module_key"] = d.module_key;
    item["section_key"] = d.section_key ? Json(d.section_key) : Json();
    item["record_count"] = f[i].count;
    item["source_status"] = f[i].count > 0 ? "有效记录" : "尚无有效记录";
    item["description"] = d.description;
    // Both tax items get every details key flat on the item and the same object again under
    // details.
    if (std::string_view(d.code) == "company_project_prepayment" || std::string_view(d.code) == "project_tax") {
      for (const auto& [k, v] : details.items()) item[k] = v;
      item["details"] = details;
    }
    items.push_back(std::move(item));
  }
  increase_total = rf2(increase_total);
  decrease_total = rf2(decrease_total);

  Json j = Json::object();
  j["project_id"] = data.project.id;
  // available_balance is the rounded difference of the two rounded totals, not the last running
  // value.
  j["available_balance"] = rf2(increase_total - decrease_total);
  j["increase_total"] = increase_total;
  j["decrease_total"] = decrease_total;
  j["items"] = std::move(items);
  return j;
}

}  // namespace app::services::calc
