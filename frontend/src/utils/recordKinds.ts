// The kinds of records a project keeps, described once: the fields of their
// forms, the columns of their tables, and how a form becomes a request body.
import type { ContractTypeSetting, LedgerField, LedgerFieldLists, Row } from '../api/types'
import { formatDate, formatMoney, formatRate, fractionToPercent, percentToFraction, roundHalfUp, todayText } from './format'

export type FieldKind =
  | 'text'
  | 'textarea'
  | 'date'
  | 'money'
  | 'percent'
  | 'invoiceRate'
  | 'select'
  | 'unit'
  | 'downstreamContract'
  | 'contractType'

export interface FieldSpec {
  key: string
  label: string
  kind: FieldKind
  options?: string[]
  // Shown with a red star; the server decides what is really refused.
  required?: boolean
  default?: unknown
  placeholder?: string
  // Only shown when this returns true for the current form.
  when?: (form: Row) => boolean
  // The form's unit for a new unit typed by name.
  unitType?: string
  // Contract types: the direction whose company types are offered.
  direction?: '对上' | '对下'
}

// The longest texts the server takes for a record field (the form shows the
// count as the person types); other texts take TEXT_LIMIT.
export const TEXT_LIMITS: Record<string, number> = {
  contract_no: 64,
  invoice_no: 64,
  voucher_no: 64,
  remark: 1000,
  source_note: 1000,
  attachment_remark: 1000,
}
export const TEXT_LIMIT = 200

export type ColumnKind = 'text' | 'money' | 'rate' | 'date'

export interface ColumnSpec {
  key: string
  label: string
  kind?: ColumnKind
  width?: number
}

export type Store =
  | { api: 'record'; recordType: string }
  | { api: 'settlement'; direction: 'upstream' | 'downstream' }
  | { api: 'ledger'; ledgerType: string; updateType?: string }

export interface RecordKind {
  key: string
  title: string
  store: Store
  fields: FieldSpec[]
  columns: ColumnSpec[]
  // Values that the page fixes (the contract's direction, for example).
  fixed?: Row
  // The narrowing of a shared list that gives this kind's rows (the server's
  // exact filters: record type, contract direction).
  listQuery?: Record<string, string>
  // Whether the list can be narrowed to one unit or one downstream contract.
  unitFilter?: boolean
  contractFilter?: boolean
  // The key holding the row's id (business record lists use record_id).
  idKey?: string
  amountKey?: string
  // Unlike amounts that must not be added together (output VAT, input VAT
  // and stamp duty): totals per value of this column instead of one total.
  totalsBy?: string
  // The order the list opens in.
  defaultSort?: { key: string; order: 'ascending' | 'descending' }
}

export const INVOICE_RATES = [0, 1, 3, 6, 9, 13]
export const INVOICE_TYPES = ['专票', '电子专票', '普票', '电子普票', '不开票']
export const CONTRACT_STATUSES = ['已签订', '履行中', '已完工', '已结算', '已终止']
// The contract type a new contract starts with; the stamp tax follows the
// type's company setting or built-in row.
export const DEFAULT_CONTRACT_TYPES = { 对上: '主合同', 对下: '专业分包合同' } as const

// The enabled contract types of a direction, as the company settings list
// them (the company's own rows in place of the built-in ones).
export function contractTypeOptions(items: ContractTypeSetting[], direction: string): string[] {
  const out: string[] = []
  for (const i of items)
    if (i.enabled && i.direction === direction && !out.includes(i.contract_type)) out.push(i.contract_type)
  return out
}
export const MONEY_METHODS = ['银行转账', '承兑汇票', '现金', '其他']
export const UP_BASES = ['按发票确认', '按回款确认', '争议中', '其他依据确认', '正式结算文件', '按合同暂定金额确认']
export const DOWN_BASES = ['按付款确认', '按收票确认', '争议中', '其他依据确认', '正式结算文件', '按合同暂定金额确认']
export const SETTLEMENT_NODES = ['过程结算', '最终结算']

const remark: FieldSpec = { key: 'remark', label: '备注', kind: 'textarea' }
const recordDate = (label: string): FieldSpec => ({ key: 'record_date', label, kind: 'date', required: true })

const isContract = (direction: string) => ({ record_type: 'contract', direction })
const ofType = (record_type: string) => ({ record_type })

const contractFields = (dir: '对上' | '对下'): FieldSpec[] => [
  { key: 'contract_no', label: '合同编号', kind: 'text', placeholder: '不填写时自动编号' },
  { key: 'contract_name', label: '合同名称', kind: 'text' },
  {
    key: 'unit_id',
    label: dir === '对上' ? '发包单位' : '分包/供应单位',
    kind: 'unit',
    required: true,
    unitType: dir === '对上' ? '业主单位' : '资源方',
  },
  // A date the contract keeps (without one the list falls back to the time
  // the row was made).
  { key: 'record_date', label: '签订日期', kind: 'date', required: true },
  { key: 'amount', label: '合同金额（含税）', kind: 'money', required: true },
  { key: 'tax_rate', label: '税率', kind: 'invoiceRate', default: 9 },
  {
    key: 'business_category',
    label: '合同类型',
    kind: 'contractType',
    direction: dir,
    default: DEFAULT_CONTRACT_TYPES[dir],
  },
  { key: 'contract_status', label: '合同状态', kind: 'select', options: CONTRACT_STATUSES, default: '已签订' },
  { key: 'final_settlement_amount', label: '最终结算金额', kind: 'money' },
  {
    key: 'stamp_tax_rate_source',
    label: '印花税率',
    kind: 'select',
    options: ['system', 'manual'],
    default: 'system',
  },
  {
    key: 'stamp_tax_rate',
    label: '手工印花税率',
    kind: 'percent',
    when: (f) => f.stamp_tax_rate_source === 'manual',
  },
  { key: 'external_doc_no', label: '外部单据号', kind: 'text' },
  remark,
]

const contractColumns: ColumnSpec[] = [
  { key: 'contract_no', label: '合同编号', width: 150 },
  { key: 'contract_name', label: '合同名称', width: 180 },
  { key: 'unit_name', label: '单位', width: 180 },
  { key: 'record_date', label: '签订日期', kind: 'date', width: 110 },
  { key: 'business_category', label: '类别', width: 100 },
  { key: 'amount', label: '含税金额', kind: 'money', width: 150 },
  { key: 'tax_rate', label: '税率', kind: 'rate', width: 80 },
  { key: 'stamp_tax_amount', label: '印花税', kind: 'money', width: 110 },
  { key: 'contract_status', label: '状态', width: 90 },
]

const invoiceColumns: ColumnSpec[] = [
  { key: 'record_date', label: '开票日期', kind: 'date', width: 110 },
  { key: 'invoice_no', label: '发票号码', width: 150 },
  { key: 'unit_name', label: '单位', width: 180 },
  { key: 'invoice_type', label: '发票类型', width: 100 },
  { key: 'amount', label: '含税金额', kind: 'money', width: 150 },
  { key: 'tax_rate', label: '税率', kind: 'rate', width: 80 },
]

export const CONTRACT_UP: RecordKind = {
  key: 'contract-up',
  title: '对上合同',
  store: { api: 'record', recordType: 'contract' },
  fixed: { direction: '对上' },
  listQuery: isContract('对上'),
  unitFilter: true,
  idKey: 'record_id',
  fields: contractFields('对上'),
  columns: contractColumns,
}

export const CONTRACT_DOWN: RecordKind = {
  ...CONTRACT_UP,
  key: 'contract-down',
  title: '对下合同',
  fixed: { direction: '对下' },
  listQuery: isContract('对下'),
  unitFilter: true,
  fields: contractFields('对下'),
}

export const UPSTREAM_INVOICE: RecordKind = {
  key: 'upstream-invoice',
  title: '对上发票',
  store: { api: 'record', recordType: 'upstream_invoice' },
  listQuery: ofType('upstream_invoice'),
  unitFilter: true,
  idKey: 'record_id',
  fields: [
    recordDate('开票日期'),
    { key: 'invoice_type', label: '发票类型', kind: 'select', options: INVOICE_TYPES, default: '专票', required: true },
    { key: 'invoice_no', label: '发票号码', kind: 'text' },
    { key: 'unit_id', label: '受票单位', kind: 'unit', placeholder: '不选择时使用项目默认受票单位', unitType: '业主单位' },
    { key: 'amount', label: '含税金额', kind: 'money', required: true },
    { key: 'tax_rate', label: '税率', kind: 'invoiceRate', default: 9 },
    { key: 'voucher_no', label: '凭证号', kind: 'text' },
    remark,
  ],
  columns: invoiceColumns,
}

export const UPSTREAM_RECEIPT: RecordKind = {
  key: 'upstream-receipt',
  title: '对上回款',
  store: { api: 'record', recordType: 'upstream_receipt' },
  listQuery: ofType('upstream_receipt'),
  unitFilter: true,
  idKey: 'record_id',
  fields: [
    recordDate('回款日期'),
    { key: 'unit_id', label: '付款单位', kind: 'unit', placeholder: '不选择时使用项目默认付款单位', unitType: '业主单位' },
    { key: 'amount', label: '回款金额', kind: 'money', required: true },
    { key: 'receipt_method', label: '回款方式', kind: 'select', options: MONEY_METHODS, default: '银行转账' },
    { key: 'external_doc_no', label: '外部单据号', kind: 'text' },
    remark,
  ],
  columns: [
    { key: 'record_date', label: '回款日期', kind: 'date', width: 110 },
    { key: 'unit_name', label: '付款单位', width: 200 },
    { key: 'receipt_method', label: '回款方式', width: 110 },
    { key: 'amount', label: '回款金额', kind: 'money', width: 160 },
  ],
}

export const DOWNSTREAM_INVOICE: RecordKind = {
  key: 'downstream-invoice',
  title: '对下发票',
  store: { api: 'record', recordType: 'downstream_invoice' },
  listQuery: ofType('downstream_invoice'),
  unitFilter: true,
  contractFilter: true,
  idKey: 'record_id',
  fields: [
    { key: 'downstream_contract_id', label: '对下合同', kind: 'downstreamContract', required: true },
    recordDate('收票日期'),
    { key: 'invoice_type', label: '发票类型', kind: 'select', options: INVOICE_TYPES, default: '专票', required: true },
    { key: 'invoice_no', label: '发票号码', kind: 'text' },
    { key: 'amount', label: '含税金额', kind: 'money', required: true },
    { key: 'tax_rate', label: '税率', kind: 'invoiceRate', default: 9 },
    { key: 'is_deductible', label: '可抵扣进项', kind: 'select', options: ['', '是', '否'], placeholder: '按发票类型判断' },
    // Simplified-method projects: whether this invoice is a subcontract that
    // reduces the VAT base. Left empty, the server answers "是" only for the
    // categories "专业分包" and "劳务分包" exactly.
    {
      key: 'simple_vat_deductible_subcontract',
      label: '简易计税分包扣除',
      kind: 'select',
      options: ['', '是', '否'],
      placeholder: '按合同类别判断',
    },
    { key: 'voucher_no', label: '凭证号', kind: 'text' },
    remark,
  ],
  columns: [
    ...invoiceColumns.slice(0, 1),
    { key: 'contract_no', label: '合同编号', width: 150 },
    ...invoiceColumns.slice(1),
    { key: 'is_deductible', label: '可抵扣', width: 80 },
    { key: 'simple_vat_deductible_subcontract', label: '分包扣除', width: 90 },
  ],
}

export const DOWNSTREAM_PAYMENT: RecordKind = {
  key: 'downstream-payment',
  title: '对下付款',
  store: { api: 'record', recordType: 'downstream_payment' },
  listQuery: ofType('downstream_payment'),
  unitFilter: true,
  contractFilter: true,
  idKey: 'record_id',
  fields: [
    { key: 'downstream_contract_id', label: '对下合同', kind: 'downstreamContract', required: true },
    recordDate('付款日期'),
    { key: 'amount', label: '付款金额', kind: 'money', required: true },
    { key: 'fee_amount', label: '手续费', kind: 'money', default: 0 },
    { key: 'payment_purpose', label: '付款用途', kind: 'text', default: '进度款' },
    { key: 'payment_method', label: '付款方式', kind: 'select', options: MONEY_METHODS, default: '银行转账' },
    { key: 'transfer_account_name', label: '收款账户名', kind: 'text' },
    { key: 'external_doc_no', label: '外部单据号', kind: 'text' },
    remark,
  ],
  columns: [
    { key: 'record_date', label: '付款日期', kind: 'date', width: 110 },
    { key: 'contract_no', label: '合同编号', width: 150 },
    { key: 'unit_name', label: '收款单位', width: 180 },
    { key: 'payment_category', label: '付款类别', width: 110 },
    { key: 'payment_purpose', label: '用途', width: 110 },
    { key: 'amount', label: '付款金额', kind: 'money', width: 150 },
    { key: 'fee_amount', label: '手续费', kind: 'money', width: 100 },
  ],
}

const settlementFields = (down: boolean): FieldSpec[] => [
  ...(down ? [{ key: 'downstream_contract_id', label: '对下合同', kind: 'downstreamContract', required: true } as FieldSpec] : []),
  { key: 'settlement_date', label: '结算日期', kind: 'date', required: true },
  { key: 'settlement_node', label: '结算类型', kind: 'select', options: SETTLEMENT_NODES, default: '过程结算' },
  { key: 'settlement_period', label: '结算期间', kind: 'text', placeholder: '例如 2026年第1期' },
  { key: 'settlement_amount', label: '结算金额', kind: 'money', required: true },
  {
    key: 'confirmation_status',
    label: '结算依据',
    kind: 'select',
    options: down ? DOWN_BASES : UP_BASES,
    default: '其他依据确认',
  },
  ...(down ? [] : [{ key: 'owner_unit_name', label: '结算单位', kind: 'text', placeholder: '不填写时使用项目默认结算单位' } as FieldSpec]),
  { key: 'evidence_note', label: '依据说明', kind: 'text' },
  { key: 'external_doc_no', label: '外部单据号', kind: 'text' },
  remark,
]

const settlementColumns = (down: boolean): ColumnSpec[] => [
  { key: 'settlement_date', label: '结算日期', kind: 'date', width: 110 },
  ...(down
    ? [
        { key: 'contract_source', label: '合同编号', width: 150 },
        { key: 'downstream_unit_name', label: '结算单位', width: 180 },
      ]
    : [{ key: 'owner_unit_name', label: '结算单位', width: 180 }]),
  { key: 'settlement_node', label: '类型', width: 90 },
  { key: 'settlement_period', label: '期间', width: 120 },
  { key: 'settlement_amount', label: '结算金额', kind: 'money', width: 150 },
  { key: 'confirmation_status', label: '依据', width: 120 },
]

export const SETTLEMENT_UP: RecordKind = {
  key: 'settlement-up',
  title: '对上结算',
  store: { api: 'settlement', direction: 'upstream' },
  fields: settlementFields(false),
  columns: settlementColumns(false),
  amountKey: 'settlement_amount',
}

export const SETTLEMENT_DOWN: RecordKind = {
  key: 'settlement-down',
  title: '对下结算',
  store: { api: 'settlement', direction: 'downstream' },
  contractFilter: true,
  fields: settlementFields(true),
  columns: settlementColumns(true),
  amountKey: 'settlement_amount',
}

export const UPSTREAM_KINDS = [CONTRACT_UP, UPSTREAM_INVOICE, UPSTREAM_RECEIPT, SETTLEMENT_UP]
export const DOWNSTREAM_KINDS = [CONTRACT_DOWN, DOWNSTREAM_INVOICE, DOWNSTREAM_PAYMENT, SETTLEMENT_DOWN]

// The ledgers' tabs and tables. Their entry forms come from the server's
// field lists (GET /api/ledgers/fields), through ledgerKinds.
export const LEDGER_KINDS: RecordKind[] = [
  {
    key: 'tax-records',
    title: '税费记录',
    store: { api: 'ledger', ledgerType: 'tax-records' },
    fields: [],
    totalsBy: 'tax_type',
    defaultSort: { key: 'tax_date', order: 'ascending' },
    columns: [
      { key: 'tax_date', label: '日期', kind: 'date', width: 110 },
      { key: 'tax_type', label: '税费类型', width: 140 },
      { key: 'tax_category', label: '税费大类', width: 100 },
      { key: 'amount', label: '金额', kind: 'money', width: 140 },
      { key: 'bearing_method', label: '承担方', width: 100 },
      { key: 'included_in_project_balance', label: '计入余额', width: 90 },
      { key: 'source_mode', label: '来源', width: 90 },
    ],
  },
  {
    key: 'management-fees',
    title: '公司管理费',
    store: { api: 'ledger', ledgerType: 'management-fees' },
    fields: [],
    columns: [
      { key: 'record_date', label: '日期', kind: 'date', width: 110 },
      { key: 'node', label: '节点', width: 200 },
      { key: 'source_receipt_amount', label: '来源回款', kind: 'money', width: 140 },
      { key: 'calculated_amount', label: '测算金额', kind: 'money', width: 140 },
      { key: 'actual_amount', label: '实扣金额', kind: 'money', width: 140 },
      { key: 'source_mode', label: '来源', width: 110 },
    ],
    amountKey: 'actual_amount',
  },
  {
    key: 'guarantees',
    title: '综合风险保证金',
    store: { api: 'ledger', ledgerType: 'guarantees' },
    fields: [],
    columns: [
      { key: 'record_date', label: '日期', kind: 'date', width: 110 },
      { key: 'direction', label: '方向', width: 80 },
      { key: 'amount', label: '金额', kind: 'money', width: 140 },
      { key: 'reason', label: '原因', width: 200 },
      { key: 'guarantee_status', label: '状态', width: 90 },
      { key: 'source_mode', label: '来源', width: 110 },
    ],
  },
  {
    key: 'penalties',
    title: '项目罚款',
    store: { api: 'ledger', ledgerType: 'penalties' },
    fields: [],
    columns: [
      { key: 'penalty_date', label: '日期', kind: 'date', width: 110 },
      { key: 'penalty_reason', label: '罚款原因', width: 220 },
      { key: 'proposed_amount', label: '罚款金额', kind: 'money', width: 140 },
    ],
    amountKey: 'proposed_amount',
  },
  {
    key: 'deductions',
    title: '其他扣减',
    store: { api: 'ledger', ledgerType: 'deductions' },
    fields: [],
    columns: [
      { key: 'record_date', label: '日期', kind: 'date', width: 110 },
      { key: 'deduction_type', label: '扣减类型', width: 120 },
      { key: 'reason', label: '原因', width: 200 },
      { key: 'amount', label: '金额', kind: 'money', width: 140 },
    ],
  },
  {
    key: 'partner-transactions',
    title: '项目往来',
    store: { api: 'ledger', ledgerType: 'partner-transactions', updateType: 'partner-transactions-v2' },
    fields: [],
    columns: [
      { key: 'trans_date', label: '日期', kind: 'date', width: 110 },
      { key: 'trans_type', label: '往来类型', width: 110 },
      { key: 'direction_effect', label: '对余额影响', width: 110 },
      { key: 'account_name', label: '往来对象', width: 180 },
      { key: 'amount', label: '金额', kind: 'money', width: 140 },
    ],
  },
  {
    key: 'positive-adjustments',
    title: '正向调整',
    store: { api: 'ledger', ledgerType: 'positive-adjustments' },
    fields: [],
    columns: [
      { key: 'registered_at', label: '日期', kind: 'date', width: 110 },
      { key: 'adjustment_type', label: '调整类型', width: 120 },
      { key: 'adjustment_reason', label: '原因', width: 220 },
      { key: 'amount', label: '金额', kind: 'money', width: 140 },
    ],
  },
]

// Partner transfers are entered with the second-generation form.
export function createPath(kind: RecordKind): string {
  if (kind.store.api === 'ledger' && kind.key === 'partner-transactions') return 'partner-transactions-v2'
  return kind.store.api === 'ledger' ? kind.store.ledgerType : ''
}

// Fields shown only in some forms: an actual prepayment names its payer and
// reimbursement.
const LEDGER_FIELD_WHEN: Record<string, (form: Row) => boolean> = {
  'tax-records.payment_method': (f) => f.source_record_type === 'actual_prepayment',
  'tax-records.reimbursement_status': (f) => f.source_record_type === 'actual_prepayment',
}

function ledgerFieldSpec(ledgerType: string, f: LedgerField): FieldSpec {
  const spec: FieldSpec = { key: f.key, label: f.label ?? f.key, kind: f.input ?? 'text' }
  if (f.options) spec.options = f.options
  if (f.required || f.must_fill) spec.required = true
  if (f.default !== null) spec.default = f.default
  const when = LEDGER_FIELD_WHEN[`${ledgerType}.${f.key}`]
  if (when) spec.when = when
  return spec
}

// The ledger kinds with their entry forms: the fields the server lists with a
// label, in the server's order (partner transfers use the second-generation
// form's list).
export function ledgerKinds(lists: LedgerFieldLists): RecordKind[] {
  return LEDGER_KINDS.map((k) => {
    const listed = lists[createPath(k)] ?? []
    return { ...k, fields: listed.filter((f) => f.label).map((f) => ledgerFieldSpec(createPath(k), f)) }
  })
}

export function visibleFields(kind: RecordKind, form: Row): FieldSpec[] {
  return kind.fields.filter((f) => !f.when || f.when(form))
}

// A new form: the defaults, today's date for the date fields.
export function emptyRecordForm(kind: RecordKind): Row {
  const form: Row = {}
  for (const f of kind.fields) {
    if (f.default !== undefined) form[f.key] = f.default
    else if (f.kind === 'date' && f.required) form[f.key] = todayText()
    else if (f.kind === 'money' || f.kind === 'percent' || f.kind === 'unit' || f.kind === 'downstreamContract')
      form[f.key] = null
    else form[f.key] = ''
  }
  return form
}

// A form filled from a listed row, for editing.
export function rowToRecordForm(kind: RecordKind, row: Row): Row {
  const form = emptyRecordForm(kind)
  for (const f of kind.fields) {
    if (!(f.key in row)) continue
    const v = row[f.key]
    if (f.kind === 'percent' || f.kind === 'invoiceRate') form[f.key] = fractionToPercent(v)
    else if (f.kind === 'money') form[f.key] = v === null || v === undefined ? null : Number(v)
    else if (f.kind === 'unit' || f.kind === 'downstreamContract') form[f.key] = v === null || v === undefined ? null : Number(v)
    else form[f.key] = v === null || v === undefined ? '' : v
  }
  return form
}

// The request body. Empty texts go as null; amounts with two decimals;
// rates as fractions. An empty amount goes as null for the server to name.
export function recordPayload(kind: RecordKind, form: Row, projectId: number): Row {
  const body: Row = { project_id: projectId, ...(kind.fixed ?? {}) }
  if (kind.store.api === 'record') body.record_type = kind.store.recordType
  for (const f of visibleFields(kind, form)) {
    const v = form[f.key]
    switch (f.kind) {
      case 'money':
        body[f.key] = v === null || v === undefined || v === '' ? null : roundHalfUp(Number(v), 2)
        break
      case 'percent':
      case 'invoiceRate':
        body[f.key] = percentToFraction(v)
        break
      case 'unit':
      case 'downstreamContract':
        body[f.key] = v === null || v === undefined || v === '' ? null : Number(v)
        break
      default: {
        const t = v === null || v === undefined ? '' : String(v).trim()
        body[f.key] = t === '' ? null : t
      }
    }
  }
  if (kind.store.api === 'record' && kind.store.recordType === 'contract' && body.stamp_tax_rate_source !== 'manual')
    body.stamp_tax_rate = null
  // Fields with a server default are left out rather than sent empty.
  for (const f of kind.fields) if (body[f.key] === null && f.default !== undefined) delete body[f.key]
  return body
}

export function rowId(kind: RecordKind, row: Row): number {
  return Number(row[kind.idKey ?? 'id'])
}

// Where the kind's list is read.
export function listPath(kind: RecordKind): string {
  const s = kind.store
  if (s.api === 'record') return '/api/business-records'
  if (s.api === 'settlement') return `/api/settlements/${s.direction}`
  return `/api/ledgers/${s.ledgerType}`
}

export function stampSourceLabel(v: string): string {
  return v === 'manual' ? '手工指定' : '系统税率'
}

export const OPTION_LABELS: Record<string, string> = {
  system: '系统税率',
  manual: '手工指定',
  manual_record: '手工登记',
  actual_prepayment: '实际预缴',
  auto: '自动生成',
  manual_adjusted: '手工调整',
  '': '自动判断',
}

export function optionLabel(v: string): string {
  return OPTION_LABELS[v] ?? v
}

// The text of a table cell, by its column's kind.
export function cellText(row: Row, c: ColumnSpec): string {
  const v = row[c.key]
  if (c.kind === 'money') return formatMoney(v)
  if (c.kind === 'rate') return formatRate(v)
  if (c.kind === 'date') return formatDate(v)
  return v === null || v === undefined || v === '' ? '—' : optionLabel(String(v))
}
