#include "app/services/records/receipt_deductions.h"

#include "app/core/strings.h"
#include "app/services/calc/management_fee.h"
#include "app/services/calc/money.h"
#include "app/services/calc/records/receipt_deductions.h"
#include "app/services/taxes/tax_sync.h"

namespace app::services::records {

namespace calcr = calc::records;

namespace {

std::optional<double> opt_real(const db::Row& r, const char* col) {
  if (r.is_null(col)) return std::nullopt;
  return r.get_double(col);
}
std::optional<std::string> opt_str(const db::Row& r, const char* col) {
  if (r.is_null(col)) return std::nullopt;
  return r.get_text(col);
}

bool is_upstream_direction(const std::string& d) { return d == "对上" || d == "upstream"; }

struct LoadedProject {
  calc::ProjectData data;
  std::string withholding_method;
  std::string trigger;
  std::vector<calcr::Receipt> receipts;
  std::vector<calcr::DeductionRow> fee_rows;
  std::vector<calcr::DeductionRow> guarantee_rows;
  std::vector<calcr::Plan> fee_plans;
  std::vector<calcr::Plan> guarantee_plans;
  double receipt_base = 0;
  double guarantee_contract_base = 0;
};

std::vector<calcr::Plan> load_plans(db::Connection& conn, const char* sql, int64_t project_id) {
  std::vector<calcr::Plan> plans;
  for (const auto& r : conn.fetch_all(sql, {project_id}))
    plans.push_back({r.get_int("id"), r.get_int("trigger_value"), trim(r.get_text("deduct_type")),
                     r.get_double("deduct_value")});
  return plans;
}

std::optional<LoadedProject> load(db::Connection& conn, int64_t project_id) {
  auto p = conn.fetch_one(
      "SELECT id, customer_company_id, contract_amount, management_fee_rate, management_fee_calc_method, "
      "fixed_management_fee_amount, management_fee_cap_amount, management_fee_method, management_fee_trigger, "
      "guarantee_mode, guarantee_rate, guarantee_amount, settlement_main_mode, mode_params_json "
      "FROM projects WHERE id = ? AND is_deleted = 0",
      {project_id});
  if (!p) return std::nullopt;
  LoadedProject lp;
  auto& pr = lp.data.project;
  pr.id = project_id;
  pr.contract_amount = p->get_double("contract_amount");
  pr.management_fee_rate = opt_real(*p, "management_fee_rate");
  pr.management_fee_calc_method = opt_str(*p, "management_fee_calc_method");
  pr.fixed_management_fee_amount = opt_real(*p, "fixed_management_fee_amount");
  pr.management_fee_cap_amount = opt_real(*p, "management_fee_cap_amount");
  pr.guarantee_mode = opt_str(*p, "guarantee_mode");
  pr.guarantee_rate = opt_real(*p, "guarantee_rate");
  pr.guarantee_amount = opt_real(*p, "guarantee_amount");
  pr.settlement_main_mode = opt_str(*p, "settlement_main_mode");
  pr.mode_params_json = opt_str(*p, "mode_params_json");
  lp.withholding_method = p->get_text("management_fee_method");
  lp.trigger = trim(p->get_text("management_fee_trigger"));

  for (const auto& r : conn.fetch_all(
           "SELECT id, direction, amount_tax_included, final_settlement_amount FROM contracts "
           "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
           {project_id}))
    lp.data.contracts.push_back({r.get_int("id"), opt_str(r, "direction"), opt_real(r, "amount_tax_included"),
                                 opt_real(r, "final_settlement_amount")});
  for (const auto& r : conn.fetch_all(
           "SELECT id, settlement_amount, settlement_node FROM upstream_settlements "
           "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
           {project_id}))
    lp.data.upstream_settlements.push_back(
        {r.get_int("id"), opt_real(r, "settlement_amount"), opt_str(r, "settlement_node")});
  for (const auto& r : conn.fetch_all(
           "SELECT id, receipt_date, amount FROM upstream_receipts WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
           {project_id})) {
    lp.receipts.push_back({r.get_int("id"), r.get_text("receipt_date"), r.get_double("amount")});
    lp.data.upstream_receipts.push_back({r.get_int("id"), opt_real(r, "amount")});
  }
  for (const auto& r : conn.fetch_all(
           "SELECT id, source_receipt_id, source_mode, actual_amount FROM management_fee_records "
           "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
           {project_id})) {
    std::optional<int64_t> src;
    if (!r.is_null("source_receipt_id")) src = r.get_int("source_receipt_id");
    lp.fee_rows.push_back({r.get_int("id"), src, r.get_text("source_mode"), r.get_double("actual_amount"), ""});
    lp.data.management_fee_records.push_back({r.get_int("id"), opt_real(r, "actual_amount")});
  }
  for (const auto& r : conn.fetch_all(
           "SELECT id, source_receipt_id, source_mode, amount, direction FROM guarantee_records "
           "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
           {project_id})) {
    std::optional<int64_t> src;
    if (!r.is_null("source_receipt_id")) src = r.get_int("source_receipt_id");
    lp.guarantee_rows.push_back(
        {r.get_int("id"), src, r.get_text("source_mode"), r.get_double("amount"), trim(r.get_text("direction"))});
  }
  lp.fee_plans = load_plans(conn,
                            "SELECT id, trigger_value, deduct_type, deduct_value FROM management_fee_deduction_plans "
                            "WHERE project_id = ? AND is_deleted = 0 AND is_active = 1 AND trigger_type = '按回款序号' "
                            "ORDER BY plan_order, id",
                            project_id);
  lp.guarantee_plans = load_plans(conn,
                                  "SELECT id, trigger_value, deduct_type, deduct_value FROM guarantee_deduction_plans "
                                  "WHERE project_id = ? AND is_deleted = 0 AND is_active = 1 "
                                  "AND trigger_type = '按回款序号' ORDER BY plan_order, id",
                                  project_id);

  // Receipt base (fee ratio denominator) and the guarantee's contract base.
  bool has_final = false;
  double settlements = 0;
  for (const auto& s : lp.data.upstream_settlements) {
    settlements += s.settlement_amount.value_or(0);
    if (trim(s.settlement_node.value_or("")) == "最终结算") has_final = true;
  }
  bool has_upstream = false;
  double contract_final_or_amount = 0, contract_amounts = 0;
  for (const auto& c : lp.data.contracts) {
    if (!is_upstream_direction(trim(c.direction.value_or("")))) continue;
    has_upstream = true;
    contract_final_or_amount += c.final_settlement_amount ? *c.final_settlement_amount : c.amount_tax_included.value_or(0);
    contract_amounts += c.amount_tax_included.value_or(0);
  }
  lp.receipt_base = has_final ? settlements : has_upstream ? contract_final_or_amount : pr.contract_amount;
  lp.guarantee_contract_base = has_upstream ? contract_amounts : pr.contract_amount;
  return lp;
}

const calcr::DeductionRow* generated_row(const std::vector<calcr::DeductionRow>& rows, int64_t receipt_id) {
  for (const auto& r : rows)
    if (r.source_receipt_id && *r.source_receipt_id == receipt_id &&
        (r.source_mode == "auto" || r.source_mode == "manual_adjusted"))
      return &r;
  return nullptr;
}

void remove_rows(std::vector<calcr::DeductionRow>& rows, int64_t receipt_id, bool keep_manual_adjusted) {
  std::erase_if(rows, [&](const calcr::DeductionRow& r) {
    if (!r.source_receipt_id || *r.source_receipt_id != receipt_id) return false;
    if (r.source_mode == "auto") return true;
    return r.source_mode == "manual_adjusted" && !keep_manual_adjusted;
  });
}

void apply_fee(db::Connection& conn, LoadedProject& lp, const calcr::Receipt& receipt, const calcr::Decision& d) {
  const int64_t project_id = lp.data.project.id;
  if (!d.write) {
    conn.execute(
        "UPDATE management_fee_records SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP "
        "WHERE project_id = ? AND source_receipt_id = ? AND source_mode = 'auto' AND is_deleted = 0",
        {project_id, receipt.id});
    remove_rows(lp.fee_rows, receipt.id, true);
    return;
  }
  const std::string snapshot = d.snapshot.dump();
  if (const auto* existing = generated_row(lp.fee_rows, receipt.id)) {
    const bool adjusted = existing->source_mode == "manual_adjusted";
    const double amount = adjusted ? existing->amount : d.amount;
    conn.execute(
        "UPDATE management_fee_records SET record_date = ?, node = ?, actual_amount = ?, calculated_amount = ?, "
        "source_mode = ?, receipt_sequence = ?, plan_id = ?, rule_snapshot_json = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {receipt.receipt_date, d.node(), amount, d.amount, existing->source_mode, d.sequence, d.plan_id, snapshot,
         existing->id});
    for (auto& r : lp.fee_rows)
      if (r.id == existing->id) r.amount = amount;
    return;
  }
  int64_t id = conn.execute(
      "INSERT INTO management_fee_records (project_id, record_date, node, actual_amount, calculated_amount, "
      "source_mode, source_receipt_id, receipt_sequence, plan_id, rule_snapshot_json) "
      "VALUES (?, ?, ?, ?, ?, 'auto', ?, ?, ?, ?)",
      {project_id, receipt.receipt_date, d.node(), d.amount, d.amount, receipt.id, d.sequence, d.plan_id, snapshot});
  lp.fee_rows.push_back({id, receipt.id, "auto", d.amount, ""});
}

void apply_guarantee(db::Connection& conn, LoadedProject& lp, const calcr::Receipt& receipt,
                     const calcr::Decision& d) {
  const int64_t project_id = lp.data.project.id;
  if (!d.write) {
    conn.execute(
        "UPDATE guarantee_records SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP "
        "WHERE project_id = ? AND source_receipt_id = ? AND source_mode IN ('auto', 'manual_adjusted') "
        "AND is_deleted = 0",
        {project_id, receipt.id});
    remove_rows(lp.guarantee_rows, receipt.id, false);
    return;
  }
  const std::string snapshot = d.snapshot.dump();
  if (const auto* existing = generated_row(lp.guarantee_rows, receipt.id)) {
    const bool adjusted = existing->source_mode == "manual_adjusted";
    const double amount = adjusted ? existing->amount : d.amount;
    conn.execute(
        "UPDATE guarantee_records SET record_date = ?, guarantee_type = '综合风险保证金', direction = '扣留', "
        "amount = ?, guarantee_status = '未退', reason = ?, source_mode = ?, receipt_sequence = ?, plan_id = ?, "
        "calculated_amount = ?, rule_snapshot_json = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {receipt.receipt_date, amount, d.node(), existing->source_mode, d.sequence, d.plan_id, d.amount, snapshot,
         existing->id});
    for (auto& r : lp.guarantee_rows)
      if (r.id == existing->id) {
        r.amount = amount;
        r.direction = "扣留";
      }
    return;
  }
  int64_t id = conn.execute(
      "INSERT INTO guarantee_records (project_id, record_date, guarantee_type, direction, amount, guarantee_status, "
      "reason, source_mode, source_receipt_id, receipt_sequence, plan_id, calculated_amount, rule_snapshot_json) "
      "VALUES (?, ?, '综合风险保证金', '扣留', ?, '未退', ?, 'auto', ?, ?, ?, ?, ?)",
      {project_id, receipt.receipt_date, d.amount, d.node(), receipt.id, d.sequence, d.plan_id, d.amount, snapshot});
  lp.guarantee_rows.push_back({id, receipt.id, "auto", d.amount, "扣留"});
}

}  // namespace

double management_fee_receipt_base(db::Connection& conn, int64_t project_id) {
  auto lp = load(conn, project_id);
  return lp ? lp->receipt_base : 0.0;
}

void void_receipt_deductions(db::Connection& conn, int64_t project_id, int64_t receipt_id) {
  conn.execute(
      "UPDATE management_fee_records SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP "
      "WHERE project_id = ? AND source_receipt_id = ? AND source_mode IN ('auto', 'manual_adjusted') "
      "AND is_deleted = 0",
      {project_id, receipt_id});
  conn.execute(
      "UPDATE guarantee_records SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP "
      "WHERE project_id = ? AND source_receipt_id = ? AND source_mode IN ('auto', 'manual_adjusted') "
      "AND is_deleted = 0",
      {project_id, receipt_id});
  taxes::void_source_tax_records(conn, "upstream_receipt", receipt_id);
}

void sync_project_receipt_deductions(int64_t project_id) {
  auto conn = db::get_connection();
  db::Transaction tx(conn, /*immediate=*/true);
  auto lp = load(conn, project_id);
  if (!lp) return;

  // Generated rows whose receipt is no longer live in this project.
  std::vector<int64_t> live;
  for (const auto& r : lp->receipts) live.push_back(r.id);
  auto orphan_sources = [&](const std::vector<calcr::DeductionRow>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows)
      if (r.source_receipt_id && (r.source_mode == "auto" || r.source_mode == "manual_adjusted") &&
          std::find(live.begin(), live.end(), *r.source_receipt_id) == live.end() &&
          std::find(out.begin(), out.end(), *r.source_receipt_id) == out.end())
        out.push_back(*r.source_receipt_id);
    return out;
  };
  auto orphans = orphan_sources(lp->fee_rows);
  for (int64_t id : orphan_sources(lp->guarantee_rows))
    if (std::find(orphans.begin(), orphans.end(), id) == orphans.end()) orphans.push_back(id);
  for (int64_t receipt_id : orphans) {
    void_receipt_deductions(conn, project_id, receipt_id);
    remove_rows(lp->fee_rows, receipt_id, false);
    remove_rows(lp->guarantee_rows, receipt_id, false);
  }

  const auto fee = calc::calculate_management_fee(lp->data);
  calcr::FeeRules fee_rules;
  fee_rules.calc_method = lp->data.project.management_fee_calc_method.value_or("");
  fee_rules.withholding_method = lp->withholding_method;
  fee_rules.trigger = lp->trigger;
  fee_rules.rate = lp->data.project.management_fee_rate.value_or(0);
  fee_rules.due_amount = fee.due_amount;
  fee_rules.receipt_base = lp->receipt_base;
  calcr::GuaranteeRules g_rules;
  g_rules.mode = trim(lp->data.project.guarantee_mode.value_or(""));
  g_rules.rate = lp->data.project.guarantee_rate.value_or(0);
  g_rules.guarantee_amount = lp->data.project.guarantee_amount.value_or(0);
  g_rules.contract_base = lp->guarantee_contract_base;

  for (const auto& receipt : calcr::in_sequence(lp->receipts)) {
    apply_fee(conn, *lp, receipt, calcr::decide_management_fee(fee_rules, lp->receipts, receipt.id, lp->fee_rows,
                                                                lp->fee_plans));
    apply_guarantee(conn, *lp, receipt,
                    calcr::decide_guarantee(g_rules, lp->receipts, receipt.id, lp->guarantee_rows,
                                            lp->guarantee_plans));
    taxes::sync_comprehensive_tax_accrual_for_receipt(conn, receipt.id);
  }
  tx.commit();
}

void sync_receipt_deductions(int64_t receipt_id) {
  auto row = db::fetch_one("SELECT project_id FROM upstream_receipts WHERE id = ?", {receipt_id});
  if (row) sync_project_receipt_deductions(row->get_int("project_id"));
}

}  // namespace app::services::records
