import { describe, expect, it } from 'vitest'
import { formatMoney, formatRate, fractionToPercent, parseMoney, percentToFraction, roundHalfUp } from '../src/utils/format'

describe('formatMoney', () => {
  it.each([
    [0, '0.00'],
    [1234567.891, '1,234,567.89'],
    [-1234.5, '-1,234.50'],
    [999.995, '1,000.00'], // half-up on the decimal text
    [1.005, '1.01'], // the double of 1.005 lies below it; shown as the accountant typed it
    [0.125, '0.13'],
    [-0.004, '0.00'], // no "-0.00"
    ['300000', '300,000.00'],
    [100, '100.00'],
    [12345678901.2, '12,345,678,901.20'],
  ])('%s -> %s', (value, text) => {
    expect(formatMoney(value)).toBe(text)
  })

  it('shows a dash for missing values and non-numbers', () => {
    expect(formatMoney(null)).toBe('—')
    expect(formatMoney(undefined)).toBe('—')
    expect(formatMoney('abc')).toBe('—')
  })

  it('puts the yuan sign after the minus', () => {
    expect(formatMoney(288000, { yuan: true })).toBe('￥288,000.00')
    expect(formatMoney(-12000, { yuan: true })).toBe('-￥12,000.00')
  })

  it('reads its own text back', () => {
    expect(parseMoney('￥1,234,567.89')).toBe(1234567.89)
    expect(parseMoney('-12,000.00')).toBe(-12000)
    expect(parseMoney('—')).toBeNull()
  })
})

describe('rates', () => {
  it('shows fractions as percentages', () => {
    expect(formatRate(0.09)).toBe('9%')
    expect(formatRate(0.972477)).toBe('97.2477%')
    expect(formatRate(0.0003)).toBe('0.03%')
    expect(formatRate(null)).toBe('—')
  })

  it('converts between the percentage typed and the fraction sent', () => {
    expect(percentToFraction(9)).toBe(0.09)
    // 1.5 % would be ambiguous as a number between 1 and 2; as a fraction it is not.
    expect(percentToFraction(1.5)).toBe(0.015)
    expect(percentToFraction(100)).toBe(1)
    expect(percentToFraction(null)).toBeNull()
    expect(fractionToPercent(0.13)).toBe(13)
    expect(fractionToPercent(0.002)).toBe(0.2)
  })

  it('rounds half away from zero', () => {
    expect(roundHalfUp(2.675, 2)).toBe(2.68)
    expect(roundHalfUp(-2.675, 2)).toBe(-2.68)
    expect(roundHalfUp(0.1234565, 6)).toBe(0.123457)
  })
})
