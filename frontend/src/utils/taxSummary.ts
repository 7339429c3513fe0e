// The tax summary by category, with who bears each tax.
import type { Row } from '../api/types'
import { sumMoney } from './format'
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

// The total row: the server's own totals where the summary has them
// (remaining tax of the project and of the company), else the exact sum of
// the category figures.
export function categoryTotal(rows: CategoryRow[], summary: Row = {}): CategoryRow {
  const sum = (k: keyof CategoryRow) => sumMoney(rows.map((r) => r[k]))
  const sent = (key: string, k: keyof CategoryRow) => {
    const v = summary[key]
    return typeof v === 'number' && Number.isFinite(v) ? v : sum(k)
  }
  return {
    category: '合计',
    bearer: '',
    result: sum('result'),
    project: sent('project_remaining_tax_total', 'project'),
    company: sent('company_remaining_tax_total', 'company'),
    projectPrepaid: sum('projectPrepaid'),
    companyPrepaid: sum('companyPrepaid'),
  }
}
