import { describe, expect, it } from 'vitest'
import {
  decimalText,
  strictDate,
  formatMoney,
  formatRate,
  fractionToPercent,
  parseMoney,
  percentToFraction,
  roundHalfUp,
  sumMoney,
} from '../src/utils/format'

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

  // The server rounds half-up on the shortest text that reads back to the
  // same double; the page must show the same cents.
  it.each([
    [1.0049999999999997, '1.00'], // its shortest text is 1.0049999999999997, below the half
    [-1.0049999999999997, '-1.00'],
    [1.005, '1.01'],
    [-1.005, '-1.01'],
    [2.675, '2.68'],
    [0.285, '0.29'],
    [1.0000000000000002, '1.00'],
    [0.30000000000000004, '0.30'], // 0.1 + 0.2
    [1234567.8949999999, '1,234,567.89'],
    [1234567.895, '1,234,567.90'],
    [5e-7, '0.00'],
    [0.005, '0.01'],
    [-0.005, '-0.01'],
    [1e21, '1,000,000,000,000,000,000,000.00'],
    [123456789012.345, '123,456,789,012.35'],
  ])('agrees with the server: %s -> %s', (value, text) => {
    expect(formatMoney(value)).toBe(text)
  })

  it('writes numbers out without an exponent', () => {
    expect(decimalText(5e-7)).toBe('0.0000005')
    expect(decimalText(1.5e-10)).toBe('0.00000000015')
    expect(decimalText(1e21)).toBe('1000000000000000000000')
    expect(decimalText(1.25e22)).toBe('12500000000000000000000')
    expect(decimalText(-1.0049999999999997)).toBe('1.0049999999999997')
  })

  it('adds amounts exactly, each at its cents', () => {
    expect(sumMoney([0.1, 0.2])).toBe(0.3)
    expect(sumMoney([24311.92, 2917.43, 0, 300, null, ''])).toBe(27529.35)
    expect(sumMoney([1.005, 1.0049999999999997])).toBe(2.01)
    expect(sumMoney([-1.005, 0.01])).toBe(-1)
    expect(sumMoney([])).toBe(0)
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

describe('typed dates', () => {
  it('takes real days only, in year-month-day order', () => {
    expect(strictDate('2024-03-15')).toBe('2024-03-15')
    expect(strictDate(' 2024/3/5 ')).toBe('2024-03-05')
    expect(strictDate('20240229')).toBe('2024-02-29')
    expect(strictDate('2023-02-29')).toBeNull()
    expect(strictDate('2024-13-45')).toBeNull()
    expect(strictDate('15/03/2024')).toBeNull()
    expect(strictDate('')).toBeNull()
  })
})
