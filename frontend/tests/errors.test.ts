import { describe, expect, it } from 'vitest'
import { ApiRequestError, errorFromResponse, errorText, fieldKey } from '../src/api/errors'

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
