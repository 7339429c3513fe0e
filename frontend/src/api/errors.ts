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
