import { describe, expect, it } from 'vitest'
import { readListPage } from '../src/api/listPage'
import { emptyListState, listQuery, queryWithState, sortColumnOf, stateFromQuery } from '../src/utils/listView'
import { DOWNSTREAM_PAYMENT, LEDGER_KINDS, SETTLEMENT_UP, UPSTREAM_RECEIPT } from '../src/utils/recordKinds'

const taxes = LEDGER_KINDS.find((k) => k.key === 'tax-records')!

describe('record list queries', () => {
  it('sends the kind narrowing, the set filters, the order and the page', () => {
    const s = { ...emptyListState(DOWNSTREAM_PAYMENT), text: '  50%_ ', from: '2026-01-01', to: '2026-01-31', unit: 7, contract: 9 }
    expect(listQuery(DOWNSTREAM_PAYMENT, 3, { ...s, sort: 'amount', order: 'desc', page: 3, size: 20 })).toEqual({
      project_id: 3,
      record_type: 'downstream_payment',
      q: '50%_',
      date_from: '2026-01-01',
      date_to: '2026-01-31',
      unit_id: 7,
      contract_id: 9,
      sort: 'amount',
      order: 'desc',
      limit: 20,
      offset: 40,
    })
    // Nothing set: only the first page of the list's own order.
    expect(listQuery(UPSTREAM_RECEIPT, 3, emptyListState(UPSTREAM_RECEIPT))).toEqual({
      project_id: 3,
      record_type: 'upstream_receipt',
      limit: 50,
      offset: 0,
    })
    // A list without units or contracts never sends them.
    expect(listQuery(SETTLEMENT_UP, 3, { ...emptyListState(SETTLEMENT_UP), unit: 7, contract: 9 })).toEqual({
      project_id: 3,
      limit: 50,
      offset: 0,
    })
  })

  it('sorts on the server only by the date and amount columns', () => {
    expect(sortColumnOf(SETTLEMENT_UP, 'settlement_date')).toBe('record_date')
    expect(sortColumnOf(SETTLEMENT_UP, 'settlement_amount')).toBe('amount')
    expect(sortColumnOf(SETTLEMENT_UP, 'owner_unit_name')).toBeNull()
    // Tax records open oldest first.
    expect(listQuery(taxes, 1, emptyListState(taxes))).toMatchObject({ sort: 'record_date', order: 'asc' })
  })

  it('keeps the state in the address and reads it back after a reload', () => {
    const s = { ...emptyListState(DOWNSTREAM_PAYMENT), text: '进度款', from: '2026-02-01', unit: 4, sort: 'amount' as const, order: 'asc' as const, page: 2, size: 100 }
    const query = queryWithState(DOWNSTREAM_PAYMENT, { other: 'x', 'downstream-payment.to': '2026-12-31' }, s)
    expect(query).toEqual({
      other: 'x',
      'downstream-payment.q': '进度款',
      'downstream-payment.from': '2026-02-01',
      'downstream-payment.unit': '4',
      'downstream-payment.sort': 'amount',
      'downstream-payment.order': 'asc',
      'downstream-payment.page': '2',
      'downstream-payment.size': '100',
    })
    expect(stateFromQuery(DOWNSTREAM_PAYMENT, query)).toEqual(s)
    // Defaults leave nothing behind.
    expect(queryWithState(taxes, {}, emptyListState(taxes))).toEqual({})
  })

  it('ignores what it cannot read in the address', () => {
    const s = stateFromQuery(DOWNSTREAM_PAYMENT, {
      'downstream-payment.from': '2026/01/01',
      'downstream-payment.unit': 'abc',
      'downstream-payment.sort': 'unit_name',
      'downstream-payment.order': 'asc',
      'downstream-payment.page': '0',
      'downstream-payment.size': '30',
    })
    expect(s).toEqual(emptyListState(DOWNSTREAM_PAYMENT))
  })

  it('reads the count and the totals from the answer headers', () => {
    const headers = new Headers({
      'X-Total-Count': '123',
      'X-Total-Sums': '{"amount":100950.5}',
      'X-Total-Groups': '[{"label":"\\u57ce\\u5efa\\u7a0e","amount":10.3}]',
    })
    expect(readListPage([{ id: 1 }], headers)).toEqual({
      rows: [{ id: 1 }],
      total: 123,
      sums: { amount: 100950.5 },
      groups: [{ label: '城建税', amount: 10.3 }],
    })
    // A list answered whole counts its rows.
    expect(readListPage([{ id: 1 }, { id: 2 }], new Headers())).toMatchObject({ total: 2, sums: {}, groups: [] })
  })
})
