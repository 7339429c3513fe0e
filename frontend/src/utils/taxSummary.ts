// The tax summary by category, with who bears each tax.
import type { Row } from '../api/types'
import { roundHalfUp } from './format'
import { TAX_CATEGORIES } from './projectForm'

export interface CategoryRow {
  category: string
  bearer: string
  result: number
  project: number
  company: number
  projectPrepaid: number
  companyPrepaid: number
}

function byCategory(summary: Row, key: string, category: string): number {
  const obj = summary[key]
  if (!obj || typeof obj !== 'object') return 0
  const v = Number((obj as Record<string, unknown>)[category] ?? 0)
  return Number.isFinite(v) ? v : 0
}

// The bearer of a category from the project's rules; the older stored
// "资源方承担" reads as "项目承担".
export function bearerOf(rules: Row[] | undefined, category: string): string {
  const rule = rules?.find((r) => r.tax_category === category)
  const b = String(rule?.bearing_method ?? '')
  if (b === '公司承担') return '公司承担'
  if (b === '项目承担' || b === '资源方承担') return '项目承担'
  return category === '企业所得税' ? '公司承担' : '项目承担'
}

export function categoryRows(summary: Row, rules?: Row[]): CategoryRow[] {
  return TAX_CATEGORIES.map((c) => ({
    category: c,
    bearer: bearerOf(rules, c),
    result: byCategory(summary, 'tax_result_by_category', c),
    project: byCategory(summary, 'project_remaining_tax_by_category', c),
    company: byCategory(summary, 'company_remaining_tax_by_category', c),
    projectPrepaid: byCategory(summary, 'actual_prepayment_project_bearing_by_category', c),
    companyPrepaid: byCategory(summary, 'actual_prepayment_company_bearing_by_category', c),
  }))
}

export function categoryTotal(rows: CategoryRow[]): CategoryRow {
  const sum = (k: keyof CategoryRow) => roundHalfUp(rows.reduce((s, r) => s + Number(r[k]), 0), 2)
  return {
    category: '合计',
    bearer: '',
    result: sum('result'),
    project: sum('project'),
    company: sum('company'),
    projectPrepaid: sum('projectPrepaid'),
    companyPrepaid: sum('companyPrepaid'),
  }
}
