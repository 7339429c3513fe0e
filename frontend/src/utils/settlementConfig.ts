// The settlement configuration form: read from the server's summary, sent
// back as its payload. Rates are shown and entered as percentages.
import type { Row } from '../api/types'

export interface ConfigForm {
  settlement_main_mode: string
  management_fee_calc_method: string
  vat_tax_method: string
  management_fee_tax_link_mode: string
  management_fee_rate: number | null
  fixed_management_fee_amount: number | null
  target_vat_burden_rate: number | null
  target_total_tax_rate: number | null
  company_retention_amount: number | null
  tax_package_rate: number | null
  retroactive_receipt_deduction_confirmation: boolean
}

type NumberField = 'management_fee_rate' | 'fixed_management_fee_amount' | 'target_vat_burden_rate' | 'target_total_tax_rate' | 'company_retention_amount'

export const CONFIG_RATE_FIELDS: { key: NumberField; label: string; digits: number; suffix?: string; percent: boolean }[] = [
  { key: 'management_fee_rate', label: '公司管理费率', digits: 2, suffix: '%', percent: true },
  { key: 'fixed_management_fee_amount', label: '固定管理费金额', digits: 2, percent: false },
  { key: 'target_vat_burden_rate', label: '增值税税负率目标', digits: 2, suffix: '%', percent: true },
  { key: 'target_total_tax_rate', label: '项目综合税费率目标', digits: 2, suffix: '%', percent: true },
  { key: 'company_retention_amount', label: '公司固定留存金额', digits: 2, percent: false },
]

const num = (v: unknown): number | null => (typeof v === 'number' ? v : v === null || v === undefined || v === '' ? null : Number(v))
// A stored fraction as the percentage shown (0.035 -> 3.5), without binary noise.
const toPercent = (v: unknown): number | null => {
  const n = num(v)
  return n === null ? null : Number((n * 100).toFixed(6))
}

export function configForm(summary: Row): ConfigForm {
  const params = (summary.mode_params ?? {}) as Row
  const pkg = (params.tax_package ?? {}) as Row
  const form: ConfigForm = {
    settlement_main_mode: String(summary.settlement_main_mode ?? ''),
    management_fee_calc_method: String(summary.management_fee_calc_method ?? ''),
    vat_tax_method: String(summary.vat_tax_method ?? ''),
    management_fee_tax_link_mode: String(summary.management_fee_tax_link_mode ?? '公司承担'),
    management_fee_rate: toPercent(params.rate ?? summary.management_fee_rate),
    fixed_management_fee_amount: num(params.fixed_amount),
    target_vat_burden_rate: toPercent(summary.target_vat_burden_rate),
    target_total_tax_rate: toPercent(summary.target_total_tax_rate),
    company_retention_amount: num(summary.company_retention_amount),
    tax_package_rate: toPercent(pkg.rate),
    retroactive_receipt_deduction_confirmation: false,
  }
  return form
}

// Percentages are sent as fractions (3.5 -> 0.035): the server reads a
// number of 1 or less as a fraction, so no entry is read ambiguously. Above
// 100 % the entry goes as typed, for the server's range message.
export function rateEntry(v: number | null): number | null {
  if (v === null) return null
  return v > 100 ? v : Number((v / 100).toFixed(8))
}

export function configPayload(f: ConfigForm): Row {
  const body: Row = {
    settlement_main_mode: f.settlement_main_mode,
    management_fee_calc_method: f.management_fee_calc_method,
    vat_tax_method: f.vat_tax_method,
    management_fee_tax_link_mode: f.management_fee_tax_link_mode,
    retroactive_receipt_deduction_confirmation: f.retroactive_receipt_deduction_confirmation,
  }
  for (const field of CONFIG_RATE_FIELDS) {
    const v = f[field.key]
    if (v !== null) body[field.key] = field.percent ? rateEntry(v) : v
  }
  if (f.settlement_main_mode === '综合税费计提模式')
    body.mode_params = { tax_package: { method: 'by_receipt', difference_handling: 'analysis_only', rate: rateEntry(f.tax_package_rate ?? 0) } }
  return body
}

export interface Option {
  value: string
  label: string
  enabled: boolean
}

// The catalogue's options of one table; a historical value the project
// still carries is listed (disabled) so that it shows with its label.
export function optionsWithCurrent(catalogue: Row | null, table: string, current: unknown): Option[] {
  const list = ((catalogue?.[table] as Row[] | undefined) ?? []).map((o) => ({
    value: String(o.value),
    label: String(o.label),
    enabled: Boolean(o.enabled),
  }))
  if (typeof current === 'string' && current && !list.some((o) => o.value === current))
    list.push({ value: current, label: `${current}（历史）`, enabled: false })
  return list
}
