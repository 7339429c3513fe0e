#include "app/db/migrations.h"

namespace app::db {

bool table_exists(Connection& conn, const std::string& table) {
  return conn.fetch_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).has_value();
}

bool column_exists(Connection& conn, const std::string& table, const std::string& column) {
  auto row = conn.fetch_one("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", {table, column});
  return row.has_value();
}

void add_column_if_missing(Connection& conn, const std::string& table, const std::string& column,
                           const std::string& definition) {
  if (!table_exists(conn, table) || column_exists(conn, table, column)) return;
  conn.exec_script("ALTER TABLE " + table + " ADD COLUMN " + column + " " + definition);
}

namespace {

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
};

}  // namespace

// Column additions for files of older versions; the data repairs that go
// with later changes of the tables are added here as those changes come.
void apply_lightweight_migrations(Connection& conn) {
  for (const auto& a : kColumnAdditions) add_column_if_missing(conn, a.table, a.column, a.definition);
}

void apply_workspace_identity_projection(Connection& conn) {}

namespace {

// A planning table rebuilt to a new definition: foreign keys off, the new
// table under `<table>_new`, every row copied with its id (the columns the
// old table has), the old table dropped and the new one renamed, all in one
// transaction that a failure rolls back; foreign keys are switched back on
// in every case.
void rebuild_table(Connection& conn, const std::string& table, const std::string& columns_sql,
                   const std::vector<std::string>& columns, const std::string& index_sql) {
  std::vector<std::string> kept;
  for (const auto& c : columns) {
    if (column_exists(conn, table, c)) kept.push_back(c);
  }
  std::string list;
  for (const auto& c : kept) list += (list.empty() ? "" : ", ") + c;
  conn.exec_script("PRAGMA foreign_keys = OFF");
  try {
    conn.exec_script("BEGIN");
    conn.exec_script("CREATE TABLE " + table + "_new (" + columns_sql + ")");
    conn.exec_script("INSERT INTO " + table + "_new (" + list + ") SELECT " + list + " FROM " + table);
    conn.exec_script("DROP TABLE " + table);
    conn.exec_script("ALTER TABLE " + table + "_new RENAME TO " + table);
    conn.exec_script(index_sql);
    conn.exec_script("COMMIT");
  } catch (...) {
    if (conn.in_transaction()) conn.exec_script("ROLLBACK");
    conn.exec_script("PRAGMA foreign_keys = ON");
    throw;
  }
  conn.exec_script("PRAGMA foreign_keys = ON");
}

bool definition_contains(Connection& conn, const std::string& table, const std::string& text) {
  auto row = conn.fetch_one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  return row && row->get_text("sql").find(text) != std::string::npos;
}

// Headings deeper than level 3: the older check allowed only 1, 2 and 3.
void allow_deeper_planning_headings(Connection& conn) {
  if (!definition_contains(conn, "v4_planning_source_headings", "heading_level IN (1, 2, 3)")) return;
  rebuild_table(conn, "v4_planning_source_headings",
                "id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL REFERENCES projects(id), "
                "parent_heading_id INTEGER REFERENCES v4_planning_source_headings(id), "
                "heading_level INTEGER NOT NULL CHECK (heading_level >= 1), heading_code TEXT, "
                "heading_name TEXT NOT NULL, hierarchy_path TEXT NOT NULL, source_row_no INTEGER NOT NULL, "
                "sort_order INTEGER NOT NULL DEFAULT 0",
                {"id", "project_id", "parent_heading_id", "heading_level", "heading_code", "heading_name",
                 "hierarchy_path", "source_row_no", "sort_order"},
                "CREATE INDEX IF NOT EXISTS idx_v4_planning_headings_project "
                "ON v4_planning_source_headings (project_id, sort_order)");
}

// Material rows of the older planner belong to the project, not a scheme.
void make_planning_materials_project_level(Connection& conn) {
  auto column = conn.fetch_one(
      "SELECT \"notnull\" AS required FROM pragma_table_info('planning_material_items') WHERE name = 'source_scheme_id'");
  if (!column || column->get_int("required") == 0) return;
  rebuild_table(conn, "planning_material_items",
                "id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL REFERENCES projects(id), "
                "source_scheme_id INTEGER REFERENCES planning_schemes(id), material_name TEXT NOT NULL, "
                "specification TEXT, unit TEXT, planned_quantity REAL NOT NULL DEFAULT 0, "
                "tax_included_unit_price REAL NOT NULL DEFAULT 0, tax_included_total_price REAL NOT NULL DEFAULT 0, "
                "tax_rate REAL NOT NULL DEFAULT 0, remark TEXT, is_deleted INTEGER NOT NULL DEFAULT 0, "
                "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP",
                {"id", "project_id", "source_scheme_id", "material_name", "specification", "unit", "planned_quantity",
                 "tax_included_unit_price", "tax_included_total_price", "tax_rate", "remark", "is_deleted",
                 "created_at"},
                "CREATE INDEX IF NOT EXISTS idx_planning_material_items_project "
                "ON planning_material_items (project_id, is_deleted)");
}

// The reserve of the older planner, first taken from its mechanical items.
void add_planning_mechanical_reserve(Connection& conn) {
  add_column_if_missing(conn, "planning_projects", "mechanical_reserve_amount", "REAL NOT NULL DEFAULT 0");
  if (table_exists(conn, "planning_projects") && table_exists(conn, "planning_mechanical_items")) {
    conn.execute(
        "UPDATE planning_projects SET mechanical_reserve_amount = (SELECT COALESCE(SUM(m.tax_included_amount), 0) "
        "FROM planning_mechanical_items m WHERE m.project_id = planning_projects.project_id AND m.is_deleted = 0) "
        "WHERE COALESCE(mechanical_reserve_amount, 0) = 0");
  }
  if (conn.in_transaction()) conn.exec_script("COMMIT");
}

// Blocks are addressed by key: one key per project, enforced once no older
// file holds a repeated key.
void make_planning_block_keys_unique(Connection& conn) {
  if (!table_exists(conn, "v4_planning_blocks")) return;
  if (conn.fetch_one("SELECT 1 FROM v4_planning_blocks GROUP BY project_id, block_key HAVING COUNT(*) > 1")) return;
  conn.exec_script(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_v4_planning_blocks_key ON v4_planning_blocks (project_id, block_key)");
}

}  // namespace

void apply_planning_migrations(Connection& conn) {
  allow_deeper_planning_headings(conn);
  make_planning_materials_project_level(conn);
  add_planning_mechanical_reserve(conn);
  make_planning_block_keys_unique(conn);
}

}  // namespace app::db
