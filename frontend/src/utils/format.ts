// Display of amounts, rates and dates as the accountants read them.

export const EMPTY_TEXT = '—'

function toNumber(value: unknown): number | null {
  if (value === null || value === undefined || value === '') return null
  const n = typeof value === 'number' ? value : Number(String(value).trim())
  return Number.isFinite(n) ? n : null
}

// The decimal text of a number as the server reads it: the shortest text
// that reads back to the same double (JavaScript's own String(x)), written
// out without an exponent. 1.0049999999999997 stays 1.0049999999999997;
// the double nearest 1.005 reads "1.005".
export function decimalText(value: number): string {
  const text = String(Math.abs(value))
  const e = text.indexOf('e')
  if (e < 0) return text
  const [whole, frac = ''] = text.slice(0, e).split('.')
  const digits = whole + frac
  const point = whole.length + Number(text.slice(e + 1))
  if (point <= 0) return `0.${'0'.repeat(-point)}${digits}`
  if (point >= digits.length) return digits + '0'.repeat(point - digits.length)
  return `${digits.slice(0, point)}.${digits.slice(point)}`
}

// The value in units of 10^-digits, rounded half away from zero on its
// decimal text, exactly as the server rounds money (1.005 -> 101 cents,
// 1.0049999999999997 -> 100 cents).
export function scaledHalfUp(value: number, digits = 2): bigint {
  const [intPart, fracPart = ''] = decimalText(value).split('.')
  let scaled = BigInt(intPart + fracPart.slice(0, digits).padEnd(digits, '0'))
  if (fracPart.charCodeAt(digits) - 48 >= 5) scaled += 1n
  return value < 0 ? -scaled : scaled
}

// The decimal text of a scaled value: 12345n with 2 digits -> "123.45".
function scaledText(scaled: bigint, digits: number): string {
  const negative = scaled < 0n
  const s = (negative ? -scaled : scaled).toString().padStart(digits + 1, '0')
  const body = digits > 0 ? `${s.slice(0, -digits)}.${s.slice(-digits)}` : s
  return negative ? `-${body}` : body
}

// Rounds half away from zero on the decimal text of the value, so that
// 0.125 becomes 0.13 and 1.005 becomes 1.01 (the server's rounding).
export function roundHalfUp(value: number, digits = 2): number {
  if (!Number.isFinite(value)) return value
  const out = Number(scaledText(scaledHalfUp(value, digits), digits))
  return out === 0 ? 0 : out
}

// The exact sum of amounts, each taken at its rounded cents, for totals the
// server does not send.
export function sumMoney(values: unknown[]): number {
  let cents = 0n
  for (const v of values) {
    const n = toNumber(v)
    if (n !== null) cents += scaledHalfUp(n, 2)
  }
  return Number(scaledText(cents, 2))
}

function groupThousands(intText: string): string {
  return intText.replace(/\B(?=(\d{3})+(?!\d))/g, ',')
}

// "1,234,567.89"; "-1,234.50"; null and non-numbers show as a dash. The
// figure is shown as the server sent it, rounded as the server rounds.
export function formatMoney(value: unknown, options: { yuan?: boolean; digits?: number } = {}): string {
  const n = toNumber(value)
  if (n === null) return EMPTY_TEXT
  const scaled = scaledHalfUp(n, options.digits ?? 2)
  const negative = scaled < 0n
  const [intPart, frac] = scaledText(negative ? -scaled : scaled, options.digits ?? 2).split('.')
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

// A typed date as YYYY-MM-DD when it names a real day: year, month and day
// separated by "-", "/" or ".", or eight digits. Anything else (13th months,
// 45th days, day-first orders) is null: nothing rolls over.
export function strictDate(text: string): string | null {
  const t = text.trim()
  const m = /^(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})$/.exec(t) ?? /^(\d{4})(\d{2})(\d{2})$/.exec(t)
  if (!m) return null
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])]
  const date = new Date(Date.UTC(y, mo - 1, d))
  if (date.getUTCFullYear() !== y || date.getUTCMonth() !== mo - 1 || date.getUTCDate() !== d) return null
  return `${m[1]}-${String(mo).padStart(2, '0')}-${String(d).padStart(2, '0')}`
}
