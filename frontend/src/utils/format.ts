// Display of amounts, rates and dates as the accountants read them.

export const EMPTY_TEXT = '—'

function toNumber(value: unknown): number | null {
  if (value === null || value === undefined || value === '') return null
  const n = typeof value === 'number' ? value : Number(String(value).trim())
  return Number.isFinite(n) ? n : null
}

// Rounds half away from zero on the decimal text of the value, so that
// 0.125 shows as 0.13 and 1.005 as 1.01 (the binary double of 1.005 lies
// just below it; the server rounds such amounts half-up in decimal).
export function roundHalfUp(value: number, digits = 2): number {
  if (!Number.isFinite(value)) return value
  const sign = value < 0 ? -1 : 1
  const text = Math.abs(value).toPrecision(15)
  const [intPart, fracPart = ''] = Number(text).toFixed(Math.max(digits + 3, 6)).split('.')
  const keep = fracPart.slice(0, digits)
  const next = fracPart.charCodeAt(digits) - 48
  let scaled = BigInt(intPart + keep.padEnd(digits, '0'))
  if (next >= 5) scaled += 1n
  const s = scaled.toString().padStart(digits + 1, '0')
  const out = Number(digits > 0 ? `${s.slice(0, -digits)}.${s.slice(-digits)}` : s)
  return out === 0 ? 0 : sign * out
}

function groupThousands(intText: string): string {
  return intText.replace(/\B(?=(\d{3})+(?!\d))/g, ',')
}

// "1,234,567.89"; "-1,234.50"; null and non-numbers show as a dash.
export function formatMoney(value: unknown, options: { yuan?: boolean; digits?: number } = {}): string {
  const n = toNumber(value)
  if (n === null) return EMPTY_TEXT
  const digits = options.digits ?? 2
  const rounded = roundHalfUp(n, digits)
  const negative = rounded < 0
  const [intPart, frac] = Math.abs(rounded).toFixed(digits).split('.')
  const body = groupThousands(intPart) + (frac !== undefined ? `.${frac}` : '')
  return `${negative ? '-' : ''}${options.yuan ? '￥' : ''}${body}`
}

// A stored fraction (0.09) as a percentage ("9%"); up to four decimals,
// trailing zeros dropped.
export function formatRate(value: unknown): string {
  const n = toNumber(value)
  if (n === null) return EMPTY_TEXT
  const pct = roundHalfUp(n * 100, 4)
  return `${pct.toFixed(4).replace(/\.?0+$/, '')}%`
}

// Fraction -> percentage number for an input box (0.09 -> 9).
export function fractionToPercent(value: unknown): number | null {
  const n = toNumber(value)
  if (n === null) return null
  return roundHalfUp(n * 100, 4)
}

// Percentage typed by the person -> fraction sent to the server. Sending
// fractions keeps entries such as 1.5 % unambiguous (the server reads a
// number between 1 and 2 as neither a percentage nor a fraction).
export function percentToFraction(value: unknown): number | null {
  const n = toNumber(value)
  if (n === null) return null
  return roundHalfUp(n / 100, 6)
}

// Reads an amount back from its display text ("￥1,234.50" -> 1234.5).
export function parseMoney(text: string): number | null {
  const cleaned = text.replace(/[￥¥,\s]/g, '')
  if (cleaned === '' || cleaned === EMPTY_TEXT) return null
  const n = Number(cleaned)
  return Number.isFinite(n) ? n : null
}

// Dates are kept as year-month-day text; timestamps from the database are
// UTC texts that are shown as they stand, without seconds.
export function formatDate(value: unknown): string {
  if (value === null || value === undefined || value === '') return EMPTY_TEXT
  const text = String(value)
  return text.length > 16 ? text.slice(0, 16) : text
}

export function todayText(now: Date = new Date()): string {
  const y = now.getFullYear()
  const m = String(now.getMonth() + 1).padStart(2, '0')
  const d = String(now.getDate()).padStart(2, '0')
  return `${y}-${m}-${d}`
}
