-- Schema of every workspace database (the main database has the same set).
-- Runs on every start against files of any age, so every statement must be
-- safe to repeat. All CREATE TABLE statements come first and all CREATE INDEX
-- statements after them; indexes on columns that older files gain only
-- through a migration are created by that migration, not here.

-- ===== tables: storage =====
CREATE TABLE IF NOT EXISTS system_settings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key TEXT NOT NULL UNIQUE,
  value TEXT,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

-- ===== tables: identity =====
CREATE TABLE IF NOT EXISTS system_modules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  module_code TEXT NOT NULL UNIQUE,
  module_name TEXT NOT NULL,
  module_group TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS customer_companies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  company_name TEXT NOT NULL,
  contact_name TEXT,
  contact_phone TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  remark TEXT,
  company_code TEXT,
  workspace_id TEXT,
  logo_data BLOB,
  logo_mime_type TEXT,
  logo_updated_at TEXT,
  data_mode TEXT NOT NULL DEFAULT 'standalone',
  cloud_tenant_id TEXT,
  cloud_api_base_url TEXT,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS auth_users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_company_id INTEGER REFERENCES customer_companies(id),
  name TEXT NOT NULL,
  phone TEXT NOT NULL,
  password_hash TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT 'staff',
  business_role TEXT NOT NULL DEFAULT 'staff',
  data_scope TEXT NOT NULL DEFAULT 'company',
  status TEXT NOT NULL DEFAULT 'active',
  must_change_password INTEGER NOT NULL DEFAULT 0,
  avatar_data BLOB,
  avatar_mime_type TEXT,
  avatar_updated_at TEXT,
  last_login_at TEXT,
  remark TEXT,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS workspace_members (
  member_id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  legacy_user_id INTEGER UNIQUE,
  customer_company_id INTEGER REFERENCES customer_companies(id),
  display_name TEXT NOT NULL,
  management_role TEXT NOT NULL DEFAULT 'staff' CHECK (management_role IN ('company_admin', 'staff')),
  business_role TEXT NOT NULL DEFAULT 'staff' CHECK (business_role IN ('staff', 'viewer', 'approver', 'staff_approver')),
  data_scope TEXT NOT NULL DEFAULT 'company' CHECK (data_scope IN ('company', 'assigned')),
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'disabled', 'pending_registration')),
  created_at TEXT DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
  remark TEXT,
  UNIQUE (workspace_id, account_id)
);

CREATE TABLE IF NOT EXISTS user_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER REFERENCES auth_users(id),
  member_id INTEGER,
  account_id TEXT,
  workspace_id TEXT,
  customer_company_id INTEGER REFERENCES customer_companies(id),
  token_id TEXT NOT NULL UNIQUE,
  ip TEXT,
  user_agent TEXT,
  login_at TEXT DEFAULT CURRENT_TIMESTAMP,
  last_heartbeat_at TEXT DEFAULT CURRENT_TIMESTAMP,
  logout_at TEXT,
  status TEXT NOT NULL DEFAULT 'online'
);

CREATE TABLE IF NOT EXISTS verification_codes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  phone TEXT NOT NULL,
  purpose TEXT NOT NULL,
  code TEXT NOT NULL,
  expire_at TEXT NOT NULL,
  used_at TEXT,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP,
  failure_count INTEGER NOT NULL DEFAULT 0,
  locked_until TEXT
);

CREATE TABLE IF NOT EXISTS login_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER,
  member_id INTEGER,
  customer_company_id INTEGER,
  phone TEXT,
  result TEXT NOT NULL,
  fail_reason TEXT,
  ip TEXT,
  user_agent TEXT,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS project_user_access (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_company_id INTEGER NOT NULL REFERENCES customer_companies(id),
  project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  user_id INTEGER REFERENCES auth_users(id) ON DELETE CASCADE,
  member_id INTEGER,
  project_role TEXT NOT NULL DEFAULT 'viewer',
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
  remark TEXT,
  UNIQUE (project_id, user_id)
);

CREATE TABLE IF NOT EXISTS approval_requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_company_id INTEGER NOT NULL REFERENCES customer_companies(id),
  requester_user_id INTEGER,
  requester_member_id INTEGER,
  module TEXT NOT NULL,
  action TEXT NOT NULL,
  object_type TEXT NOT NULL,
  object_id TEXT,
  title TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  result_json TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  requested_at TEXT DEFAULT CURRENT_TIMESTAMP,
  reviewed_by INTEGER,
  reviewer_member_id INTEGER,
  reviewed_at TEXT,
  review_comment TEXT,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS company_approval_settings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_company_id INTEGER NOT NULL UNIQUE REFERENCES customer_companies(id),
  approval_enabled INTEGER NOT NULL DEFAULT 0,
  updated_by INTEGER,
  updated_by_member_id INTEGER,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS data_confirmation_settings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_company_id INTEGER NOT NULL REFERENCES customer_companies(id),
  module_code TEXT NOT NULL,
  confirm_mode TEXT NOT NULL DEFAULT 'off',
  assigned_user_id INTEGER,
  assigned_member_id INTEGER,
  remark TEXT,
  updated_by INTEGER,
  updated_by_member_id INTEGER,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (customer_company_id, module_code)
);

CREATE TABLE IF NOT EXISTS customer_module_permissions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_company_id INTEGER NOT NULL REFERENCES customer_companies(id),
  module_code TEXT NOT NULL,
  can_view INTEGER NOT NULL DEFAULT 0,
  can_create INTEGER NOT NULL DEFAULT 0,
  can_update INTEGER NOT NULL DEFAULT 0,
  can_delete INTEGER NOT NULL DEFAULT 0,
  can_export INTEGER NOT NULL DEFAULT 0,
  can_approve INTEGER NOT NULL DEFAULT 0,
  can_admin INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active',
  remark TEXT,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (customer_company_id, module_code)
);

CREATE TABLE IF NOT EXISTS customer_module_settings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_company_id INTEGER NOT NULL REFERENCES customer_companies(id),
  module_code TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  updated_by INTEGER,
  updated_by_member_id INTEGER,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (customer_company_id, module_code)
);

CREATE TABLE IF NOT EXISTS audit_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_company_id INTEGER,
  user_id INTEGER,
  member_id INTEGER,
  user_name TEXT,
  module TEXT,
  action TEXT,
  description TEXT,
  object_type TEXT,
  object_id TEXT,
  before_data TEXT,
  after_data TEXT,
  ip TEXT,
  user_agent TEXT,
  result TEXT NOT NULL DEFAULT 'success',
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS cloud_request_keys (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  request_id TEXT NOT NULL UNIQUE,
  user_id INTEGER NOT NULL DEFAULT 0,
  member_id INTEGER,
  method TEXT,
  path TEXT,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);

-- ===== tables: projects and reference =====
CREATE TABLE IF NOT EXISTS units (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_company_id INTEGER,
  unit_code TEXT UNIQUE,
  unit_name TEXT NOT NULL,
  unit_type TEXT NOT NULL,
  contact_name TEXT,
  phone TEXT,
  remark TEXT,
  status TEXT NOT NULL DEFAULT '有效',
  rule_version TEXT NOT NULL DEFAULT 'V1.37',
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS project_managers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_company_id INTEGER,
  manager_name TEXT NOT NULL,
  phone TEXT,
  department TEXT,
  remark TEXT,
  status TEXT NOT NULL DEFAULT '有效',
  rule_version TEXT NOT NULL DEFAULT 'V1.37',
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS payment_accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_company_id INTEGER,
  unit_id INTEGER NOT NULL REFERENCES units(id),
  account_name TEXT NOT NULL,
  bank_name TEXT,
  account_no TEXT,
  is_default INTEGER NOT NULL DEFAULT 0,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS projects (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_company_id INTEGER,
  project_no TEXT,
  project_name TEXT NOT NULL,
  owner_unit_id INTEGER NOT NULL REFERENCES units(id),
  default_settlement_unit_id INTEGER REFERENCES units(id),
  default_invoice_unit_id INTEGER REFERENCES units(id),
  default_payer_unit_id INTEGER REFERENCES units(id),
  manager_name TEXT,
  project_manager_name TEXT,
  undertaking_source TEXT,
  contract_mode TEXT NOT NULL DEFAULT '未设置',
  project_type TEXT NOT NULL DEFAULT '未设置',
  contract_start_date TEXT,
  planned_completion_date TEXT,
  project_status TEXT NOT NULL DEFAULT '在建',
  contract_amount REAL NOT NULL DEFAULT 0,
  management_fee_rate REAL NOT NULL DEFAULT 0.04,
  management_fee_base TEXT NOT NULL DEFAULT '对上合同暂定金额',
  management_fee_method TEXT DEFAULT '按回款比例扣留',
  management_fee_trigger TEXT,
  management_fee_calc_method TEXT NOT NULL DEFAULT '固定比例',
  fixed_management_fee_amount REAL NOT NULL DEFAULT 0,
  management_fee_cap_amount REAL NOT NULL DEFAULT 0,
  management_fee_tax_link_mode TEXT NOT NULL DEFAULT '公司承担',
  final_settlement_adjustment TEXT NOT NULL DEFAULT '是',
  guarantee_mode TEXT DEFAULT '固定金额',
  guarantee_rate REAL NOT NULL DEFAULT 0,
  guarantee_amount REAL DEFAULT 0,
  income_tax_bearing TEXT DEFAULT '项目承担',
  income_tax_handling TEXT NOT NULL DEFAULT '统一纳入税费承担规则',
  offset_benefit_owner TEXT NOT NULL DEFAULT '暂不分配',
  settlement_main_mode TEXT NOT NULL DEFAULT '普通项目计提模式',
  mode_params_json TEXT,
  tax_inclusion_scope TEXT NOT NULL DEFAULT 'tax_rules',
  tax_rule_params_json TEXT,
  vat_tax_method TEXT NOT NULL DEFAULT '一般计税',
  vat_rate REAL NOT NULL DEFAULT 0.09,
  vat_levy_rate REAL NOT NULL DEFAULT 0.03,
  prepaid_vat_rate REAL NOT NULL DEFAULT 0.02,
  surcharge_tax_rate REAL NOT NULL DEFAULT 0.12,
  is_cross_region INTEGER NOT NULL DEFAULT 0,
  project_location_type TEXT,
  project_city_tax_rate REAL,
  institution_location_type TEXT,
  institution_city_tax_rate REAL,
  education_surcharge_rate REAL,
  local_education_surcharge_rate REAL,
  surcharge_reduction_rate REAL NOT NULL DEFAULT 0,
  surcharge_reduction_expiry TEXT,
  surcharge_location_configured INTEGER NOT NULL DEFAULT 0,
  prepaid_income_tax_rate REAL NOT NULL DEFAULT 0.002,
  income_tax_measure_rate REAL NOT NULL DEFAULT 0.25,
  target_vat_burden_rate REAL NOT NULL DEFAULT 0,
  target_total_tax_rate REAL NOT NULL DEFAULT 0,
  company_retention_amount REAL NOT NULL DEFAULT 0,
  project_ticket_tax_amount REAL NOT NULL DEFAULT 0,
  rule_confirm_status TEXT NOT NULL DEFAULT 'pending',
  rule_confirmed_by TEXT,
  rule_confirmed_by_user_id INTEGER,
  rule_confirmed_at TEXT,
  rule_confirm_note TEXT,
  rule_confirm_method TEXT NOT NULL DEFAULT 'none',
  rule_confirm_snapshot_json TEXT,
  closed_at TEXT,
  closed_by_user_id INTEGER,
  closed_by_name TEXT,
  closure_snapshot_json TEXT,
  last_reopened_at TEXT,
  last_reopened_by_user_id INTEGER,
  last_reopened_by_name TEXT,
  last_reopen_remark TEXT,
  archive_status TEXT,
  rule_version TEXT DEFAULT 'V1.37',
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS contracts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  direction TEXT,
  contract_no TEXT,
  contract_name TEXT,
  contract_date TEXT,
  counterparty_unit_id INTEGER NOT NULL REFERENCES units(id),
  business_category TEXT NOT NULL DEFAULT '未分类',
  amount_tax_included REAL NOT NULL DEFAULT 0,
  tax_rate REAL NOT NULL DEFAULT 0,
  final_settlement_amount REAL,
  contract_status TEXT NOT NULL DEFAULT '已签订',
  stamp_tax_rate REAL NOT NULL DEFAULT 0,
  stamp_tax_amount REAL NOT NULL DEFAULT 0,
  stamp_tax_rate_source TEXT NOT NULL DEFAULT 'system',
  stamp_tax_override_reason TEXT,
  external_doc_no TEXT,
  attachment_remark TEXT,
  source_note TEXT,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (project_id, contract_no)
);

CREATE TABLE IF NOT EXISTS tax_bearing_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  tax_category TEXT NOT NULL,
  bearing_method TEXT NOT NULL,
  included_in_project_balance TEXT NOT NULL,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (project_id, tax_category)
);

CREATE TABLE IF NOT EXISTS management_fee_deduction_plans (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  plan_order INTEGER,
  plan_name TEXT,
  deduct_type TEXT,
  deduct_value REAL,
  trigger_type TEXT,
  trigger_value INTEGER,
  is_active INTEGER NOT NULL DEFAULT 1,
  status TEXT DEFAULT '有效',
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS guarantee_deduction_plans (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  plan_order INTEGER,
  plan_name TEXT,
  deduct_type TEXT DEFAULT '金额',
  deduct_value REAL,
  trigger_type TEXT DEFAULT '按回款序号',
  trigger_value INTEGER,
  is_active INTEGER NOT NULL DEFAULT 1,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS project_rule_sections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  section_code TEXT NOT NULL,
  section_status TEXT DEFAULT 'pending',
  draft_json TEXT,
  effective_json TEXT,
  saved_by_user_id INTEGER,
  saved_by TEXT,
  saved_at TEXT,
  confirmed_by_user_id INTEGER,
  confirmed_by TEXT,
  confirmed_at TEXT,
  confirm_note TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (project_id, section_code)
);

CREATE TABLE IF NOT EXISTS company_contract_type_settings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_company_id INTEGER NOT NULL,
  direction TEXT NOT NULL,
  contract_type TEXT NOT NULL,
  stamp_tax_item TEXT,
  stamp_tax_rate REAL,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (customer_company_id, direction, contract_type)
);

CREATE TABLE IF NOT EXISTS company_project_classification_settings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_company_id INTEGER NOT NULL,
  setting_group TEXT NOT NULL,
  option_name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0 CHECK (sort_order >= 0),
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (customer_company_id, setting_group, option_name)
);

CREATE TABLE IF NOT EXISTS company_project_defaults (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_company_id INTEGER UNIQUE,
  vat_tax_method TEXT DEFAULT '一般计税',
  vat_taxpayer_type TEXT NOT NULL DEFAULT '一般纳税人',
  vat_rate REAL DEFAULT 0.09,
  vat_levy_rate REAL DEFAULT 0.03,
  prepaid_vat_rate REAL NOT NULL DEFAULT 0.02,
  surcharge_tax_rate REAL DEFAULT 0.12,
  institution_location_type TEXT NOT NULL DEFAULT '市区',
  institution_city_tax_rate REAL NOT NULL DEFAULT 0.07,
  education_surcharge_rate REAL NOT NULL DEFAULT 0.03,
  local_education_surcharge_rate REAL NOT NULL DEFAULT 0.02,
  surcharge_reduction_rate REAL NOT NULL DEFAULT 0,
  surcharge_reduction_expiry TEXT,
  prepaid_income_tax_rate REAL NOT NULL DEFAULT 0.002,
  income_tax_measure_rate REAL DEFAULT 0.25,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- ===== tables: business records and ledgers =====
CREATE TABLE IF NOT EXISTS upstream_receipts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  receipt_date TEXT,
  payer_unit_id INTEGER NOT NULL REFERENCES units(id),
  amount REAL,
  receipt_method TEXT,
  business_category TEXT NOT NULL DEFAULT '未分类',
  contract_no TEXT NOT NULL DEFAULT '',
  external_doc_no TEXT,
  voucher_no TEXT,
  attachment_remark TEXT,
  source_note TEXT,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS upstream_invoices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  invoice_date TEXT,
  invoice_no TEXT,
  owner_unit_id INTEGER NOT NULL REFERENCES units(id),
  invoice_type TEXT,
  amount_tax_included REAL,
  tax_rate REAL,
  business_category TEXT NOT NULL DEFAULT '未分类',
  contract_no TEXT NOT NULL DEFAULT '',
  prepaid_vat REAL NOT NULL DEFAULT 0,
  prepaid_surcharge REAL NOT NULL DEFAULT 0,
  prepaid_income_tax REAL NOT NULL DEFAULT 0,
  voucher_no TEXT,
  attachment_remark TEXT,
  source_note TEXT,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS upstream_settlements (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  owner_unit_name TEXT,
  business_category TEXT NOT NULL DEFAULT '未分类',
  contract_source TEXT,
  settlement_period TEXT,
  settlement_node TEXT,
  settlement_date TEXT NOT NULL DEFAULT '',
  settlement_amount REAL NOT NULL DEFAULT 0,
  confirmation_status TEXT NOT NULL DEFAULT '其他依据确认',
  invoice_amount REAL NOT NULL DEFAULT 0,
  receipt_amount REAL NOT NULL DEFAULT 0,
  evidence_note TEXT,
  external_doc_no TEXT,
  attachment_ref TEXT,
  source_note TEXT,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS downstream_settlements (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  downstream_unit_name TEXT,
  downstream_contract_id INTEGER,
  business_category TEXT NOT NULL DEFAULT '未分类',
  contract_source TEXT,
  settlement_period TEXT,
  settlement_node TEXT,
  settlement_date TEXT NOT NULL DEFAULT '',
  settlement_amount REAL NOT NULL DEFAULT 0,
  confirmation_status TEXT NOT NULL DEFAULT '其他依据确认',
  invoice_amount REAL NOT NULL DEFAULT 0,
  payment_amount REAL NOT NULL DEFAULT 0,
  evidence_note TEXT,
  external_doc_no TEXT,
  attachment_ref TEXT,
  source_note TEXT,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS downstream_invoices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  invoice_date TEXT,
  invoice_no TEXT,
  unit_id INTEGER NOT NULL REFERENCES units(id),
  downstream_contract_id INTEGER,
  contract_no TEXT NOT NULL DEFAULT '',
  business_category TEXT,
  invoice_type TEXT,
  amount_tax_included REAL,
  tax_rate REAL,
  is_deductible TEXT,
  simple_vat_deductible_subcontract TEXT NOT NULL DEFAULT '否',
  voucher_no TEXT,
  attachment_remark TEXT,
  source_note TEXT,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS downstream_payments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  payment_date TEXT,
  unit_id INTEGER NOT NULL REFERENCES units(id),
  downstream_contract_id INTEGER,
  contract_no TEXT,
  business_category TEXT,
  payment_category TEXT,
  payment_purpose TEXT,
  payment_method TEXT,
  amount REAL,
  fee_amount REAL NOT NULL DEFAULT 0,
  transfer_account_name TEXT,
  external_doc_no TEXT,
  voucher_no TEXT,
  attachment_remark TEXT,
  source_note TEXT,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS tax_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  tax_date TEXT,
  tax_type TEXT,
  tax_category TEXT NOT NULL DEFAULT '其他税费',
  amount REAL,
  tax_base_amount REAL NOT NULL DEFAULT 0,
  tax_calc_rate REAL NOT NULL DEFAULT 0,
  tax_measure_scope TEXT NOT NULL DEFAULT '项目全周期',
  tax_measure_type TEXT NOT NULL DEFAULT '已扣',
  included_in_project_balance TEXT NOT NULL DEFAULT '是',
  bearing_method TEXT NOT NULL DEFAULT '项目承担',
  data_source TEXT NOT NULL DEFAULT '税费补录台账',
  business_direction TEXT NOT NULL DEFAULT 'internal',
  source_mode TEXT NOT NULL DEFAULT 'manual',
  source_record_type TEXT NOT NULL DEFAULT 'manual_record',
  source_record_id TEXT,
  tax_record_status TEXT NOT NULL DEFAULT 'deducted',
  calc_description TEXT,
  is_system_generated INTEGER NOT NULL DEFAULT 0,
  original_amount REAL NOT NULL DEFAULT 0,
  original_tax_base_amount REAL NOT NULL DEFAULT 0,
  original_tax_calc_rate REAL NOT NULL DEFAULT 0,
  stamp_tax_item TEXT,
  original_stamp_tax_item TEXT,
  adjustment_reason TEXT,
  rule_snapshot_json TEXT,
  payment_method TEXT,
  reimbursement_status TEXT,
  deduction_status TEXT,
  external_doc_no TEXT,
  voucher_no TEXT,
  source_note TEXT,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS stamp_tax_adjustment_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  tax_record_id INTEGER,
  contract_id INTEGER,
  old_stamp_tax_item TEXT,
  old_tax_base_amount REAL,
  old_tax_calc_rate REAL,
  old_amount REAL,
  new_stamp_tax_item TEXT,
  new_tax_base_amount REAL,
  new_tax_calc_rate REAL,
  new_amount REAL,
  adjustment_reason TEXT,
  remark TEXT,
  changed_by_user_id INTEGER,
  changed_by TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS management_fee_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  record_date TEXT,
  node TEXT,
  actual_amount REAL,
  calculated_amount REAL NOT NULL DEFAULT 0,
  source_mode TEXT NOT NULL DEFAULT 'manual',
  source_receipt_id INTEGER,
  receipt_sequence INTEGER,
  plan_id INTEGER,
  adjustment_reason TEXT,
  rule_snapshot_json TEXT,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS guarantee_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  record_date TEXT,
  guarantee_type TEXT NOT NULL DEFAULT '综合风险保证金',
  direction TEXT,
  amount REAL,
  guarantee_status TEXT NOT NULL DEFAULT '未退',
  reason TEXT,
  source_mode TEXT NOT NULL DEFAULT 'manual',
  source_receipt_id INTEGER,
  receipt_sequence INTEGER,
  plan_id INTEGER,
  calculated_amount REAL NOT NULL DEFAULT 0,
  adjustment_reason TEXT,
  rule_snapshot_json TEXT,
  payment_method TEXT,
  reimbursement_status TEXT,
  external_doc_no TEXT,
  source_note TEXT,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS project_partner_transactions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  trans_date TEXT,
  direction TEXT,
  account_name TEXT,
  amount REAL,
  content TEXT,
  trans_type TEXT,
  direction_effect TEXT,
  counterparty_name TEXT,
  actual_receiver TEXT,
  fund_purpose TEXT,
  repayment_method TEXT,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS project_penalties (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  penalty_date TEXT,
  penalty_reason TEXT,
  proposed_amount REAL,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS project_deductions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  record_date TEXT,
  deduction_type TEXT,
  amount REAL,
  counterparty_name TEXT,
  reason TEXT,
  offline_reference_no TEXT,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS project_positive_adjustments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  registered_at TEXT,
  adjustment_type TEXT,
  adjustment_reason TEXT,
  amount REAL,
  offline_reference_no TEXT,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS project_exceptions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  exception_type TEXT,
  is_occurred TEXT NOT NULL DEFAULT '是',
  occur_date TEXT,
  description TEXT,
  company_penalty_amount REAL NOT NULL DEFAULT 0,
  proposed_penalty_amount REAL,
  is_handled TEXT NOT NULL DEFAULT '否',
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS archive_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  document_name TEXT,
  archive_status TEXT,
  received_date TEXT,
  is_original TEXT NOT NULL DEFAULT '否',
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- ===== tables: planning and simulation =====
-- planning: the block planner (v4_*), the older item planner and the
-- recycle bin's count table
CREATE TABLE IF NOT EXISTS v4_planning_projects (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL UNIQUE REFERENCES projects(id),
  planning_depth INTEGER NOT NULL DEFAULT 2,
  mechanical_reserve_amount REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS v4_planning_source_headings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  parent_heading_id INTEGER REFERENCES v4_planning_source_headings(id),
  heading_level INTEGER NOT NULL CHECK (heading_level >= 1),
  heading_code TEXT,
  heading_name TEXT NOT NULL,
  hierarchy_path TEXT NOT NULL,
  source_row_no INTEGER NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS v4_planning_source_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  heading_id INTEGER REFERENCES v4_planning_source_headings(id),
  hierarchy_path TEXT,
  item_code TEXT NOT NULL DEFAULT '',
  item_name TEXT NOT NULL,
  unit TEXT NOT NULL DEFAULT '',
  quantity REAL NOT NULL DEFAULT 0,
  upstream_unit_price REAL NOT NULL DEFAULT 0,
  upstream_total REAL NOT NULL DEFAULT 0,
  source_row_no INTEGER,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS v4_planning_blocks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  source_heading_id INTEGER REFERENCES v4_planning_source_headings(id),
  block_key TEXT NOT NULL,
  block_name TEXT NOT NULL,
  hierarchy_path TEXT,
  block_kind TEXT NOT NULL DEFAULT 'auto',
  sort_order INTEGER NOT NULL DEFAULT 0,
  upstream_total REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS v4_planning_block_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  block_id INTEGER NOT NULL REFERENCES v4_planning_blocks(id),
  source_item_id INTEGER NOT NULL UNIQUE REFERENCES v4_planning_source_items(id),
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS v4_planning_schemes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  scheme_name TEXT NOT NULL,
  scheme_type TEXT NOT NULL,
  tax_rate REAL NOT NULL DEFAULT 0,
  remark TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS v4_planning_block_assignments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  block_id INTEGER NOT NULL UNIQUE REFERENCES v4_planning_blocks(id),
  scheme_id INTEGER NOT NULL REFERENCES v4_planning_schemes(id),
  pricing_mode TEXT NOT NULL DEFAULT 'upstream',
  pricing_ratio REAL,
  planned_amount REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS v4_planning_material_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  material_name TEXT NOT NULL,
  specification TEXT,
  unit TEXT,
  planned_quantity REAL NOT NULL DEFAULT 0,
  tax_included_unit_price REAL NOT NULL DEFAULT 0,
  tax_included_total_price REAL NOT NULL DEFAULT 0,
  tax_rate REAL NOT NULL DEFAULT 0,
  remark TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS v4_planning_material_recommendations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  recognition_key TEXT NOT NULL,
  material_code TEXT NOT NULL,
  material_name TEXT NOT NULL,
  material_category TEXT,
  specification TEXT,
  unit TEXT,
  planning_unit TEXT,
  quantity_mode TEXT,
  reference_quantity REAL,
  suggested_quantity REAL,
  quantity_requires_confirmation INTEGER NOT NULL DEFAULT 1,
  quantity_reason TEXT,
  source_item_count INTEGER NOT NULL DEFAULT 0,
  source_amount REAL NOT NULL DEFAULT 0,
  sources_json TEXT,
  classification TEXT,
  material_id INTEGER,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS planning_projects (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL UNIQUE REFERENCES projects(id),
  mechanical_reserve_amount REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS planning_source_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  item_code TEXT NOT NULL DEFAULT '',
  item_name TEXT NOT NULL,
  unit TEXT NOT NULL DEFAULT '',
  quantity REAL NOT NULL DEFAULT 0,
  upstream_unit_price_tax_included REAL NOT NULL DEFAULT 0,
  upstream_total_tax_included REAL NOT NULL DEFAULT 0,
  planning_type TEXT NOT NULL DEFAULT 'unassigned',
  planning_scheme_id INTEGER,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS planning_schemes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  scheme_name TEXT NOT NULL,
  scheme_type TEXT NOT NULL,
  tax_rate REAL NOT NULL DEFAULT 0,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS planning_scheme_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  scheme_id INTEGER NOT NULL REFERENCES planning_schemes(id),
  source_item_id INTEGER NOT NULL UNIQUE REFERENCES planning_source_items(id),
  planned_unit_price_tax_included REAL NOT NULL DEFAULT 0,
  planned_amount_tax_included REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS planning_material_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  source_scheme_id INTEGER REFERENCES planning_schemes(id),
  material_name TEXT NOT NULL,
  specification TEXT,
  unit TEXT,
  planned_quantity REAL NOT NULL DEFAULT 0,
  tax_included_unit_price REAL NOT NULL DEFAULT 0,
  tax_included_total_price REAL NOT NULL DEFAULT 0,
  tax_rate REAL NOT NULL DEFAULT 0,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS planning_mechanical_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  name TEXT NOT NULL,
  tax_included_amount REAL NOT NULL DEFAULT 0,
  tax_rate REAL NOT NULL DEFAULT 0,
  remark TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS planning_blocks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  block_name TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Saved simulation schemes: one per project and simulation page.
CREATE TABLE IF NOT EXISTS simulation_scheme_states (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  page_code TEXT NOT NULL,
  input_json TEXT NOT NULL DEFAULT '{}',
  result_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (project_id, page_code)
);

-- ===== tables: support and cloud =====
CREATE TABLE IF NOT EXISTS support_threads (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  public_token TEXT UNIQUE,
  customer_company_id INTEGER,
  user_id INTEGER,
  member_id INTEGER,
  name TEXT,
  phone TEXT,
  status TEXT NOT NULL DEFAULT 'open',
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS support_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  thread_id INTEGER NOT NULL REFERENCES support_threads(id),
  sender_type TEXT NOT NULL DEFAULT 'user',
  sender_name TEXT,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- ===== indexes: identity =====
CREATE INDEX IF NOT EXISTS idx_workspace_members_workspace_status ON workspace_members (workspace_id, status);
CREATE INDEX IF NOT EXISTS idx_workspace_members_account ON workspace_members (account_id, status);
CREATE INDEX IF NOT EXISTS idx_auth_users_phone ON auth_users (phone);
CREATE INDEX IF NOT EXISTS idx_login_logs_phone_time ON login_logs (phone, created_at);
CREATE INDEX IF NOT EXISTS idx_login_logs_ip_time ON login_logs (ip, created_at);
CREATE INDEX IF NOT EXISTS idx_user_sessions_user_status ON user_sessions (user_id, status);
CREATE INDEX IF NOT EXISTS idx_user_sessions_member_status ON user_sessions (member_id, status);
CREATE INDEX IF NOT EXISTS idx_verification_codes_phone ON verification_codes (phone, purpose, id);
CREATE INDEX IF NOT EXISTS idx_verification_codes_phone_created ON verification_codes (phone, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_project_user_access_project_member ON project_user_access (project_id, member_id) WHERE member_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_project_user_access_user ON project_user_access (user_id, project_id, status);
CREATE INDEX IF NOT EXISTS idx_project_user_access_project ON project_user_access (project_id, status);
CREATE INDEX IF NOT EXISTS idx_approval_requests_customer_status ON approval_requests (customer_company_id, status);
CREATE INDEX IF NOT EXISTS idx_audit_logs_company ON audit_logs (customer_company_id, id);
CREATE INDEX IF NOT EXISTS idx_cloud_request_keys_created ON cloud_request_keys (created_at);

-- ===== indexes: projects and reference =====
CREATE INDEX IF NOT EXISTS idx_units_customer_company_id ON units (customer_company_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_units_customer_name_active ON units (customer_company_id, unit_name)
  WHERE is_deleted = 0 AND customer_company_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_units_global_name_active ON units (unit_name)
  WHERE is_deleted = 0 AND customer_company_id IS NULL;
CREATE INDEX IF NOT EXISTS idx_project_managers_customer_company_id ON project_managers (customer_company_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_project_managers_customer_name_active
  ON project_managers (customer_company_id, manager_name) WHERE is_deleted = 0 AND customer_company_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_project_managers_global_name_active
  ON project_managers (manager_name) WHERE is_deleted = 0 AND customer_company_id IS NULL;
CREATE INDEX IF NOT EXISTS idx_payment_accounts_customer_company_id ON payment_accounts (customer_company_id);
CREATE INDEX IF NOT EXISTS idx_payment_accounts_unit ON payment_accounts (unit_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_projects_customer_company_id ON projects (customer_company_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_projects_project_no ON projects (project_no);
CREATE INDEX IF NOT EXISTS idx_projects_owner_unit ON projects (owner_unit_id);
CREATE INDEX IF NOT EXISTS idx_contracts_project ON contracts (project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_contracts_counterparty_unit ON contracts (counterparty_unit_id);
CREATE INDEX IF NOT EXISTS idx_management_fee_deduction_plans_project ON management_fee_deduction_plans (project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_guarantee_deduction_plans_project ON guarantee_deduction_plans (project_id, is_deleted);

-- ===== indexes: business records and ledgers =====
CREATE INDEX IF NOT EXISTS idx_upstream_receipts_project ON upstream_receipts(project_id, is_deleted, receipt_date, id);
CREATE INDEX IF NOT EXISTS idx_upstream_invoices_project ON upstream_invoices(project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_upstream_settlements_project ON upstream_settlements(project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_downstream_settlements_project ON downstream_settlements(project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_downstream_settlements_contract ON downstream_settlements(downstream_contract_id);
CREATE INDEX IF NOT EXISTS idx_downstream_invoices_project ON downstream_invoices(project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_downstream_invoices_contract ON downstream_invoices(downstream_contract_id);
CREATE INDEX IF NOT EXISTS idx_downstream_payments_project ON downstream_payments(project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_downstream_payments_contract ON downstream_payments(downstream_contract_id);
CREATE INDEX IF NOT EXISTS idx_tax_records_project ON tax_records(project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_tax_records_source ON tax_records(project_id, source_record_type, source_record_id, tax_type, is_system_generated);
CREATE INDEX IF NOT EXISTS idx_stamp_tax_history_record ON stamp_tax_adjustment_history(tax_record_id);
CREATE INDEX IF NOT EXISTS idx_stamp_tax_history_project ON stamp_tax_adjustment_history(project_id);
CREATE INDEX IF NOT EXISTS idx_management_fee_records_project ON management_fee_records(project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_management_fee_records_receipt ON management_fee_records(source_receipt_id);
CREATE INDEX IF NOT EXISTS idx_guarantee_records_project ON guarantee_records(project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_guarantee_records_receipt ON guarantee_records(source_receipt_id);
CREATE INDEX IF NOT EXISTS idx_partner_transactions_project ON project_partner_transactions(project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_project_penalties_project ON project_penalties(project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_project_deductions_project ON project_deductions(project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_positive_adjustments_project ON project_positive_adjustments(project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_project_exceptions_project ON project_exceptions(project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_archive_records_project ON archive_records(project_id, is_deleted);

-- ===== indexes: planning, simulation, support and cloud =====
-- planning
CREATE INDEX IF NOT EXISTS idx_v4_planning_headings_project ON v4_planning_source_headings (project_id, sort_order);
CREATE INDEX IF NOT EXISTS idx_v4_planning_items_project ON v4_planning_source_items (project_id, sort_order);
CREATE INDEX IF NOT EXISTS idx_v4_planning_blocks_project ON v4_planning_blocks (project_id, sort_order);
CREATE INDEX IF NOT EXISTS idx_v4_planning_block_items_block ON v4_planning_block_items (block_id, sort_order);
CREATE INDEX IF NOT EXISTS idx_v4_planning_schemes_project ON v4_planning_schemes (project_id);
CREATE INDEX IF NOT EXISTS idx_v4_planning_assignments_scheme ON v4_planning_block_assignments (scheme_id);
CREATE INDEX IF NOT EXISTS idx_v4_planning_materials_project ON v4_planning_material_items (project_id);
CREATE INDEX IF NOT EXISTS idx_v4_planning_recommendations_project ON v4_planning_material_recommendations (project_id);
CREATE INDEX IF NOT EXISTS idx_planning_source_items_project ON planning_source_items (project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_planning_schemes_project ON planning_schemes (project_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_planning_mechanical_items_project ON planning_mechanical_items (project_id, is_deleted);
-- support
CREATE UNIQUE INDEX IF NOT EXISTS idx_support_threads_public_token ON support_threads (public_token);
CREATE INDEX IF NOT EXISTS idx_support_messages_thread ON support_messages (thread_id, id);
