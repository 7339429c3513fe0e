#include "app/services/exports/project_figures.h"

#include <functional>
#include <set>

#include "app/db/database.h"
#include "app/services/calc/balance.h"
#include "app/services/calc/money.h"
#include "app/services/projects/projects.h"

namespace app::services::exports {

using calc::rf2;

double number_at(const Json& record, const char* key) {
  if (!record.is_object()) return 0;
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return 0;
  return it->get<double>();
}

namespace {

struct SettlementAmount {
  double amount = 0;
  std::string source;
};

struct SideContract {
  int64_t id = 0;
  std::string contract_no;
  double amount = 0;
  std::optional<double> final_amount;
};

// The amount of one side by the per-contract priority: a final settlement
// amount, else the process settlements naming the contract, else the
// provisional amount; the source is the one rule used or
// "per_contract_priority".
SettlementAmount per_contract_amount(const std::vector<SideContract>& contracts,
                                     const std::function<double(const SideContract&)>& process_of) {
  SettlementAmount out;
  std::set<std::string> used;
  double total = 0;
  for (const auto& c : contracts) {
    const double process = process_of(c);
    if (c.final_amount) {
      total += *c.final_amount;
      used.insert("final_confirmed");
    } else if (process > 0) {
      total += process;
      used.insert("process_settlement");
    } else {
      total += c.amount;
      used.insert("contract_temporary");
    }
  }
  out.amount = rf2(total);
  out.source = used.size() == 1 ? *used.begin() : "per_contract_priority";
  return out;
}

// Upstream settlements that name no contract: the first of final amounts,
// process settlements and the contract total that is available.
SettlementAmount priority_amount(const std::vector<SideContract>& contracts, double process_total,
                                 double contract_total) {
  double finals = 0;
  bool any_final = false;
  for (const auto& c : contracts)
    if (c.final_amount) {
      finals += *c.final_amount;
      any_final = true;
    }
  if (any_final) return {rf2(finals), "final_confirmed"};
  if (process_total > 0) return {rf2(process_total), "process_settlement"};
  return {rf2(contract_total), "contract_temporary"};
}

struct SettlementRows {
  std::vector<SideContract> upstream, downstream;
  std::vector<std::pair<std::string, double>> upstream_settlements;  // contract_source, amount
  std::vector<std::pair<int64_t, double>> downstream_settlements;    // contract id, amount
};

SettlementRows load_settlement_rows(db::Connection& conn, int64_t project_id) {
  SettlementRows s;
  conn.for_each(
      "SELECT id, direction, contract_no, amount_tax_included, final_settlement_amount FROM contracts "
      "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
      {project_id}, [&](const db::Row& r) {
        SideContract c{r.get_int("id"), r.get_text("contract_no"), r.get_double("amount_tax_included"), {}};
        if (!r.is_null("final_settlement_amount")) c.final_amount = r.get_double("final_settlement_amount");
        const std::string direction = r.get_text("direction");
        if (direction == "对上") s.upstream.push_back(c);
        if (direction == "对下") s.downstream.push_back(c);
      });
  conn.for_each(
      "SELECT contract_source, settlement_amount FROM upstream_settlements WHERE project_id = ? AND is_deleted = 0 "
      "ORDER BY id",
      {project_id},
      [&](const db::Row& r) { s.upstream_settlements.emplace_back(r.get_text("contract_source"), r.get_double("settlement_amount")); });
  conn.for_each(
      "SELECT downstream_contract_id, settlement_amount FROM downstream_settlements WHERE project_id = ? "
      "AND is_deleted = 0 ORDER BY id",
      {project_id}, [&](const db::Row& r) {
        s.downstream_settlements.emplace_back(r.get_int("downstream_contract_id", -1), r.get_double("settlement_amount"));
      });
  return s;
}

double sum_amounts(const std::vector<SideContract>& contracts) {
  double t = 0;
  for (const auto& c : contracts) t += c.amount;
  return rf2(t);
}

// The partner net of the summary: the effect decides, else the direction.
double partner_amount(const std::vector<calc::PartnerTransactionRow>& rows) {
  static const std::set<std::string> kIn = {"来", "收入", "补入", "转入", "资源方转入"};
  static const std::set<std::string> kOut = {"往", "支付", "支出", "转出", "支付给资源方"};
  double net = 0;
  for (const auto& r : rows) {
    const double amount = r.amount.value_or(0);
    const std::string effect = r.direction_effect.value_or("");
    const std::string direction = r.direction.value_or("");
    if (effect == "增加余额" || (effect != "减少余额" && kIn.count(direction)))
      net += amount;
    else if (effect == "减少余额" || kOut.count(direction))
      net -= amount;
  }
  return rf2(net);
}

double balance_item(const Json& balance, const std::string& code, const char* key) {
  for (const auto& item : balance["items"])
    if (item["code"] == code) return number_at(item, key);
  return 0;
}

Json build_summary(const ReportFigures& f, const SettlementRows& s) {
  const calc::ProjectData& data = f.engine.data;
  Json j = f.engine.summary.record;  // the tax summary keys, as the engine gives them
  for (const char* key : {"project_no", "project_name", "created_at", "project_manager_name", "undertaking_source",
                          "project_status", "settlement_main_mode", "management_fee_calc_method",
                          "income_tax_handling", "vat_tax_method", "rule_version", "owner_unit_name",
                          "archive_status"})
    j[key] = f.project.contains(key) ? f.project[key] : Json();
  j["project_id"] = data.project.id;
  const std::string manager = f.project.value("manager_name", Json("")).is_string()
                                  ? f.project.value("manager_name", std::string())
                                  : std::string();
  j["manager_name"] = manager.empty() ? f.project.value("project_manager_name", Json()) : Json(manager);

  double upstream_total = sum_amounts(s.upstream);
  if (upstream_total == 0) upstream_total = data.project.contract_amount;
  const double downstream_total = sum_amounts(s.downstream);
  for (const char* key : {"contract_amount", "contract_temporary_amount", "upstream_contract_amount",
                          "upstream_contract_temporary_amount"})
    j[key] = upstream_total;
  j["downstream_contract_amount"] = downstream_total;
  j["downstream_contract_temporary_amount"] = downstream_total;

  double upstream_process = 0;
  bool any_named = false;
  for (const auto& [source, amount] : s.upstream_settlements) {
    upstream_process += amount;
    if (!source.empty()) any_named = true;
  }
  SettlementAmount up;
  if ((upstream_process > 0 && !any_named) || s.upstream.empty())
    up = priority_amount(s.upstream, upstream_process, upstream_total);
  else
    up = per_contract_amount(s.upstream, [&](const SideContract& c) {
      double t = 0;
      for (const auto& [source, amount] : s.upstream_settlements)
        if (source == c.contract_no) t += amount;
      return t;
    });
  SettlementAmount down{0, "contract_temporary"};
  if (!s.downstream.empty())
    down = per_contract_amount(s.downstream, [&](const SideContract& c) {
      double t = 0;
      for (const auto& [id, amount] : s.downstream_settlements)
        if (id == c.id) t += amount;
      return t;
    });
  j["upstream_settlement_amount"] = up.amount;
  j["upstream_settlement_amount_source"] = up.source;
  j["downstream_settlement_amount"] = down.amount;
  j["downstream_settlement_amount_source"] = down.source;

  double receipts = 0, payments = 0, deductions = 0;
  for (const auto& r : data.upstream_receipts) receipts += r.amount.value_or(0);
  for (const auto& r : data.downstream_payments) payments += r.amount.value_or(0) + r.fee_amount.value_or(0);
  for (const auto& r : data.project_deductions) deductions += r.amount.value_or(0);
  j["receipt_amount"] = rf2(receipts);
  j["payment_amount"] = rf2(payments);
  j["deduction_amount"] = rf2(deductions);
  j["owner_debt_amount"] = rf2(up.amount - rf2(receipts));
  j["other_income_amount"] = 0.0;
  j["positive_adjustment_amount"] = balance_item(f.balance, "positive_adjustment", "increase_amount");
  j["partner_amount"] = partner_amount(data.partner_transactions);
  const double tax_deduction = rf2(balance_item(f.balance, "company_project_prepayment", "decrease_amount") +
                                   balance_item(f.balance, "project_tax", "decrease_amount"));
  j["tax_to_deduct"] = tax_deduction;
  j["tax_deduction_amount"] = tax_deduction;

  const calc::ManagementFee& fee = f.engine.fee;
  j["management_fee"] = fee.deducted_amount;
  j["management_fee_due"] = fee.due_amount;
  j["management_fee_adjustment"] = fee.adjustment_amount;
  j["management_fee_mode"] = fee.calc_method;
  j["management_fee_base_source"] = fee.base_source;
  j["management_fee_base_amount"] = fee.base_amount;
  j["management_fee_deducted"] = fee.deducted_amount;
  j["management_fee_undeducted"] = fee.undeducted_amount;
  j["management_fee_over_deducted"] = fee.over_deducted_amount;

  // The guarantee's own keys under the summary's names.
  static const std::pair<const char*, const char*> kGuaranteeKeys[] = {
      {"guarantee_balance", "guarantee_balance"}, {"guarantee_mode", "guarantee_mode"},
      {"guarantee_base_source", "base_source"},   {"guarantee_base_amount", "base_amount"},
      {"guarantee_due", "due_amount"},            {"guarantee_deducted", "deducted_amount"},
      {"guarantee_released", "released_amount"},  {"guarantee_undeducted", "undeducted_amount"},
      {"guarantee_over_deducted", "over_deducted_amount"}, {"guarantee_can_refund", "can_refund"},
      {"guarantee_missing_document_count", "missing_document_count"}, {"guarantee_status", "status"}};
  for (const auto& [summary_key, guarantee_key] : kGuaranteeKeys) j[summary_key] = f.guarantee[guarantee_key];

  j["available_balance"] = f.balance["available_balance"];
  j["balance_increase_total"] = f.balance["increase_total"];
  j["balance_decrease_total"] = f.balance["decrease_total"];
  return j;
}

}  // namespace

ReportFigures compute_report_figures(int64_t project_id) {
  ReportFigures f;
  SettlementRows settlements;
  {
    db::Connection conn = db::get_connection();
    f.project = projects::project_detail(conn, project_id);
    settlements = load_settlement_rows(conn, project_id);
  }
  f.engine = taxes::compute_project_figures(project_id);
  f.guarantee = calc::to_json(calc::calculate_guarantee(f.engine.data));
  f.balance = calc::calculate_project_balance(f.engine.data, f.engine.summary, f.engine.package);
  f.summary = build_summary(f, settlements);
  return f;
}

}  // namespace app::services::exports
