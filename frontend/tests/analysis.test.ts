import { describe, expect, it } from 'vitest'
import { chainSeries, progressSides } from '../src/utils/dashboard'
import { configForm, configPayload, optionsWithCurrent, rateEntry } from '../src/utils/settlementConfig'
import { emptyForm, restoreForm, schemePayload, simulationBody, stepRows } from '../src/utils/simulation'

describe('simulation pages', () => {
  it('leaves empty optional deductions out so the server applies its rule amounts', () => {
    const f = emptyForm()
    f.amount = 300
    f.receipt = 1000
    f.tax = 0
    f.lines = [
      { unit: '分包甲', amount: 100, invoice_amount: null, invoice_type: '专票', tax_rate: 13 },
      { unit: '', amount: null, invoice_amount: null, invoice_type: '专票', tax_rate: 13 },
    ]
    const body = simulationBody('payment', 7, f)
    expect(body).toMatchObject({ project_id: 7, payment_amount: 300, simulated_receipt_amount: 1000, simulated_tax_deduct: 0 })
    expect(body).not.toHaveProperty('simulated_management_fee_deduct')
    expect(body.downstream_payment_lines).toEqual([
      { unit: '分包甲', amount: 100, invoice_amount: 0, invoice_type: '专票', tax_rate: 13 },
    ])
    const tail = simulationBody('final', 7, { ...f, guaranteeRelease: 50 })
    expect(tail).toMatchObject({ final_payment_amount: 300, tail_receipt_amount: 1000, simulated_guarantee_release_amount: 50 })
    expect(tail).not.toHaveProperty('payment_amount')
  })

  it('saves the scheme with its project and restores it over the empty form', () => {
    const f = { ...emptyForm(), amount: 12.5, inPool: true }
    const payload = schemePayload(3, f, { feasible: true, funds: {} })
    expect(payload.input_state).toMatchObject({ projectId: 3, lines: [], amount: 12.5 })
    const back = restoreForm(payload.input_state)
    expect(back.amount).toBe(12.5)
    expect(back.inPool).toBe(true)
    expect(restoreForm({ amount: 'x', lines: 'bad', other: 4 })).toMatchObject({ amount: 0, lines: [], other: 4 })
    expect(restoreForm(null)).toEqual(emptyForm())
  })

  it('reads the calculation steps of a result', () => {
    expect(stepRows({ calculation_steps: [{ label: '= 测算后预计余额', amount: -40500 }] })).toEqual([
      { label: '= 测算后预计余额', amount: -40500 },
    ])
    expect(stepRows(null)).toEqual([])
  })
})

describe('settlement configuration form', () => {
  it('shows stored fractions as percentages and sends fractions back', () => {
    const form = configForm({
      settlement_main_mode: '综合税费计提模式',
      management_fee_calc_method: '固定比例',
      mode_params: { rate: 0.035, tax_package: { rate: 0.06 } },
      target_vat_burden_rate: 0.03,
    })
    expect(form.management_fee_rate).toBe(3.5)
    expect(form.tax_package_rate).toBe(6)
    const body = configPayload(form)
    expect(body.management_fee_rate).toBe(0.035)
    expect(body.target_vat_burden_rate).toBe(0.03)
    expect(body.mode_params).toEqual({ tax_package: { method: 'by_receipt', difference_handling: 'analysis_only', rate: 0.06 } })
    expect(body).not.toHaveProperty('target_total_tax_rate')
    // 100 % is a fraction of 1; beyond it the entry goes as typed for the server's range check.
    expect([rateEntry(100), rateEntry(150), rateEntry(null)]).toEqual([1, 150, null])
  })

  it('lists a historical value the project still carries', () => {
    const catalogue = { management_fee_calc_methods: [{ value: '固定比例', label: '固定比例', enabled: true }] }
    expect(optionsWithCurrent(catalogue, 'management_fee_calc_methods', '按回款比例封顶')).toEqual([
      { value: '固定比例', label: '固定比例', enabled: true },
      { value: '按回款比例封顶', label: '按回款比例封顶（历史）', enabled: false },
    ])
  })
})

describe('dashboard', () => {
  it('takes the chains from the server progress', () => {
    const step = (amount: number) => ({ key: 'k', label: 'l', amount, record_count: 1, state: 'done', status_label: '' })
    const d = {
      horizontal_progress: {
        upstream: { title: '对上', steps: [step(1), step(2), step(3), step(4)], completion_rate: 100, status_tip: '暂无' },
        downstream: { title: '对下', steps: [step(5), step(6), step(7), step(8)], completion_rate: 100, status_tip: '暂无' },
      },
    }
    expect(progressSides(d).map((s) => s.title)).toEqual(['对上', '对下'])
    expect(chainSeries(d)).toMatchObject({ upstream: [1, 2, 3, 4], downstream: [5, 6, 7, 8] })
    expect(progressSides(null)).toEqual([])
  })
})
