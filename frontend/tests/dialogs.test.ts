// @vitest-environment jsdom
// The entry dialogs as the person uses them: a refusal lands at the field it
// concerns, and a half-filled form is not thrown away without asking.
import { flushPromises, mount } from '@vue/test-utils'
import { ElMessage, ElMessageBox } from 'element-plus/es'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { errorFromResponse } from '../src/api/errors'
import type { Row } from '../src/api/types'
import RecordFormDialog from '../src/components/RecordFormDialog.vue'
import SectionFormDialog from '../src/components/SectionFormDialog.vue'
import { CONTRACT_DOWN, DOWNSTREAM_PAYMENT, SETTLEMENT_UP, ledgerKinds, type RecordKind } from '../src/utils/recordKinds'
import { sectionsOf } from '../src/utils/sections'

const api = vi.hoisted(() => ({
  recordCreate: vi.fn(),
  settlementCreate: vi.fn(),
  ledgerCreate: vi.fn(),
  sectionCreate: vi.fn(),
  balance: vi.fn(),
}))

vi.mock('../src/api/endpoints', () => ({
  unitApi: { list: async () => [{ id: 4, unit_name: '丙劳务公司' }], create: vi.fn() },
  settingsApi: { contractTypes: async () => ({ items: [] }) },
  projectApi: { balance: api.balance },
  recordApi: {
    list: async () => [
      { record_id: 9, record_type: 'contract', direction: '对下', contract_no: 'XF-01', unit_id: 4, unit_name: '丙劳务公司', amount: 1000 },
    ],
    create: api.recordCreate,
  },
  settlementApi: { create: api.settlementCreate },
  ledgerApi: { create: api.ledgerCreate },
  sectionApi: { create: api.sectionCreate, preview: async () => ({ tone: 'green', reasons: [] }) },
}))

const refusal = (message: string) => errorFromResponse(400, { detail: message })
const PENALTIES = ledgerKinds({
  penalties: [
    { key: 'penalty_date', label: '日期', input: 'date', required: true, must_fill: false, default: null },
    { key: 'penalty_reason', label: '罚款原因', input: 'text', required: false, must_fill: true, default: '其他' },
    { key: 'proposed_amount', label: '罚款金额', input: 'money', required: true, must_fill: false, default: null },
  ],
} as never).find((k) => k.key === 'penalties') as RecordKind

let confirm: ReturnType<typeof vi.spyOn>

beforeEach(() => {
  // Field errors appear after a short debounce, the section warning after a
  // pause in typing: the clock is moved by hand.
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  confirm = vi.spyOn(ElMessageBox, 'confirm')
  vi.spyOn(ElMessage, 'error').mockImplementation((() => undefined) as never)
  vi.spyOn(ElMessage, 'success').mockImplementation((() => undefined) as never)
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  for (const f of Object.values(api)) f.mockReset()
  document.body.innerHTML = ''
})

// Mounts a dialog closed, then opens it as its table does.
async function opened(component: typeof RecordFormDialog | typeof SectionFormDialog, props: Row) {
  const wrapper = mount(component as typeof RecordFormDialog, {
    props: { modelValue: false, projectId: 1, row: null, ...props } as never,
    attachTo: document.body,
    global: { stubs: { transition: false, 'transition-group': false } },
  })
  await wrapper.setProps({ modelValue: true } as never)
  await flushPromises()
  return wrapper
}

const fieldError = (key: string) => document.querySelector(`[data-field="${key}"] .el-form-item__error`)?.textContent?.trim()
const banner = (test: string) => document.querySelector(`[data-test="${test}"]`)?.textContent?.trim()
const click = async (selector: string) => {
  ;(document.querySelector(selector) as HTMLElement).click()
  await flushPromises()
  await vi.advanceTimersByTimeAsync(500)
}
const cancel = () =>
  click('.el-dialog__footer .el-button:not(.el-button--primary)')

describe('a refused record shows at its field', () => {
  it.each([
    // the payment chooses its contract, which brings the unit
    { kind: DOWNSTREAM_PAYMENT, create: api.recordCreate, message: '单位不能为空', key: 'downstream_contract_id',
      label: '对下合同', text: '请选择合同（单位由合同带出）' },
    { kind: CONTRACT_DOWN, create: api.recordCreate, message: '单位不能为空', key: 'unit_id', label: '分包/供应单位' },
    { kind: CONTRACT_DOWN, create: api.recordCreate, message: '同一项目下合同编号已存在', key: 'contract_no', label: '合同编号' },
    { kind: SETTLEMENT_UP, create: api.settlementCreate, message: '已经登记最终结算，请修改原最终结算记录，不要重复登记',
      key: 'settlement_node', label: '结算类型' },
    { kind: PENALTIES, create: api.ledgerCreate, message: '罚款原因不能为空', key: 'penalty_reason', label: '罚款原因' },
  ])('$kind.key: $message', async ({ kind, create, message, key, label, text = message }) => {
    create.mockRejectedValue(refusal(message))
    const w = await opened(RecordFormDialog, { kind })
    await click('[data-test="save-record"]')
    expect(create).toHaveBeenCalledOnce()
    expect(fieldError(key)).toBe(text)
    expect(banner('form-error')).toBe(`${label}：${text}`)
    expect(w.emitted('update:modelValue')).toBeUndefined()
    w.unmount()
  })

  it('sends a payment without its contract to the server without asking about the balance', async () => {
    api.recordCreate.mockRejectedValue(refusal('单位不能为空'))
    const w = await opened(RecordFormDialog, { kind: DOWNSTREAM_PAYMENT })
    await click('[data-test="save-record"]')
    expect(api.balance).not.toHaveBeenCalled()
    expect(api.recordCreate.mock.calls[0][0]).toMatchObject({ downstream_contract_id: null, unit_id: null })
    w.unmount()
  })

  it('keeps a refusal about no field of the form on the banner only', async () => {
    api.recordCreate.mockRejectedValue(refusal('数据重复或不符合保存规则，请检查后再保存'))
    const w = await opened(RecordFormDialog, { kind: CONTRACT_DOWN })
    await click('[data-test="save-record"]')
    expect(banner('form-error')).toBe('数据重复或不符合保存规则，请检查后再保存')
    expect(document.querySelector('.el-form-item__error')).toBeNull()
    w.unmount()
  })
})

describe('the section form', () => {
  const payment = sectionsOf('down').find((s) => s.key === 'downstream-payment')!
  const contracts = [{ id: 9, display_name: 'XF-01 丙劳务公司' }]

  it('shows a refusal at its field, named by the form', async () => {
    api.sectionCreate.mockRejectedValue(refusal('金额必须大于0'))
    const w = await opened(SectionFormDialog, { spec: payment, contracts })
    await click('[data-test="save-section"]')
    expect(fieldError('amount')).toBe('金额必须大于0')
    expect(banner('section-form-error')).toBe('付款金额：金额必须大于0')
    w.unmount()
  })

  it.each([
    ['closes an untouched form without asking', false, undefined, [[false]]],
    ['asks before a typed form is thrown away, and closes when told to', true, 'confirm', [[false]]],
    ['stays open when the person goes back to the form', true, 'cancel', undefined],
  ])('%s', async (_name, typed, answer, emitted) => {
    if (answer === 'confirm') confirm.mockResolvedValue('confirm' as never)
    if (answer === 'cancel') confirm.mockRejectedValue('cancel')
    const w = await opened(SectionFormDialog, { spec: payment, contracts })
    if (typed) {
      const remark = document.querySelector('[data-field="remark"] textarea') as HTMLTextAreaElement
      remark.value = '先付进场费'
      remark.dispatchEvent(new Event('input'))
      await flushPromises()
    }
    await cancel()
    expect(confirm).toHaveBeenCalledTimes(typed ? 1 : 0)
    expect(w.emitted('update:modelValue')).toEqual(emitted)
    w.unmount()
  })
})
