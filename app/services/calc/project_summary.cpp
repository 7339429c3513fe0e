/*
 * Builds the project summary, the two-sided progress view and the dashboard from one project's
 * loaded rows and from results computed elsewhere: the tax summary record, balance items,
 * management fee and guarantee. calculate_project_summary copies project fields, totals contracts,
 * receipts, payments, deductions and partner flows, and picks each side's settlement amount by a
 * final, then process, then provisional priority. It then lifts figures out of the balance, tax,
 * fee and guarantee JSON by key. calculate_project_horizontal_progress turns each side's four
 * registration steps into counts and rf2 totals and flags gaps and shortfalls. project_dashboard
 * takes a finished summary and progress and adds tax fields, penalties, archive document lists and
 * occurred exceptions.
 */
#include "app/services/calc/project_summary.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "app/services/calc/money.h"
#include "app/services/calc/tax_rules.h"

namespace app::services::calc {

namespace {

// A null column counts as 0 in every sum of this file.
double value_or_zero(const OptReal& v) { return v.value_or(0.0); }

// A value of a JSON record, null when absent.
Json key_of(const Json& record, const char* key) {
  // Non-object records and absent keys both give JSON null, so a missing field is copied into the
  // output as null rather than failing.
  if (!record.is_object()) return Json();
  auto it = record.find(key);
  return it == record.end() ? Json() : *it;
}

double number_of(const Json& record, const char* key) {
  Json v = key_of(record, key);
  // Null, text and any other non-number all read as 0.
  return v.is_number() ? v.get<double>() : 0.0;
}

// Returns the first item whose code matches, or nullptr when none does; the pointer refers into
// the balance document and is only usable while that document lives.
const Json* balance_item(const Json& balance, std::string_view code) {
  for (const auto& item : balance["items"])
    if (item["code"] == code) return &item;
  return nullptr;
}

double balance_item_amount(const Json& balance, std::string_view code, const char* key) {
  const Json* item = balance_item(balance, code);
  // A missing item and a non-numeric field both give 0, so an absent balance line simply adds
  // nothing.
  return item ? number_of(*item, key) : 0.0;
}

bool is_direction(const ContractRow& c, std::string_view direction) { return c.direction && *c.direction == direction; }

// Per-contract priority over the contracts of one side in id order: a final
// settlement amount, else the contract's process settlements above 0, else
// its provisional amount.
SettlementAmount per_contract_amount(const std::vector<const ContractRow*>& contracts,
                                     const std::function<double(const ContractRow&)>& process_of) {
  // Collects the rule each contract used. The source is that rule's name when all contracts used
  // one rule, and "per_contract_priority" when they mixed. Example: contract A final 100 and
  // contract B with settlements of 50 give 150.00, per_contract_priority.
  std::set<std::string> used;
  double total = 0;
  for (const ContractRow* c : contracts) {
    const double process = process_of(*c);
    // A final settlement that is present wins even when it is 0. A process total only counts when
    // above 0, so zero or negative settlements fall through to the provisional amount.
    if (c->final_settlement_amount) {
      total += *c->final_settlement_amount;
      used.insert("final_confirmed");
    } else if (process > 0) {
      total += process;
      used.insert("process_settlement");
    } else {
      total += value_or_zero(c->amount_tax_included);
      used.insert("contract_temporary");
    }
  }
  // With no contracts the set stays empty and the result would be 0 labelled
  // per_contract_priority; both callers here handle the empty case before calling.
  return {rf2(total), used.size() == 1 ? *used.begin() : "per_contract_priority"};
}

// Pointers into data.contracts, in their stored order; they are only usable as long as data lives.
std::vector<const ContractRow*> side_contracts(const ProjectData& data, std::string_view direction) {
  std::vector<const ContractRow*> out;
  for (const auto& c : data.contracts)
    if (is_direction(c, direction)) out.push_back(&c);
  return out;
}

// Provisional total of one side, nulls as 0, rounded once after summing.
double contract_total(const std::vector<const ContractRow*>& contracts) {
  double t = 0;
  for (const ContractRow* c : contracts) t += value_or_zero(c->amount_tax_included);
  return rf2(t);
}

// Contracts without a final settlement contribute 0 to this total.
double final_total(const std::vector<const ContractRow*>& contracts) {
  double t = 0;
  for (const ContractRow* c : contracts) t += value_or_zero(c->final_settlement_amount);
  return rf2(t);
}

template <class Row>
double sum_of(const std::vector<Row>& rows, OptReal Row::*field) {
  // Unrounded sum; each caller applies rf2 itself.
  double t = 0;
  for (const auto& r : rows) t += value_or_zero(r.*field);
  return t;
}

double upstream_process_total(const ProjectData& data) {
  return sum_of(data.upstream_settlements, &UpstreamSettlementRow::settlement_amount);
}
double downstream_process_total(const ProjectData& data) {
  return sum_of(data.downstream_settlements, &DownstreamSettlementRow::settlement_amount);
}

}  // namespace

SettlementAmount upstream_settlement_amount(const ProjectData& data, double upstream_contract_total) {
  const auto contracts = side_contracts(data, "对上");
  const double process = upstream_process_total(data);
  const bool any_named = std::any_of(data.upstream_settlements.begin(), data.upstream_settlements.end(),
                                     [](const UpstreamSettlementRow& s) { return s.contract_source && !s.contract_source->empty(); });
  // The project-wide rule applies when there are no upstream contracts. It also applies when
  // settlements total above 0 but none names a contract source, so they cannot be matched to
  // contracts.
  if ((process > 0 && !any_named) || contracts.empty()) {
    const bool any_final = std::any_of(contracts.begin(), contracts.end(),
                                       [](const ContractRow* c) { return c->final_settlement_amount.has_value(); });
    // One final amount makes the whole side final: final_total then counts the contracts without a
    // final amount as 0.
    if (any_final) return {final_total(contracts), "final_confirmed"};
    if (process > 0) return {rf2(process), "process_settlement"};
    // calculate_project_summary passes the upstream contract total or, when that is 0, the
    // project's contract_amount.
    return {rf2(upstream_contract_total), "contract_temporary"};
  }
  return per_contract_amount(contracts, [&](const ContractRow& c) {
    double t = 0;
    for (const auto& s : data.upstream_settlements)
      if (s.contract_source.value_or("") == c.contract_no.value_or("")) t += value_or_zero(s.settlement_amount);
    return t;
  });
}

SettlementAmount downstream_settlement_amount(const ProjectData& data) {
  const auto contracts = side_contracts(data, "对下");
  // No downstream contracts gives 0 with the contract_temporary source, even when downstream
  // settlements exist.
  if (contracts.empty()) return {0.0, "contract_temporary"};
  return per_contract_amount(contracts, [&](const ContractRow& c) {
    double t = 0;
    for (const auto& s : data.downstream_settlements)
      if (s.downstream_contract_id == c.id) t += value_or_zero(s.settlement_amount);
    return t;
  });
}

// direction_effect decides first, and the direction word is read only when the effect is neither
// balance phrase. An unknown direction gives 0, which drops the row from the net.
int partner_sign_for_summary(const PartnerTransactionRow& row) {
  static const std::set<std::string> kIn = {"来", "收入", "补入", "转入", "资源方转入"};
  static const std::set<std::string> kOut = {"往", "支付", "支出", "转出", "支付给资源方"};
  const std::string effect = row.direction_effect.value_or("");
  if (effect == "增加余额") return 1;
  if (effect == "减少余额") return -1;
  const std::string direction = row.direction.value_or("");
  if (kIn.count(direction)) return 1;
  if (kOut.count(direction)) return -1;
  return 0;
}

double partner_net_for_summary(const std::vector<PartnerTransactionRow>& rows) {
  double net = 0;
  // Example: a 来 row of 500 and a 支付 row of 200 net to 300.00.
  for (const auto& r : rows) net += partner_sign_for_summary(r) * value_or_zero(r.amount);
  return rf2(net);
}

Json calculate_project_summary(const SummaryInputs& in) {
  const ProjectData& data = in.data;
  const Json& project = in.project;
  const Json& tax = in.tax.record;
  Json j = Json::object();
  j["project_id"] = data.project.id;
  // Every listed key is written to the output; a key the project record lacks becomes null.
  for (const char* key : {"project_no", "project_name", "created_at", "project_manager_name", "undertaking_source",
                          "project_status", "settlement_main_mode", "management_fee_calc_method",
                          "income_tax_handling", "vat_tax_method", "rule_version", "owner_unit_name"})
    j[key] = key_of(project, key);
  Json manager = key_of(project, "manager_name");
  // Falls back to project_manager_name when manager_name is absent, not text, or empty.
  j["manager_name"] = (manager.is_string() && !manager.get<std::string>().empty())
                          ? manager
                          : key_of(project, "project_manager_name");
  for (const char* key : {"rule_confirm_status", "rule_confirm_status_label", "rule_confirmed_by",
                          "rule_confirmed_by_user_id", "rule_confirmed_at", "rule_confirm_note", "rule_confirm_method",
                          "is_rule_confirmed", "balance_basis_label"})
    j[key] = key_of(project, key);

  const auto upstream = side_contracts(data, "对上");
  const auto downstream = side_contracts(data, "对下");
  double upstream_total = contract_total(upstream);
  // A contract total of exactly 0, whether from no upstream contracts or from contracts summing to
  // 0, falls back to the project's contract_amount. The four keys below and the settlement choice
  // all use this fallback value.
  if (upstream_total == 0) upstream_total = data.project.contract_amount;
  const double downstream_total = contract_total(downstream);
  for (const char* key : {"contract_amount", "contract_temporary_amount", "upstream_contract_amount",
                          "upstream_contract_temporary_amount"})
    j[key] = upstream_total;
  j["upstream_contract_final_settlement_amount"] = final_total(upstream);
  j["downstream_contract_final_settlement_amount"] = final_total(downstream);
  // Raw process settlement sums, reported whichever source the settlement rule picks.
  j["upstream_process_settlement_amount"] = rf2(upstream_process_total(data));
  j["downstream_process_settlement_amount"] = rf2(downstream_process_total(data));
  const SettlementAmount up = upstream_settlement_amount(data, upstream_total);
  const SettlementAmount down = downstream_settlement_amount(data);
  j["upstream_settlement_amount"] = up.amount;
  j["upstream_settlement_amount_source"] = up.source;
  j["downstream_settlement_amount"] = down.amount;
  j["downstream_settlement_amount_source"] = down.source;
  j["downstream_contract_amount"] = downstream_total;
  j["downstream_contract_temporary_amount"] = downstream_total;

  const double receipts = rf2(sum_of(data.upstream_receipts, &AmountRow::amount));
  double payments = 0;
  // Each payment's fee_amount is included here, unlike the progress payment step, which sums
  // amount only.
  for (const auto& p : data.downstream_payments) payments += value_or_zero(p.amount) + value_or_zero(p.fee_amount);
  // The chosen settlement amount, not the contract amount, is the base of the owner debt: a
  // settlement of 1000 with receipts of 600 gives 400.00.
  j["owner_debt_amount"] = rf2(up.amount - receipts);
  j["receipt_amount"] = receipts;
  // Always 0.
  j["other_income_amount"] = 0.0;
  // Read from the balance's positive_adjustment line, not from data.positive_adjustments.
  j["positive_adjustment_amount"] = balance_item_amount(in.balance, "positive_adjustment", "increase_amount");
  j["payment_amount"] = rf2(payments);
  j["partner_amount"] = partner_net_for_summary(data.partner_transactions);
  j["deduction_amount"] = rf2(sum_of(data.project_deductions, &AmountRow::amount));
  // The decreases of the company_project_prepayment and project_tax balance lines, summed and
  // rounded; both output keys carry this same figure.
  const double tax_deduction = rf2(balance_item_amount(in.balance, "company_project_prepayment", "decrease_amount") +
                                   balance_item_amount(in.balance, "project_tax", "decrease_amount"));
  j["tax_to_deduct"] = tax_deduction;
  j["tax_deduction_amount"] = tax_deduction;
  const Json* tax_item = balance_item(in.balance, "project_tax");
  // Without a project_tax line the mode defaults to "standard" and the package amount is null.
  j["tax_deduction_mode"] = tax_item ? key_of(*tax_item, "tax_deduction_mode") : Json("standard");
  j["tax_package_deduct_amount"] = tax_item ? key_of(*tax_item, "tax_package_deduct_amount") : Json();
  j["tax_package_enabled"] = in.tax.comprehensive_package_enabled;
  j["project_tax_manual_deducted_amount"] = key_of(tax, "project_tax_deducted_amount");
  // Each tax field is copied verbatim from the tax summary record, null when absent.
  for (const char* key :
       {"project_tax_measure_total", "project_tax_operating_total", "project_tax_balance_measure_total",
        "project_bearing_tax_total", "company_bearing_tax_total", "tax_bearing_gross_total",
        "project_balance_excluded_prepayment_total", "project_balance_pending_prepayment_total",
        "company_project_prepayment_total", "project_remaining_tax_total", "project_balance_tax_total",
        "project_tax_measure_total_without_income_tax", "project_tax_deducted_amount", "tax_to_balance",
        "agreed_comprehensive_package_rate", "actual_comprehensive_tax_base", "actual_comprehensive_tax_amount",
        "actual_comprehensive_tax_rate", "actual_comprehensive_tax_rate_status", "project_tax_to_supplement",
        "project_tax_to_refund", "vat_rate", "vat_levy_rate", "prepaid_vat_rate", "surcharge_tax_rate",
        "project_surcharge_tax_rate", "institution_surcharge_tax_rate", "effective_surcharge_reduction_rate",
        "prepaid_income_tax_rate", "income_tax_measure_rate", "prepaid_vat", "prepaid_surcharge",
        "prepaid_income_tax", "vat_to_pay", "surcharge_to_pay", "income_tax_to_pay", "income_tax_to_balance",
        "income_tax_measure_total", "contract_stamp_tax", "upstream_contract_stamp_tax",
        "downstream_contract_stamp_tax", "other_contract_stamp_tax", "water_conservancy_fund", "union_fund",
        "other_tax", "vat_offset_balance", "vat_pay_or_credit_balance", "vat_offset_signed_balance"})
    j[key] = key_of(tax, key);

  const ManagementFee& fee = in.fee;
  // management_fee and management_fee_deducted both carry the deducted amount, not the due amount.
  j["management_fee"] = fee.deducted_amount;
  j["management_fee_due"] = fee.due_amount;
  j["management_fee_adjustment"] = fee.adjustment_amount;
  j["management_fee_mode"] = fee.calc_method;
  j["management_fee_base_source"] = fee.base_source;
  j["management_fee_base_amount"] = fee.base_amount;
  j["management_fee_deducted"] = fee.deducted_amount;
  j["management_fee_undeducted"] = fee.undeducted_amount;
  j["management_fee_over_deducted"] = fee.over_deducted_amount;

  const Json guarantee = to_json(in.guarantee);
  static const std::pair<const char*, const char*> kGuaranteeKeys[] = {
      {"guarantee_balance", "guarantee_balance"}, {"guarantee_mode", "guarantee_mode"},
      {"guarantee_base_source", "base_source"},   {"guarantee_base_amount", "base_amount"},
      {"guarantee_due", "due_amount"},            {"guarantee_deducted", "deducted_amount"},
      {"guarantee_released", "released_amount"},  {"guarantee_undeducted", "undeducted_amount"},
      {"guarantee_over_deducted", "over_deducted_amount"}, {"guarantee_can_refund", "can_refund"},
      {"guarantee_missing_document_count", "missing_document_count"}, {"guarantee_status", "status"}};
  // Renames the guarantee's own keys to the summary's guarantee_ keys; the values pass through
  // unchanged.
  for (const auto& [summary_key, guarantee_key] : kGuaranteeKeys) j[summary_key] = guarantee[guarantee_key];

  // Balance totals are copied as they are, null when the balance lacks them.
  j["available_balance"] = key_of(in.balance, "available_balance");
  j["balance_increase_total"] = key_of(in.balance, "increase_total");
  j["balance_decrease_total"] = key_of(in.balance, "decrease_total");
  j["archive_status"] = key_of(project, "archive_status");
  return j;
}

// ---- progress

namespace {

// One registration step: its record count, its rf2 total, and an optional warning label that
// overrides the done and empty states.
struct Step {
  const char* key;
  const char* label;
  int64_t count = 0;
  double amount = 0;
  std::string warn_label;  // non-empty: the step is marked "warn"
};

template <class Row>
Step make_step(const char* key, const char* label, const std::vector<Row>& rows, OptReal Row::*field) {
  // count is the number of rows even when their amounts are null, so a step with rows counts as
  // recorded even at amount 0.
  return Step{key, label, static_cast<int64_t>(rows.size()), rf2(sum_of(rows, field)), {}};
}

Step contract_step(const ProjectData& data, std::string_view direction) {
  const auto contracts = side_contracts(data, direction);
  return Step{"contract", "合同登记", static_cast<int64_t>(contracts.size()), contract_total(contracts), {}};
}

struct Side {
  const char* title;
  std::vector<Step> steps;
  std::vector<std::string> items;
};

// A step counts as recorded by row count, never by amount.
bool has(const Step& s) { return s.count > 0; }

// "开票低于结算 ￥200,000.00": the later step falls short of the earlier one.
void check_short(Side& side, const Step& earlier, Step& later, const char* warn_label, const char* item) {
  // Compares only when both steps have rows, and the shortfall is shown rounded. Example:
  // settlement 1,000,000.00 against invoices of 800,000.00 warns the invoice step and adds
  // ￥200,000.00 to the item.
  if (has(earlier) && has(later) && later.amount < earlier.amount) {
    later.warn_label = warn_label;
    side.items.push_back(std::string(item) + " " + money_text(rf2(earlier.amount - later.amount)));
  }
}

// Subcontractor steps above their owner-side counterpart.
void check_cross(Side& down, Step& down_step, const Step& up_step, const char* down_label, const char* up_label) {
  // The owner-side step may have no rows; its amount is then 0, so any positive subcontractor
  // amount warns.
  if (!has(down_step)) return;
  const double diff = rf2(down_step.amount - up_step.amount);
  if (diff > 0) {
    down_step.warn_label = "高于对上";
    down.items.push_back(std::string(down_label) + "高于" + up_label + " " + money_text(diff));
  }
}

Json side_json(const Side& side) {
  Json steps = Json::array();
  int completed = 0;
  for (const Step& s : side.steps) {
    if (has(s)) ++completed;
    // warn takes precedence over done, and a warned step with rows still counts as completed.
    const std::string state = !s.warn_label.empty() ? "warn" : has(s) ? "done" : "empty";
    const std::string status = !s.warn_label.empty() ? s.warn_label : has(s) ? "已录入" : "未录入";
    steps.push_back(Json{{"key", s.key},           {"label", s.label},   {"record_count", s.count},
                         {"amount", s.amount},     {"has_record", has(s)}, {"state", state},
                         {"status_label", status}});
  }
  std::string tip;
  // Items are joined with a full-width semicolon in the order they were pushed.
  for (const auto& item : side.items) tip += (tip.empty() ? "" : "；") + item;
  Json j = Json::object();
  j["title"] = side.title;
  j["steps"] = std::move(steps);
  j["completed_count"] = completed;
  // Each side always has four steps; 3 recorded steps give a completion_rate of 75.0, rounded to
  // one decimal.
  j["total_count"] = 4;
  j["completion_rate"] = round_float(completed / 4.0 * 100.0, 1);
  j["status_items"] = side.items;
  j["status_tip"] = tip.empty() ? "暂无" : tip;
  return j;
}

}  // namespace

Json calculate_project_horizontal_progress(const ProjectData& data) {
  // Step order matters: the checks below reach steps by index (0 contract, 1 settlement, 2
  // invoice, 3 receipt or payment).
  Side up{"对上：合同 / 结算 / 开票 / 到款",
          {contract_step(data, "对上"),
           make_step("settlement", "结算确认", data.upstream_settlements, &UpstreamSettlementRow::settlement_amount),
           make_step("invoice", "开票登记", data.upstream_invoices, &UpstreamInvoiceRow::amount_tax_included),
           make_step("receipt", "到款登记", data.upstream_receipts, &AmountRow::amount)},
          {}};
  // The payment step sums amount only; fee_amount is left out of the progress figure.
  Side down{"对下：合同 / 结算 / 收票 / 付款",
            {contract_step(data, "对下"),
             make_step("settlement", "结算确认", data.downstream_settlements,
                       &DownstreamSettlementRow::settlement_amount),
             make_step("invoice", "收票登记", data.downstream_invoices, &DownstreamInvoiceRow::amount_tax_included),
             make_step("payment", "付款登记", data.downstream_payments, &DownstreamPaymentRow::amount)},
            {}};
  {
    // These references into the steps vectors remain usable because the vectors are not resized
    // after construction.
    Step &contract = up.steps[0], &settlement = up.steps[1], &invoice = up.steps[2], &receipt = up.steps[3];
    if (has(contract) && !has(settlement)) up.items.push_back("已录入合同，未录入结算");
    if (has(settlement) && !has(invoice)) up.items.push_back("已录入结算，未录入开票");
    if (has(invoice) && !has(receipt)) up.items.push_back("已录入开票，未录入到款");
    check_short(up, settlement, invoice, "低于结算", "开票低于结算");
    check_short(up, invoice, receipt, "低于开票", "到款低于开票");
  }
  {
    Step &contract = down.steps[0], &settlement = down.steps[1], &invoice = down.steps[2], &payment = down.steps[3];
    if (has(contract) && !has(settlement)) down.items.push_back("已录入合同，未录入结算");
    if (has(settlement) && !has(payment)) down.items.push_back("已录入结算，未录入付款");
    // On this side payment is expected before invoices. A missing invoice is reported only once
    // payments exist, and invoices are checked against payments rather than against the
    // settlement.
    if (has(payment) && !has(invoice)) down.items.push_back("已录入付款，收票待补录");
    check_short(down, payment, invoice, "低于付款", "收票低于付款");
    check_short(down, settlement, payment, "低于结算", "付款低于结算");
    // The cross checks read the upstream steps built above and set warnings only on downstream
    // steps.
    check_cross(down, contract, up.steps[0], "对下合同总额", "对上合同金额");
    check_cross(down, settlement, up.steps[1], "对下结算金额", "对上结算金额");
  }
  return Json{{"upstream", side_json(up)}, {"downstream", side_json(down)}};
}

// ---- dashboard

const std::vector<std::string>& required_archive_documents() {
  // Only these four names are listed on the dashboard; archive rows naming anything else are
  // skipped.
  static const std::vector<std::string> kDocuments = {"中标文件", "合同文件", "结算文件", "验收文件"};
  return kDocuments;
}

std::string archive_document_name(const std::string& stored) {
  const std::string name = trim_copy(stored);
  // The name is passed through trim_copy, and the alias 中标通知书 is folded into 中标文件.
  return name == "中标通知书" ? "中标文件" : name;
}

std::string archive_status_name(const std::string& stored) {
  const std::string s = trim_copy(stored);
  if (s == "已交") return "已交回";
  // An empty status counts as not returned; any other unmapped status passes through unchanged.
  if (s.empty() || s == "待补" || s == "未交") return "未交回";
  if (s == "无此资料") return "不适用";
  return s;
}

std::string exception_type_name(const std::string& stored) {
  // Both 公司被仲裁/起诉 and 公司被起诉 map to 公司诉讼; unlisted types pass through trim_copy only.
  static const std::map<std::string, std::string> kAliases = {{"公司被行政处罚", "行政处罚"},
                                                              {"公司被甲方约谈", "甲方约谈"},
                                                              {"公司被仲裁", "公司仲裁"},
                                                              {"公司被仲裁/起诉", "公司诉讼"},
                                                              {"公司被起诉", "公司诉讼"}};
  const std::string type = trim_copy(stored);
  auto it = kAliases.find(type);
  return it == kAliases.end() ? type : it->second;
}

// Null proposed amounts count as 0.
double penalty_total(const std::vector<PenaltyRow>& rows) { return rf2(sum_of(rows, &PenaltyRow::proposed_amount)); }

Json occurred_exceptions(const std::vector<ExceptionRow>& rows) {
  std::vector<const ExceptionRow*> occurred;
  for (const auto& r : rows)
    if (r.is_occurred.value_or("") == "是") occurred.push_back(&r);
  // Highest id first.
  std::sort(occurred.begin(), occurred.end(), [](const ExceptionRow* a, const ExceptionRow* b) { return a->id > b->id; });
  // Null columns become JSON null rather than empty text or 0.
  auto text = [](const OptText& t) { return t ? Json(*t) : Json(); };
  auto real = [](const OptReal& v) { return v ? Json(*v) : Json(); };
  Json out = Json::array();
  for (const ExceptionRow* r : occurred)
    out.push_back(Json{{"exception_type", exception_type_name(r->exception_type.value_or(""))},
                       {"is_occurred", text(r->is_occurred)},
                       {"occur_date", text(r->occur_date)},
                       {"description", text(r->description)},
                       {"company_penalty_amount", real(r->company_penalty_amount)},
                       {"proposed_penalty_amount", real(r->proposed_penalty_amount)},
                       {"is_handled", text(r->is_handled)},
                       {"remark", text(r->remark)}});
  return out;
}

Json project_dashboard(Json summary, const TaxSummary& tax, Json progress, const ProjectIncidents& incidents) {
  // These fields come from the tax record, null when absent, and overwrite any key of the same
  // name already in the summary.
  for (const char* key : {"output_tax", "input_tax", "simple_vat_sales_amount",
                          "simple_vat_deductible_subcontract_amount", "simple_vat_tax_base",
                          "simple_vat_full_payable_reference", "simple_vat_payable", "tax_gap",
                          "vat_pay_or_credit_balance", "vat_offset_signed_balance", "vat_offset_balance",
                          "vat_input_credit_balance", "prepaid_vat_carryforward"})
    summary[key] = key_of(tax.record, key);
  summary["horizontal_progress"] = std::move(progress);
  summary["project_penalty_amount"] = penalty_total(incidents.penalties);
  // Each required document once per list of a status it has, in the order
  // of first appearance.
  Json submitted = Json::array(), pending = Json::array(), not_required = Json::array();
  const auto& required = required_archive_documents();
  for (const auto& row : incidents.archives) {
    const std::string name = archive_document_name(row.document_name.value_or(""));
    if (std::find(required.begin(), required.end(), name) == required.end()) continue;
    const std::string status = archive_status_name(row.archive_status.value_or(""));
    // A status outside the three normalized ones leaves list null, so the row adds nothing.
    Json* list = status == "已交回" ? &submitted : status == "未交回" ? &pending : status == "不适用" ? &not_required : nullptr;
    if (list && std::find(list->begin(), list->end(), Json(name)) == list->end()) list->push_back(name);
  }
  summary["archive_submitted_documents"] = std::move(submitted);
  summary["archive_pending_documents"] = std::move(pending);
  summary["archive_not_required_documents"] = std::move(not_required);
  summary["exceptions"] = occurred_exceptions(incidents.exceptions);
  return summary;
}

}  // namespace app::services::calc
