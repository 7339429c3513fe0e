// Shapes of the server's answers, as far as the pages use them.

export type Row = Record<string, unknown>

export interface ModuleFlags {
  view: boolean
  create: boolean
  update: boolean
  delete: boolean
  export: boolean
  approve: boolean
  admin: boolean
}

export interface ActionSummary {
  can_view: boolean
  can_create: boolean
  can_edit: boolean
  can_delete: boolean
  can_export: boolean
  can_approve: boolean
  can_admin: boolean
}

export interface SessionUser {
  id: number
  name: string
  phone: string
  role: string
  business_role?: string
  data_scope?: string
  status?: string
  must_change_password?: boolean
}

export interface SessionCompany {
  id: number
  company_name: string
  status?: string
}

export interface MeAnswer {
  user: SessionUser
  company: SessionCompany | null
  confirmation?: { approval_enabled: boolean }
  permissions?: ActionSummary
  module_permissions?: Record<string, ModuleFlags>
}

export interface SignInAnswer extends MeAnswer {
  success: boolean
  token: string
}

export interface SendCodeAnswer {
  success: boolean
  request_id: string
  message: string
  debug_code?: string
}

export interface Layout {
  defaultView?: string
  navOrder?: string[]
  hiddenModules?: string[]
  navLabels?: Record<string, string>
  pageTitles?: Record<string, string>
  metricOrder?: string[]
  hiddenMetrics?: string[]
  metricLabels?: Record<string, string>
  [key: string]: unknown
}

export interface SavedAnswer {
  id?: number
  message?: string
  approval_required?: boolean
  approval_request_id?: number
  status?: string
}

export interface BalanceItem {
  code: string
  label: string
  increase_amount: number
  decrease_amount: number
  running_balance: number
  source_label: string
  module_key: string
  section_key: string | null
  record_count: number
  source_status: string
  description: string
}

export interface BalanceAnswer {
  project_id: number
  available_balance: number
  increase_total: number
  decrease_total: number
  items: BalanceItem[]
}

export interface TaxSummaryAnswer {
  tax_types: string[]
  totals: Record<string, number>
  details: Row[]
  summary: Record<string, unknown>
}

// One field of a ledger body as the server lists it.
export interface LedgerField {
  key: string
  type: 'text' | 'number' | 'integer' | 'date' | 'any'
  required: boolean
  label: string | null
  must_fill: boolean
  options: string[] | null
  default: string | null
  // The form's input of a labelled field.
  input: 'select' | 'date' | 'money' | 'textarea' | 'text' | null
}
export type LedgerFieldLists = Record<string, LedgerField[]>

export interface ApprovalSettings {
  customer_company_id: number
  platform_enabled: boolean
  approval_enabled: boolean
  updated_by: number | null
  updated_at: string
}

export interface ConfirmationItem {
  module_code: string
  module_name: string
  group_code: string
  group_name: string
  confirm_mode: string
  assigned_user_id: number | null
  assigned_user_name: string
  remark: string
  is_enforced: boolean
}

export interface ConfirmationSettings {
  customer_company_id: number
  mode_options: string[]
  reserved_modes: string[]
  groups: { group_code: string; group_name: string; module_codes: string[] }[]
  items: ConfirmationItem[]
}

export interface ConfirmationItemInput {
  module_code: string
  confirm_mode: string
  assigned_user_id?: number | null
  remark?: string
}

export interface Confirmer {
  id: number
  name: string
  business_role: string
}

export interface ApprovalRequest {
  id: number
  requester_user_id: number | null
  requester_name: string
  module: string
  action: string
  object_type: string
  object_id: string | null
  title: string
  status: string
  requested_at: string | null
  reviewed_by: number | null
  reviewer_name: string
  reviewed_at: string | null
  review_comment: string | null
  result?: Row
  project_id?: number | string
  record_type?: string
  confirmation_module?: string
}

export interface ContractTypeSetting {
  id: number | null
  direction: string
  contract_type: string
  stamp_tax_item: string
  stamp_tax_rate: number | null
  enabled: boolean
  is_system_reference: boolean
}

export interface ClassificationOption {
  id: number
  setting_group: string
  option_name: string
  enabled: boolean
  sort_order: number
}

// The business sections.
export interface SectionSummaryGroup {
  id?: number
  label: string
  amount: number
  fee_amount: number
  record_count: number
}

export interface SectionView {
  project_id: number
  section: string
  records: Row[]
  summary: {
    record_count: number
    amount: number
    fee_amount: number
    tax_exclusive_amount: number
    tax_amount: number
    by_contract: SectionSummaryGroup[]
    by_unit: SectionSummaryGroup[]
  }
  project_balance_warning: { tone: string; message: string } | null
  available_contracts: Row[]
  settlement_context: Row | null
  confirmation: { enabled: boolean }
}

export interface SectionPreview {
  tone: 'normal' | 'yellow' | 'red'
  reasons: string[]
  settlement_calculation: {
    process_total: number
    final_cumulative_amount: number
    final_adjustment_amount: number
    provisional_contract_amount: number
    contract_difference_amount: number
  } | null
}

// The recycle bin and project closure.
export interface RecycleBinItem {
  id: number
  project_no: string | null
  project_name: string
  project_status: string
  manager_name: string | null
  updated_at: string
  record_counts: Record<string, number>
}

export interface ClosureCheck {
  passed: boolean
  label: string
  detail: string
  pending_names?: string[]
  record?: Row | null
}

export interface ClosureStatus {
  project: Row
  is_closed: boolean
  can_close: boolean
  pending_approval_id: number | null
  pending_reopen_approval_id: number | null
  closure_record: Row
  checks: Record<string, ClosureCheck>
  archives: Row[]
  archive_summary: { total: number; submitted: number; not_applicable: number; pending: number }
  exceptions: Row[]
  exception_summary: { total: number; unhandled: number; handled: number }
  unsettled_partner_balances: { account_name: string; balance: number }[]
  available_balance: number
  guarantee_balance: number
  notices: { guarantee: string; balance: string; guarantee_blocks_closure: boolean; balance_blocks_closure: boolean }
}

export interface SupportMessage {
  id: number
  sender_type: string
  sender_name: string | null
  content: string
  created_at: string
}

export interface SupportThreadAnswer {
  thread: { id: number; status: string; name: string | null; phone: string | null }
  messages: SupportMessage[]
}

export interface SupportSentAnswer {
  success: boolean
  thread_token: string
  message: string
}

// GET /api/software-update/current
export interface SoftwareUpdateStatus {
  current_version: string
  version: string
  release_notes: string
  filename: string
  size_bytes: number
  sha256: string
  update_available: boolean
  download_path: string
}

// A sign-in through the account service: an identity session, not yet a
// business token; `token` appears once the company's data is connected.
export interface IdentityCompany {
  workspace_id: string
  company_name: string
  data_location: string
  data_mode: string
  [key: string]: unknown
}
export interface IdentityAnswer {
  success: boolean
  authenticated: boolean
  identity_token: string
  requires_company_selection: boolean
  companies: IdentityCompany[]
  company: IdentityCompany | null
  user: { account_id: string; name: string; phone: string; role: string; business_role: string }
  workspace_id: string
  data_connection: { mode: string; status: string; message: string; code?: string }
  token?: string
}
