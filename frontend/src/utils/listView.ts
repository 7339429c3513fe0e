// The filters, order and page of a project's record list, as the page keeps
// them (in the address, so that they survive a reload) and as the server
// takes them. The server narrows, orders and pages the list and totals the
// money columns over every matching row.
import type { LocationQuery } from 'vue-router'
import type { Query } from '../api/http'
import type { ColumnSpec, RecordKind } from './recordKinds'

// What the list functions read of a kind of list (a record kind, a business
// section).
export type ListKind = Pick<RecordKind, 'key' | 'columns' | 'amountKey' | 'defaultSort' | 'listQuery' | 'unitFilter' | 'contractFilter'>

export type SortColumn = 'record_date' | 'amount' | 'record_id'
export type SortOrder = 'asc' | 'desc'

export interface ListState {
  text: string
  from: string // YYYY-MM-DD or ''
  to: string
  unit: number | null
  contract: number | null
  sort: SortColumn | null
  order: SortOrder | null
  page: number // from 1
  size: number
}

export const PAGE_SIZES = [20, 50, 100, 200]
export const DEFAULT_PAGE_SIZE = 50

export function emptyListState(kind: ListKind): ListState {
  const d = kind.defaultSort
  const sort = d ? sortColumnOf(kind, d.key) : null
  return {
    text: '',
    from: '',
    to: '',
    unit: null,
    contract: null,
    sort,
    order: sort && d ? (d.order === 'ascending' ? 'asc' : 'desc') : null,
    page: 1,
    size: DEFAULT_PAGE_SIZE,
  }
}

// The column holding a row's date: the first date column.
export function dateColumn(columns: ColumnSpec[]): string | null {
  return columns.find((c) => c.kind === 'date')?.key ?? null
}

// The server's sort column for a shown column, or null when the server does
// not sort by it.
export function sortColumnOf(kind: ListKind, columnKey: string): SortColumn | null {
  if (columnKey === dateColumn(kind.columns)) return 'record_date'
  if (columnKey === (kind.amountKey ?? 'amount')) return 'amount'
  return null
}

// The shown column a server sort column stands for (the table's sort mark).
export function columnOfSort(kind: ListKind, sort: SortColumn | null): string | null {
  if (sort === 'record_date') return dateColumn(kind.columns)
  if (sort === 'amount') return kind.amountKey ?? 'amount'
  return null
}

// The query of one page: the kind's fixed narrowing (record type,
// direction), the filters that are set, the order and the page.
export function listQuery(kind: ListKind, projectId: number, s: ListState): Query {
  const q: Query = { project_id: projectId, ...(kind.listQuery ?? {}) }
  const text = s.text.trim()
  if (text) q.q = text
  if (s.from) q.date_from = s.from
  if (s.to) q.date_to = s.to
  if (s.unit !== null && kind.unitFilter) q.unit_id = s.unit
  if (s.contract !== null && kind.contractFilter) q.contract_id = s.contract
  if (s.sort && s.order) {
    q.sort = s.sort
    q.order = s.order
  }
  q.limit = s.size
  q.offset = (Math.max(1, s.page) - 1) * s.size
  return q
}

const KEYS = ['q', 'from', 'to', 'unit', 'contract', 'sort', 'order', 'page', 'size'] as const

function one(query: LocationQuery, key: string): string {
  const v = query[key]
  const text = Array.isArray(v) ? v[0] : v
  return typeof text === 'string' ? text : ''
}

function positiveInt(text: string): number | null {
  return /^[1-9][0-9]{0,8}$/.test(text) ? Number(text) : null
}

const DAY = /^\d{4}-\d{2}-\d{2}$/

// The list state kept in the address under the kind's prefix; anything
// unreadable there is left at its default.
export function stateFromQuery(kind: ListKind, query: LocationQuery): ListState {
  const s = emptyListState(kind)
  const get = (k: string) => one(query, `${kind.key}.${k}`)
  s.text = get('q')
  if (DAY.test(get('from'))) s.from = get('from')
  if (DAY.test(get('to'))) s.to = get('to')
  s.unit = positiveInt(get('unit'))
  s.contract = positiveInt(get('contract'))
  const sort = get('sort')
  const order = get('order')
  if ((sort === 'record_date' || sort === 'amount' || sort === 'record_id') && (order === 'asc' || order === 'desc')) {
    s.sort = sort
    s.order = order
  }
  s.page = positiveInt(get('page')) ?? 1
  const size = positiveInt(get('size'))
  if (size !== null && PAGE_SIZES.includes(size)) s.size = size
  return s
}

// The address query with this kind's state in place of what it held; values
// at their default are left out.
export function queryWithState(kind: ListKind, query: LocationQuery, s: ListState): LocationQuery {
  const out: LocationQuery = {}
  for (const [k, v] of Object.entries(query)) if (!KEYS.some((key) => k === `${kind.key}.${key}`)) out[k] = v
  const d = emptyListState(kind)
  const put = (k: string, v: string | number | null, dv: string | number | null) => {
    if (v !== null && v !== '' && v !== dv) out[`${kind.key}.${k}`] = String(v)
  }
  put('q', s.text.trim(), '')
  put('from', s.from, '')
  put('to', s.to, '')
  put('unit', s.unit, null)
  put('contract', s.contract, null)
  if (s.sort !== d.sort || s.order !== d.order) {
    put('sort', s.sort, null)
    put('order', s.order, null)
  }
  put('page', s.page, 1)
  put('size', s.size, DEFAULT_PAGE_SIZE)
  return out
}
