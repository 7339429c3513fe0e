/*
 * Writes a checked Candidate to the database and answers the update-time questions about a stored
 * project. The insert and update SQL is built from the candidate's column list, while the caller
 * binds the project id. Fee plans are replaced by soft-deleting the old rows and inserting new
 * ones, and a new project gets default archive and exception rows, creator access and tax-bearing
 * rules. Other functions report whether a number is taken or a live upstream receipt exists,
 * whether rule-relevant settings changed, and whether formal records lock the VAT method. Every
 * function that touches the database uses the connection passed in.
 */
#include "app/services/projects/project_store.h"

#include <array>
#include <set>

#include "app/core/errors.h"
#include "app/services/calc/money.h"
#include "app/services/calc/tax_rules.h"
#include "app/services/projects/archives.h"

namespace app::services::projects {

namespace {

// The formal record tables, in the order that names the lock.
const char* const kFormalTables[] = {"contracts", "upstream_settlements", "downstream_settlements",
                                     "upstream_invoices", "downstream_invoices", "upstream_receipts",
                                     "downstream_payments", "tax_records", "management_fee_records",
                                     "guarantee_records", "project_partner_transactions", "project_deductions",
                                     "project_positive_adjustments"};

}  // namespace

// On create, an exclude_id of 0 is passed. Numbers of deleted projects can be reused.
void ensure_number_free(db::Connection& conn, const std::string& no, int64_t exclude_id) {
  if (conn.fetch_one("SELECT 1 FROM projects WHERE project_no = ? AND is_deleted = 0 AND id <> ? LIMIT 1",
                     {no, exclude_id}))
    throw ValidationError("项目编号已存在");
}

// Column names are spliced from the fixed names in the Candidate, and their values are appended to
// params in the same order.
std::string insert_sql(const Candidate& c, db::Params& params) {
  std::string cols, marks;
  for (const auto& [col, v] : c.columns) {
    cols += (cols.empty() ? "" : ", ") + col;
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(v);
  }
  return "INSERT INTO projects (" + cols + ") VALUES (" + marks + ")";
}

// The final placeholder is the project id, which the caller must append after this returns.
std::string update_sql(const Candidate& c, db::Params& params) {
  std::string sets;
  for (const auto& [col, v] : c.columns) {
    sets += (sets.empty() ? "" : ", ") + col + " = ?";
    params.push_back(v);
  }
  return "UPDATE projects SET " + sets + ", updated_at = CURRENT_TIMESTAMP WHERE id = ?";
}

std::vector<FeePlan> read_plans(db::Connection& conn, int64_t project_id) {
  std::vector<FeePlan> out;
  // Only active, non-deleted plans are read, in sequence order. This feeds the keep-current-plans
  // check in build_candidate.
  for (const auto& r : conn.fetch_all(
           "SELECT trigger_value, deduct_type, deduct_value FROM management_fee_deduction_plans "
           "WHERE project_id = ? AND is_deleted = 0 AND is_active = 1 ORDER BY trigger_value, plan_order, id",
           {project_id}))
    out.push_back({r.get_int("trigger_value"), r.get_text("deduct_type"), r.get_double("deduct_value")});
  return out;
}

void write_plans(db::Connection& conn, int64_t project_id, const Candidate& c) {
  // Kept plans are left untouched. Otherwise every live plan is soft-deleted before anything is
  // inserted.
  if (c.keep_current_plans) return;
  conn.execute(
      "UPDATE management_fee_deduction_plans SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP "
      "WHERE project_id = ? AND is_deleted = 0",
      {project_id});
  // For other methods, the plans stay deleted and none are written.
  if (c.fee_method != kInstalments) return;
  // With no trigger text, the remark uses "前N期扣完", with N the number of plans.
  std::string trigger = c.fee_trigger && !c.fee_trigger->empty()
                            ? *c.fee_trigger
                            : "前" + std::to_string(c.plans.size()) + "期扣完";
  // Each plan's sequence also serves as its plan_order.
  for (const auto& p : c.plans)
    conn.execute(
        "INSERT INTO management_fee_deduction_plans (project_id, plan_order, plan_name, deduct_type, deduct_value, "
        "trigger_type, trigger_value, is_active, status, remark) VALUES (?, ?, ?, ?, ?, '按回款序号', ?, 1, '有效', ?)",
        {project_id, p.trigger_value, "第" + std::to_string(p.trigger_value) + "期管理费扣留", p.deduct_type,
         p.deduct_value, p.trigger_value, trigger + "自动生成"});
}

void insert_default_archive_rows(db::Connection& conn, int64_t project_id) {
  // Adds one not-returned row per fixed document, then one not-occurred row with zero amounts per
  // preset exception type.
  for (const auto& doc : fixed_archive_documents())
    conn.execute("INSERT INTO archive_records (project_id, document_name, archive_status, is_original) "
                 "VALUES (?, ?, '未交回', '否')",
                 {project_id, doc});
  for (const auto& type : preset_exception_types())
    conn.execute("INSERT INTO project_exceptions (project_id, exception_type, is_occurred, is_handled, "
                 "company_penalty_amount, proposed_penalty_amount) VALUES (?, ?, '否', '否', 0, 0)",
                 {project_id, type});
}

void grant_creator(db::Connection& conn, const CurrentUser& user, int64_t project_id) {
  // Only users with an assigned scope and a company get a row. INSERT OR IGNORE skips a row that
  // the table's constraints reject.
  if (!user.assigned_scope() || !user.customer_company_id) return;
  conn.execute(
      "INSERT OR IGNORE INTO project_user_access (customer_company_id, project_id, user_id, member_id, project_role, "
      "status, remark) VALUES (?, ?, ?, ?, 'entry', 'active', '项目创建人自动分配')",
      {*user.customer_company_id, project_id, user.legacy_user_id, user.member_id ? user.member_id : user.user_id});
}

void write_tax_bearing_rules(db::Connection& conn, int64_t project_id, const std::optional<Json>& given) {
  if (given)
    replace_project_tax_bearing_rules(conn, project_id, *given);
  else
    ensure_default_tax_bearing_rules(conn, project_id);
}

bool has_live_upstream_receipt(db::Connection& conn, int64_t project_id) {
  return conn.fetch_one("SELECT 1 FROM upstream_receipts WHERE project_id = ? AND is_deleted = 0 LIMIT 1",
                        {project_id})
      .has_value();
}

bool rules_changed(const db::Row& current, const Candidate& c) {
  // Given rules or a plans key count as a change without any comparison.
  if (c.tax_bearing_rules || c.carries_plans) return true;
  if (c.carries_mode_params) {
    // Both sides are re-parsed from their dumps and compared as JSON values, so object key order
    // does not matter.
    nlohmann::json before = nlohmann::json::parse(
        calc::parse_mode_params(current.get_optional_text("mode_params_json")).dump());
    nlohmann::json after = nlohmann::json::parse(c.mode_params.dump());
    if (before != after) return true;
  }
  static const char* kTexts[] = {"settlement_main_mode", "management_fee_calc_method", "income_tax_handling",
                                 "management_fee_tax_link_mode", "vat_tax_method", "management_fee_method",
                                 "management_fee_trigger", "final_settlement_adjustment", "guarantee_mode",
                                 "offset_benefit_owner", "tax_inclusion_scope"};
  static const char* kNumbers[] = {"management_fee_rate", "vat_rate", "vat_levy_rate", "prepaid_vat_rate",
                                   "surcharge_tax_rate", "prepaid_income_tax_rate", "income_tax_measure_rate",
                                   "fixed_management_fee_amount", "management_fee_cap_amount", "guarantee_rate",
                                   "guarantee_amount"};
  // Texts are compared exactly. Numbers are compared after rounding to 6 decimals, so smaller
  // differences do not count as changes.
  for (const char* col : kTexts)
    if (current.get_text(col) != c.get(col)->as_text()) return true;
  for (const char* col : kNumbers)
    if (calc::rf6(current.get_double(col)) != calc::rf6(c.get(col)->as_double())) return true;
  return false;
}

void mark_rules_needs_update(db::Connection& conn, int64_t project_id) {
  // Only a confirmed status moves to needs_update. Other statuses are left as they are.
  conn.execute(
      "UPDATE projects SET rule_confirm_status = 'needs_update', updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ? AND rule_confirm_status = 'confirmed'",
      {project_id});
}

TaxMethodLock get_tax_method_lock_state(db::Connection& conn, int64_t project_id) {
  std::set<std::string> existing;
  // Tables missing from the SQLite schema are skipped, so older databases do not fail the query.
  conn.for_each("SELECT name FROM sqlite_master WHERE type = 'table'", {},
                [&](const db::Row& r) { existing.insert(r[0].as_text()); });
  std::string sql;
  db::Params params;
  int order = 0;
  for (const char* table : kFormalTables) {
    ++order;
    if (!existing.count(table)) continue;
    if (!sql.empty()) sql += " UNION ALL ";
    // Each table contributes its position in kFormalTables when it has a live row for the project.
    // The names come from the fixed list.
    sql += "SELECT " + std::to_string(order) + " AS o, '" + table + "' AS t WHERE EXISTS (SELECT 1 FROM " + table +
           " WHERE project_id = ? AND is_deleted = 0)";
    params.push_back(project_id);
  }
  if (sql.empty()) return {};
  // The lowest position wins, so the reported table is the first one in kFormalTables with a live
  // record.
  auto row = conn.fetch_one("SELECT t FROM (" + sql + ") ORDER BY o LIMIT 1", params);
  if (!row) return {};
  return {true, row->get_text("t")};
}

void ensure_tax_method_change_allowed(db::Connection& conn, int64_t project_id, const std::string& old_method,
                                      const std::string& new_method) {
  // Keeping the same method never checks for locks.
  if (old_method == new_method) return;
  if (get_tax_method_lock_state(conn, project_id).locked)
    throw ValidationError("项目已有正式业务记录，增值税计税方式已锁定");
}

void ensure_default_tax_bearing_rules(db::Connection& conn, int64_t project_id) {
  for (std::string_view category : calc::TAX_CATEGORIES) {
    calc::TaxBearingRule def = calc::default_tax_bearing_rule(category);
    // One default row per category. INSERT OR IGNORE leaves existing rows, including deleted ones,
    // unchanged.
    conn.execute(
        "INSERT OR IGNORE INTO tax_bearing_rules (project_id, tax_category, bearing_method, "
        "included_in_project_balance, remark) VALUES (?, ?, ?, ?, '')",
        {project_id, std::string(category), def.bearing_method, def.included_in_project_balance});
  }
}

void replace_project_tax_bearing_rules(db::Connection& conn, int64_t project_id, const Json& rules) {
  std::array<calc::TaxBearingRule, 5> stored = calc::rules_from_replacement(rules);
  // Default rows are ensured first so that each UPDATE below finds a row. The UPDATE also clears
  // is_deleted.
  ensure_default_tax_bearing_rules(conn, project_id);
  for (const auto& rule : stored)
    conn.execute(
        "UPDATE tax_bearing_rules SET bearing_method = ?, included_in_project_balance = ?, remark = ?, "
        "is_deleted = 0, updated_at = CURRENT_TIMESTAMP WHERE project_id = ? AND tax_category = ?",
        {rule.bearing_method, rule.included_in_project_balance, rule.remark, project_id, rule.tax_category});
}

}  // namespace app::services::projects
