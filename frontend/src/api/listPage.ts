// One page of a long record list: the rows, the count of every matching row
// (X-Total-Count) and the money totals over every matching row (X-Total-Sums,
// and per type X-Total-Groups), so that totals never cover only the page.
import type { Row, SectionView } from './types'
import { requestWithHeaders, type Query } from './http'

export interface ListPage {
  rows: Row[]
  total: number
  sums: Record<string, number>
  groups: { label: string; amount: number }[]
}

function parseHeader<T>(headers: Headers, name: string, fallback: T): T {
  const text = headers.get(name)
  if (!text) return fallback
  try {
    return JSON.parse(text) as T
  } catch {
    return fallback
  }
}

export function readListPage(rows: Row[], headers: Headers): ListPage {
  const count = Number(headers.get('X-Total-Count'))
  return {
    rows,
    total: headers.has('X-Total-Count') && Number.isFinite(count) ? count : rows.length,
    sums: parseHeader(headers, 'X-Total-Sums', {}),
    groups: parseHeader(headers, 'X-Total-Groups', []),
  }
}

export async function fetchListPage(path: string, query: Query): Promise<ListPage> {
  const { data, headers } = await requestWithHeaders<Row[]>('GET', path, { query })
  return readListPage(data ?? [], headers)
}

// The project's live downstream contracts (the contract filter and the entry
// forms' contract choice); older rows may say "downstream".
export async function fetchDownstreamContracts(projectId: number): Promise<Row[]> {
  const { data } = await requestWithHeaders<Row[]>('GET', '/api/business-records', {
    query: { project_id: projectId, record_type: 'contract' },
  })
  return (data ?? []).filter((r) => r.direction === '对下' || r.direction === 'downstream')
}

// One page of a business section's rows, with the section view around it
// (its summary stays the whole section's).
export async function fetchSectionPage(
  projectId: number,
  section: string,
  query: Query,
): Promise<{ view: SectionView; page: ListPage }> {
  const { project_id: _project, ...rest } = query
  const { data, headers } = await requestWithHeaders<SectionView>('GET', `/api/v4/projects/${projectId}/business/${section}`, {
    query: rest,
  })
  return { view: data, page: readListPage(data.records ?? [], headers) }
}
