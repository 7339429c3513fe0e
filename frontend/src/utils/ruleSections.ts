// A project's rule sections as the rules page shows and edits them. Rates
// come from the server as fractions; the page shows and takes percentages
// and sends fractions back, which the server reads without ambiguity.
import type { Row } from '../api/types'
import { formatMoney } from './format'

export interface RuleSection {
  section_code: string
  section_label: string
  status: string
  status_label: string
  draft: Row
  effective: Row
  saved_by: string | null
  saved_at: string | null
  confirmed_by: string | null
  confirmed_at: string | null
  confirm_note: string | null
}

export const FIELD_LABELS: Record<string, string> = {
  remark: '备注',
  project_no: '项目编号',
  manager_name: '项目负责人',
  project_name: '项目名称',
  project_type: '项目类型',
  contract_mode: '承包模式',
  project_status: '项目状态',
  owner_unit_name: '业主单位',
  undertaking_source: '承接方式',
  default_payer_unit_name: '默认付款单位',
  default_invoice_unit_name: '默认受票单位',
  default_settlement_unit_name: '默认结算单位',
  settlement_main_mode: '经营结算主模式',
  target_total_tax_rate: '综合税费率目标',
  target_vat_burden_rate: '增值税税负率目标',
  final_settlement_adjustment: '最终结算时调整',
  management_fee_rate: '管理费率',
  management_fee_method: '扣留方式',
  management_fee_trigger: '扣清条件',
  management_fee_cap_amount: '管理费封顶金额',
  management_fee_calc_method: '计算方式',
  fixed_management_fee_amount: '固定管理费金额',
  guarantee_mode: '保证金扣留方式',
  guarantee_rate: '保证金扣留比例',
  guarantee_amount: '保证金金额',
  vat_rate: '一般计税税率',
  vat_levy_rate: '简易计税征收率',
  vat_tax_method: '增值税计税方式',
  is_cross_region: '跨区域项目',
  prepaid_vat_rate: '预缴增值税率',
  surcharge_tax_rate: '附加税费合计税率',
  income_tax_handling: '所得税处理方式',
  tax_inclusion_scope: '计税范围',
  offset_benefit_owner: '留抵收益归属',
  project_city_tax_rate: '项目所在地城建税率',
  project_location_type: '项目所在地类型',
  income_tax_measure_rate: '企业所得税测算税率',
  prepaid_income_tax_rate: '预缴企业所得税率',
  education_surcharge_rate: '教育费附加率',
  surcharge_reduction_rate: '附加税费减征比例',
  institution_city_tax_rate: '机构所在地城建税率',
  institution_location_type: '机构所在地类型',
  surcharge_reduction_expiry: '减征截止日期',
  local_education_surcharge_rate: '地方教育附加率',
  income_tax_bearing: '所得税承担方',
  mode_params: '结算模式参数',
  management_fee_deduction_plans: '管理费分期计划',
  guarantee_deduction_plans: '保证金分期计划',
  tax_bearing_rules: '税费承担规则',
  management_fee_tax_link_mode: '管理费对应税费承担方式',
}

export function isRateField(key: string): boolean {
  return key.endsWith('_rate')
}

export function fieldLabel(key: string): string {
  const label = FIELD_LABELS[key] ?? key
  return isRateField(key) ? `${label}（%）` : label
}

// Percent shown for a stored fraction, exact to 6 places.
export function toPercent(fraction: number): number {
  return Math.round(fraction * 100 * 1e6) / 1e6
}

export function displayValue(key: string, value: unknown): string {
  if (value === null || value === undefined || value === '') return '—'
  if (typeof value === 'boolean') return value ? '是' : '否'
  if (typeof value === 'number') return isRateField(key) ? `${toPercent(value)}%` : key.endsWith('_amount') ? formatMoney(value) : String(value)
  if (Array.isArray(value)) return value.length ? `${value.length} 项` : '无'
  if (typeof value === 'object') return '已设置'
  return String(value)
}

// The fields a person edits by hand: plain values (lists and objects stay as
// they are), rates as percentages.
export function editableValues(effective: Row): Row {
  const out: Row = {}
  for (const [key, value] of Object.entries(effective)) {
    if (value !== null && typeof value === 'object') continue
    out[key] = typeof value === 'number' && isRateField(key) ? toPercent(value) : value
  }
  return out
}

// Only what changed goes to the server, rates as fractions.
export function changedValues(before: Row, edited: Row): Row {
  const out: Row = {}
  for (const [key, value] of Object.entries(edited)) {
    if (value === before[key]) continue
    out[key] = typeof value === 'number' && isRateField(key) ? Math.round((value / 100) * 1e8) / 1e8 : value
  }
  return out
}
