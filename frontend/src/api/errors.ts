// Turning the server's refusals into what the person reads.

export interface FieldErrorItem {
  type?: string
  loc?: (string | number)[]
  msg?: string
  input?: unknown
  ctx?: Record<string, unknown>
}

export type FieldErrors = Record<string, string>

export class ApiRequestError extends Error {
  readonly status: number
  readonly fieldErrors: FieldErrors
  readonly correlationId: string

  constructor(status: number, message: string, fieldErrors: FieldErrors = {}, correlationId = '') {
    super(message)
    this.name = 'ApiRequestError'
    this.status = status
    this.fieldErrors = fieldErrors
    this.correlationId = correlationId
  }
}

// Chinese wording for the validation layer's rule codes.
export function fieldErrorText(item: FieldErrorItem): string {
  const ctx = item.ctx ?? {}
  switch (item.type) {
    case 'missing':
      return '必填'
    case 'int_type':
    case 'int_parsing':
      return '请输入整数'
    case 'float_type':
    case 'float_parsing':
      return '请输入数字'
    case 'bool_type':
    case 'bool_parsing':
      return '请选择是或否'
    case 'string_type':
      return '请输入文字'
    case 'string_too_short':
      return `至少${ctx.min_length ?? 1}个字`
    case 'string_too_long':
      return `最多${ctx.max_length ?? ''}个字`
    case 'literal_error':
      return `只能选择：${String(ctx.expected ?? '').replace(/'/g, '').replace(/ or /g, '、').replace(/, /g, '、')}`
    case 'dict_type':
    case 'list_type':
    case 'model_attributes_type':
      return '格式不正确'
    case 'greater_than':
      return `应大于${ctx.gt ?? 0}`
    case 'greater_than_equal':
      return `不能小于${ctx.ge ?? 0}`
    case 'less_than_equal':
      return `不能大于${ctx.le ?? ''}`
    default:
      return '输入不正确'
  }
}

// The field a 422 item is about: the location after "body"/"query"/"path".
export function fieldKey(loc: (string | number)[] | undefined): string {
  if (!loc || loc.length === 0) return ''
  const rest = ['body', 'query', 'path', 'header', 'cookie'].includes(String(loc[0])) ? loc.slice(1) : loc
  return rest.map(String).join('.')
}

export function fieldErrorsFrom(items: FieldErrorItem[]): FieldErrors {
  const out: FieldErrors = {}
  for (const item of items) {
    const key = fieldKey(item.loc) || '_'
    if (!(key in out)) out[key] = fieldErrorText(item)
  }
  return out
}

// Builds the error for an answer that was not a success. `body` is the parsed
// JSON (or null when the answer carried none).
export function errorFromResponse(status: number, body: unknown, correlationId = ''): ApiRequestError {
  const detail = body && typeof body === 'object' ? (body as Record<string, unknown>).detail : undefined
  if (status === 422 && Array.isArray(detail)) {
    const fields = fieldErrorsFrom(detail as FieldErrorItem[])
    const names = Object.keys(fields).filter((k) => k !== '_')
    const message = names.length ? '请检查标红的输入项' : '提交的内容格式不正确'
    return new ApiRequestError(status, message, fields, correlationId)
  }
  let message = ''
  if (typeof detail === 'string') message = detail
  else if (detail && typeof detail === 'object' && typeof (detail as Record<string, unknown>).message === 'string')
    message = (detail as Record<string, string>).message
  else if (body && typeof body === 'object' && typeof (body as Record<string, unknown>).message === 'string')
    message = (body as Record<string, string>).message
  if (!message) message = status >= 500 ? '服务暂时不可用，请稍后重试' : `请求失败（状态码 ${status}）`
  const cid =
    correlationId ||
    (body && typeof body === 'object' ? String((body as Record<string, unknown>).correlation_id ?? '') : '')
  return new ApiRequestError(status, message, {}, cid)
}

export const NETWORK_ERROR_TEXT = '无法连接结算服务，请确认程序正在运行后重试'

// One line for a message box: the detail, and for server failures the
// reference that the support staff ask for.
export function errorText(err: unknown): string {
  if (err instanceof ApiRequestError) {
    if (err.status >= 500 && err.correlationId) return `${err.message}（编号 ${err.correlationId}）`
    return err.message
  }
  if (err instanceof Error && err.message) return err.message
  return '操作失败，请稍后重试'
}

// The refusals of the record services that concern one field of the entry
// form. A message may concern different fields in different forms (the date
// of a ledger has its own name; a downstream payment chooses the contract,
// which brings the unit): the first entry whose field the form shows wins,
// and `text` replaces the message where the form's field needs other words.
// A pattern stands for a message that carries a figure.
export interface MessageField {
  message: string | RegExp
  field: string
  text?: string
}

const DATE_FIELDS = ['record_date', 'tax_date', 'trans_date', 'penalty_date', 'registered_at']
const CONTRACT_REQUIRED = '请选择合同（单位由合同带出）'

export const MESSAGE_FIELDS: MessageField[] = [
  // business records
  { message: '单位不能为空', field: 'downstream_contract_id', text: CONTRACT_REQUIRED },
  { message: '单位不能为空', field: 'unit_id' },
  { message: '单位不存在', field: 'unit_id' },
  { message: '合同编号不能为空', field: 'contract_no' },
  { message: '同一项目下合同编号已存在', field: 'contract_no' },
  { message: '当前项目该方向合同编号流水已达到99', field: 'contract_no' },
  { message: '发票类型不能为空', field: 'invoice_type' },
  { message: '发票类型仅支持专票、普票、电子专票、电子普票、不开票', field: 'invoice_type' },
  { message: '不开票记录税率必须为0', field: 'tax_rate' },
  { message: '专票税率不能为0', field: 'tax_rate' },
  { message: '税率必须是数字', field: 'tax_rate' },
  { message: '税率超出允许范围', field: 'tax_rate' },
  // the rate checks name the field they read
  { message: /^税率(不能小于0|应为0到100之间的数字|输入值含义不明确|仅支持)/, field: 'tax_rate' },
  { message: '对下发票和对下付款必须选择具体对下合同', field: 'downstream_contract_id' },
  { message: '关联的对下合同不存在', field: 'downstream_contract_id' },
  { message: '对下合同单位与本次记录单位不一致', field: 'downstream_contract_id' },
  ...DATE_FIELDS.map((field) => ({ message: '日期不能为空', field })),
  { message: '付款用途不能为空', field: 'payment_purpose' },
  ...['amount', 'actual_amount', 'proposed_amount', 'settlement_amount'].map((field) => ({ message: '金额不能小于0', field })),
  // business sections
  { message: '登记日期不能为空', field: 'record_date' },
  { message: '金额必须大于0', field: 'amount' },
  { message: '手续费不能小于0', field: 'fee_amount' },
  { message: '收付款方式不在允许范围内', field: 'payment_method' },
  { message: '收付款方式不在允许范围内', field: 'receipt_method' },
  { message: '对下业务必须选择具体对下合同', field: 'downstream_contract_id' },
  { message: '对下业务必须选择当前项目的具体对下合同', field: 'downstream_contract_id' },
  { message: '该结算期次已登记，请修改原记录或使用其他期次', field: 'settlement_period' },
  { message: '发票税率必须大于0', field: 'tax_rate' },
  { message: '该记录属于红色异常，必须填写备注说明', field: 'remark' },
  // settlements
  { message: '结算日期不能为空', field: 'settlement_date' },
  { message: '最终结算调整额无效', field: 'settlement_amount' },
  { message: '对上结算依据不支持', field: 'confirmation_status' },
  { message: '对下结算依据不支持', field: 'confirmation_status' },
  { message: '对下过程结算必须选择具体对下合同', field: 'downstream_contract_id' },
  { message: '对下过程结算关联合同不存在', field: 'downstream_contract_id' },
  { message: '对下过程结算单位必须与关联合同单位一致', field: 'downstream_contract_id' },
  { message: '已经登记最终结算，请修改原最终结算记录，不要重复登记', field: 'settlement_node' },
  { message: '已经登记最终结算，请修改原最终结算记录，不要重复登记', field: 'settlement_type' },
  // ledgers
  { message: '税费类型不能为空', field: 'tax_type' },
  { message: '简易计税项目不允许登记或修改进项税额转出', field: 'tax_type' },
  { message: /^税费测算税率/, field: 'tax_calc_rate' },
  { message: '实际预缴税费承担方必须选择项目承担或公司承担', field: 'bearing_method' },
  { message: '缴纳主体必须为公司直接缴纳、公司人员代缴或项目人员代缴', field: 'payment_method' },
  { message: '公司直接缴纳或公司人员代缴的报销状态必须为“不适用”', field: 'reimbursement_status' },
  { message: '项目人员代缴必须选择“未报销”或“已报销”', field: 'reimbursement_status' },
  { message: '手工税费记录的来源类型只能为手工登记、实际预缴或进项税额转出', field: 'source_record_type' },
  { message: '保证金方向只能为扣留、调增、释放或调减', field: 'direction' },
  { message: /^释放金额不得超过当前未释放保证金/, field: 'amount' },
  { message: '罚款原因不能为空', field: 'penalty_reason' },
  { message: '扣减类型不能为空', field: 'deduction_type' },
  { message: '扣减原因不能为空', field: 'reason' },
  { message: '扣减金额必须大于0', field: 'amount' },
  { message: '调整类型不能为空', field: 'adjustment_type' },
  { message: '调整类型只能选择项目奖励或其他正向调整', field: 'adjustment_type' },
  { message: '调整原因不能为空', field: 'adjustment_reason' },
  { message: '调整金额必须大于0', field: 'amount' },
  // projects
  { message: '项目名称不能为空', field: 'project_name' },
  { message: '业主单位不能为空', field: 'owner_unit_name' },
  { message: '项目对上单位不存在', field: 'owner_unit_id' },
  { message: '合同暂定金额不能小于0', field: 'contract_amount' },
  { message: '项目收口必须通过“项目收口”页面完成', field: 'project_status' },
  { message: '公司管理费计算方式只能选择当前已启用的选项', field: 'management_fee_calc_method' },
  { message: '公司管理费率应为0到100之间的数字', field: 'management_fee_rate' },
  { message: '固定比例模式下，公司管理费率必须大于0', field: 'management_fee_rate' },
  { message: '固定金额模式下，固定管理费金额必须大于0', field: 'fixed_management_fee_amount' },
  { message: /^管理费(扣留计划|提前扣清)/, field: 'management_fee_trigger' },
  { message: '综合风险保证金比例应为0到100之间的数字', field: 'guarantee_rate' },
  { message: '综合风险保证金不能小于0', field: 'guarantee_amount' },
  { message: '增值税计税方式只能选择一般计税或简易计税', field: 'vat_tax_method' },
  { message: '机构所在地类型无效', field: 'institution_location_type' },
  { message: '项目所在地类型无效', field: 'project_location_type' },
  { message: '经营结算主模式只能选择确认版范围内的选项', field: 'settlement_main_mode' },
  { message: /^综合包干模式/, field: 'mode_params' },
  { message: '公司固定留存金额不能小于0', field: 'company_retention_amount' },
  { message: '项目票税金额目标不能小于0', field: 'project_ticket_tax_amount' },
]

// The field of the form a refusal is about, and the text to show there.
export function messageField(message: string, shown: string[]): { key: string; text: string } | undefined {
  const hit = MESSAGE_FIELDS.find(
    (m) => shown.includes(m.field) && (typeof m.message === 'string' ? m.message === message : m.message.test(message)),
  )
  return hit && { key: hit.field, text: hit.text ?? message }
}

// A field of an entry form as the person sees it.
export interface FormField {
  key: string
  label: string
}

export interface PlacedError {
  fieldErrors: FieldErrors
  // The line above the form, naming the field.
  banner: string
}

// Where a refusal goes in a form: 422 items beside the fields they name,
// any other message (the server's or the form's own check) beside the field
// it concerns, and the banner naming the first of them in the form's order.
export function placeError(err: unknown, fields: FormField[]): PlacedError {
  const fallback = errorText(err)
  let fieldErrors: FieldErrors = {}
  if (err instanceof ApiRequestError && err.status === 422) fieldErrors = err.fieldErrors
  else if (err instanceof Error) {
    const hit = messageField(err.message, fields.map((f) => f.key))
    if (hit) fieldErrors = { [hit.key]: hit.text }
  }
  const marked = fields.filter((f) => f.key in fieldErrors)
  if (marked.length === 0) return { fieldErrors, banner: fallback }
  const [first] = marked
  const more = marked.length > 1 ? `（另有 ${marked.length - 1} 项标红）` : ''
  return { fieldErrors, banner: `${first.label}：${fieldErrors[first.key]}${more}` }
}
