import { describe, expect, it } from 'vitest'
import { changedValues, displayValue, editableValues, fieldLabel } from '../src/utils/ruleSections'

describe('rule sections', () => {
  it('shows rates as percentages and amounts as money', () => {
    expect(displayValue('management_fee_rate', 0.04)).toBe('4%')
    expect(displayValue('vat_rate', 0.09)).toBe('9%')
    expect(displayValue('guarantee_amount', 50000)).toBe('50,000.00')
    expect(displayValue('is_cross_region', false)).toBe('否')
    expect(displayValue('remark', '')).toBe('—')
    expect(fieldLabel('prepaid_vat_rate')).toBe('预缴增值税率（%）')
  })

  it('edits plain values and sends back only the changed ones, rates as fractions', () => {
    const effective = { management_fee_rate: 0.04, management_fee_method: '分期扣完', management_fee_deduction_plans: [] }
    const editable = editableValues(effective)
    expect(editable).toEqual({ management_fee_rate: 4, management_fee_method: '分期扣完' })
    expect(changedValues(editable, { ...editable, management_fee_rate: 0.5 })).toEqual({ management_fee_rate: 0.005 })
    expect(changedValues(editable, { ...editable })).toEqual({})
  })
})
