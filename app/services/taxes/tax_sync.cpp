/*
 * Keeps the system-generated lines of tax_records in step with their sources: a contract's stamp
 * tax, an invoice's face tax, and a receipt's accrual under the package settlement mode. Each sync
 * reads its source together with its project. When the source is gone or yields nothing, it voids
 * the source's system lines; otherwise it builds a LineValues, which upsert_system_line writes as
 * one line per source and tax type. Stamp rates come from the contract's stored rate, then the
 * customer company's contract-type setting, then the calc defaults, then the legacy rate when the
 * project has no company. Every function here works on the caller's connection except
 * sync_all_system_contract_stamp_taxes, which opens its own transaction.
 */
#include "app/services/taxes/tax_sync.h"

#include "app/core/errors.h"
#include "app/services/calc/money.h"
#include "app/services/calc/tax_rules.h"
#include "app/services/taxes/tax_bearing_rules.h"

namespace app::services::taxes {

namespace calc = services::calc;

namespace {

// One company's contract-type setting. Both callers force the stamp rate to 0 when the setting is
// disabled.
struct CompanySetting {
  std::optional<std::string> item;
  std::optional<double> rate;
  bool enabled = true;
};

// Having no company and having no stored row both give nullopt, which sends callers on to the calc
// defaults. A null enabled column counts as enabled.
std::optional<CompanySetting> company_setting(db::Connection& conn, std::optional<int64_t> company_id,
                                              const std::string& direction, const std::string& category) {
  if (!company_id) return std::nullopt;
  auto row = conn.fetch_one(
      "SELECT stamp_tax_item, stamp_tax_rate, enabled FROM company_contract_type_settings "
      "WHERE customer_company_id = ? AND direction = ? AND contract_type = ?",
      {*company_id, direction, category});
  if (!row) return std::nullopt;
  CompanySetting s;
  s.item = row->get_optional_text("stamp_tax_item");
  if (!row->is_null("stamp_tax_rate")) s.rate = row->get_double("stamp_tax_rate");
  s.enabled = row->get_int("enabled", 1) != 0;
  return s;
}

// A missing project and a null company both give nullopt.
std::optional<int64_t> project_company(db::Connection& conn, int64_t project_id) {
  auto row = conn.fetch_one("SELECT customer_company_id FROM projects WHERE id = ?", {project_id});
  if (!row || row->is_null("customer_company_id")) return std::nullopt;
  return row->get_int("customer_company_id");
}

// Holds the fields of one system line before conversion; upsert_system_line converts the amount,
// base and rate itself.
struct LineValues {
  int64_t project_id = 0;
  std::string source_record_type;
  std::string source_id;
  std::string tax_type;
  std::string tax_date;
  double amount = 0;
  double base = 0;
  double rate = 0;
  std::optional<std::string> stamp_item;
  std::string measure_type;
  std::string data_source;
  std::string business_direction;
  std::string calc_description;
  std::optional<std::string> bearer;  // default: the project's rule for the category
  std::string status;
  std::string deduction_status = "正常扣减";
  // When true, a manual correction survives a resync whose computed figures match the stored
  // originals, and an overwrite also clears the adjustment reason and remark.
  bool reset_corrections = false;
};

// Finds the line by project, source type, source id and tax type, taking the oldest live system
// line. It then updates that line or inserts a new one with source_mode auto.
void upsert_system_line(db::Connection& conn, const LineValues& v) {
  const std::string category = calc::tax_category_for_type(v.tax_type);
  std::string bearer, included;
  // An explicit bearer derives its balance inclusion from calc::included_for_bearing. Otherwise
  // both the bearer and the inclusion come from the project's rule for the tax type's category.
  if (v.bearer) {
    bearer = *v.bearer;
    included = calc::included_for_bearing(bearer);
  } else {
    const calc::TaxBearingRule rule = get_tax_bearing_rule(conn, v.project_id, v.tax_type, category);
    bearer = rule.bearing_method;
    included = rule.included_in_project_balance;
  }
  // The snapshot records the rule the line was written under. Dumping with ensure_ascii false
  // keeps non-ASCII text unescaped.
  Json snapshot = {{"tax_category", category}, {"bearing_method", bearer}, {"included_in_project_balance", included}};
  const std::string snapshot_text = snapshot.dump(-1, ' ', false);
  // Values are converted before they are compared with the stored originals or written, so both
  // sides of the comparison below are in the same form.
  const double amount = calc::money_to_float(v.amount);
  const double base = calc::money_to_float(v.base);
  const double rate = calc::rate_to_float(v.rate);
  const db::Value item = v.stamp_item ? db::Value(*v.stamp_item) : db::Value();

  auto existing = conn.fetch_one(
      "SELECT id, source_mode, original_amount, original_tax_base_amount, original_tax_calc_rate, "
      "original_stamp_tax_item FROM tax_records WHERE project_id = ? AND source_record_type = ? AND "
      "source_record_id = ? AND tax_type = ? AND is_system_generated = 1 AND is_deleted = 0 ORDER BY id LIMIT 1",
      {v.project_id, v.source_record_type, v.source_id, v.tax_type});
  if (existing) {
    // kept requires corrections to be requested, the line to be manual, and the stored original
    // amount, base, rate and item to equal the freshly computed ones. A typical case is a contract
    // whose amount and rate have not changed since a user corrected its line.
    const bool kept = v.reset_corrections && existing->get_text("source_mode") == "manual" &&
                      calc::money_to_float(existing->get_double("original_amount")) == amount &&
                      calc::money_to_float(existing->get_double("original_tax_base_amount")) == base &&
                      calc::rate_to_float(existing->get_double("original_tax_calc_rate")) == rate &&
                      existing->get_text("original_stamp_tax_item") == v.stamp_item.value_or("");
    // A kept line has its date, category, rule and descriptive fields refreshed, but its amount,
    // base, rate, item and status stay as the user set them.
    if (kept) {
      conn.execute(
          "UPDATE tax_records SET tax_date = ?, tax_category = ?, tax_measure_type = ?, "
          "included_in_project_balance = ?, data_source = ?, business_direction = ?, calc_description = ?, "
          "bearing_method = ?, is_system_generated = 1, deduction_status = ?, rule_snapshot_json = ?, "
          "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
          {v.tax_date, category, v.measure_type, included, v.data_source, v.business_direction, v.calc_description,
           bearer, v.deduction_status, snapshot_text, existing->get_int("id")});
      return;
    }
    // In every other case the computed values overwrite both the current and the original columns,
    // and the line returns to auto, discarding any manual correction.
    std::string sql =
        "UPDATE tax_records SET tax_date = ?, tax_category = ?, amount = ?, tax_base_amount = ?, tax_calc_rate = ?, "
        "original_amount = ?, original_tax_base_amount = ?, original_tax_calc_rate = ?, stamp_tax_item = ?, "
        "original_stamp_tax_item = ?, tax_measure_type = ?, included_in_project_balance = ?, bearing_method = ?, "
        "data_source = ?, business_direction = ?, source_mode = 'auto', tax_record_status = ?, "
        "calc_description = ?, is_system_generated = 1, deduction_status = ?, rule_snapshot_json = ?, "
        "updated_at = CURRENT_TIMESTAMP";
    // Only resetting callers clear the reason and remark; invoice and receipt lines keep theirs.
    if (v.reset_corrections) sql += ", adjustment_reason = NULL, remark = NULL";
    sql += " WHERE id = ?";
    conn.execute(sql, {v.tax_date, category, amount, base, rate, amount, base, rate, item, item, v.measure_type,
                       included, bearer, v.data_source, v.business_direction, v.status, v.calc_description,
                       v.deduction_status, snapshot_text, existing->get_int("id")});
    return;
  }
  // A new line starts with its original values equal to its current ones.
  conn.execute(
      "INSERT INTO tax_records (project_id, tax_date, tax_type, tax_category, amount, tax_base_amount, "
      "tax_calc_rate, original_amount, original_tax_base_amount, original_tax_calc_rate, stamp_tax_item, "
      "original_stamp_tax_item, tax_measure_type, included_in_project_balance, bearing_method, data_source, "
      "business_direction, source_mode, source_record_type, source_record_id, tax_record_status, calc_description, "
      "is_system_generated, deduction_status, rule_snapshot_json) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'auto', ?, ?, ?, ?, 1, ?, ?)",
      {v.project_id, v.tax_date, v.tax_type, category, amount, base, rate, amount, base, rate, item, item,
       v.measure_type, included, bearer, v.data_source, v.business_direction, v.source_record_type, v.source_id,
       v.status, v.calc_description, v.deduction_status, snapshot_text});
}

}  // namespace

// The manual rate is used only when the source is manual and a rate was sent; a manual source with
// a null rate falls through to the system chain. That chain stops at its first match: the company
// setting (0 when disabled), then the calc default for the normalised direction even if that
// default has no rate, then the legacy rate, which applies only when the project has no company.
StampRate contract_stamp_rate_at_save(db::Connection& conn, int64_t project_id, const std::string& direction,
                                      const std::string& business_category, double amount_tax_included,
                                      const std::string& rate_source, const Json& manual_rate) {
  StampRate r;
  if (rate_source == "manual" && !manual_rate.is_null()) {
    r.rate = calc::normalize_rate(manual_rate, "印花税税率");
    r.source = "manual";
  } else {
    r.source = "system";
    const std::string category = calc::stamp_category(business_category);
    const auto company_id = project_company(conn, project_id);
    // The direction as sent, as the setting was stored.
    if (auto s = company_setting(conn, company_id, direction, category)) {
      r.rate = s->enabled ? s->rate.value_or(0.0) : 0.0;
    } else if (auto d = calc::default_stamp_setting(calc::normalize_contract_direction(direction), category)) {
      r.rate = d->rate.value_or(0.0);
    } else if (!company_id) {
      r.rate = calc::legacy_stamp_rate(category);
    }
  }
  // For example, an amount of 1000000 at 0.0003 gives 300.
  r.amount = calc::money_to_float(amount_tax_included * r.rate);
  return r;
}

// Soft-deletes matching lines with status voided. The source id is compared as text because lines
// store it that way. A tax_type narrows the voiding to that type; otherwise every live system line
// of the source is voided.
void void_source_tax_records(db::Connection& conn, const std::string& source_record_type, int64_t source_id,
                             const std::optional<std::string>& tax_type) {
  std::string sql =
      "UPDATE tax_records SET tax_record_status = 'voided', is_deleted = 1, updated_at = CURRENT_TIMESTAMP "
      "WHERE source_record_type = ? AND source_record_id = ? AND is_system_generated = 1 AND is_deleted = 0";
  db::Params params = {source_record_type, std::to_string(source_id)};
  if (tax_type) {
    sql += " AND tax_type = ?";
    params.push_back(*tax_type);
  }
  conn.execute(sql, params);
}

void sync_contract_stamp_tax(db::Connection& conn, int64_t contract_id) {
  auto c = conn.fetch_one(
      "SELECT c.id, c.project_id, c.direction, c.contract_no, c.contract_date, c.business_category, "
      "c.amount_tax_included, c.stamp_tax_rate, c.stamp_tax_rate_source, p.customer_company_id "
      "FROM contracts c JOIN projects p ON p.id = c.project_id "
      "WHERE c.id = ? AND c.is_deleted = 0 AND p.is_deleted = 0",
      {contract_id});
  // A deleted contract, or a contract whose project is deleted, has its stamp lines voided.
  if (!c) {
    void_source_tax_records(conn, "contract", contract_id);
    return;
  }
  const int64_t project_id = c->get_int("project_id");
  std::string source = c->get_text("stamp_tax_rate_source");
  if (source.empty()) source = "system";
  double rate = c->get_double("stamp_tax_rate");
  const std::string direction = calc::normalize_contract_direction(c->get_optional_text("direction"));
  const std::string category = calc::stamp_category(c->get_optional_text("business_category"));
  std::optional<int64_t> company_id;
  if (!c->is_null("customer_company_id")) company_id = c->get_int("customer_company_id");
  const auto setting = company_setting(conn, company_id, direction, category);
  const auto def = calc::default_stamp_setting(direction, category);
  // The item comes from an enabled company setting with a non-empty item, else from the calc
  // default, else a placeholder. A disabled setting never supplies the item.
  std::string item = "待核定";
  if (setting && setting->enabled && setting->item && !setting->item->empty())
    item = *setting->item;
  else if (def)
    item = def->stamp_tax_item;
  // A stored positive rate is kept, and a manual source keeps even a zero rate. Only a system
  // contract with no positive rate is re-rated, in the same order as contract_stamp_rate_at_save,
  // except that a default without a rate is passed over here.
  if (source == "system" && rate <= 0) {
    if (setting)
      rate = setting->enabled ? setting->rate.value_or(0.0) : 0.0;
    else if (def && def->rate)
      rate = *def->rate;
    else if (!company_id)
      rate = calc::legacy_stamp_rate(category);
  }
  const double amount_incl = c->get_double("amount_tax_included");
  const double amount = calc::money_to_float(amount_incl * rate);
  // The rate, amount and source are written back to the contract before the line is upserted, so a
  // blank source is stored as system.
  conn.execute(
      "UPDATE contracts SET stamp_tax_rate = ?, stamp_tax_amount = ?, stamp_tax_rate_source = ? WHERE id = ?",
      {rate, amount, source, contract_id});

  LineValues v;
  v.project_id = project_id;
  v.source_record_type = "contract";
  v.source_id = std::to_string(contract_id);
  // Any direction other than the upstream value counts as downstream, both for the tax type and
  // for the business direction.
  v.tax_type = direction == "对上" ? "对上合同印花税" : "对下合同印花税";
  v.tax_date = c->get_text("contract_date");
  v.amount = amount;
  v.base = amount_incl;
  v.rate = rate;
  v.stamp_item = item;
  v.measure_type = "已扣";
  v.data_source = "合同印花税自动带入";
  v.business_direction = direction == "对上" ? "upstream" : "downstream";
  v.calc_description = "合同 " + c->get_text("contract_no") + " 按业务类别 " + c->get_text("business_category") +
                       " 自动归集印花税，可在印花税归集核对中修订。";
  v.status = "confirmed";
  // Resetting corrections means a changed contract replaces the user's correction, while an
  // unchanged contract keeps it.
  v.reset_corrections = true;
  upsert_system_line(conn, v);
}

void sync_invoice_tax(db::Connection& conn, const std::string& record_type, int64_t invoice_id) {
  const bool upstream = record_type == "upstream_invoice";
  // Only the two invoice record types are accepted, which also limits the table name spliced into
  // the query to two literals.
  if (!upstream && record_type != "downstream_invoice") throw ValidationError("不支持的发票类型");
  const std::string sql =
      std::string("SELECT i.id, i.project_id, i.invoice_date, i.invoice_no, i.invoice_type, i.amount_tax_included, "
                  "i.tax_rate FROM ") +
      (upstream ? "upstream_invoices" : "downstream_invoices") +
      " i JOIN projects p ON p.id = i.project_id WHERE i.id = ? AND i.is_deleted = 0 AND p.is_deleted = 0";
  auto inv = conn.fetch_one(sql, {invoice_id});
  if (!inv) {
    void_source_tax_records(conn, record_type, invoice_id);
    return;
  }
  calc::OptReal amount, rate;
  if (!inv->is_null("amount_tax_included")) amount = inv->get_double("amount_tax_included");
  if (!inv->is_null("tax_rate")) rate = inv->get_double("tax_rate");
  const auto split = calc::calculate_invoice(amount, rate, inv->get_optional_text("invoice_type"));
  // An invoice whose calculated tax is zero has its lines voided, just like a missing invoice, so
  // an edit to a zero rate removes an earlier line.
  if (split.tax_amount == 0) {
    void_source_tax_records(conn, record_type, invoice_id);
    return;
  }
  LineValues v;
  v.project_id = inv->get_int("project_id");
  v.source_record_type = record_type;
  v.source_id = std::to_string(invoice_id);
  // Upstream invoices produce output-tax lines and downstream invoices produce input-tax lines.
  // Both are borne by the company and marked as needing no deduction.
  v.tax_type = upstream ? "销项税额" : "进项税额";
  v.tax_date = inv->get_text("invoice_date");
  v.amount = split.tax_amount;
  v.base = split.amount_tax_excluded;
  v.rate = rate.value_or(0.0);
  v.measure_type = "票面参考";
  v.data_source = upstream ? "对上发票自动计算" : "对下发票自动计算";
  v.business_direction = upstream ? "upstream" : "downstream";
  v.calc_description = std::string(upstream ? "对上发票" : "对下发票") + " " + inv->get_text("invoice_no") +
                       " 票面税额自动沉淀，仅供明细追溯，不重复纳入项目扣减。";
  v.bearer = std::string(calc::COMPANY_BEARING);
  v.status = "confirmed";
  v.deduction_status = "无需扣减";
  // reset_corrections stays false, so the computed values always overwrite a manual edit on an
  // invoice line, while its reason and remark remain.
  upsert_system_line(conn, v);
}

void sync_comprehensive_tax_accrual_for_receipt(db::Connection& conn, int64_t receipt_id) {
  auto r = conn.fetch_one(
      "SELECT r.id, r.project_id, r.receipt_date, r.amount, p.settlement_main_mode, p.mode_params_json "
      "FROM upstream_receipts r JOIN projects p ON p.id = r.project_id "
      "WHERE r.id = ? AND r.is_deleted = 0 AND p.is_deleted = 0",
      {receipt_id});
  auto void_lines = [&] { void_source_tax_records(conn, "upstream_receipt", receipt_id, std::string("综合税费计提")); };
  // Lines are voided whenever the receipt or project is gone, the project is not in package mode,
  // the package method is neither by_receipt nor empty, or the rate is not positive. Only the
  // accrual tax type is voided.
  if (!r || !calc::is_package_mode(r->get_optional_text("settlement_main_mode"))) return void_lines();
  const Json params = calc::parse_mode_params(r->get_optional_text("mode_params_json"));
  const Json method = calc::package_method_value(params);
  if (!(method.is_string() && (method == "by_receipt" || method == ""))) return void_lines();
  const double rate =
      calc::normalize_rate(calc::package_rate_value(params), std::string(calc::PACKAGE_RATE_FIELD));
  if (rate <= 0) return void_lines();
  const double receipt_amount = r->get_double("amount");
  LineValues v;
  v.project_id = r->get_int("project_id");
  v.source_record_type = "upstream_receipt";
  v.source_id = std::to_string(receipt_id);
  v.tax_type = "综合税费计提";
  v.tax_date = r->get_text("receipt_date");
  // For example, a receipt of 100000 at a package rate of 0.05 accrues 5000; conversion happens in
  // upsert_system_line.
  v.amount = receipt_amount * rate;
  v.base = receipt_amount;
  v.rate = rate;
  v.measure_type = "计提扣款";
  v.data_source = "回款自动计提";
  v.business_direction = "internal";
  v.calc_description = "综合包干模式：本笔回款金额 × 约定综合包干税率。";
  // The accrual is project-borne with status deducted, unlike invoice lines.
  v.bearer = std::string(calc::PROJECT_BEARING);
  v.status = "deducted";
  upsert_system_line(conn, v);
}

namespace {

// Live contracts whose stamp rate follows the system (`scope`: an extra
// condition with its parameters), synced in id order; answers their number.
int sync_system_rate_contracts(db::Connection& conn, const std::string& scope, const db::Params& params) {
  // Ids are collected before any sync runs, so no update is issued on the connection while the
  // select is still being iterated. Empty and null sources count as system, matching the default
  // in sync_contract_stamp_tax.
  std::vector<int64_t> ids;
  conn.for_each(
      "SELECT id FROM contracts WHERE is_deleted = 0 AND "
      "(stamp_tax_rate_source = 'system' OR stamp_tax_rate_source = '' OR stamp_tax_rate_source IS NULL)" +
          scope + " ORDER BY id",
      params, [&](const db::Row& row) { ids.push_back(row.get_int("id")); });
  for (int64_t id : ids) sync_contract_stamp_tax(conn, id);
  return static_cast<int>(ids.size());
}

}  // namespace

// Uses its own connection, optionally on another database file. It commits only after every
// system-rate contract has been synced within one immediate transaction.
int sync_all_system_contract_stamp_taxes(const std::optional<std::filesystem::path>& database) {
  db::Connection conn = db::get_connection(database);
  db::Transaction tx(conn, /*immediate=*/true);
  const int synced = sync_system_rate_contracts(conn, "", {});
  tx.commit();
  return synced;
}

// Runs inside whatever transaction the caller holds and opens none of its own.
int sync_project_system_contract_stamp_taxes(db::Connection& conn, int64_t project_id) {
  return sync_system_rate_contracts(conn, " AND project_id = ?", {project_id});
}

}  // namespace app::services::taxes
