// The project form: what the person edits, and the body sent to the server.
import type { Row } from '../api/types'
import { fractionToPercent, percentToFraction, roundHalfUp } from './format'

export const TAX_CATEGORIES = ['增值税', '附加税', '企业所得税', '印花税', '其他税费'] as const
export const BEARERS = ['项目承担', '公司承担'] as const
export const LOCATION_TYPES = ['市区', '县城或镇', '其他地区', '自定义'] as const
export const PROJECT_STATUSES = ['在建', '已完工', '暂停']
export const FEE_CALC_METHODS = ['固定比例', '固定金额']
export const FEE_METHODS = ['按回款比例扣留', '分期扣完']
export const GUARANTEE_MODES = ['固定金额', '按回款比例', '不扣留']
export const VAT_METHODS = ['一般计税', '简易计税']
export const MAIN_MODES = ['普通项目计提模式', '综合税费计提模式']
export const COMPREHENSIVE_MODE = '综合税费计提模式'

export interface PartyChoice {
  id: number | null
  name: string
}

export interface BearingRule {
  tax_category: string
  bearing_method: string
  remark: string
}

export interface ProjectForm {
  project_no: string
  project_name: string
  project_status: string
  contract_mode: string
  project_type: string
  undertaking_source: string
  manager_name: string
  project_manager_name: string
  contract_start_date: string
  planned_completion_date: string
  contract_amount: number | null
  remark: string
  owner: PartyChoice
  settlement_unit: PartyChoice
  invoice_unit: PartyChoice
  payer_unit: PartyChoice
  management_fee_calc_method: string
  management_fee_rate: number | null // percent
  fixed_management_fee_amount: number | null
  management_fee_cap_amount: number | null
  management_fee_method: string
  management_fee_trigger: string
  management_fee_tax_link_mode: string
  final_settlement_adjustment: string
  guarantee_mode: string
  guarantee_rate: number | null // percent
  guarantee_amount: number | null
  vat_tax_method: string
  vat_rate: number | null // percent, and so on for every rate below
  vat_levy_rate: number | null
  prepaid_vat_rate: number | null
  prepaid_income_tax_rate: number | null
  income_tax_measure_rate: number | null
  target_vat_burden_rate: number | null
  target_total_tax_rate: number | null
  is_cross_region: boolean
  project_location_type: string
  institution_location_type: string
  project_city_tax_rate: number | null
  institution_city_tax_rate: number | null
  education_surcharge_rate: number | null
  local_education_surcharge_rate: number | null
  surcharge_reduction_rate: number | null
  surcharge_reduction_expiry: string
  settlement_main_mode: string
  tax_package_rate: number | null // percent
  tax_bearing_rules: BearingRule[]
  offset_benefit_owner: string
  company_retention_amount: number | null
  project_ticket_tax_amount: number | null
  retroactive_receipt_deduction_confirmation: boolean
}

// The defaults are those the server applies to a new project.
export function defaultBearingRules(): BearingRule[] {
  return TAX_CATEGORIES.map((c) => ({
    tax_category: c,
    bearing_method: c === '企业所得税' ? '公司承担' : '项目承担',
    remark: '',
  }))
}

export function emptyProjectForm(): ProjectForm {
  return {
    project_no: '',
    project_name: '',
    project_status: '在建',
    contract_mode: '',
    project_type: '',
    undertaking_source: '建设单位直签',
    manager_name: '',
    project_manager_name: '',
    contract_start_date: '',
    planned_completion_date: '',
    contract_amount: 0,
    remark: '',
    owner: { id: null, name: '' },
    settlement_unit: { id: null, name: '' },
    invoice_unit: { id: null, name: '' },
    payer_unit: { id: null, name: '' },
    management_fee_calc_method: '固定比例',
    management_fee_rate: 4,
    fixed_management_fee_amount: 0,
    management_fee_cap_amount: 0,
    management_fee_method: '按回款比例扣留',
    management_fee_trigger: '',
    management_fee_tax_link_mode: '公司承担',
    final_settlement_adjustment: '是',
    guarantee_mode: '固定金额',
    guarantee_rate: 0,
    guarantee_amount: 0,
    vat_tax_method: '一般计税',
    vat_rate: 9,
    vat_levy_rate: 3,
    prepaid_vat_rate: 2,
    prepaid_income_tax_rate: 0.2,
    income_tax_measure_rate: 25,
    target_vat_burden_rate: null,
    target_total_tax_rate: null,
    is_cross_region: false,
    project_location_type: '自定义',
    institution_location_type: '自定义',
    project_city_tax_rate: null,
    institution_city_tax_rate: null,
    education_surcharge_rate: 3,
    local_education_surcharge_rate: 2,
    surcharge_reduction_rate: 0,
    surcharge_reduction_expiry: '',
    settlement_main_mode: '普通项目计提模式',
    tax_package_rate: null,
    tax_bearing_rules: defaultBearingRules(),
    offset_benefit_owner: '暂不分配',
    company_retention_amount: null,
    project_ticket_tax_amount: null,
    retroactive_receipt_deduction_confirmation: false,
  }
}

function text(v: unknown): string {
  return v === null || v === undefined ? '' : String(v)
}

function num(v: unknown): number | null {
  if (v === null || v === undefined || v === '') return null
  const n = Number(v)
  return Number.isFinite(n) ? n : null
}

function party(row: Row, idKey: string, nameKey: string): PartyChoice {
  return { id: num(row[idKey]), name: text(row[nameKey]) }
}

function modeParams(row: Row): Record<string, unknown> {
  const p = row.mode_params
  return p && typeof p === 'object' && !Array.isArray(p) ? (p as Record<string, unknown>) : {}
}

// Fills the form from the single read of a project.
export function projectToForm(row: Row): ProjectForm {
  const f = emptyProjectForm()
  const pct = (k: string) => fractionToPercent(row[k])
  const pkg = modeParams(row).tax_package as Record<string, unknown> | undefined
  const rules = Array.isArray(row.tax_bearing_rules) ? (row.tax_bearing_rules as Row[]) : []
  return {
    ...f,
    project_no: text(row.project_no),
    project_name: text(row.project_name),
    project_status: text(row.project_status) || '在建',
    contract_mode: text(row.contract_mode) === '未设置' ? '' : text(row.contract_mode),
    project_type: text(row.project_type) === '未设置' ? '' : text(row.project_type),
    undertaking_source: text(row.undertaking_source) || f.undertaking_source,
    manager_name: text(row.manager_name),
    project_manager_name: text(row.project_manager_name),
    contract_start_date: text(row.contract_start_date),
    planned_completion_date: text(row.planned_completion_date),
    contract_amount: num(row.contract_amount),
    remark: text(row.remark),
    owner: party(row, 'owner_unit_id', 'owner_unit_name'),
    settlement_unit: party(row, 'default_settlement_unit_id', 'default_settlement_unit_name'),
    invoice_unit: party(row, 'default_invoice_unit_id', 'default_invoice_unit_name'),
    payer_unit: party(row, 'default_payer_unit_id', 'default_payer_unit_name'),
    management_fee_calc_method: text(row.management_fee_calc_method) || f.management_fee_calc_method,
    management_fee_rate: pct('management_fee_rate'),
    fixed_management_fee_amount: num(row.fixed_management_fee_amount),
    management_fee_cap_amount: num(row.management_fee_cap_amount),
    management_fee_method: text(row.management_fee_method) || f.management_fee_method,
    management_fee_trigger: text(row.management_fee_trigger),
    management_fee_tax_link_mode: text(row.management_fee_tax_link_mode) || f.management_fee_tax_link_mode,
    final_settlement_adjustment: text(row.final_settlement_adjustment) || '是',
    guarantee_mode: text(row.guarantee_mode) || f.guarantee_mode,
    guarantee_rate: pct('guarantee_rate'),
    guarantee_amount: num(row.guarantee_amount),
    vat_tax_method: text(row.vat_tax_method) || f.vat_tax_method,
    vat_rate: pct('vat_rate'),
    vat_levy_rate: pct('vat_levy_rate'),
    prepaid_vat_rate: pct('prepaid_vat_rate'),
    prepaid_income_tax_rate: pct('prepaid_income_tax_rate'),
    income_tax_measure_rate: pct('income_tax_measure_rate'),
    target_vat_burden_rate: pct('target_vat_burden_rate'),
    target_total_tax_rate: pct('target_total_tax_rate'),
    is_cross_region: Boolean(row.is_cross_region),
    project_location_type: text(row.project_location_type) || '自定义',
    institution_location_type: text(row.institution_location_type) || '自定义',
    project_city_tax_rate: pct('project_city_tax_rate'),
    institution_city_tax_rate: pct('institution_city_tax_rate'),
    education_surcharge_rate: pct('education_surcharge_rate'),
    local_education_surcharge_rate: pct('local_education_surcharge_rate'),
    surcharge_reduction_rate: pct('surcharge_reduction_rate'),
    surcharge_reduction_expiry: text(row.surcharge_reduction_expiry),
    settlement_main_mode: text(row.settlement_main_mode) || f.settlement_main_mode,
    tax_package_rate: pkg ? fractionToPercent(pkg.rate) : null,
    tax_bearing_rules: TAX_CATEGORIES.map((c) => {
      const r = rules.find((x) => x.tax_category === c)
      const bearer = text(r?.bearing_method)
      return {
        tax_category: c,
        bearing_method: bearer === '公司承担' ? '公司承担' : r ? '项目承担' : f.tax_bearing_rules.find((x) => x.tax_category === c)!.bearing_method,
        remark: text(r?.remark),
      }
    }),
    offset_benefit_owner: text(row.offset_benefit_owner) || '暂不分配',
    company_retention_amount: num(row.company_retention_amount),
    project_ticket_tax_amount: num(row.project_ticket_tax_amount),
  }
}

function partyFields(prefix: string, choice: PartyChoice): Row {
  const name = choice.name.trim()
  if (choice.id) return { [`${prefix}_id`]: choice.id, [`${prefix}_name`]: null }
  return { [`${prefix}_id`]: null, [`${prefix}_name`]: name || null }
}

function money(v: number | null): number | null {
  return v === null || v === undefined ? null : roundHalfUp(Number(v), 2)
}

function blankToNull(v: string): string | null {
  const t = v.trim()
  return t ? t : null
}

// The body of POST and PUT /api/projects. Rates go as fractions; amounts
// left empty go as null so that the server names the field that is missing.
export function formToPayload(f: ProjectForm, existing?: Row): Row {
  const rate = (v: number | null) => percentToFraction(v)
  const baseParams =
    existing && existing.mode_params && typeof existing.mode_params === 'object'
      ? { ...(existing.mode_params as Row) }
      : {}
  let mode_params: Row | null = null
  if (f.settlement_main_mode === COMPREHENSIVE_MODE) {
    const oldPkg = (baseParams.tax_package as Row | undefined) ?? {}
    mode_params = {
      ...baseParams,
      tax_package: {
        ...oldPkg,
        method: 'by_receipt',
        difference_handling: 'analysis_only',
        rate: rate(f.tax_package_rate),
      },
    }
  }
  // Sending the rules marks a confirmed project's rules as changed, so they
  // go only when the person changed them (always on create).
  const rules = f.tax_bearing_rules.map((r) => ({
    tax_category: r.tax_category,
    bearing_method: r.bearing_method,
    remark: r.remark.trim(),
  }))
  const before = existing ? projectToForm(existing).tax_bearing_rules : null
  const rulesChanged = !before || JSON.stringify(before) !== JSON.stringify(rules)
  return {
    project_no: blankToNull(f.project_no),
    project_name: f.project_name.trim(),
    project_status: f.project_status,
    contract_mode: blankToNull(f.contract_mode),
    project_type: blankToNull(f.project_type),
    undertaking_source: f.undertaking_source || '建设单位直签',
    manager_name: blankToNull(f.manager_name),
    project_manager_name: blankToNull(f.project_manager_name),
    contract_start_date: blankToNull(f.contract_start_date),
    planned_completion_date: blankToNull(f.planned_completion_date),
    contract_amount: money(f.contract_amount),
    remark: blankToNull(f.remark),
    ...partyFields('owner_unit', f.owner),
    ...partyFields('default_settlement_unit', f.settlement_unit),
    ...partyFields('default_invoice_unit', f.invoice_unit),
    ...partyFields('default_payer_unit', f.payer_unit),
    management_fee_calc_method: f.management_fee_calc_method,
    management_fee_rate: rate(f.management_fee_rate) ?? 0,
    fixed_management_fee_amount: money(f.fixed_management_fee_amount) ?? 0,
    management_fee_cap_amount: money(f.management_fee_cap_amount) ?? 0,
    management_fee_method: f.management_fee_method,
    management_fee_trigger: blankToNull(f.management_fee_trigger),
    management_fee_tax_link_mode: f.management_fee_tax_link_mode,
    final_settlement_adjustment: f.final_settlement_adjustment,
    guarantee_mode: f.guarantee_mode,
    guarantee_rate: rate(f.guarantee_rate) ?? 0,
    guarantee_amount: money(f.guarantee_amount) ?? 0,
    vat_tax_method: f.vat_tax_method,
    vat_rate: rate(f.vat_rate) ?? 0,
    vat_levy_rate: rate(f.vat_levy_rate) ?? 0,
    prepaid_vat_rate: rate(f.prepaid_vat_rate) ?? 0,
    prepaid_income_tax_rate: rate(f.prepaid_income_tax_rate) ?? 0,
    income_tax_measure_rate: rate(f.income_tax_measure_rate) ?? 0,
    target_vat_burden_rate: rate(f.target_vat_burden_rate),
    target_total_tax_rate: rate(f.target_total_tax_rate),
    is_cross_region: f.is_cross_region,
    project_location_type: f.project_location_type,
    institution_location_type: f.institution_location_type,
    project_city_tax_rate: rate(f.project_city_tax_rate),
    institution_city_tax_rate: rate(f.institution_city_tax_rate),
    education_surcharge_rate: rate(f.education_surcharge_rate),
    local_education_surcharge_rate: rate(f.local_education_surcharge_rate),
    surcharge_reduction_rate: rate(f.surcharge_reduction_rate),
    surcharge_reduction_expiry: blankToNull(f.surcharge_reduction_expiry),
    settlement_main_mode: f.settlement_main_mode,
    mode_params,
    tax_bearing_rules: rulesChanged ? rules : null,
    offset_benefit_owner: f.offset_benefit_owner,
    company_retention_amount: money(f.company_retention_amount),
    project_ticket_tax_amount: money(f.project_ticket_tax_amount),
    retroactive_receipt_deduction_confirmation: f.retroactive_receipt_deduction_confirmation,
  }
}

// Where a server field belongs in the grouped form (to open that group when
// the server refuses one of its fields).
export const PROJECT_FIELD_GROUPS: Record<string, string> = {
  project_name: 'basic',
  project_no: 'basic',
  contract_amount: 'basic',
  owner_unit_name: 'parties',
  owner_unit_id: 'parties',
  management_fee_rate: 'fee',
  fixed_management_fee_amount: 'fee',
  management_fee_trigger: 'fee',
  guarantee_rate: 'guarantee',
  guarantee_amount: 'guarantee',
  vat_rate: 'tax',
  vat_levy_rate: 'tax',
}

// The payload fields that decide the management fee withheld from receipts.
export const FEE_RULE_FIELDS = [
  'management_fee_rate',
  'fixed_management_fee_amount',
  'management_fee_cap_amount',
  'management_fee_method',
  'management_fee_trigger',
  'management_fee_calc_method',
  'management_fee_base',
] as const

// Whether the new body changes the fee rules of the stored project (rates
// compared as the server stores them).
export function feeRulesChanged(payload: Row, existing: Row | undefined): boolean {
  if (!existing) return false
  return FEE_RULE_FIELDS.some((k) => {
    if (!(k in payload)) return false
    const a = payload[k] ?? null
    const b = existing[k] ?? null
    if (typeof a === 'number' && typeof b === 'number') return Math.abs(a - b) > 1e-9
    return String(a ?? '') !== String(b ?? '')
  })
}
