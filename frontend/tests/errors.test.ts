import { describe, expect, it } from 'vitest'
import { ApiRequestError, MESSAGE_FIELDS, errorFromResponse, errorText, fieldKey, messageField, placeError } from '../src/api/errors'

describe('server refusals', () => {
  it('keeps the Chinese detail of a refusal', () => {
    const e = errorFromResponse(400, { detail: '项目名称不能为空' })
    expect(e.status).toBe(400)
    expect(e.message).toBe('项目名称不能为空')
    expect(e.fieldErrors).toEqual({})
  })

  it('reads the message of a structured detail', () => {
    expect(errorFromResponse(409, { detail: { message: '云端工作区正在迁移', error_code: 'x' } }).message).toBe(
      '云端工作区正在迁移',
    )
    expect(errorFromResponse(409, { message: '数据位置切换中' }).message).toBe('数据位置切换中')
  })

  it('puts 422 errors beside their fields in Chinese', () => {
    const e = errorFromResponse(422, {
      detail: [
        { type: 'missing', loc: ['body', 'amount'], msg: 'Field required', input: null },
        { type: 'float_parsing', loc: ['body', 'tax_rate'], msg: 'Input should be a valid number', input: 'x' },
        { type: 'int_type', loc: ['query', 'project_id'], msg: 'Input should be a valid integer', input: 'a' },
        { type: 'missing', loc: ['body', 'amount'], msg: 'again', input: null },
      ],
    })
    expect(e.fieldErrors).toEqual({ amount: '必填', tax_rate: '请输入数字', project_id: '请输入整数' })
    expect(e.message).toBe('请检查标红的输入项')
  })

  it('names nested fields by their path', () => {
    expect(fieldKey(['body', 'tax_bearing_rules', 0, 'bearing_method'])).toBe('tax_bearing_rules.0.bearing_method')
    expect(fieldKey(['body'])).toBe('')
  })

  it('gives every failure a readable Chinese line', () => {
    const server = errorFromResponse(500, {
      detail: '服务暂时不可用，请稍后重试',
      error_code: 'internal_error',
      correlation_id: 'abc123',
    })
    expect(errorText(server)).toBe('服务暂时不可用，请稍后重试（编号 abc123）')
    expect(errorFromResponse(502, null).message).toBe('服务暂时不可用，请稍后重试')
    expect(errorFromResponse(404, null).message).toBe('请求失败（状态码 404）')
    expect(errorText(new ApiRequestError(401, '登录已失效，请重新登录'))).toBe('登录已失效，请重新登录')
  })
})

describe('refusals at the field they concern', () => {
  const refused = (message: string) => errorFromResponse(400, { detail: message })
  const PAYMENT = [
    { key: 'record_date', label: '付款日期' },
    { key: 'downstream_contract_id', label: '对下合同' },
    { key: 'amount', label: '付款金额' },
    { key: 'fee_amount', label: '手续费' },
    { key: 'payment_purpose', label: '付款用途' },
  ]
  const CONTRACT = [
    { key: 'contract_no', label: '合同编号' },
    { key: 'unit_id', label: '单位' },
    { key: 'record_date', label: '签订日期' },
    { key: 'amount', label: '合同金额（含税）' },
  ]
  const PENALTY = [
    { key: 'penalty_date', label: '日期' },
    { key: 'penalty_reason', label: '罚款原因' },
    { key: 'proposed_amount', label: '罚款金额' },
  ]

  it.each([
    // a payment chooses its contract, which brings the unit
    ['单位不能为空', PAYMENT, 'downstream_contract_id', '请选择合同（单位由合同带出）'],
    ['单位不能为空', CONTRACT, 'unit_id', '单位不能为空'],
    ['日期不能为空', PAYMENT, 'record_date', '日期不能为空'],
    ['日期不能为空', PENALTY, 'penalty_date', '日期不能为空'],
    ['金额不能小于0', PENALTY, 'proposed_amount', '金额不能小于0'],
    ['金额必须大于0', PAYMENT, 'amount', '金额必须大于0'],
    ['手续费不能小于0', PAYMENT, 'fee_amount', '手续费不能小于0'],
    ['付款用途不能为空', PAYMENT, 'payment_purpose', '付款用途不能为空'],
    ['同一项目下合同编号已存在', CONTRACT, 'contract_no', '同一项目下合同编号已存在'],
    ['对下合同单位与本次记录单位不一致', PAYMENT, 'downstream_contract_id', '对下合同单位与本次记录单位不一致'],
  ])('%s goes to its field of the form', (message, fields, key, text) => {
    expect(messageField(message, fields.map((f) => f.key))).toEqual({ key, text })
  })

  it.each([
    ['释放金额不得超过当前未释放保证金 1,200.00 元', ['record_date', 'direction', 'amount'], 'amount'],
    ['税率仅支持0%、1%、3%、6%、9%、13%', ['record_date', 'amount', 'tax_rate'], 'tax_rate'],
    ['税费测算税率应为0到100之间的数字', ['tax_date', 'tax_type', 'amount', 'tax_calc_rate'], 'tax_calc_rate'],
  ])('places %s, a message built around a figure or a field name', (message, shown, key) => {
    expect(messageField(message, shown)).toEqual({ key, text: message })
  })

  it('leaves a message on the banner alone when its field is not on the form', () => {
    expect(messageField('付款用途不能为空', CONTRACT.map((f) => f.key))).toBeUndefined()
    expect(placeError(refused('该合同已有关联的对下发票、付款或结算，请先处理关联记录'), CONTRACT)).toEqual({
      fieldErrors: {},
      banner: '该合同已有关联的对下发票、付款或结算，请先处理关联记录',
    })
  })

  it('names the field on the banner', () => {
    expect(placeError(refused('单位不能为空'), PAYMENT)).toEqual({
      fieldErrors: { downstream_contract_id: '请选择合同（单位由合同带出）' },
      banner: '对下合同：请选择合同（单位由合同带出）',
    })
    // the form's own check reads the same way
    expect(placeError(new Error('罚款原因不能为空'), PENALTY).banner).toBe('罚款原因：罚款原因不能为空')
  })

  it('names the first 422 field in the order of the form and counts the others', () => {
    const e = errorFromResponse(422, {
      detail: [
        { type: 'greater_than_equal', loc: ['body', 'fee_amount'], ctx: { ge: 0 } },
        { type: 'missing', loc: ['body', 'amount'] },
      ],
    })
    expect(placeError(e, PAYMENT)).toEqual({
      fieldErrors: { fee_amount: '不能小于0', amount: '必填' },
      banner: '付款金额：必填（另有 1 项标红）',
    })
    // an item about something the form does not show keeps the general line
    const other = errorFromResponse(422, { detail: [{ type: 'int_type', loc: ['body', 'project_id'] }] })
    expect(placeError(other, PAYMENT).banner).toBe('请检查标红的输入项')
  })

  it('keeps failures that are not about the input as they are', () => {
    const server = errorFromResponse(500, { detail: '服务暂时不可用，请稍后重试', correlation_id: 'c1' })
    expect(placeError(server, PAYMENT)).toEqual({ fieldErrors: {}, banner: '服务暂时不可用，请稍后重试（编号 c1）' })
  })
})

describe('the message table and the services', () => {
  // The table matches messages by their exact words: one the services no
  // longer send would leave its field unmarked without anyone noticing.
  // The record and project services' own messages, and the checks of rates
  // and prepayments they pass on.
  const sources = Object.values(
    import.meta.glob<string>(
      [
        '../../app/services/records/*.{cpp,h}',
        '../../app/services/projects/project_input.cpp',
        '../../app/services/calc/money.cpp',
        '../../app/services/calc/tax_rules.cpp',
      ],
      { query: '?raw', import: 'default', eager: true },
    ),
  ).join('\n')
  const exact = MESSAGE_FIELDS.flatMap((m) => (typeof m.message === 'string' ? [[m.message, m.field]] : []))

  it.each(exact)('%s (%s) is still sent', (message) => {
    expect(sources).toContain(`"${message}"`)
  })
})

describe('the project form', () => {
  const PROJECT = [
    { key: 'project_name', label: '项目名称' },
    { key: 'owner_unit_name', label: '业主单位' },
    { key: 'management_fee_rate', label: '管理费率' },
    { key: 'fixed_management_fee_amount', label: '固定管理费金额' },
  ]
  it.each([
    ['项目名称不能为空', 'project_name', '项目名称：项目名称不能为空'],
    ['业主单位不能为空', 'owner_unit_name', '业主单位：业主单位不能为空'],
    ['固定金额模式下，固定管理费金额必须大于0', 'fixed_management_fee_amount', '固定管理费金额：固定金额模式下，固定管理费金额必须大于0'],
  ])('%s is marked at %s', (message, key, banner) => {
    const placed = placeError(new ApiRequestError(400, message), PROJECT)
    expect(placed.fieldErrors).toEqual({ [key]: message })
    expect(placed.banner).toBe(banner)
  })
})
