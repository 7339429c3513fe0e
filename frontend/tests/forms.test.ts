import { describe, expect, it } from 'vitest'
import type { LedgerField, LedgerFieldLists } from '../src/api/types'
import { emptyProjectForm, feeRulesChanged, formToPayload, projectToForm } from '../src/utils/projectForm'
import {
  CONTRACT_UP,
  DOWNSTREAM_INVOICE,
  DOWNSTREAM_PAYMENT,
  LEDGER_KINDS,
  UPSTREAM_RECEIPT,
  contractTypeOptions,
  createPath,
  emptyRecordForm,
  ledgerKinds,
  recordPayload,
  rowToRecordForm,
  visibleFields,
} from '../src/utils/recordKinds'

describe('project form', () => {
  it('sends rates as fractions and amounts with two decimals', () => {
    const f = emptyProjectForm()
    f.project_name = '  城南安置房项目 '
    f.owner = { id: null, name: '城南建设集团' }
    f.contract_amount = 1000000.005
    f.management_fee_rate = 1.5
    const body = formToPayload(f)
    expect(body).toMatchObject({
      project_name: '城南安置房项目',
      project_no: null,
      owner_unit_id: null,
      owner_unit_name: '城南建设集团',
      default_payer_unit_id: null,
      default_payer_unit_name: null,
      contract_amount: 1000000.01,
      management_fee_rate: 0.015,
      vat_rate: 0.09,
      prepaid_income_tax_rate: 0.002,
      mode_params: null,
    })
    // A new project carries its tax-bearing rules.
    expect(body.tax_bearing_rules).toHaveLength(5)
  })

  it('sends an owner picked from the list by id', () => {
    const f = emptyProjectForm()
    f.owner = { id: 12, name: '城南建设集团' }
    expect(formToPayload(f)).toMatchObject({ owner_unit_id: 12, owner_unit_name: null })
  })

  it('leaves an empty contract amount empty for the server to name', () => {
    const f = emptyProjectForm()
    f.contract_amount = null
    expect(formToPayload(f).contract_amount).toBeNull()
  })

  const stored = {
    id: 3,
    project_no: 'P2026001',
    project_name: '城南安置房项目',
    contract_mode: '未设置',
    owner_unit_id: 5,
    owner_unit_name: '城南建设集团',
    default_payer_unit_id: 5,
    default_payer_unit_name: '城南建设集团',
    management_fee_rate: 0.04,
    vat_rate: 0.09,
    guarantee_rate: 0.03,
    settlement_main_mode: '综合税费计提模式',
    mode_params: { tax_package: { method: 'by_receipt', rate: 0.03 }, other: 1 },
    tax_bearing_rules: [
      { tax_category: '增值税', bearing_method: '项目承担', remark: '' },
      { tax_category: '附加税', bearing_method: '资源方承担', remark: '' },
      { tax_category: '企业所得税', bearing_method: '公司承担', remark: '' },
      { tax_category: '印花税', bearing_method: '项目承担', remark: '' },
      { tax_category: '其他税费', bearing_method: '项目承担', remark: '' },
    ],
  }

  it('reads a stored project back into the form', () => {
    const f = projectToForm(stored)
    expect(f.contract_mode).toBe('')
    expect(f.management_fee_rate).toBe(4)
    expect(f.guarantee_rate).toBe(3)
    expect(f.tax_package_rate).toBe(3)
    expect(f.owner).toEqual({ id: 5, name: '城南建设集团' })
    expect(f.tax_bearing_rules[1].bearing_method).toBe('项目承担')
  })

  it('sends the rules only when they changed, and keeps other mode parameters', () => {
    const f = projectToForm(stored)
    const unchanged = formToPayload(f, stored)
    expect(unchanged.tax_bearing_rules).toBeNull()
    expect(unchanged.mode_params).toEqual({
      tax_package: { method: 'by_receipt', difference_handling: 'analysis_only', rate: 0.03 },
      other: 1,
    })
    f.tax_bearing_rules[0].bearing_method = '公司承担'
    const changed = formToPayload(f, stored)
    expect((changed.tax_bearing_rules as { bearing_method: string }[])[0].bearing_method).toBe('公司承担')
  })
})

describe('record forms', () => {
  it('builds a contract body with the page direction and a fraction rate', () => {
    const form = emptyRecordForm(CONTRACT_UP)
    form.unit_id = 4
    form.amount = 1000000
    const body = recordPayload(CONTRACT_UP, form, 9)
    expect(body).toMatchObject({
      project_id: 9,
      record_type: 'contract',
      direction: '对上',
      unit_id: 4,
      amount: 1000000,
      tax_rate: 0.09,
      contract_no: null,
      stamp_tax_rate_source: 'system',
      stamp_tax_rate: null,
    })
  })

  it('shows the manual stamp rate only when chosen, and sends it as a fraction', () => {
    const form = emptyRecordForm(CONTRACT_UP)
    expect(visibleFields(CONTRACT_UP, form).some((f) => f.key === 'stamp_tax_rate')).toBe(false)
    form.stamp_tax_rate_source = 'manual'
    form.stamp_tax_rate = 0.03
    expect(visibleFields(CONTRACT_UP, form).some((f) => f.key === 'stamp_tax_rate')).toBe(true)
    expect(recordPayload(CONTRACT_UP, form, 1).stamp_tax_rate).toBe(0.0003)
  })

  it('leaves an empty amount null so that the server names the field', () => {
    const form = emptyRecordForm(UPSTREAM_RECEIPT)
    const body = recordPayload(UPSTREAM_RECEIPT, form, 1)
    expect(body.amount).toBeNull()
    expect(body.unit_id).toBeNull()
    expect(body.record_date).toMatch(/^\d{4}-\d{2}-\d{2}$/)
    expect(body.receipt_method).toBe('银行转账')
  })

  it('omits emptied fields that have a server default', () => {
    const form = emptyRecordForm(DOWNSTREAM_PAYMENT)
    form.payment_method = ''
    form.fee_amount = null
    const body = recordPayload(DOWNSTREAM_PAYMENT, form, 1)
    expect('payment_method' in body).toBe(false)
    expect('fee_amount' in body).toBe(false)
  })

  it('fills an edit form from a listed row', () => {
    const form = rowToRecordForm(CONTRACT_UP, {
      record_id: 3,
      record_date: '2026-03-01',
      unit_id: 4,
      amount: 1090000,
      tax_rate: 0.09,
      contract_no: 'P2026001-S-01',
      stamp_tax_rate_source: 'system',
      remark: null,
    })
    expect(form).toMatchObject({ unit_id: 4, amount: 1090000, tax_rate: 9, contract_no: 'P2026001-S-01', remark: '' })
  })

  it('lets the user set the simplified-method subcontract flag of a downstream invoice', () => {
    const form = emptyRecordForm(DOWNSTREAM_INVOICE)
    expect(visibleFields(DOWNSTREAM_INVOICE, form).some((f) => f.key === 'simple_vat_deductible_subcontract')).toBe(true)
    // Left empty, the server decides from the contract's category.
    expect(recordPayload(DOWNSTREAM_INVOICE, form, 1).simple_vat_deductible_subcontract).toBeNull()
    form.simple_vat_deductible_subcontract = '是'
    expect(recordPayload(DOWNSTREAM_INVOICE, form, 1).simple_vat_deductible_subcontract).toBe('是')
    const edit = rowToRecordForm(DOWNSTREAM_INVOICE, { record_id: 5, simple_vat_deductible_subcontract: '否' })
    expect(edit.simple_vat_deductible_subcontract).toBe('否')
  })

  it('enters partner transfers with the second-generation form', () => {
    const partner = LEDGER_KINDS.find((k) => k.key === 'partner-transactions')!
    expect(createPath(partner)).toBe('partner-transactions-v2')
    expect(createPath(LEDGER_KINDS[0])).toBe('tax-records')
  })
})

describe('ledger forms from the server field lists', () => {
  const field = (key: string, more: Partial<LedgerField> = {}): LedgerField => ({
    key,
    type: 'text',
    required: false,
    label: null,
    must_fill: false,
    options: null,
    default: null,
    input: null,
    ...more,
  })
  const lists: LedgerFieldLists = {
    guarantees: [
      field('project_id', { type: 'integer', required: true }),
      field('record_date', { type: 'date', required: true, label: '日期', input: 'date' }),
      field('guarantee_type'),
      field('direction', { label: '方向', options: ['扣留', '调增', '释放', '调减'], default: '扣留', input: 'select' }),
      field('amount', { type: 'number', required: true, label: '金额', input: 'money' }),
      field('remark', { label: '备注', input: 'textarea' }),
    ],
    'tax-records': [
      field('source_record_type', { label: '登记方式', options: ['manual_record', 'actual_prepayment'], default: 'manual_record', input: 'select' }),
      field('payment_method', { label: '缴纳主体', options: ['公司直接缴纳'], input: 'select' }),
    ],
    'partner-transactions-v2': [field('trans_type', { required: true, label: '往来类型', default: '借款', input: 'text' })],
  }
  const kinds = ledgerKinds(lists)
  const kind = (key: string) => kinds.find((k) => k.key === key)!

  it('shows the labelled fields in the server order, with their choices and defaults', () => {
    const g = kind('guarantees')
    expect(g.fields.map((f) => f.key)).toEqual(['record_date', 'direction', 'amount', 'remark'])
    expect(g.fields.map((f) => f.kind)).toEqual(['date', 'select', 'money', 'textarea'])
    expect(g.fields[1].options).toEqual(['扣留', '调增', '释放', '调减'])
    const form = emptyRecordForm(g)
    expect(form.direction).toBe('扣留')
    expect(form.record_date).toMatch(/^\d{4}-\d{2}-\d{2}$/)
    expect(recordPayload(g, { ...form, amount: 100.005 }, 3)).toMatchObject({ project_id: 3, direction: '扣留', amount: 100.01 })
  })

  it('keeps the payer of a tax record for actual prepayments', () => {
    const t = kind('tax-records')
    const form = emptyRecordForm(t)
    expect(visibleFields(t, form).map((f) => f.key)).toEqual(['source_record_type'])
    form.source_record_type = 'actual_prepayment'
    expect(visibleFields(t, form).map((f) => f.key)).toEqual(['source_record_type', 'payment_method'])
  })

  it('enters partner transfers with the second-generation list', () => {
    expect(kind('partner-transactions').fields.map((f) => f.key)).toEqual(['trans_type'])
    expect(kind('penalties').fields).toEqual([])
  })
})

describe('contract types', () => {
  it('offers the enabled types of the direction, the company rows in place of the built-in ones', () => {
    const items = [
      { id: null, direction: '对上', contract_type: '主合同', stamp_tax_item: '建设工程合同', stamp_tax_rate: 0.03, enabled: true, is_system_reference: true },
      { id: 4, direction: '对下', contract_type: '机械租赁合同', stamp_tax_item: '租赁合同', stamp_tax_rate: 0.05, enabled: true, is_system_reference: false },
      { id: 5, direction: '对下', contract_type: '运输合同', stamp_tax_item: '运输合同', stamp_tax_rate: null, enabled: false, is_system_reference: false },
    ]
    expect(contractTypeOptions(items, '对下')).toEqual(['机械租赁合同'])
    expect(contractTypeOptions(items, '对上')).toEqual(['主合同'])
  })

  it('starts a new upstream contract as a main contract dated today', () => {
    const form = emptyRecordForm(CONTRACT_UP)
    expect(form.business_category).toBe('主合同')
    expect(form.record_date).toMatch(/^\d{4}-\d{2}-\d{2}$/)
  })
})

describe('fee rule changes', () => {
  it('notices a changed fee rate or method against the stored project, not unchanged values', () => {
    const stored = { management_fee_rate: 0.04, management_fee_method: '按回款比例扣留', management_fee_cap_amount: 0 }
    expect(feeRulesChanged({ management_fee_rate: 0.05 }, stored)).toBe(true)
    expect(feeRulesChanged({ management_fee_rate: 0.04, management_fee_cap_amount: 0 }, stored)).toBe(false)
    expect(feeRulesChanged({ management_fee_method: '分期扣完' }, stored)).toBe(true)
    expect(feeRulesChanged({ management_fee_rate: 0.05 }, undefined)).toBe(false)
  })
})
