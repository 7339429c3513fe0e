import { describe, expect, it } from 'vitest'
import type { BalanceAnswer, BalanceItem } from '../src/api/types'
import { itemEffect, runningBalanceConsistent, sourcePage } from '../src/utils/balance'
import { metricList, metricValue } from '../src/utils/metrics'
import { bearerOf, categoryRows, categoryTotal } from '../src/utils/taxSummary'

function item(code: string, inc: number, dec: number, running: number, module_key = 'upstream'): BalanceItem {
  return {
    code,
    label: code,
    increase_amount: inc,
    decrease_amount: dec,
    running_balance: running,
    source_label: '',
    module_key,
    section_key: null,
    record_count: 1,
    source_status: '有效记录',
    description: '',
  }
}

describe('balance', () => {
  // Receipt 300,000.00, fee withheld 4 % of it: 300000 - 12000 = 288000.
  const balance: BalanceAnswer = {
    project_id: 1,
    available_balance: 288000,
    increase_total: 300000,
    decrease_total: 12000,
    items: [item('upstream_receipt', 300000, 0, 300000), item('management_fee', 0, 12000, 288000, 'management')],
  }

  it('accepts running balances that follow from the amounts', () => {
    expect(runningBalanceConsistent(balance)).toBe(true)
    expect(itemEffect(balance.items[1])).toBe(-12000)
  })

  it('notices running balances that do not add up', () => {
    const wrong = { ...balance, items: [balance.items[0], { ...balance.items[1], running_balance: 290000 }] }
    expect(runningBalanceConsistent(wrong)).toBe(false)
  })

  it('links each item to the page of its records', () => {
    expect(sourcePage(balance.items[0])).toBe('business-up')
    expect(sourcePage(balance.items[1])).toBe('ledgers')
    expect(sourcePage(item('project_tax', 0, 1, 0, 'tax'))).toBe('tax-summary')
  })

  it('gives the dashboard figures from the balance', () => {
    expect(metricValue('receiptAmount', { project: null, balance, tax: null })).toBe(300000)
    expect(metricValue('availableBalance', { project: null, balance, tax: null })).toBe(288000)
    expect(metricValue('contractAmount', { project: { signed_contract_amount: 1090000 }, balance: null, tax: null })).toBe(1090000)
    expect(metricList({ metricOrder: ['availableBalance', 'unknown'], metricLabels: { availableBalance: '余额' } })).toEqual([
      { key: 'availableBalance', label: '余额' },
    ])
  })
})

describe('tax summary by category', () => {
  const summary = {
    tax_result_by_category: { 增值税: 25000, 附加税: 3000, 企业所得税: 117369.25, 印花税: 300, 其他税费: 0 },
    project_remaining_tax_by_category: { 增值税: 24311.92, 附加税: 2917.43, 企业所得税: 0, 印花税: 300, 其他税费: 0 },
    company_remaining_tax_by_category: { 增值税: 688.08, 附加税: 82.57, 企业所得税: 117369.25, 印花税: 0, 其他税费: 0 },
  }

  it('lists the five categories in order with who bears them', () => {
    const rows = categoryRows(summary, [{ tax_category: '附加税', bearing_method: '资源方承担' }])
    expect(rows.map((r) => r.category)).toEqual(['增值税', '附加税', '企业所得税', '印花税', '其他税费'])
    expect(rows.map((r) => r.bearer)).toEqual(['项目承担', '项目承担', '公司承担', '项目承担', '项目承担'])
    expect(rows[0]).toMatchObject({ result: 25000, project: 24311.92, company: 688.08, projectPrepaid: 0 })
  })

  it('adds the categories up to the cent', () => {
    // 24311.92 + 2917.43 + 0 + 300 + 0 = 27529.35
    expect(categoryTotal(categoryRows(summary)).project).toBe(27529.35)
    // 688.08 + 82.57 + 117369.25 = 118139.90
    expect(categoryTotal(categoryRows(summary)).company).toBe(118139.9)
  })

  it('takes the totals the server sends', () => {
    const sent = { ...summary, project_remaining_tax_total: 27529.36, company_remaining_tax_total: 118139.91 }
    const total = categoryTotal(categoryRows(sent), sent)
    expect(total).toMatchObject({ project: 27529.36, company: 118139.91, result: 145669.25 })
  })

  it('reads the bearer rule of each category', () => {
    expect(bearerOf([{ tax_category: '增值税', bearing_method: '公司承担' }], '增值税')).toBe('公司承担')
    expect(bearerOf(undefined, '企业所得税')).toBe('公司承担')
  })
})
