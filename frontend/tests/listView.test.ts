import { describe, expect, it } from 'vitest'
import { filterRows, sortRows, totalsBy } from '../src/utils/listView'
import type { ColumnSpec } from '../src/utils/recordKinds'

const columns: ColumnSpec[] = [
  { key: 'tax_date', label: '日期', kind: 'date' },
  { key: 'tax_type', label: '税费类型' },
  { key: 'amount', label: '金额', kind: 'money' },
]
const rows = [
  { id: 1, tax_date: '2026-03-01', tax_type: '销项税额', amount: 0.1 },
  { id: 2, tax_date: '2026-01-15', tax_type: '印花税', amount: 300 },
  { id: 3, tax_date: '', tax_type: '销项税额', amount: 0.2 },
  { id: 4, tax_date: '2026-02-10 08:00:00', tax_type: '进项税额', amount: 19.99 },
]

describe('record lists', () => {
  it('narrows by text and by date range, ends included', () => {
    expect(filterRows(rows, columns, { text: '销项', from: '', to: '' }).map((r) => r.id)).toEqual([1, 3])
    expect(filterRows(rows, columns, { text: '', from: '2026-01-15', to: '2026-02-10' }).map((r) => r.id)).toEqual([2, 4])
    expect(filterRows(rows, columns, { text: '', from: '', to: '' })).toHaveLength(4)
  })

  it('orders by a column with empty values last and ties in the server order', () => {
    expect(sortRows(rows, 'tax_date', 'ascending').map((r) => r.id)).toEqual([2, 4, 1, 3])
    expect(sortRows(rows, 'tax_date', 'descending').map((r) => r.id)).toEqual([1, 4, 2, 3])
    expect(sortRows(rows, 'amount', 'descending').map((r) => r.id)).toEqual([2, 4, 3, 1])
    expect(sortRows(rows, null, null)).toBe(rows)
  })

  it('totals each tax type on its own, exact to the cent', () => {
    expect(totalsBy(rows, 'tax_type', 'amount')).toEqual([
      { label: '销项税额', amount: 0.3 },
      { label: '印花税', amount: 300 },
      { label: '进项税额', amount: 19.99 },
    ])
  })
})
