/*
 * Keeps the management-fee and guarantee deduction rows generated from upstream receipts in step
 * with those receipts. load reads a project's contracts, settlements, live receipts in date order,
 * its existing deduction rows and its active receipt-sequence plans, and derives the fee and
 * guarantee rules from them. void_orphans then voids rows whose receipt has left the project.
 * calcr::decide_receipts_from decides each receipt from a starting position, and write_fee and
 * write_guarantee turn each decision into an insert, an update or a soft delete. Every public
 * entry except the last overload runs on the caller's connection, so its writes land in the
 * caller's transaction.
 */
#include "app/services/records/receipt_deductions.h"

#include <algorithm>
#include <unordered_set>

#include "app/core/strings.h"
#include "app/services/calc/management_fee.h"
#include "app/services/calc/money.h"
#include "app/services/calc/records/receipt_deductions.h"
#include "app/services/taxes/tax_sync.h"

namespace app::services::records {

namespace calcr = calc::records;

namespace {

// A null column becomes an empty optional, and the fallback is left to the code that reads it (the
// value_or calls in load).
std::optional<double> opt_real(const db::Row& r, const char* col) {
  if (r.is_null(col)) return std::nullopt;
  return r.get_double(col);
}
std::optional<std::string> opt_str(const db::Row& r, const char* col) {
  if (r.is_null(col)) return std::nullopt;
  return r.get_text(col);
}

// Contract directions are accepted in both their Chinese and their English form; callers trim the
// text first.
bool is_upstream_direction(const std::string& d) { return d == "对上" || d == "upstream"; }

// `data` feeds calc::calculate_management_fee, while `rows` feeds the per-receipt decisions in
// calcr.
struct LoadedProject {
  calc::ProjectData data;  // what the fee due reads
  calcr::ProjectReceipts rows;
};

// Plans keep the SQL order, plan_order then id, and deduct_type is trimmed.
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
  // A missing or deleted project gives nullopt, which each caller here treats as nothing to sync.
  if (!p) return std::nullopt;
  LoadedProject lp;
  auto& rows = lp.rows;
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
  // Receipts are read in date order, ties by id, and go both into the decision rows and into the
  // fee data.
  for (const auto& r : conn.fetch_all(
           "SELECT id, receipt_date, amount FROM upstream_receipts WHERE project_id = ? AND is_deleted = 0 "
           "ORDER BY receipt_date, id",
           {project_id})) {
    rows.receipts.push_back({r.get_int("id"), r.get_text("receipt_date"), r.get_double("amount")});
    lp.data.upstream_receipts.push_back({r.get_int("id"), opt_real(r, "amount")});
  }
  for (const auto& r : conn.fetch_all(
           "SELECT id, source_receipt_id, source_mode, actual_amount FROM management_fee_records "
           "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
           {project_id})) {
    std::optional<int64_t> src;
    if (!r.is_null("source_receipt_id")) src = r.get_int("source_receipt_id");
    // Fee rows have no direction, so their last field is left empty; guarantee rows keep a trimmed
    // direction.
    rows.fee_rows.push_back({r.get_int("id"), src, r.get_text("source_mode"), r.get_double("actual_amount"), ""});
    lp.data.management_fee_records.push_back({r.get_int("id"), opt_real(r, "actual_amount")});
  }
  for (const auto& r : conn.fetch_all(
           "SELECT id, source_receipt_id, source_mode, amount, direction FROM guarantee_records "
           "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
           {project_id})) {
    std::optional<int64_t> src;
    if (!r.is_null("source_receipt_id")) src = r.get_int("source_receipt_id");
    rows.guarantee_rows.push_back(
        {r.get_int("id"), src, r.get_text("source_mode"), r.get_double("amount"), trim(r.get_text("direction"))});
  }
  // Only active plans triggered by receipt sequence ("按回款序号") are loaded.
  rows.fee_plans = load_plans(conn,
                            "SELECT id, trigger_value, deduct_type, deduct_value FROM management_fee_deduction_plans "
                            "WHERE project_id = ? AND is_deleted = 0 AND is_active = 1 AND trigger_type = '按回款序号' "
                            "ORDER BY plan_order, id",
                            project_id);
  rows.guarantee_plans = load_plans(conn,
                                  "SELECT id, trigger_value, deduct_type, deduct_value FROM guarantee_deduction_plans "
                                  "WHERE project_id = ? AND is_deleted = 0 AND is_active = 1 "
                                  "AND trigger_type = '按回款序号' ORDER BY plan_order, id",
                                  project_id);

  rows.receipts = calcr::in_sequence(std::move(rows.receipts));  // already so from the index: a check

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
  auto& fee = rows.fee_rules;
  fee.calc_method = pr.management_fee_calc_method.value_or("");
  fee.withholding_method = p->get_text("management_fee_method");
  fee.trigger = trim(p->get_text("management_fee_trigger"));
  fee.rate = pr.management_fee_rate.value_or(0);
  // The fee due is computed once, over the project as loaded, and travels into the decisions
  // through fee_rules.
  fee.due_amount = calc::calculate_management_fee(lp.data).due_amount;
  fee.receipt_base = has_final ? settlements : has_upstream ? contract_final_or_amount : pr.contract_amount;
  auto& guarantee = rows.guarantee_rules;
  guarantee.mode = trim(pr.guarantee_mode.value_or(""));
  guarantee.rate = pr.guarantee_rate.value_or(0);
  guarantee.guarantee_amount = pr.guarantee_amount.value_or(0);
  guarantee.contract_base = has_upstream ? contract_amounts : pr.contract_amount;
  return lp;
}

void write_fee(db::Connection& conn, int64_t project_id, const calcr::ReceiptOutcome& o) {
  const auto& d = o.fee.decision;
  const auto& existing = o.fee.existing;
  // When no write is decided, only an auto fee row is voided and a manual_adjusted one stays. The
  // delete matches by receipt, not by row id, so every live auto fee row of that receipt goes.
  if (!d.write) {
    if (existing && existing->source_mode == "auto")
      conn.execute(
          "UPDATE management_fee_records SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP "
          "WHERE project_id = ? AND source_receipt_id = ? AND source_mode = 'auto' AND is_deleted = 0",
          {project_id, o.receipt.id});
    return;
  }
  const std::string snapshot = d.snapshot.dump();
  if (existing) {
    // A manual_adjusted row keeps its entered amount while calculated_amount, node, sequence, plan
    // and snapshot are refreshed; source_mode is written back unchanged.
    const double amount = existing->source_mode == "manual_adjusted" ? existing->amount : d.amount;
    conn.execute(
        "UPDATE management_fee_records SET record_date = ?, node = ?, actual_amount = ?, calculated_amount = ?, "
        "source_mode = ?, receipt_sequence = ?, plan_id = ?, rule_snapshot_json = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {o.receipt.receipt_date, d.node(), amount, d.amount, existing->source_mode, d.sequence, d.plan_id, snapshot,
         existing->id});
    return;
  }
  // A new row starts as auto, with its actual and calculated amounts equal.
  conn.execute(
      "INSERT INTO management_fee_records (project_id, record_date, node, actual_amount, calculated_amount, "
      "source_mode, source_receipt_id, receipt_sequence, plan_id, rule_snapshot_json) "
      "VALUES (?, ?, ?, ?, ?, 'auto', ?, ?, ?, ?)",
      {project_id, o.receipt.receipt_date, d.node(), d.amount, d.amount, o.receipt.id, d.sequence, d.plan_id,
       snapshot});
}

void write_guarantee(db::Connection& conn, int64_t project_id, const calcr::ReceiptOutcome& o) {
  const auto& d = o.guarantee.decision;
  const auto& existing = o.guarantee.existing;
  // Unlike the fee, a guarantee row that is no longer wanted is voided whether it is auto or
  // manual_adjusted.
  if (!d.write) {
    if (existing)
      conn.execute(
          "UPDATE guarantee_records SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP "
          "WHERE project_id = ? AND source_receipt_id = ? AND source_mode IN ('auto', 'manual_adjusted') "
          "AND is_deleted = 0",
          {project_id, o.receipt.id});
    return;
  }
  const std::string snapshot = d.snapshot.dump();
  if (existing) {
    const double amount = existing->source_mode == "manual_adjusted" ? existing->amount : d.amount;
    // Type, direction and status are reset to the same fixed values the insert uses, and the
    // decision's node goes into reason.
    conn.execute(
        "UPDATE guarantee_records SET record_date = ?, guarantee_type = '综合风险保证金', direction = '扣留', "
        "amount = ?, guarantee_status = '未退', reason = ?, source_mode = ?, receipt_sequence = ?, plan_id = ?, "
        "calculated_amount = ?, rule_snapshot_json = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {o.receipt.receipt_date, amount, d.node(), existing->source_mode, d.sequence, d.plan_id, d.amount, snapshot,
         existing->id});
    return;
  }
  conn.execute(
      "INSERT INTO guarantee_records (project_id, record_date, guarantee_type, direction, amount, guarantee_status, "
      "reason, source_mode, source_receipt_id, receipt_sequence, plan_id, calculated_amount, rule_snapshot_json) "
      "VALUES (?, ?, '综合风险保证金', '扣留', ?, '未退', ?, 'auto', ?, ?, ?, ?, ?)",
      {project_id, o.receipt.receipt_date, d.amount, d.node(), o.receipt.id, d.sequence, d.plan_id, d.amount,
       snapshot});
}

// Voids the generated rows whose receipt is no longer live in the project
// and drops them from the loaded rows.
void void_orphans(db::Connection& conn, LoadedProject& lp) {
  // `live` holds only this project's undeleted receipts, so the rows of a receipt moved to another
  // project count as orphans here too.
  std::unordered_set<int64_t> live;
  for (const auto& r : lp.rows.receipts) live.insert(r.id);
  std::vector<int64_t> orphans;
  auto collect = [&](const std::vector<calcr::DeductionRow>& rows) {
    // Only generated rows (auto or manual_adjusted) with a source receipt are considered, and each
    // receipt id is collected once.
    for (const auto& r : rows)
      if (r.source_receipt_id && (r.source_mode == "auto" || r.source_mode == "manual_adjusted") &&
          !live.contains(*r.source_receipt_id) &&
          std::find(orphans.begin(), orphans.end(), *r.source_receipt_id) == orphans.end())
        orphans.push_back(*r.source_receipt_id);
  };
  collect(lp.rows.fee_rows);
  collect(lp.rows.guarantee_rows);
  if (orphans.empty()) return;
  // void_receipt_deductions also voids the tax records sourced from that receipt.
  for (int64_t receipt_id : orphans) void_receipt_deductions(conn, lp.data.project.id, receipt_id);
  auto orphaned = [&](const calcr::DeductionRow& r) {
    return r.source_receipt_id && (r.source_mode == "auto" || r.source_mode == "manual_adjusted") &&
           std::find(orphans.begin(), orphans.end(), *r.source_receipt_id) != orphans.end();
  };
  // The voided rows are also dropped from memory, so the decisions that follow do not find them as
  // existing rows.
  std::erase_if(lp.rows.fee_rows, orphaned);
  std::erase_if(lp.rows.guarantee_rows, orphaned);
}

void write_from(db::Connection& conn, const LoadedProject& lp, size_t from) {
  // Receipts before `from` are neither decided nor written again.
  for (const auto& o : calcr::decide_receipts_from(lp.rows, from)) {
    write_fee(conn, lp.data.project.id, o);
    write_guarantee(conn, lp.data.project.id, o);
  }
}

// The fee due as it was before the change: the receipt's old amount in
// place of the new one (or absent, for a new receipt).
double due_before(const LoadedProject& lp, int64_t receipt_id, const std::optional<double>& old_amount) {
  // Works on a copy, so the loaded data used for the writes stays as it is.
  calc::ProjectData data = lp.data;
  auto& receipts = data.upstream_receipts;
  std::erase_if(receipts, [&](const calc::AmountRow& r) { return r.id == receipt_id; });
  if (old_amount) receipts.push_back({receipt_id, *old_amount});
  return calc::calculate_management_fee(data).due_amount;
}

// Brings the receipts of one project up to date after a change of
// `receipt_id` there (`old_state`: its date and amount before, when it was
// in this project).
void resync_project_after(db::Connection& conn, int64_t project_id, int64_t receipt_id,
                          const std::optional<calcr::Receipt>& old_state) {
  auto lp = load(conn, project_id);
  if (!lp) return;
  void_orphans(conn, *lp);
  // Writes start at the earliest receipt position the change can affect, as
  // calcr::first_position_changed reports it.
  size_t from = calcr::first_position_changed(lp->rows.receipts, receipt_id, old_state);
  const std::optional<double> old_amount = old_state ? std::optional(old_state->amount) : std::nullopt;
  // A fee due that differs from the one before the change, compared exactly as doubles, moves the
  // start back to the first receipt, so earlier receipts are decided again against the new due.
  if (due_before(*lp, receipt_id, old_amount) != lp->rows.fee_rules.due_amount) from = 0;
  write_from(conn, *lp, from);
}

}  // namespace

void void_receipt_deductions(db::Connection& conn, int64_t project_id, int64_t receipt_id) {
  // Soft-deletes both generated modes in both tables; rows with any other source mode are left
  // alone.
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

void resync_after_receipt_change(db::Connection& conn, int64_t receipt_id, const std::optional<ReceiptBefore>& before) {
  // The receipt's project now, or none when the receipt is deleted.
  auto now = conn.fetch_one("SELECT project_id FROM upstream_receipts WHERE id = ? AND is_deleted = 0", {receipt_id});
  const std::optional<int64_t> project_now = now ? std::optional(now->get_int("project_id")) : std::nullopt;
  std::optional<calcr::Receipt> old_state;
  if (before) old_state = calcr::Receipt{receipt_id, before->receipt_date, before->amount};
  // A receipt that moved, or was deleted, is first resynced out of its old project with its old
  // date and amount. Example: a receipt moved from project 3 to project 5 gives project 3 the old
  // state and project 5 none, so there it counts as a new receipt.
  if (before && before->project_id != project_now) resync_project_after(conn, before->project_id, receipt_id, old_state);
  if (project_now)
    resync_project_after(conn, *project_now, receipt_id,
                         before && before->project_id == *project_now ? old_state : std::nullopt);
  // Tax accrual runs last, after the deduction rows of both projects are written.
  taxes::sync_comprehensive_tax_accrual_for_receipt(conn, receipt_id);
}

void sync_project_receipt_deductions(db::Connection& conn, int64_t project_id) {
  // A full rebuild: every receipt is decided again from position 0, then the tax accrual of each
  // live receipt is synced. For a missing project nothing happens, taxes included.
  auto lp = load(conn, project_id);
  if (!lp) return;
  void_orphans(conn, *lp);
  write_from(conn, *lp, 0);
  for (const auto& receipt : lp->rows.receipts) taxes::sync_comprehensive_tax_accrual_for_receipt(conn, receipt.id);
}

void sync_project_receipt_deductions(int64_t project_id) {
  // Opens its own unit of work, flagged immediate, around the full rebuild.
  db::unit_of_work([&](db::Connection& conn) { sync_project_receipt_deductions(conn, project_id); },
                   /*immediate=*/true);
}

}  // namespace app::services::records
