// The business sections: the eight entry screens of a project's upstream
// and downstream business, their entry forms, their tables, and how a form
// becomes an entry body. The server checks every entry and answers the
// warning light; this file only shapes what is sent and shown.
import type { ContractTypeSetting, Row } from '../api/types'
import { roundHalfUp } from './format'
import type { ColumnSpec, FieldSpec } from './recordKinds'

export type SectionKey =
  | 'upstream-contract'
  | 'upstream-invoice'
  | 'upstream-receipt'
  | 'upstream-settlement'
  | 'downstream-contract'
  | 'downstream-invoice'
  | 'downstream-payment'
  | 'downstream-settlement'

export interface SectionSpec {
  key: SectionKey
  title: string
  side: 'up' | 'down'
  fields: FieldSpec[]
  columns: ColumnSpec[]
}

export type Tone = 'normal' | 'yellow' | 'red' | 'blue'

export const TRANSFER_METHODS = ['银行转账', '现金', '抵账', '商业承兑汇票', '银行承兑汇票', '农民工工资专户代发', '其他']
export const SETTLEMENT_TYPES = ['过程结算', '最终结算']
export const SETTLEMENT_BASES = ['本期结算文件', '最终结算文件', '按本次发票额视同结算', '其他依据']
const FINAL = '最终结算'

const isFinal = (f: Row) => f.settlement_type === FINAL
const remark: FieldSpec = { key: 'remark', label: '备注', kind: 'textarea', placeholder: '红色异常必须填写备注说明' }
const date = (label: string): FieldSpec => ({ key: 'record_date', label, kind: 'date', required: true })
const money = (label: string): FieldSpec => ({ key: 'amount', label, kind: 'money', required: true })
const contract: FieldSpec = { key: 'downstream_contract_id', label: '对下合同', kind: 'downstreamContract', required: true }
const doc = (label = '单据编号'): FieldSpec => ({ key: 'external_doc_no', label, kind: 'text' })

const settlementFields = (down: boolean): FieldSpec[] => [
  date('结算日期'),
  ...(down ? [contract] : []),
  { key: 'settlement_type', label: '结算类型', kind: 'select', options: SETTLEMENT_TYPES, default: '过程结算' },
  { key: 'settlement_period', label: '结算期次', kind: 'text', placeholder: '如：第1期', when: (f) => !isFinal(f) },
  money('结算金额'),
  { key: 'settlement_basis', label: '结算依据', kind: 'select', options: SETTLEMENT_BASES, default: '本期结算文件' },
  doc(),
  remark,
]

const contractFields = (down: boolean): FieldSpec[] => [
  date('签订日期'),
  { key: 'unit_id', label: down ? '分包/供应单位' : '发包单位', kind: 'unit', required: true, unitType: down ? '资源方' : '业主单位' },
  { key: 'contract_type', label: '合同类型', kind: 'text', placeholder: down ? '如：劳务分包合同' : '如：主合同' },
  ...(down ? [{ key: 'contract_content', label: '合同内容', kind: 'text' } as FieldSpec] : []),
  money('合同金额（含税）'),
  { key: 'tax_rate', label: '税率', kind: 'invoiceRate', default: down ? 3 : 9 },
  doc('合同文件编号'),
  remark,
]

const status: ColumnSpec = { key: 'status', label: '状态', width: 110 }
const dateCol = (label: string): ColumnSpec => ({ key: 'record_date', label, kind: 'date', width: 110 })
const amountCol = (label: string): ColumnSpec => ({ key: 'amount', label, kind: 'money', width: 150 })
const unitCol: ColumnSpec = { key: 'unit_name', label: '单位', width: 170 }
const contractCol: ColumnSpec = { key: 'linked_contract', label: '对下合同', width: 260 }
const docCol: ColumnSpec = { key: 'external_doc_no', label: '单据编号', width: 130 }
const settlementColumns = (down: boolean): ColumnSpec[] => [
  dateCol('结算日期'),
  ...(down ? [contractCol] : [unitCol]),
  { key: 'settlement_type', label: '结算类型', width: 100 },
  { key: 'settlement_period', label: '期次', width: 90 },
  amountCol('结算金额'),
  { key: 'effective_amount', label: '入账金额', kind: 'money', width: 140 },
  { key: 'settlement_basis', label: '确认依据', width: 120 },
  status,
]

export const SECTIONS: SectionSpec[] = [
  {
    key: 'upstream-contract',
    title: '对上合同',
    side: 'up',
    fields: contractFields(false),
    columns: [dateCol('签订日期'), docCol, unitCol, { key: 'business_category', label: '合同类型', width: 120 }, amountCol('合同金额'), status],
  },
  {
    key: 'upstream-invoice',
    title: '对上发票',
    side: 'up',
    fields: [
      date('开票日期'),
      { key: 'unit_id', label: '受票单位', kind: 'unit', placeholder: '不选择时使用项目默认受票单位', unitType: '业主单位' },
      money('含税金额'),
      { key: 'tax_rate', label: '税率', kind: 'invoiceRate', default: 9 },
      doc('发票号码'),
      remark,
    ],
    columns: [
      dateCol('开票日期'),
      { key: 'external_doc_no', label: '发票号码', width: 130 },
      unitCol,
      amountCol('含税金额'),
      { key: 'tax_rate', label: '税率', kind: 'rate', width: 70 },
      { key: 'tax_amount', label: '税额', kind: 'money', width: 120 },
      status,
    ],
  },
  {
    key: 'upstream-receipt',
    title: '对上回款',
    side: 'up',
    fields: [
      date('回款日期'),
      { key: 'unit_id', label: '付款单位', kind: 'unit', placeholder: '不选择时使用项目默认付款单位', unitType: '业主单位' },
      money('回款金额'),
      { key: 'receipt_method', label: '回款方式', kind: 'select', options: TRANSFER_METHODS, default: '银行转账' },
      doc(),
      remark,
    ],
    columns: [dateCol('回款日期'), unitCol, { key: 'receipt_method', label: '回款方式', width: 110 }, amountCol('回款金额'), docCol, status],
  },
  { key: 'upstream-settlement', title: '对上结算', side: 'up', fields: settlementFields(false), columns: settlementColumns(false) },
  {
    key: 'downstream-contract',
    title: '对下合同',
    side: 'down',
    fields: contractFields(true),
    columns: [
      dateCol('签订日期'),
      docCol,
      unitCol,
      { key: 'business_category', label: '合同类型', width: 120 },
      { key: 'contract_name', label: '合同内容', width: 140 },
      amountCol('合同金额'),
      status,
    ],
  },
  {
    key: 'downstream-invoice',
    title: '对下发票',
    side: 'down',
    fields: [date('收票日期'), contract, money('含税金额'), { key: 'tax_rate', label: '税率', kind: 'invoiceRate', default: 3 }, doc('发票号码'), remark],
    columns: [
      dateCol('收票日期'),
      contractCol,
      { key: 'external_doc_no', label: '发票号码', width: 130 },
      amountCol('含税金额'),
      { key: 'tax_rate', label: '税率', kind: 'rate', width: 70 },
      { key: 'tax_amount', label: '税额', kind: 'money', width: 120 },
      status,
    ],
  },
  {
    key: 'downstream-payment',
    title: '对下付款',
    side: 'down',
    fields: [
      date('付款日期'),
      contract,
      money('付款金额'),
      { key: 'fee_amount', label: '手续费', kind: 'money' },
      { key: 'payment_method', label: '付款方式', kind: 'select', options: TRANSFER_METHODS, default: '银行转账' },
      doc(),
      remark,
    ],
    columns: [
      dateCol('付款日期'),
      contractCol,
      { key: 'payment_method', label: '付款方式', width: 110 },
      amountCol('付款金额'),
      { key: 'fee_amount', label: '手续费', kind: 'money', width: 110 },
      status,
    ],
  },
  { key: 'downstream-settlement', title: '对下结算', side: 'down', fields: settlementFields(true), columns: settlementColumns(true) },
]

export function sectionsOf(side: 'up' | 'down'): SectionSpec[] {
  return SECTIONS.filter((s) => s.side === side)
}

export function visibleSectionFields(spec: SectionSpec, form: Row): FieldSpec[] {
  return spec.fields.filter((f) => !f.when || f.when(form))
}

// The contract-type field offers the company's enabled contract types of
// the section's direction (they decide the stamp tax); without any it stays
// a text field.
export function withContractTypes(spec: SectionSpec, fields: FieldSpec[], types: ContractTypeSetting[]): FieldSpec[] {
  const direction = spec.side === 'up' ? '对上' : '对下'
  const options = types.filter((t) => t.enabled && t.direction === direction).map((t) => t.contract_type)
  if (!options.length) return fields
  return fields.map((f) => (f.key === 'contract_type' ? { ...f, kind: 'select', options } : f))
}

export function amountLabel(spec: SectionSpec, form: Row): string {
  const field = spec.fields.find((f) => f.key === 'amount')
  return spec.key.endsWith('settlement') && isFinal(form) ? '最终累计结算金额' : (field?.label ?? '金额')
}

export function emptySectionForm(spec: SectionSpec, today: string): Row {
  const form: Row = {}
  for (const f of spec.fields) form[f.key] = f.default ?? null
  form.record_date = today
  return form
}

// A stored row back into its form: a final settlement is edited as its
// cumulative amount; the basis is read back from the stored confirmation.
export function rowToSectionForm(spec: SectionSpec, row: Row): Row {
  const form: Row = {}
  for (const f of spec.fields) form[f.key] = row[f.key] ?? f.default ?? null
  const linked = row.linked_contract as Row | null | undefined
  if (linked) form.downstream_contract_id = Number(linked.id)
  if (spec.key.endsWith('contract')) form.contract_type = row.business_category ?? null
  if (spec.key === 'downstream-contract') form.contract_content = row.contract_name ?? null
  if (typeof row.tax_rate === 'number' && spec.fields.some((f) => f.key === 'tax_rate'))
    form.tax_rate = roundHalfUp(row.tax_rate * 100, 4)
  if (spec.key.endsWith('settlement')) {
    const basis = row.settlement_basis
    form.settlement_basis =
      basis === '按发票确认' || basis === '按收票确认' ? '按本次发票额视同结算' : basis === '其他依据确认' ? '其他依据' : '本期结算文件'
  }
  return form
}

// The entry body: the visible fields only, amounts at their cents, blank
// texts as null.
export function sectionPayload(spec: SectionSpec, form: Row): Row {
  const body: Row = {}
  for (const f of visibleSectionFields(spec, form)) {
    const v = form[f.key]
    if (f.kind === 'money') body[f.key] = typeof v === 'number' ? roundHalfUp(v, 2) : f.key === 'amount' ? null : 0
    else if (f.kind === 'downstreamContract' || f.kind === 'unit') body[f.key] = v === null || v === '' || v === undefined ? null : Number(v)
    else if (f.kind === 'invoiceRate') body[f.key] = typeof v === 'number' ? v : 0
    else body[f.key] = typeof v === 'string' && v.trim() === '' ? null : (v ?? null)
  }
  return body
}

// The body of an edit: a document number left as shown is not sent, so the
// stored one stays (the view shows a contract's number or an invoice's
// voucher where the record has no document number of its own).
export function editPayload(spec: SectionSpec, form: Row, row: Row): Row {
  const body = sectionPayload(spec, form)
  if ('external_doc_no' in body && (body.external_doc_no ?? null) === (row.external_doc_no ?? null)) delete body.external_doc_no
  return body
}

export function isDraft(row: Row): boolean {
  return typeof row.id === 'string' && row.id.startsWith('approval-')
}

// Element Plus tag types of the four tones.
export function toneTagType(tone: unknown): 'success' | 'warning' | 'danger' | 'primary' {
  if (tone === 'red') return 'danger'
  if (tone === 'yellow') return 'warning'
  if (tone === 'blue') return 'primary'
  return 'success'
}

export function toneTitle(tone: unknown): string {
  if (tone === 'red') return '红色异常：必须填写备注说明后才能保存'
  if (tone === 'yellow') return '黄色提示：不阻止保存，请核对'
  return '正常'
}

// Why the form may not be saved yet: a red warning needs a remark.
export function saveBlock(preview: { tone?: unknown } | null, form: Row): string {
  const remarkText = typeof form.remark === 'string' ? form.remark.trim() : ''
  return preview?.tone === 'red' && !remarkText ? '该记录属于红色异常，必须填写备注说明' : ''
}

// Rows pending confirmation cannot be edited or deleted again.
export function rowLocked(row: Row): boolean {
  return isDraft(row) || row.status === '修改待确认' || row.status === '删除待确认'
}
