// The simulation pages: the form each keeps, the body sent to the server,
// and the saved scheme the page restores when it is opened again.
import type { Row } from '../api/types'

export type SimulationKind = 'payment' | 'final'

export interface PaymentLine {
  unit: string
  amount: number | null
  invoice_amount: number | null
  invoice_type: string
  tax_rate: number | null
}

export interface SimulationForm {
  amount: number | null // payment now, or the final payment
  receipt: number | null // simulated receipt, or the tail receipt
  inPool: boolean
  autoTax: boolean
  managementFee: number | null
  tax: number | null
  other: number | null
  guaranteeRelease: number | null // final settlement only
  guaranteeOverride: string // final settlement only
  lines: PaymentLine[]
}

// The saved scheme of each page (one per project and page).
export const SCHEME_PAGE: Record<SimulationKind, string> = {
  payment: 'actual-balance-payment',
  final: 'project-closure',
}

export function emptyForm(): SimulationForm {
  return {
    amount: 0,
    receipt: 0,
    inPool: false,
    autoTax: false,
    managementFee: null,
    tax: null,
    other: null,
    guaranteeRelease: null,
    guaranteeOverride: '自动判断',
    lines: [],
  }
}

function put(body: Row, key: string, value: number | null) {
  if (value !== null && value !== undefined) body[key] = value
}

// Empty optional amounts are left out, so that the server applies its rule
// amount (management fee, tax) instead of 0.
export function simulationBody(kind: SimulationKind, projectId: number, f: SimulationForm): Row {
  const lines = f.lines
    .filter((l) => l.amount !== null || l.invoice_amount !== null)
    .map((l) => ({
      unit: l.unit,
      amount: l.amount ?? 0,
      invoice_amount: l.invoice_amount ?? 0,
      invoice_type: l.invoice_type,
      tax_rate: l.tax_rate ?? 0,
    }))
  const body: Row = { project_id: projectId, auto_calculate_tax: f.autoTax, downstream_payment_lines: lines }
  put(body, 'simulated_management_fee_deduct', f.managementFee)
  put(body, 'simulated_tax_deduct', f.tax)
  put(body, 'simulated_other_deduct', f.other)
  if (kind === 'payment') {
    body.payment_amount = f.amount ?? 0
    body.simulated_receipt_amount = f.receipt ?? 0
    body.receipt_in_pool = f.inPool
  } else {
    body.final_payment_amount = f.amount ?? 0
    body.tail_receipt_amount = f.receipt ?? 0
    body.tail_receipt_in_pool = f.inPool
    body.guarantee_refundable_override = f.guaranteeOverride
    put(body, 'simulated_guarantee_release_amount', f.guaranteeRelease)
  }
  return body
}

// The scheme the server keeps: the page's inputs with their project and
// payment lines, and the result snapshot.
export function schemePayload(projectId: number, f: SimulationForm, result: Row): Row {
  return { input_state: { ...f, projectId, lines: f.lines }, result_snapshot: result }
}

// A saved input state read back over the empty form; unknown keys are
// ignored and missing ones keep their defaults.
export function restoreForm(saved: unknown): SimulationForm {
  const form = emptyForm()
  if (!saved || typeof saved !== 'object') return form
  const s = saved as Record<string, unknown>
  for (const key of Object.keys(form) as (keyof SimulationForm)[]) {
    const v = s[key]
    if (v === undefined) continue
    if (key === 'lines') {
      if (Array.isArray(v)) form.lines = v.filter((l) => l && typeof l === 'object') as PaymentLine[]
    } else if (typeof v === typeof form[key] || (form[key] === null && (typeof v === 'number' || v === null))) {
      ;(form as unknown as Record<string, unknown>)[key] = v
    }
  }
  return form
}

export interface StepRow {
  label: string
  amount: number
}

export function stepRows(result: Row | null): StepRow[] {
  const steps = result?.calculation_steps
  if (!Array.isArray(steps)) return []
  return steps.map((s) => ({ label: String((s as Row).label ?? ''), amount: Number((s as Row).amount ?? 0) }))
}
