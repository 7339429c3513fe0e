// Narrowing, ordering and totalling a project's record list on the page.
// The lists are per project and come whole from the server, so this is done
// here; what the table shows is always the same rows the totals add up.
import type { Row } from '../api/types'
import type { ColumnSpec } from './recordKinds'
import { sumMoney } from './format'

export interface ListFilter {
  text: string
  from: string // YYYY-MM-DD or ''
  to: string
}

export const EMPTY_FILTER: ListFilter = { text: '', from: '', to: '' }

// The column holding a row's date: the first date column.
export function dateColumn(columns: ColumnSpec[]): string | null {
  return columns.find((c) => c.kind === 'date')?.key ?? null
}

// Rows whose shown texts contain the search text (any case) and whose date
// lies in the range (ends included; a row without a date is outside any
// range).
export function filterRows(rows: Row[], columns: ColumnSpec[], filter: ListFilter): Row[] {
  const text = filter.text.trim().toLowerCase()
  const dateKey = dateColumn(columns)
  return rows.filter((r) => {
    if (text && !columns.some((c) => String(r[c.key] ?? '').toLowerCase().includes(text))) return false
    if (dateKey && (filter.from || filter.to)) {
      const d = String(r[dateKey] ?? '').slice(0, 10)
      if (!d) return false
      if (filter.from && d < filter.from) return false
      if (filter.to && d > filter.to) return false
    }
    return true
  })
}

// Ordered by one column: numbers as numbers, the rest as text; empty values
// last in either direction; ties keep the server's order.
export function sortRows(rows: Row[], key: string | null, order: 'ascending' | 'descending' | null): Row[] {
  if (!key || !order) return rows
  const sign = order === 'ascending' ? 1 : -1
  const empty = (v: unknown) => v === null || v === undefined || v === ''
  return rows
    .map((r, i) => ({ r, i }))
    .sort((a, b) => {
      const x = a.r[key]
      const y = b.r[key]
      if (empty(x) || empty(y)) return empty(x) === empty(y) ? a.i - b.i : empty(x) ? 1 : -1
      const c = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y), 'zh-CN')
      return c === 0 ? a.i - b.i : sign * c
    })
    .map((e) => e.r)
}

// Totals per value of a column (a tax type), in the order first met, exact
// to the cent.
export function totalsBy(rows: Row[], groupKey: string, amountKey: string): { label: string; amount: number }[] {
  const groups = new Map<string, unknown[]>()
  for (const r of rows) {
    const label = String(r[groupKey] ?? '') || '未分类'
    if (!groups.has(label)) groups.set(label, [])
    groups.get(label)!.push(r[amountKey])
  }
  return [...groups.entries()].map(([label, values]) => ({ label, amount: sumMoney(values) }))
}
