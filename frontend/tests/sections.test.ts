import { describe, expect, it } from 'vitest'
import {
  SECTIONS,
  amountLabel,
  editPayload,
  emptySectionForm,
  isDraft,
  rowLocked,
  rowToSectionForm,
  saveBlock,
  sectionPayload,
  sectionsOf,
  toneTagType,
  visibleSectionFields,
  withContractTypes,
  type SectionKey,
} from '../src/utils/sections'

const spec = (key: SectionKey) => SECTIONS.find((s) => s.key === key)!

describe('business sections', () => {
  it('offers the four sections of each side in the server order', () => {
    expect(sectionsOf('up').map((s) => s.key)).toEqual([
      'upstream-contract',
      'upstream-invoice',
      'upstream-receipt',
      'upstream-settlement',
    ])
    expect(sectionsOf('down').map((s) => s.key)).toEqual([
      'downstream-contract',
      'downstream-invoice',
      'downstream-payment',
      'downstream-settlement',
    ])
  })

  it('sends a payment with its amounts at cents and blank texts as null', () => {
    const s = spec('downstream-payment')
    const form = emptySectionForm(s, '2026-04-10')
    Object.assign(form, { amount: 80000.005, fee_amount: null, downstream_contract_id: '12', remark: '  ' })
    expect(sectionPayload(s, form)).toEqual({
      record_date: '2026-04-10',
      downstream_contract_id: 12,
      amount: 80000.01,
      fee_amount: 0,
      payment_method: '银行转账',
      external_doc_no: null,
      remark: null,
    })
  })

  it('drops the period of a final settlement and names its amount cumulative', () => {
    const s = spec('upstream-settlement')
    const form = { ...emptySectionForm(s, '2026-06-30'), settlement_type: '最终结算', settlement_period: '第9期', amount: 1200000 }
    expect(visibleSectionFields(s, form).map((f) => f.key)).not.toContain('settlement_period')
    expect(sectionPayload(s, form)).not.toHaveProperty('settlement_period')
    expect(amountLabel(s, form)).toBe('最终累计结算金额')
    expect(amountLabel(s, { ...form, settlement_type: '过程结算' })).toBe('结算金额')
  })

  it('edits a final settlement as its cumulative amount and reads the basis back', () => {
    const s = spec('downstream-settlement')
    const row = {
      id: 5,
      record_date: '2026-06-30',
      amount: 240000,
      effective_amount: -10000,
      settlement_type: '最终结算',
      settlement_basis: '按收票确认',
      linked_contract: { id: 3, display_name: 'X-01' },
    }
    const form = rowToSectionForm(s, row)
    expect(form).toMatchObject({ amount: 240000, downstream_contract_id: 3, settlement_type: '最终结算', settlement_basis: '按本次发票额视同结算' })
    expect(rowToSectionForm(s, { ...row, settlement_basis: '正式结算文件' }).settlement_basis).toBe('本期结算文件')
  })

  it('shows stored rates as percent in the form', () => {
    const form = rowToSectionForm(spec('downstream-invoice'), { id: 1, tax_rate: 0.03, amount: 50000 })
    expect(form.tax_rate).toBe(3)
    const contract = rowToSectionForm(spec('downstream-contract'), { id: 2, business_category: '劳务分包合同', contract_name: '主体劳务', tax_rate: 0.09 })
    expect(contract).toMatchObject({ contract_type: '劳务分包合同', contract_content: '主体劳务', tax_rate: 9 })
  })

  it('blocks a red entry until it has a remark; yellow never blocks', () => {
    const message = '该记录属于红色异常，必须填写备注说明'
    expect(saveBlock({ tone: 'red' }, { remark: '' })).toBe(message)
    expect(saveBlock({ tone: 'red' }, { remark: '\u3000 ' })).toBe(message)
    expect(saveBlock({ tone: 'red' }, { remark: '甲方指定先付' })).toBe('')
    expect(saveBlock({ tone: 'yellow' }, { remark: null })).toBe('')
    expect(saveBlock(null, {})).toBe('')
  })

  it('tells drafts and rows waiting for confirmation apart', () => {
    expect(isDraft({ id: 'approval-7' })).toBe(true)
    expect(isDraft({ id: 7 })).toBe(false)
    expect(rowLocked({ id: 7, status: '修改待确认' })).toBe(true)
    expect(rowLocked({ id: 7, status: '删除待确认' })).toBe(true)
    expect(rowLocked({ id: 7, status: '异常待核对' })).toBe(false)
    expect(['normal', 'yellow', 'red', 'blue', undefined].map(toneTagType)).toEqual(['success', 'warning', 'danger', 'primary', 'success'])
  })

  it('leaves a document number shown from the stored record out of an edit', () => {
    const s = spec('upstream-contract')
    const row = { id: 4, record_date: '2026-01-01', unit_id: 2, amount: 1000000, tax_rate: 0.09, external_doc_no: 'P001-S-01', business_category: '主合同' }
    const form = rowToSectionForm(s, row)
    expect(editPayload(s, form, row)).not.toHaveProperty('external_doc_no')
    form.external_doc_no = 'HT-2026-001'
    expect(editPayload(s, form, row).external_doc_no).toBe('HT-2026-001')
    form.external_doc_no = ''
    expect(editPayload(s, form, row)).toHaveProperty('external_doc_no', null)
  })

  it('offers the enabled contract types of the section\'s direction', () => {
    const s = spec('downstream-contract')
    const type = (direction: string, contract_type: string, enabled = true) => ({
      id: 1, direction, contract_type, stamp_tax_item: '', stamp_tax_rate: null, enabled, is_system_reference: true,
    })
    const fields = withContractTypes(s, s.fields, [type('对上', '主合同'), type('对下', '劳务分包合同'), type('对下', '停用合同', false)])
    expect(fields.find((f) => f.key === 'contract_type')).toMatchObject({ kind: 'select', options: ['劳务分包合同'] })
    expect(withContractTypes(s, s.fields, []).find((f) => f.key === 'contract_type')?.kind).toBe('text')
  })
})
