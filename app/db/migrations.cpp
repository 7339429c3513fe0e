/*
 * Brings tables of files written by earlier versions up to the current shape and repairs their
 * data. apply_lightweight_migrations adds columns from a fixed list, rebuilds tables whose
 * constraints changed, renames older terms and fills derived fields.
 * apply_workspace_identity_projection gives every older local user a workspace member and copies
 * user references into the member columns. apply_planning_migrations reshapes the planning tables.
 * The initialization runs the three inside one transaction with foreign keys off, in that order,
 * with the schema's indexes between the second and the third. Each step tests for its tables and
 * columns first and writes only rows not yet in their final form, so any file shape is accepted
 * and a second run finds nothing to change.
 */
#include "app/db/migrations.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "app/core/crypto.h"

namespace app::db {

bool table_exists(Connection& conn, const std::string& table) {
  // Only entries of type 'table' count, so a view or an index of the same name does not make a
  // table exist.
  return conn.fetch_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).has_value();
}

bool column_exists(Connection& conn, const std::string& table, const std::string& column) {
  auto row = conn.fetch_one("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", {table, column});
  return row.has_value();
}

void add_column_if_missing(Connection& conn, const std::string& table, const std::string& column,
                           const std::string& definition) {
  // Both checks make the call a no-op on a second run and on files that never had the table. A
  // missing table is not created here: tables come from the schema script, which runs before the
  // migrations.
  if (!table_exists(conn, table) || column_exists(conn, table, column)) return;
  // SQLite refuses to add a NOT NULL column without a non-null default, which is why every NOT
  // NULL definition in the addition list carries a DEFAULT; existing rows take that default.
  conn.exec_script("ALTER TABLE " + table + " ADD COLUMN " + column + " " + definition);
}

namespace {

// One column to add: the table, the column name and the text placed after the name in ALTER TABLE
// ADD COLUMN.
struct ColumnAddition {
  const char* table;
  const char* column;
  const char* definition;
};

// Columns that files written by earlier versions may lack, in the order they
// are added. Each is added only where its table exists without it.
const ColumnAddition kColumnAdditions[] = {
    {"system_modules", "status", "TEXT NOT NULL DEFAULT 'active'"},
    {"units", "customer_company_id", "INTEGER"},
    {"units", "unit_code", "TEXT"},
    {"project_managers", "customer_company_id", "INTEGER"},
    {"payment_accounts", "customer_company_id", "INTEGER"},
    {"projects", "customer_company_id", "INTEGER"},
    {"projects", "default_settlement_unit_id", "INTEGER"},
    {"projects", "default_invoice_unit_id", "INTEGER"},
    {"projects", "default_payer_unit_id", "INTEGER"},
    {"projects", "undertaking_source", "TEXT"},
    {"projects", "contract_mode", "TEXT NOT NULL DEFAULT '未设置'"},
    {"projects", "project_type", "TEXT NOT NULL DEFAULT '未设置'"},
    {"projects", "contract_start_date", "TEXT"},
    {"projects", "planned_completion_date", "TEXT"},
    {"projects", "project_status", "TEXT NOT NULL DEFAULT '在建'"},
    {"projects", "management_fee_base", "TEXT NOT NULL DEFAULT '对上合同暂定金额'"},
    {"projects", "management_fee_trigger", "TEXT"},
    {"projects", "final_settlement_adjustment", "TEXT NOT NULL DEFAULT '是'"},
    {"projects", "guarantee_rate", "REAL NOT NULL DEFAULT 0"},
    {"projects", "offset_benefit_owner", "TEXT NOT NULL DEFAULT '暂不分配'"},
    {"projects", "settlement_main_mode", "TEXT NOT NULL DEFAULT '普通项目计提模式'"},
    {"projects", "management_fee_calc_method", "TEXT NOT NULL DEFAULT '固定比例'"},
    {"projects", "income_tax_handling", "TEXT NOT NULL DEFAULT '统一纳入税费承担规则'"},
    {"projects", "vat_tax_method", "TEXT NOT NULL DEFAULT '一般计税'"},
    {"projects", "vat_rate", "REAL NOT NULL DEFAULT 0.09"},
    {"projects", "vat_levy_rate", "REAL NOT NULL DEFAULT 0.03"},
    {"projects", "prepaid_vat_rate", "REAL NOT NULL DEFAULT 0.02"},
    {"projects", "surcharge_tax_rate", "REAL NOT NULL DEFAULT 0.12"},
    {"projects", "is_cross_region", "INTEGER NOT NULL DEFAULT 0"},
    {"projects", "project_location_type", "TEXT"},
    {"projects", "project_city_tax_rate", "REAL"},
    {"projects", "institution_location_type", "TEXT"},
    {"projects", "institution_city_tax_rate", "REAL"},
    {"projects", "education_surcharge_rate", "REAL"},
    {"projects", "local_education_surcharge_rate", "REAL"},
    {"projects", "surcharge_reduction_rate", "REAL NOT NULL DEFAULT 0"},
    {"projects", "surcharge_reduction_expiry", "TEXT"},
    {"projects", "surcharge_location_configured", "INTEGER NOT NULL DEFAULT 0"},
    {"projects", "prepaid_income_tax_rate", "REAL NOT NULL DEFAULT 0.002"},
    {"projects", "income_tax_measure_rate", "REAL NOT NULL DEFAULT 0.25"},
    {"projects", "target_vat_burden_rate", "REAL NOT NULL DEFAULT 0"},
    {"projects", "target_total_tax_rate", "REAL NOT NULL DEFAULT 0"},
    {"projects", "company_retention_amount", "REAL NOT NULL DEFAULT 0"},
    {"projects", "project_ticket_tax_amount", "REAL NOT NULL DEFAULT 0"},
    {"projects", "tax_inclusion_scope", "TEXT NOT NULL DEFAULT 'tax_rules'"},
    {"projects", "tax_rule_params_json", "TEXT"},
    {"projects", "management_fee_tax_link_mode", "TEXT NOT NULL DEFAULT '公司承担'"},
    {"projects", "mode_params_json", "TEXT"},
    {"projects", "project_manager_name", "TEXT"},
    {"projects", "fixed_management_fee_amount", "REAL NOT NULL DEFAULT 0"},
    {"projects", "management_fee_cap_amount", "REAL NOT NULL DEFAULT 0"},
    {"projects", "rule_confirm_status", "TEXT NOT NULL DEFAULT 'pending'"},
    {"projects", "rule_confirmed_by", "TEXT"},
    {"projects", "rule_confirmed_by_user_id", "INTEGER"},
    {"projects", "rule_confirmed_at", "TEXT"},
    {"projects", "rule_confirm_note", "TEXT"},
    {"projects", "rule_confirm_method", "TEXT NOT NULL DEFAULT 'none'"},
    {"projects", "rule_confirm_snapshot_json", "TEXT"},
    {"projects", "closed_at", "TEXT"},
    {"projects", "closed_by_user_id", "INTEGER"},
    {"projects", "closed_by_name", "TEXT"},
    {"projects", "closure_snapshot_json", "TEXT"},
    {"projects", "last_reopened_at", "TEXT"},
    {"projects", "last_reopened_by_user_id", "INTEGER"},
    {"projects", "last_reopened_by_name", "TEXT"},
    {"projects", "last_reopen_remark", "TEXT"},
    {"company_project_defaults", "vat_taxpayer_type", "TEXT NOT NULL DEFAULT '一般纳税人'"},
    {"company_project_defaults", "prepaid_vat_rate", "REAL NOT NULL DEFAULT 0.02"},
    {"company_project_defaults", "institution_location_type", "TEXT NOT NULL DEFAULT '市区'"},
    {"company_project_defaults", "institution_city_tax_rate", "REAL NOT NULL DEFAULT 0.07"},
    {"company_project_defaults", "education_surcharge_rate", "REAL NOT NULL DEFAULT 0.03"},
    {"company_project_defaults", "local_education_surcharge_rate", "REAL NOT NULL DEFAULT 0.02"},
    {"company_project_defaults", "surcharge_reduction_rate", "REAL NOT NULL DEFAULT 0"},
    {"company_project_defaults", "surcharge_reduction_expiry", "TEXT"},
    {"company_project_defaults", "prepaid_income_tax_rate", "REAL NOT NULL DEFAULT 0.002"},
    {"contracts", "contract_date", "TEXT"},
    {"contracts", "external_doc_no", "TEXT"},
    {"contracts", "business_category", "TEXT NOT NULL DEFAULT '未分类'"},
    {"contracts", "contract_status", "TEXT NOT NULL DEFAULT '已签订'"},
    {"contracts", "stamp_tax_rate", "REAL NOT NULL DEFAULT 0"},
    {"contracts", "stamp_tax_amount", "REAL NOT NULL DEFAULT 0"},
    {"contracts", "stamp_tax_rate_source", "TEXT NOT NULL DEFAULT 'system'"},
    {"contracts", "stamp_tax_override_reason", "TEXT"},
    {"contracts", "attachment_remark", "TEXT"},
    {"contracts", "source_note", "TEXT"},
    {"upstream_invoices", "invoice_no", "TEXT"},
    {"upstream_invoices", "business_category", "TEXT NOT NULL DEFAULT '未分类'"},
    {"upstream_invoices", "contract_no", "TEXT NOT NULL DEFAULT ''"},
    {"upstream_invoices", "prepaid_vat", "REAL NOT NULL DEFAULT 0"},
    {"upstream_invoices", "prepaid_surcharge", "REAL NOT NULL DEFAULT 0"},
    {"upstream_invoices", "prepaid_income_tax", "REAL NOT NULL DEFAULT 0"},
    {"upstream_invoices", "voucher_no", "TEXT"},
    {"upstream_invoices", "attachment_remark", "TEXT"},
    {"upstream_invoices", "source_note", "TEXT"},
    {"upstream_receipts", "business_category", "TEXT NOT NULL DEFAULT '未分类'"},
    {"upstream_receipts", "contract_no", "TEXT NOT NULL DEFAULT ''"},
    {"upstream_receipts", "external_doc_no", "TEXT"},
    {"upstream_receipts", "voucher_no", "TEXT"},
    {"upstream_receipts", "attachment_remark", "TEXT"},
    {"upstream_receipts", "source_note", "TEXT"},
    {"downstream_invoices", "invoice_no", "TEXT"},
    {"downstream_invoices", "contract_no", "TEXT NOT NULL DEFAULT ''"},
    {"downstream_invoices", "downstream_contract_id", "INTEGER"},
    {"downstream_invoices", "is_deductible", "TEXT"},
    {"downstream_invoices", "simple_vat_deductible_subcontract", "TEXT NOT NULL DEFAULT '否'"},
    {"downstream_invoices", "voucher_no", "TEXT"},
    {"downstream_invoices", "attachment_remark", "TEXT"},
    {"downstream_invoices", "source_note", "TEXT"},
    {"downstream_payments", "business_category", "TEXT NOT NULL DEFAULT '未分类'"},
    {"downstream_payments", "contract_no", "TEXT NOT NULL DEFAULT ''"},
    {"downstream_payments", "downstream_contract_id", "INTEGER"},
    {"downstream_payments", "payment_purpose", "TEXT"},
    {"downstream_payments", "fee_amount", "REAL NOT NULL DEFAULT 0"},
    {"downstream_payments", "external_doc_no", "TEXT"},
    {"downstream_payments", "voucher_no", "TEXT"},
    {"downstream_payments", "attachment_remark", "TEXT"},
    {"downstream_payments", "source_note", "TEXT"},
    {"guarantee_records", "guarantee_type", "TEXT NOT NULL DEFAULT '综合风险保证金'"},
    {"guarantee_records", "guarantee_status", "TEXT NOT NULL DEFAULT '未退'"},
    {"guarantee_records", "source_mode", "TEXT NOT NULL DEFAULT 'manual'"},
    {"guarantee_records", "source_receipt_id", "INTEGER"},
    {"guarantee_records", "receipt_sequence", "INTEGER"},
    {"guarantee_records", "plan_id", "INTEGER"},
    {"guarantee_records", "calculated_amount", "REAL NOT NULL DEFAULT 0"},
    {"guarantee_records", "adjustment_reason", "TEXT"},
    {"guarantee_records", "rule_snapshot_json", "TEXT"},
    {"guarantee_records", "payment_method", "TEXT"},
    {"guarantee_records", "reimbursement_status", "TEXT"},
    {"guarantee_records", "external_doc_no", "TEXT"},
    {"guarantee_records", "source_note", "TEXT"},
    {"archive_records", "is_original", "TEXT NOT NULL DEFAULT '否'"},
    {"tax_records", "tax_category", "TEXT NOT NULL DEFAULT '其他税费'"},
    {"tax_records", "tax_base_amount", "REAL NOT NULL DEFAULT 0"},
    {"tax_records", "tax_calc_rate", "REAL NOT NULL DEFAULT 0"},
    {"tax_records", "tax_measure_scope", "TEXT NOT NULL DEFAULT '项目全周期'"},
    {"tax_records", "tax_measure_type", "TEXT NOT NULL DEFAULT '已扣'"},
    {"tax_records", "included_in_project_balance", "TEXT NOT NULL DEFAULT '是'"},
    {"tax_records", "data_source", "TEXT NOT NULL DEFAULT '税费补录台账'"},
    {"tax_records", "business_direction", "TEXT NOT NULL DEFAULT 'internal'"},
    {"tax_records", "source_mode", "TEXT NOT NULL DEFAULT 'manual'"},
    {"tax_records", "source_record_type", "TEXT NOT NULL DEFAULT 'manual_record'"},
    {"tax_records", "source_record_id", "TEXT"},
    {"tax_records", "tax_record_status", "TEXT NOT NULL DEFAULT 'deducted'"},
    {"tax_records", "calc_description", "TEXT"},
    {"tax_records", "bearing_method", "TEXT NOT NULL DEFAULT '项目承担'"},
    {"tax_records", "is_system_generated", "INTEGER NOT NULL DEFAULT 0"},
    {"tax_records", "original_amount", "REAL NOT NULL DEFAULT 0"},
    {"tax_records", "original_tax_base_amount", "REAL NOT NULL DEFAULT 0"},
    {"tax_records", "original_tax_calc_rate", "REAL NOT NULL DEFAULT 0"},
    {"tax_records", "stamp_tax_item", "TEXT"},
    {"tax_records", "original_stamp_tax_item", "TEXT"},
    {"tax_records", "adjustment_reason", "TEXT"},
    {"tax_records", "rule_snapshot_json", "TEXT"},
    {"tax_records", "payment_method", "TEXT"},
    {"tax_records", "reimbursement_status", "TEXT"},
    {"tax_records", "external_doc_no", "TEXT"},
    {"tax_records", "voucher_no", "TEXT"},
    {"tax_records", "source_note", "TEXT"},
    {"management_fee_records", "source_mode", "TEXT NOT NULL DEFAULT 'manual'"},
    {"management_fee_records", "source_receipt_id", "INTEGER"},
    {"management_fee_records", "receipt_sequence", "INTEGER"},
    {"management_fee_records", "plan_id", "INTEGER"},
    {"management_fee_records", "calculated_amount", "REAL NOT NULL DEFAULT 0"},
    {"management_fee_records", "adjustment_reason", "TEXT"},
    {"management_fee_records", "rule_snapshot_json", "TEXT"},
    {"verification_codes", "failure_count", "INTEGER NOT NULL DEFAULT 0"},
    {"verification_codes", "locked_until", "TEXT"},
    {"support_threads", "public_token", "TEXT"},
    {"auth_users", "business_role", "TEXT NOT NULL DEFAULT 'staff'"},
    {"auth_users", "data_scope", "TEXT NOT NULL DEFAULT 'company'"},
    {"auth_users", "must_change_password", "INTEGER NOT NULL DEFAULT 0"},
    {"auth_users", "avatar_data", "BLOB"},
    {"auth_users", "avatar_mime_type", "TEXT"},
    {"auth_users", "avatar_updated_at", "TEXT"},
    {"customer_companies", "company_code", "TEXT"},
    {"customer_companies", "logo_data", "BLOB"},
    {"customer_companies", "logo_mime_type", "TEXT"},
    {"customer_companies", "logo_updated_at", "TEXT"},
    {"customer_companies", "data_mode", "TEXT NOT NULL DEFAULT 'standalone'"},
    {"customer_companies", "cloud_tenant_id", "TEXT"},
    {"customer_companies", "cloud_api_base_url", "TEXT"},
    {"upstream_settlements", "owner_unit_name", "TEXT"},
    {"upstream_settlements", "business_category", "TEXT NOT NULL DEFAULT '未分类'"},
    {"upstream_settlements", "contract_source", "TEXT"},
    {"upstream_settlements", "settlement_period", "TEXT"},
    {"upstream_settlements", "settlement_node", "TEXT"},
    {"upstream_settlements", "settlement_date", "TEXT NOT NULL DEFAULT ''"},
    {"upstream_settlements", "settlement_amount", "REAL NOT NULL DEFAULT 0"},
    {"upstream_settlements", "confirmation_status", "TEXT NOT NULL DEFAULT '其他依据确认'"},
    {"upstream_settlements", "invoice_amount", "REAL NOT NULL DEFAULT 0"},
    {"upstream_settlements", "receipt_amount", "REAL NOT NULL DEFAULT 0"},
    {"upstream_settlements", "evidence_note", "TEXT"},
    {"upstream_settlements", "external_doc_no", "TEXT"},
    {"upstream_settlements", "attachment_ref", "TEXT"},
    {"upstream_settlements", "source_note", "TEXT"},
    {"downstream_settlements", "downstream_unit_name", "TEXT"},
    {"downstream_settlements", "business_category", "TEXT NOT NULL DEFAULT '未分类'"},
    {"downstream_settlements", "contract_source", "TEXT"},
    {"downstream_settlements", "downstream_contract_id", "INTEGER"},
    {"downstream_settlements", "settlement_period", "TEXT"},
    {"downstream_settlements", "settlement_node", "TEXT"},
    {"downstream_settlements", "settlement_date", "TEXT NOT NULL DEFAULT ''"},
    {"downstream_settlements", "settlement_amount", "REAL NOT NULL DEFAULT 0"},
    {"downstream_settlements", "confirmation_status", "TEXT NOT NULL DEFAULT '其他依据确认'"},
    {"downstream_settlements", "invoice_amount", "REAL NOT NULL DEFAULT 0"},
    {"downstream_settlements", "payment_amount", "REAL NOT NULL DEFAULT 0"},
    {"downstream_settlements", "evidence_note", "TEXT"},
    {"downstream_settlements", "external_doc_no", "TEXT"},
    {"downstream_settlements", "attachment_ref", "TEXT"},
    {"downstream_settlements", "source_note", "TEXT"},
    {"project_partner_transactions", "trans_type", "TEXT"},
    {"project_partner_transactions", "direction_effect", "TEXT"},
    {"project_partner_transactions", "counterparty_name", "TEXT"},
    {"project_partner_transactions", "actual_receiver", "TEXT"},
    {"project_partner_transactions", "fund_purpose", "TEXT"},
    {"project_partner_transactions", "repayment_method", "TEXT"},
    {"project_deductions", "offline_reference_no", "TEXT"},
    {"project_positive_adjustments", "adjustment_reason", "TEXT"},
    {"v4_planning_projects", "planning_depth", "INTEGER NOT NULL DEFAULT 2"},
    {"v4_planning_source_items", "heading_id", "INTEGER"},
    {"v4_planning_source_items", "hierarchy_path", "TEXT"},
    {"v4_planning_source_items", "source_row_no", "INTEGER"},
    {"v4_planning_blocks", "source_heading_id", "INTEGER"},
    {"v4_planning_blocks", "hierarchy_path", "TEXT"},
    {"v4_planning_material_recommendations", "planning_unit", "TEXT"},
    {"project_exceptions", "is_occurred", "TEXT NOT NULL DEFAULT '是'"},
    {"project_exceptions", "company_penalty_amount", "REAL NOT NULL DEFAULT 0"},
    {"project_exceptions", "is_handled", "TEXT NOT NULL DEFAULT '否'"},
    // Columns written by the record and archive areas that the list above
    // did not yet carry for older files.
    {"tax_records", "deduction_status", "TEXT"},
    {"projects", "archive_status", "TEXT"},
    {"project_exceptions", "proposed_penalty_amount", "REAL"},
};

}  // namespace

namespace {

std::vector<std::string> column_names(Connection& conn, const std::string& table) {
  std::vector<std::string> names;
  // Ordered by cid, the declaration order, so rebuild_table lists shared columns in the new
  // table's order.
  conn.for_each("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table},
                [&](const Row& r) { names.push_back(r.get_text("name")); });
  return names;
}

bool column_required(Connection& conn, const std::string& table, const std::string& column) {
  // "notnull" is quoted because it is an SQL keyword. A missing table or column gives no row, so
  // the answer is false, which also keeps the rebuilds that depend on it from running against an
  // absent table.
  auto row = conn.fetch_one("SELECT \"notnull\" AS required FROM pragma_table_info(?) WHERE name = ?", {table, column});
  return row && row->get_int("required") != 0;
}

bool setting_is_done(Connection& conn, const std::string& key) {
  auto row = conn.fetch_one("SELECT value FROM system_settings WHERE key = ?", {key});
  // Only the exact text "1" counts as done; a row with any other value, or no row, means the step
  // has not run.
  return row && row->get_text("value") == "1";
}

void mark_setting_done(Connection& conn, const std::string& key) {
  // Insert-if-absent followed by an update covers both a missing row and a row holding another
  // value, without needing a unique constraint on the key.
  conn.execute(
      "INSERT INTO system_settings (key, value) SELECT ?1, '1' WHERE NOT EXISTS "
      "(SELECT 1 FROM system_settings WHERE key = ?1)",
      {key});
  // The update skips rows already at '1', so marking twice writes nothing.
  conn.execute("UPDATE system_settings SET value = '1' WHERE key = ? AND COALESCE(value, '') <> '1'", {key});
}

std::mutex g_tax_rules_mutex;
// Tax rules supplied from outside through set_tax_rules; read and written only under
// g_tax_rules_mutex.
TaxRules g_tax_rules;

std::optional<TaxRules> installed_tax_rules() {
  std::lock_guard<std::mutex> lock(g_tax_rules_mutex);
  // All three callbacks must be set; a partly filled rule set counts as none, and the two tax
  // steps that need it are then skipped for this run.
  if (!g_tax_rules.category_for_type || !g_tax_rules.is_prepayment_type || !g_tax_rules.prepayment_category)
    return std::nullopt;
  // Returns a copy taken under the lock, so the migrations call the callbacks without holding the
  // mutex.
  return g_tax_rules;
}

}  // namespace

void set_tax_rules(TaxRules rules) {
  std::lock_guard<std::mutex> lock(g_tax_rules_mutex);
  // Replaces the whole rule set; it takes effect for the next initialization that reads it.
  g_tax_rules = std::move(rules);
}

// A table rebuilt to a new definition: foreign keys off (when no transaction
// is open; inside the initialization's transaction they are off already), the
// new table under `<table>_new`, every row copied with its id (the columns the
// old and the new table share), the old table dropped and the new one renamed,
// then `index_sql`; all under a savepoint that a failure rolls back, so the old
// table stays as it was. Foreign keys are switched back on in every case.
void rebuild_table(Connection& conn, const std::string& table, const std::string& columns_sql,
                   const std::string& index_sql) {
  // Read before the new table exists, so the list holds only the columns the file already had.
  auto old_columns = column_names(conn, table);
  conn.exec_script("PRAGMA foreign_keys = OFF");
  try {
    // Inside the outer transaction this opens a nested savepoint; outside one it starts its own
    // transaction that RELEASE commits.
    conn.exec_script("SAVEPOINT rebuild_table");
    conn.exec_script("CREATE TABLE " + table + "_new (" + columns_sql + ")");
    std::string list;
    // Example: if the old table has a, b, c and the new definition has a, c, d, the list is "a,
    // c"; b is dropped and d takes its default. A new NOT NULL column without a default would make
    // the insert fail, and the savepoint restores the old table.
    for (const auto& c : column_names(conn, table + "_new"))
      if (std::find(old_columns.begin(), old_columns.end(), c) != old_columns.end())
        list += (list.empty() ? "" : ", ") + c;
    // The ids are copied with the rows, so rows of other tables that point at them still point at
    // the same records after the rename.
    conn.exec_script("INSERT INTO " + table + "_new (" + list + ") SELECT " + list + " FROM " + table);
    conn.exec_script("DROP TABLE " + table);
    conn.exec_script("ALTER TABLE " + table + "_new RENAME TO " + table);
    // Indexes of the old table go with DROP TABLE, so any index the rebuilt table needs must come
    // through index_sql, and it runs only after the rename so it attaches to the final name.
    if (!index_sql.empty()) conn.exec_script(index_sql);
    conn.exec_script("RELEASE rebuild_table");
  } catch (...) {
    // Called directly with its result ignored, so a failing rollback cannot replace the original
    // exception, which is rethrown below after foreign keys are switched back on.
    sqlite3_exec(conn.handle(), "ROLLBACK TO rebuild_table; RELEASE rebuild_table", nullptr, nullptr, nullptr);
    conn.exec_script("PRAGMA foreign_keys = ON");
    throw;
  }
  conn.exec_script("PRAGMA foreign_keys = ON");
}

std::string new_support_thread_token(Connection& conn) {
  for (;;) {
    // 24 random bytes give a 32-character base64url text. The loop repeats only when that text is
    // already used by some thread.
    std::string token = base64url_encode(random_bytes(24));
    if (!conn.fetch_one("SELECT 1 FROM support_threads WHERE public_token = ?", {token})) return token;
  }
}

namespace {

// ---- lightweight migrations ----------------------------------------------

void repair_management_fee_tax_link(Connection& conn) {
  if (!column_exists(conn, "projects", "management_fee_tax_link_mode")) return;
  // Rows that are NULL, or whose trimmed text is neither of the two allowed values, become
  // company-borne. A value with surrounding spaces around an allowed text passes the TRIM test and
  // is left as stored.
  conn.execute(
      "UPDATE projects SET management_fee_tax_link_mode = '公司承担' WHERE management_fee_tax_link_mode IS NULL "
      "OR TRIM(management_fee_tax_link_mode) NOT IN ('项目承担', '公司承担')");
}

// The business roles "approver" and "viewer" were once stored as the role.
void move_business_roles(Connection& conn) {
  if (!column_exists(conn, "auth_users", "business_role")) return;
  // Copies first and resets second: the other order would clear the role before it could be
  // copied. A business role already set to something other than empty or 'staff' is kept.
  conn.execute(
      "UPDATE auth_users SET business_role = role WHERE role IN ('approver', 'viewer') "
      "AND (business_role IS NULL OR business_role IN ('', 'staff'))");
  // Afterwards no user keeps 'approver' or 'viewer' as the role, so a second run matches no rows.
  conn.execute("UPDATE auth_users SET role = 'staff' WHERE role IN ('approver', 'viewer')");
}

void drop_retired_columns(Connection& conn) {
  static const std::pair<const char*, const char*> kRetired[] = {
      {"upstream_settlements", "owner_withheld_amount"},
      {"downstream_settlements", "quality_retention_amount"},
      {"downstream_settlements", "performance_retention_amount"},
      {"downstream_settlements", "progress_retention_amount"},
      {"downstream_settlements", "safety_retention_amount"},
      {"downstream_settlements", "other_retention_amount"},
      {"downstream_settlements", "retention_remark"},
  };
  // Each column is dropped only while it still exists, so files that never had it, and second
  // runs, skip it.
  for (const auto& [table, column] : kRetired)
    if (column_exists(conn, table, column))
      conn.exec_script(std::string("ALTER TABLE ") + table + " DROP COLUMN " + column);
}

// True when `table` has a UNIQUE constraint (not a CREATE UNIQUE INDEX) on
// `column` alone.
bool unique_constraint_on(Connection& conn, const std::string& table, const std::string& column) {
  // Origin 'u' marks an index that SQLite created for a UNIQUE constraint in the table definition,
  // as opposed to 'c' for CREATE INDEX and 'pk' for the primary key.
  for (const auto& idx : conn.fetch_all(
           "SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1 AND origin = 'u'", {table})) {
    auto cols = conn.fetch_all("SELECT name FROM pragma_index_info(?)", {idx.get_text("name")});
    // Only an index on exactly this one column counts; a composite UNIQUE that includes the column
    // does not.
    if (cols.size() == 1 && cols[0].get_text("name") == column) return true;
  }
  return false;
}

// Names are unique per company, not across the file: the older global
// constraint goes (the per-company indexes come with the schema's indexes).
void drop_global_name_constraints(Connection& conn) {
  // The new definition keeps unit_code UNIQUE but drops it on unit_name. No index text is passed:
  // the per-company name indexes come with the schema's index section, which the initialization
  // runs after this step. customer_company_id and unit_code were added earlier from the addition
  // list, so the copy keeps their values.
  if (unique_constraint_on(conn, "units", "unit_name"))
    rebuild_table(conn, "units",
                  "id INTEGER PRIMARY KEY AUTOINCREMENT, customer_company_id INTEGER, unit_code TEXT UNIQUE, "
                  "unit_name TEXT NOT NULL, unit_type TEXT NOT NULL, contact_name TEXT, phone TEXT, remark TEXT, "
                  "status TEXT NOT NULL DEFAULT '有效', rule_version TEXT NOT NULL DEFAULT 'V1.37', "
                  "is_deleted INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
                  "updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP",
                  "");
  // Same rebuild for managers: manager_name loses its global UNIQUE, and the per-company index
  // again comes with the schema's index section.
  if (unique_constraint_on(conn, "project_managers", "manager_name"))
    rebuild_table(conn, "project_managers",
                  "id INTEGER PRIMARY KEY AUTOINCREMENT, customer_company_id INTEGER, manager_name TEXT NOT NULL, "
                  "phone TEXT, department TEXT, remark TEXT, status TEXT NOT NULL DEFAULT '有效', "
                  "rule_version TEXT NOT NULL DEFAULT 'V1.37', is_deleted INTEGER NOT NULL DEFAULT 0, "
                  "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
                  "updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP",
                  "");
}

// Units without a code get "U" and six digits, counting from 1 and skipping
// codes in use.
void assign_unit_codes(Connection& conn) {
  if (!column_exists(conn, "units", "unit_code")) return;
  // Rows are taken in id order, so the same file always receives the same codes.
  auto missing = conn.fetch_all("SELECT id FROM units WHERE unit_code IS NULL OR unit_code = '' ORDER BY id");
  // The counter is shared across all units, so no number is tried twice. Example: with U000001 and
  // U000003 taken and two units missing a code, the first tries 1 then gets U000002, the second
  // tries 3 then gets U000004.
  int next = 1;
  for (const auto& unit : missing) {
    std::string code;
    do {
      char buf[16];
      // %06d pads to six digits; past 999999 the code simply grows longer, which still fits the
      // 16-byte buffer.
      std::snprintf(buf, sizeof buf, "U%06d", next++);
      code = buf;
    } while (conn.fetch_one("SELECT 1 FROM units WHERE unit_code = ?", {code}));
    conn.execute("UPDATE units SET unit_code = ? WHERE id = ?", {code, unit.get_int("id")});
  }
}

// Projects of a file from before companies (whose projects had no company
// column until this run) belong to its company, when the file holds a single
// company: in a file of several companies a project without one must not
// become visible to the first company's members.
void assign_project_company(Connection& conn, bool file_had_project_companies) {
  // The flag is computed before the column additions run; once the column exists it is true and
  // the step never runs again.
  if (file_had_project_companies || !table_exists(conn, "customer_companies")) return;
  auto companies = conn.fetch_all("SELECT id, status FROM customer_companies");
  // Exactly one company, and its status must be 'active'; with none, several, or one inactive
  // company the projects keep no company.
  if (companies.size() == 1 && companies[0].get_text("status") == "active")
    conn.execute("UPDATE projects SET customer_company_id = ? WHERE customer_company_id IS NULL",
                 {companies[0].get_int("id")});
}

// A counterparty or manager without a company gets the smallest company of
// the live projects that name it, unless a live row of the same name already
// belongs to that company (the per-company name must stay unique).
void assign_named_row_company(Connection& conn, const std::string& table, const std::string& name_column,
                              const std::string& company_of_row) {
  // company_of_row is a correlated subquery naming the outer table directly (for example
  // units.id), evaluated once per row without a company.
  auto rows = conn.fetch_all("SELECT id, " + name_column + " AS name, (" + company_of_row + ") AS company FROM " +
                             table + " WHERE customer_company_id IS NULL ORDER BY id");
  for (const auto& r : rows) {
    // Rows that no live project names stay without a company.
    if (r.is_null("company")) continue;
    // The per-company name check counts only live rows other than this one, including rows
    // assigned earlier in this loop: of two same-named rows without a company, the first gets the
    // company and the second stays unassigned.
    if (conn.fetch_one("SELECT 1 FROM " + table + " WHERE id <> ? AND is_deleted = 0 AND " + name_column +
                           " = ? AND customer_company_id = ?",
                       {r.get_int("id"), r.get_text("name"), r.get_int("company")}))
      continue;
    conn.execute("UPDATE " + table + " SET customer_company_id = ? WHERE id = ?", {r.get_int("company"), r.get_int("id")});
  }
}

void assign_reference_companies(Connection& conn) {
  if (!column_exists(conn, "projects", "customer_company_id")) return;
  // Only live projects that already have a company can lend one.
  const std::string live_projects = "FROM projects p WHERE p.is_deleted = 0 AND p.customer_company_id IS NOT NULL";
  // MIN picks the smallest company id when projects of several companies name the unit; with
  // projects of companies 3 and 5, the unit goes to 3.
  if (column_exists(conn, "units", "customer_company_id"))
    assign_named_row_company(conn, "units", "unit_name",
                             "SELECT MIN(p.customer_company_id) " + live_projects +
                                 " AND units.id IN (p.owner_unit_id, p.default_settlement_unit_id, "
                                 "p.default_invoice_unit_id, p.default_payer_unit_id)");
  // Managers are matched by name, case-insensitively after trimming, against either name column of
  // the project.
  if (column_exists(conn, "project_managers", "customer_company_id"))
    assign_named_row_company(
        conn, "project_managers", "manager_name",
        "SELECT MIN(p.customer_company_id) " + live_projects +
            " AND LOWER(TRIM(project_managers.manager_name)) IN (LOWER(TRIM(p.manager_name)), "
            "LOWER(TRIM(p.project_manager_name)))");
  // Accounts take their unit's company, so this must run after the units get theirs; an account
  // whose unit has no company stays unassigned.
  if (column_exists(conn, "payment_accounts", "customer_company_id"))
    conn.execute(
        "UPDATE payment_accounts SET customer_company_id = (SELECT u.customer_company_id FROM units u "
        "WHERE u.id = payment_accounts.unit_id) WHERE customer_company_id IS NULL AND (SELECT u.customer_company_id "
        "FROM units u WHERE u.id = payment_accounts.unit_id) IS NOT NULL");
}

// One term replacement: in this column of this table, the text `from` becomes `to`.
struct Rename {
  const char* table;
  const char* column;
  const char* from;
  const char* to;
};

// Older texts of governance and settlement terms and their current form.
const Rename kRenames[] = {
    {"projects", "management_fee_base", "对上合同金额", "对上合同暂定金额"},
    {"projects", "management_fee_base", "暂定合同金额", "对上合同暂定金额"},
    {"upstream_settlements", "confirmation_status", "正式确认", "正式结算文件"},
    {"upstream_settlements", "confirmation_status", "业主暂认", "按回款确认"},
    {"upstream_settlements", "confirmation_status", "按发票暂认", "按发票确认"},
    {"upstream_settlements", "confirmation_status", "按回款暂认", "按回款确认"},
    {"upstream_settlements", "confirmation_status", "暂估录入", "其他依据确认"},
    {"downstream_settlements", "confirmation_status", "正式确认", "正式结算文件"},
    {"downstream_settlements", "confirmation_status", "下游暂认", "其他依据确认"},
    {"downstream_settlements", "confirmation_status", "按发票暂认", "按收票确认"},
    {"downstream_settlements", "confirmation_status", "按付款暂认", "按付款确认"},
    {"downstream_settlements", "confirmation_status", "暂估录入", "其他依据确认"},
    {"projects", "settlement_main_mode", "纯承包管理费模式", "普通项目计提模式"},
    {"projects", "settlement_main_mode", "含企业所得税承包模式", "普通项目计提模式"},
    {"projects", "settlement_main_mode", "全税费包干承包模式", "综合税费计提模式"},
    {"projects", "management_fee_calc_method", "固定比例费率", "固定比例"},
    {"projects", "management_fee_calc_method", "固定公司管理费金额", "固定金额"},
    {"projects", "income_tax_handling", "项目扣减", "统一纳入税费承担规则"},
    {"projects", "income_tax_handling", "项目不另扣", "统一纳入税费承担规则"},
    {"projects", "income_tax_handling", "税费包干内含", "统一纳入税费承担规则"},
    {"projects", "offset_benefit_owner", "", "暂不分配"},
    {"projects", "offset_benefit_owner", "项目", "暂不分配"},
};

void rename_older_terms(Connection& conn) {
  for (const auto& r : kRenames) {
    if (!column_exists(conn, r.table, r.column)) continue;
    std::string col = r.column;
    // An empty `from` also matches NULL. Example: offset_benefit_owner rows holding '' or NULL
    // both become the 'to' text of that entry.
    std::string empty = std::string(r.from).empty() ? " OR " + col + " IS NULL" : "";
    // A replaced row no longer holds `from`, so a second run updates nothing.
    conn.execute(std::string("UPDATE ") + r.table + " SET " + col + " = ? WHERE " + col + " = ?" + empty,
                 {r.to, r.from});
  }
}

// Actual prepayments: the payer texts of earlier versions named the
// reimbursement too.
void split_prepayment_payer_texts(Connection& conn) {
  if (!column_exists(conn, "tax_records", "reimbursement_status")) return;
  // Each entry holds the older combined text, the payer text it becomes and the reimbursement
  // status split off from it.
  static const std::array<std::array<const char*, 3>, 3> kPayers = {{
      {"公司直接缴纳（无需报销）", "公司直接缴纳", "不适用"},
      {"公司人员代缴（公司报销）", "公司人员代缴", "不适用"},
      {"项目人员代缴（公司报销）", "项目人员代缴", "已报销"},
  }};
  // Restricts the repairs to live actual prepayment records; other tax records keep their texts.
  const std::string live = " AND is_deleted = 0 AND source_record_type = 'actual_prepayment'";
  // The older text is replaced by the payer and the status together, in a single update per entry.
  for (const auto& [older, payer, reimbursement] : kPayers)
    conn.execute("UPDATE tax_records SET payment_method = ?, reimbursement_status = ? WHERE payment_method = ?" + live,
                 {payer, reimbursement, older});
  // Then rows already holding the new company-paid payer texts but no status get one, which also
  // covers rows written in the new form without a status.
  conn.execute(
      "UPDATE tax_records SET reimbursement_status = '不适用' WHERE payment_method IN ('公司直接缴纳', '公司人员代缴') "
      "AND (reimbursement_status IS NULL OR reimbursement_status = '')" + live);
}

// One copy rule: the target column of the table is filled from the source column.
struct TraceFill {
  const char* table;
  const char* target;
  const char* source;
};

const TraceFill kTraceFills[] = {
    {"contracts", "external_doc_no", "contract_no"},
    {"contracts", "source_note", "attachment_remark"},
    {"upstream_receipts", "external_doc_no", "voucher_no"},
    {"upstream_receipts", "source_note", "attachment_remark"},
    {"downstream_payments", "external_doc_no", "voucher_no"},
    {"downstream_payments", "source_note", "attachment_remark"},
    {"upstream_invoices", "source_note", "attachment_remark"},
    {"downstream_invoices", "source_note", "attachment_remark"},
    {"tax_records", "external_doc_no", "voucher_no"},
    {"tax_records", "source_note", "remark"},
    {"upstream_settlements", "source_note", "attachment_ref"},
    {"downstream_settlements", "source_note", "attachment_ref"},
};

void fill_trace_fields(Connection& conn) {
  for (const auto& f : kTraceFills) {
    // Both columns must exist; otherwise the rule is skipped for this file.
    if (!column_exists(conn, f.table, f.target) || !column_exists(conn, f.table, f.source)) continue;
    std::string t = f.target, s = f.source;
    // Only empty targets are filled and only from non-empty sources, so an existing value is never
    // overwritten. Example: a contract with no external_doc_no and contract_no 'HT-1' gets 'HT-1'.
    conn.execute(std::string("UPDATE ") + f.table + " SET " + t + " = " + s + " WHERE (" + t + " IS NULL OR " + t +
                 " = '') AND " + s + " IS NOT NULL AND " + s + " <> ''");
  }
}

void assign_support_thread_tokens(Connection& conn) {
  if (!column_exists(conn, "support_threads", "public_token")) return;
  // Each update runs before the next token is drawn, so new_support_thread_token sees the tokens
  // assigned earlier in the loop.
  for (const auto& t : conn.fetch_all("SELECT id FROM support_threads WHERE public_token IS NULL OR public_token = ''"))
    conn.execute("UPDATE support_threads SET public_token = ? WHERE id = ?",
                 {new_support_thread_token(conn), t.get_int("id")});
  // Created only after every thread has a token: several threads sharing an empty token would make
  // a unique index fail.
  conn.exec_script(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_support_threads_public_token ON support_threads (public_token)");
}

// Tax records filed under no category or "其他税费" take the category of
// their type.
void categorize_tax_records(Connection& conn, const TaxRules& rules) {
  if (!column_exists(conn, "tax_records", "tax_category")) return;
  // Only uncategorized rows and rows under the generic category are considered; rows with a
  // specific category are never reclassified.
  auto rows = conn.fetch_all(
      "SELECT id, tax_type, tax_category FROM tax_records WHERE tax_category IS NULL OR tax_category IN ('', '其他税费')");
  for (const auto& r : rows) {
    std::string category = rules.category_for_type(r.get_text("tax_type"));
    // Rows whose derived category equals the stored one are not written.
    if (category != r.get_text("tax_category"))
      conn.execute("UPDATE tax_records SET tax_category = ? WHERE id = ?", {category, r.get_int("id")});
  }
}

// Once: the bearer of each manual actual prepayment follows its project's
// live rule for the category, as the balance reads it since.
void apply_prepayment_bearing(Connection& conn, const TaxRules& rules) {
  // The marker in system_settings makes this a one-time step: once set, later runs skip it even if
  // new rows would match.
  const std::string marker = "MIGRATION_ACTUAL_PREPAYMENT_BEARING_V1";
  if (!column_exists(conn, "tax_records", "bearing_method") || !table_exists(conn, "tax_bearing_rules") ||
      setting_is_done(conn, marker))
    return;
  // Only live, manually entered, not voided actual prepayments; rows from other sources keep their
  // bearer.
  auto rows = conn.fetch_all(
      "SELECT id, project_id, tax_type, tax_category FROM tax_records WHERE is_deleted = 0 "
      "AND source_record_type = 'actual_prepayment' AND COALESCE(source_mode, '') IN ('', 'manual') "
      "AND COALESCE(tax_record_status, '') <> 'voided'");
  for (const auto& r : rows) {
    std::string type = r.get_text("tax_type");
    // Types that the rules do not treat as a prepayment are left unchanged.
    if (!rules.is_prepayment_type(type)) continue;
    std::string stored = r.get_text("tax_category");
    std::optional<std::string> category = stored;
    // A stored category of one of the three main taxes is trusted; any other is replaced by the
    // category the rules give for the type, which may be none.
    if (stored != "增值税" && stored != "附加税" && stored != "企业所得税") category = rules.prepayment_category(type);
    auto rule = category ? conn.fetch_one("SELECT bearing_method FROM tax_bearing_rules WHERE project_id = ? "
                                          "AND tax_category = ? AND is_deleted = 0",
                                          {r.get_int("project_id"), *category})
                         : std::nullopt;
    // Company-borne only when a live rule of the project says so; no category or no rule means
    // project-borne and included in the balance.
    bool company = rule && rule->get_text("bearing_method") == "公司承担";
    conn.execute("UPDATE tax_records SET bearing_method = ?, included_in_project_balance = ? WHERE id = ?",
                 {company ? "公司承担" : "项目承担", company ? "否" : "是", r.get_int("id")});
  }
  // Written in the same transaction as the updates, so a failed run leaves the marker unset and
  // the step runs again next time.
  mark_setting_done(conn, marker);
}

// Downstream invoices and payments of versions before the contract link are
// linked to their contract where the contract number names exactly one live
// downstream contract of the project. Rows left unlinked stay as they are:
// hiding them would take money out of the books without a word.
void link_downstream_contracts(Connection& conn) {
  // Both the contract number and the direction are needed to find a match; older files lacking
  // either are left alone.
  if (!column_exists(conn, "contracts", "contract_no") || !column_exists(conn, "contracts", "direction")) return;
  for (const char* table : {"downstream_invoices", "downstream_payments"}) {
    if (!column_exists(conn, table, "downstream_contract_id") || !column_exists(conn, table, "contract_no")) continue;
    std::string t = table;
    // A candidate is a live downstream contract of the same project with the same number; the
    // direction text is trimmed and either of the two forms is accepted.
    std::string match = "FROM contracts c WHERE c.project_id = " + t + ".project_id AND c.is_deleted = 0 "
                        "AND TRIM(COALESCE(c.direction, '')) IN ('对下', 'downstream') AND c.contract_no = " + t +
                        ".contract_no";
    // Rows with id 0 count as unlinked, like NULL. Example: two live downstream contracts numbered
    // 'X' in one project give a count of 2, so rows naming 'X' stay unlinked.
    conn.execute("UPDATE " + t + " SET downstream_contract_id = (SELECT c.id " + match + ") WHERE is_deleted = 0 " +
                 "AND COALESCE(downstream_contract_id, 0) = 0 AND COALESCE(contract_no, '') <> '' " +
                 "AND (SELECT COUNT(*) " + match + ") = 1");
  }
}

// The five tax-bearing rules every project has, in their fixed order.
const std::array<std::array<const char*, 3>, 5> kDefaultTaxRules = {{
    {"增值税", "项目承担", "是"},
    {"附加税", "项目承担", "是"},
    {"企业所得税", "公司承担", "否"},
    {"印花税", "项目承担", "是"},
    {"其他税费", "项目承担", "是"},
}};

// A rule row of the category, deleted or not, counts: the pair is unique.
void ensure_default_tax_rules(Connection& conn) {
  // Both tables must exist; the rules are written for every live project.
  if (!table_exists(conn, "tax_bearing_rules") || !table_exists(conn, "projects")) return;
  // A project gets only the categories it lacks, with the bearer and balance flag of this list.
  for (const auto& [category, bearing, included] : kDefaultTaxRules)
    conn.execute(
        "INSERT INTO tax_bearing_rules (project_id, tax_category, bearing_method, included_in_project_balance) "
        "SELECT p.id, ?, ?, ? FROM projects p WHERE p.is_deleted = 0 AND NOT EXISTS "
        "(SELECT 1 FROM tax_bearing_rules r WHERE r.project_id = p.id AND r.tax_category = ?)",
        {category, bearing, included, category});
}

// The former switch "all project taxes" becomes five project-borne rules.
void convert_all_project_taxes_switch(Connection& conn) {
  if (!column_exists(conn, "projects", "tax_inclusion_scope") || !table_exists(conn, "tax_bearing_rules")) return;
  // Evaluated again for each category; the scope is reset only after the loop, so all five
  // categories see the same projects.
  const std::string scoped = "SELECT id FROM projects WHERE is_deleted = 0 AND tax_inclusion_scope = 'all_project_taxes'";
  for (const auto& [category, bearing, included] : kDefaultTaxRules) {
    (void)bearing, (void)included;
    // Relies on the unique pair (project_id, tax_category): an existing row, deleted or not, is
    // revived and forced to project-borne and included.
    conn.execute(
        "INSERT INTO tax_bearing_rules (project_id, tax_category, bearing_method, included_in_project_balance) "
        "SELECT id, ?, '项目承担', '是' FROM projects WHERE id IN (" + scoped + ") "
        "ON CONFLICT(project_id, tax_category) DO UPDATE SET bearing_method = '项目承担', "
        "included_in_project_balance = '是', is_deleted = 0, updated_at = CURRENT_TIMESTAMP",
        {category});
  }
  // Clearing the switch makes the next run find no projects to convert.
  conn.execute("UPDATE projects SET tax_inclusion_scope = 'tax_rules' WHERE id IN (" + scoped + ")");
}

// ---- workspace identity projection ---------------------------------------

struct MemberReference {
  // Table holding both columns; user_column holds an older user id and member_column receives the
  // matching member id.
  const char* table;
  const char* user_column;
  const char* member_column;
};

// Older user columns and the member column beside each. The request keys of
// the cloud stage are left out of the mapping: their `user_id` holds the
// token's subject, which for a member already is the member id.
const MemberReference kMemberReferences[] = {
    {"projects", "rule_confirmed_by_user_id", "rule_confirmed_by_member_id"},
    {"projects", "closed_by_user_id", "closed_by_member_id"},
    {"projects", "last_reopened_by_user_id", "last_reopened_by_member_id"},
    {"project_rule_sections", "saved_by_user_id", "saved_by_member_id"},
    {"project_rule_sections", "confirmed_by_user_id", "confirmed_by_member_id"},
    {"stamp_tax_adjustment_history", "changed_by_user_id", "changed_by_member_id"},
    {"project_user_access", "user_id", "member_id"},
    {"customer_module_settings", "updated_by", "updated_by_member_id"},
    {"company_approval_settings", "updated_by", "updated_by_member_id"},
    {"approval_requests", "requester_user_id", "requester_member_id"},
    {"approval_requests", "reviewed_by", "reviewer_member_id"},
    {"data_confirmation_settings", "assigned_user_id", "assigned_member_id"},
    {"data_confirmation_settings", "updated_by", "updated_by_member_id"},
    {"login_logs", "user_id", "member_id"},
    {"support_threads", "user_id", "member_id"},
    {"user_sessions", "user_id", "member_id"},
    {"audit_logs", "user_id", "member_id"},
    {"cloud_request_keys", "user_id", "member_id"},
};

// The cloud keys still get a member column and appear in the report, but their user ids are not
// translated.
bool maps_references(const MemberReference& r) { return std::string(r.table) != "cloud_request_keys"; }

void add_member_columns(Connection& conn) {
  // The member columns are added before any rebuild, so rebuild_table finds them in the old table
  // and copies their values.
  add_column_if_missing(conn, "customer_companies", "workspace_id", "TEXT");
  for (const auto& r : kMemberReferences) add_column_if_missing(conn, r.table, r.member_column, "INTEGER");
  add_column_if_missing(conn, "user_sessions", "account_id", "TEXT");
  add_column_if_missing(conn, "user_sessions", "workspace_id", "TEXT");
}

// The three identity tables whose user column older versions declared
// NOT NULL; a member may have no local user.
void make_user_columns_nullable(Connection& conn) {
  // Rebuilt only while user_id is still NOT NULL; once rebuilt, the check is false and the step is
  // skipped.
  if (table_exists(conn, "user_sessions") && column_required(conn, "user_sessions", "user_id"))
    rebuild_table(conn, "user_sessions",
                  "id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER REFERENCES auth_users(id), "
                  "member_id INTEGER, account_id TEXT, workspace_id TEXT, "
                  "customer_company_id INTEGER REFERENCES customer_companies(id), token_id TEXT NOT NULL UNIQUE, "
                  "ip TEXT, user_agent TEXT, login_at TEXT DEFAULT CURRENT_TIMESTAMP, "
                  "last_heartbeat_at TEXT DEFAULT CURRENT_TIMESTAMP, logout_at TEXT, "
                  "status TEXT NOT NULL DEFAULT 'online'",
                  "");
  // The rebuild drops the table's index with the old table, so the customer and status index is
  // recreated through the index text.
  if (table_exists(conn, "approval_requests") && column_required(conn, "approval_requests", "requester_user_id"))
    rebuild_table(conn, "approval_requests",
                  "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                  "customer_company_id INTEGER NOT NULL REFERENCES customer_companies(id), "
                  "requester_user_id INTEGER, requester_member_id INTEGER, module TEXT NOT NULL, "
                  "action TEXT NOT NULL, object_type TEXT NOT NULL, object_id TEXT, title TEXT NOT NULL, "
                  "payload_json TEXT NOT NULL, result_json TEXT, status TEXT NOT NULL DEFAULT 'pending', "
                  "requested_at TEXT DEFAULT CURRENT_TIMESTAMP, reviewed_by INTEGER, reviewer_member_id INTEGER, "
                  "reviewed_at TEXT, review_comment TEXT, created_at TEXT DEFAULT CURRENT_TIMESTAMP, "
                  "updated_at TEXT DEFAULT CURRENT_TIMESTAMP",
                  "CREATE INDEX IF NOT EXISTS idx_approval_requests_customer_status "
                  "ON approval_requests (customer_company_id, status)");
  // Nothing more to do when the access table is absent.
  if (!table_exists(conn, "project_user_access")) return;
  // A partial index: rows without a member are excluded, so many such rows may coexist while a
  // member appears once per project.
  const std::string member_index =
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_project_user_access_project_member "
      "ON project_user_access (project_id, member_id) WHERE member_id IS NOT NULL";
  // Already nullable: only the member index is ensured, which IF NOT EXISTS makes repeatable.
  if (!column_required(conn, "project_user_access", "user_id")) {
    conn.exec_script(member_index);
    return;
  }
  // The pair (project_id, user_id) stays unique; SQLite treats NULLs as distinct there, so
  // member-only rows with no user do not collide. The two older indexes are recreated along with
  // the member index.
  rebuild_table(conn, "project_user_access",
                "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                "customer_company_id INTEGER NOT NULL REFERENCES customer_companies(id), "
                "project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE, "
                "user_id INTEGER REFERENCES auth_users(id) ON DELETE CASCADE, member_id INTEGER, "
                "project_role TEXT NOT NULL DEFAULT 'viewer', status TEXT NOT NULL DEFAULT 'active', "
                "created_at TEXT DEFAULT CURRENT_TIMESTAMP, updated_at TEXT DEFAULT CURRENT_TIMESTAMP, remark TEXT, "
                "UNIQUE (project_id, user_id)",
                "CREATE INDEX IF NOT EXISTS idx_project_user_access_user_project "
                "ON project_user_access (user_id, project_id, status);"
                "CREATE INDEX IF NOT EXISTS idx_project_user_access_project ON project_user_access (project_id, status);" +
                    member_index);
}

void assign_company_workspace_ids(Connection& conn) {
  if (!column_exists(conn, "customer_companies", "workspace_id")) return;
  // Only blank workspace ids are filled: the trimmed company code when there is one, else the id
  // form. Example: company 7 without a code gets 'legacy-company-7'.
  conn.execute(
      "UPDATE customer_companies SET workspace_id = CASE WHEN TRIM(COALESCE(company_code, '')) <> '' "
      "THEN TRIM(company_code) ELSE 'legacy-company-' || id END WHERE workspace_id IS NULL OR workspace_id = ''");
}

// Every local user without a member gets one, under the user's own id when
// it is free.
void create_legacy_members(Connection& conn) {
  if (!table_exists(conn, "auth_users") || !table_exists(conn, "workspace_members")) return;
  // Users already linked through legacy_user_id are skipped, so a second run inserts nothing. The
  // LEFT JOIN keeps users whose company row is gone.
  auto users = conn.fetch_all(
      "SELECT u.id, u.customer_company_id, u.name, u.role, u.business_role, u.data_scope, u.status, "
      "c.workspace_id FROM auth_users u LEFT JOIN customer_companies c ON c.id = u.customer_company_id "
      "WHERE NOT EXISTS (SELECT 1 FROM workspace_members m WHERE m.legacy_user_id = u.id) ORDER BY u.id");
  for (const auto& u : users) {
    int64_t id = u.get_int("id");
    // When a member already holds the user's id, the new id is one above the largest member id and
    // the largest user id. Example: user 4 with member 4 taken, largest member 10, largest user 6:
    // the id becomes 11.
    if (conn.fetch_one("SELECT 1 FROM workspace_members WHERE member_id = ?", {id}))
      id = 1 + conn.fetch_one("SELECT MAX((SELECT COALESCE(MAX(member_id), 0) FROM workspace_members), "
                              "(SELECT COALESCE(MAX(id), 0) FROM auth_users)) AS top")
                   ->get_int("top");
    // has_company follows the user's own column, not the join, so a user whose company row is gone
    // still counts as having a company.
    bool has_company = !u.is_null("customer_company_id");
    std::string user_id = std::to_string(u.get_int("id"));
    // A user whose company row is gone keeps a workspace of its own.
    std::string workspace = !has_company ? "platform"
                            : u.is_null("workspace_id")
                                ? "legacy-company-" + std::to_string(u.get_int("customer_company_id"))
                                : u.get_text("workspace_id");
    std::string business = u.get_text("business_role");
    // Any business role outside the four known values becomes 'staff'.
    if (business != "staff" && business != "viewer" && business != "approver" && business != "staff_approver")
      business = "staff";
    // The account id prefix depends on whether the user had a company. The company column is
    // passed as stored, so NULL stays NULL. Only 'company_admin', 'assigned' and 'disabled' pass
    // through; everything else takes the staff, company and active defaults.
    conn.execute(
        "INSERT INTO workspace_members (member_id, workspace_id, account_id, legacy_user_id, customer_company_id, "
        "display_name, management_role, business_role, data_scope, status, remark) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '由旧auth_users无损迁移')",
        {id, workspace, (has_company ? "legacy-account-" : "platform-admin-") + user_id, u.get_int("id"),
         u["customer_company_id"], u.get_text("name"),
         u.get_text("role") == "company_admin" ? "company_admin" : "staff", business,
         u.get_text("data_scope") == "assigned" ? "assigned" : "company",
         u.get_text("status") == "disabled" ? "disabled" : "active"});
  }
}

void map_member_references(Connection& conn) {
  if (!table_exists(conn, "workspace_members")) return;
  for (const auto& r : kMemberReferences) {
    if (!maps_references(r) || !column_exists(conn, r.table, r.user_column) ||
        !column_exists(conn, r.table, r.member_column))
      continue;
    std::string user = r.user_column, member = r.member_column;
    // A correlated lookup of the member created for the user in the row.
    std::string lookup = "(SELECT m.member_id FROM workspace_members m WHERE m.legacy_user_id = " + user + ")";
    // IS NOT compares NULL safely, so only rows whose member differs are written; users without a
    // member leave the column empty, which the report counts as unmapped.
    conn.execute(std::string("UPDATE ") + r.table + " SET " + member + " = " + lookup + " WHERE " + user +
                 " IS NOT NULL AND " + lookup + " IS NOT NULL AND " + member + " IS NOT " + lookup);
  }
}

void complete_member_sessions(Connection& conn) {
  if (!column_exists(conn, "user_sessions", "member_id")) return;
  // Both ids are copied together from the session's member whenever either is blank; sessions
  // whose member is missing are left as they are.
  conn.execute(
      "UPDATE user_sessions SET "
      "account_id = (SELECT m.account_id FROM workspace_members m WHERE m.member_id = user_sessions.member_id), "
      "workspace_id = (SELECT m.workspace_id FROM workspace_members m WHERE m.member_id = user_sessions.member_id) "
      "WHERE member_id IS NOT NULL AND (account_id IS NULL OR account_id = '' OR workspace_id IS NULL "
      "OR workspace_id = '') AND EXISTS (SELECT 1 FROM workspace_members m WHERE m.member_id = user_sessions.member_id)");
}

Json projection_report(Connection& conn) {
  auto count = [&](const std::string& table) {
    // An absent table counts as zero rows instead of failing.
    return table_exists(conn, table) ? conn.fetch_one("SELECT COUNT(*) AS n FROM " + table)->get_int("n") : 0;
  };
  Json references = Json::object();
  for (const auto& r : kMemberReferences) {
    if (!column_exists(conn, r.table, r.user_column) || !column_exists(conn, r.table, r.member_column)) continue;
    std::string user = r.user_column, member = r.member_column;
    // For each reference column: rows naming a user, and how many of those still lack a member.
    auto row = conn.fetch_one("SELECT COUNT(*) AS legacy, COALESCE(SUM(" + member + " IS NULL), 0) AS unmapped FROM " +
                              r.table + " WHERE " + user + " IS NOT NULL");
    // Keyed by "table.user_column" so two references of one table stay apart.
    references[std::string(r.table) + "." + user] = {{"legacy_count", row->get_int("legacy")},
                                                     {"unmapped_count", row->get_int("unmapped")}};
  }
  return {{"revision", MIGRATION_REVISION},
          {"legacy_users", count("auth_users")},
          {"workspace_members", count("workspace_members")},
          {"references", references}};
}

}  // namespace

// Column additions, rebuilds, renames and data repairs for files of older
// versions. Indexes on the columns added here come with the schema's index
// statements, which the initialization runs after this step.
void apply_lightweight_migrations(Connection& conn) {
  // Computed before the column additions, which would add the column and hide that the file lacked
  // it; a file without projects counts as having them, so nothing is assigned.
  bool file_had_project_companies =
      !table_exists(conn, "projects") || column_exists(conn, "projects", "customer_company_id");
  // First, because the later repairs read and write these columns.
  for (const auto& a : kColumnAdditions) add_column_if_missing(conn, a.table, a.column, a.definition);
  repair_management_fee_tax_link(conn);
  move_business_roles(conn);
  drop_retired_columns(conn);
  // After the additions, so the rebuilt definitions find their columns in the old tables and copy
  // them.
  drop_global_name_constraints(conn);
  assign_unit_codes(conn);
  assign_project_company(conn, file_had_project_companies);
  // After the project companies are set, since units and managers take their company from live
  // projects.
  assign_reference_companies(conn);
  rename_older_terms(conn);
  // Categories are corrected before the one-time bearer step below reads them.
  if (auto rules = installed_tax_rules()) categorize_tax_records(conn, *rules);
  split_prepayment_payer_texts(conn);
  fill_trace_fields(conn);
  link_downstream_contracts(conn);
  // Tokens are generated before the unique index that guards them.
  assign_support_thread_tokens(conn);
  // Default rules first, so the bearer step later finds a rule for every live project.
  ensure_default_tax_rules(conn);
  convert_all_project_taxes_switch(conn);
  if (auto rules = installed_tax_rules()) apply_prepayment_bearing(conn, *rules);
}

// Workspace members beside the older local users. `workspace_members` itself
// comes with the schema's tables.
Json apply_workspace_identity_projection(Connection& conn) {
  // Member columns come first so the rebuilds below copy them.
  add_member_columns(conn);
  make_user_columns_nullable(conn);
  // Workspace ids before the members, which read them from the company.
  assign_company_workspace_ids(conn);
  create_legacy_members(conn);
  // References are mapped only after every user has a member, and sessions are completed after
  // their member ids are set.
  map_member_references(conn);
  complete_member_sessions(conn);
  // The marker text of central-only accounts becomes an empty hash.
  if (column_exists(conn, "auth_users", "password_hash"))
    conn.execute("UPDATE auth_users SET password_hash = '' WHERE password_hash = 'central_identity_only'");
  return projection_report(conn);
}

namespace {

bool definition_contains(Connection& conn, const std::string& table, const std::string& text) {
  auto row = conn.fetch_one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  // A plain substring search of the stored CREATE TABLE text, so only the exact spelling and
  // spacing match.
  return row && row->get_text("sql").find(text) != std::string::npos;
}

// Headings deeper than level 3: the older check allowed only 1, 2 and 3.
void allow_deeper_planning_headings(Connection& conn) {
  // Once rebuilt, the old check text is gone and the step is skipped on later runs.
  if (!definition_contains(conn, "v4_planning_source_headings", "heading_level IN (1, 2, 3)")) return;
  // The new check allows any level from 1 up; the project index is recreated after the rename.
  rebuild_table(conn, "v4_planning_source_headings",
                "id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL REFERENCES projects(id), "
                "parent_heading_id INTEGER REFERENCES v4_planning_source_headings(id), "
                "heading_level INTEGER NOT NULL CHECK (heading_level >= 1), heading_code TEXT, "
                "heading_name TEXT NOT NULL, hierarchy_path TEXT NOT NULL, source_row_no INTEGER NOT NULL, "
                "sort_order INTEGER NOT NULL DEFAULT 0",
                "CREATE INDEX IF NOT EXISTS idx_v4_planning_headings_project "
                "ON v4_planning_source_headings (project_id, sort_order)");
}

// Material rows of the older planner belong to the project, not a scheme.
void make_planning_materials_project_level(Connection& conn) {
  // False when the table is missing or the column is already nullable, so the rebuild runs at most
  // once.
  if (!column_required(conn, "planning_material_items", "source_scheme_id")) return;
  rebuild_table(conn, "planning_material_items",
                "id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL REFERENCES projects(id), "
                "source_scheme_id INTEGER REFERENCES planning_schemes(id), material_name TEXT NOT NULL, "
                "specification TEXT, unit TEXT, planned_quantity REAL NOT NULL DEFAULT 0, "
                "tax_included_unit_price REAL NOT NULL DEFAULT 0, tax_included_total_price REAL NOT NULL DEFAULT 0, "
                "tax_rate REAL NOT NULL DEFAULT 0, remark TEXT, is_deleted INTEGER NOT NULL DEFAULT 0, "
                "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP",
                "CREATE INDEX IF NOT EXISTS idx_planning_material_items_project "
                "ON planning_material_items (project_id, is_deleted)");
}

// The reserve of the older planner, first taken from its mechanical items.
void add_planning_mechanical_reserve(Connection& conn) {
  // Added here rather than from the addition list, so it exists before the fill below.
  add_column_if_missing(conn, "planning_projects", "mechanical_reserve_amount", "REAL NOT NULL DEFAULT 0");
  if (table_exists(conn, "planning_projects") && table_exists(conn, "planning_mechanical_items")) {
    // Only reserves at 0 are filled, from the sum of the project's live mechanical items. Example:
    // live items of 100 and 50 give 150; a project whose items sum to 0 stays 0 and is recomputed
    // on the next run.
    conn.execute(
        "UPDATE planning_projects SET mechanical_reserve_amount = (SELECT COALESCE(SUM(m.tax_included_amount), 0) "
        "FROM planning_mechanical_items m WHERE m.project_id = planning_projects.project_id AND m.is_deleted = 0) "
        "WHERE COALESCE(mechanical_reserve_amount, 0) = 0");
  }
}

// Blocks are addressed by key: one key per project, enforced once no older
// file holds a repeated key.
void make_planning_block_keys_unique(Connection& conn) {
  if (!table_exists(conn, "v4_planning_blocks")) return;
  // While any project repeats a key, the index is not created; the check repeats on every run
  // until the duplicates are gone.
  if (conn.fetch_one("SELECT 1 FROM v4_planning_blocks GROUP BY project_id, block_key HAVING COUNT(*) > 1")) return;
  conn.exec_script(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_v4_planning_blocks_key ON v4_planning_blocks (project_id, block_key)");
}

}  // namespace

// Runs after the schema's indexes, so the indexes created here come after the rest of the schema.
void apply_planning_migrations(Connection& conn) {
  allow_deeper_planning_headings(conn);
  make_planning_materials_project_level(conn);
  add_planning_mechanical_reserve(conn);
  make_planning_block_keys_unique(conn);
}

}  // namespace app::db
