// The planning page's pure parts: workbook bytes as Base64, the preview's
// errors beside their rows, the heading tree as indented rows, and the
// assignment form checked before it is sent.

export interface PreviewRow {
  row_no: number
  row_type: string
  item_code: string
  item_name: string
  unit: string
  quantity: number
  upstream_unit_price_tax_included: number
  heading_level: number | null
  hierarchy_path: string
}

export interface PreviewError {
  row_no: number
  message: string
}

export interface BillPreview {
  rows: PreviewRow[]
  errors: PreviewError[]
  can_confirm: boolean
  preview_token: string
  heading_count: number
  item_count: number
}

// Base64 of the bytes, in pieces so that a large workbook does not overflow
// the argument list of String.fromCharCode.
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = ''
  const piece = 0x8000
  for (let i = 0; i < bytes.length; i += piece) binary += String.fromCharCode(...bytes.subarray(i, i + piece))
  return btoa(binary)
}

// The error message of each row number (row 0: the whole bill).
export function errorsByRow(errors: PreviewError[]): Map<number, string> {
  const out = new Map<number, string>()
  for (const e of errors) out.set(e.row_no, out.has(e.row_no) ? `${out.get(e.row_no)}；${e.message}` : e.message)
  return out
}

// Messages that belong to no row of the preview (row 0 and rows not shown).
export function generalErrors(preview: BillPreview): string[] {
  const shown = new Set(preview.rows.map((r) => r.row_no))
  return preview.errors.filter((e) => !shown.has(e.row_no)).map((e) => (e.row_no > 0 ? `第 ${e.row_no} 行：${e.message}` : e.message))
}

export function previewSummary(preview: BillPreview): string {
  const base = `标题 ${preview.heading_count} 行，清单项 ${preview.item_count} 行`
  return preview.errors.length ? `${base}，${preview.errors.length} 处需修正` : `${base}，可以导入`
}

export interface TreeNode {
  id: number
  level: number
  code: string
  name: string
  item_count: number
  upstream_amount: number
  block_key: string
  scheme_name: string
  scheme_type: string
  children: TreeNode[]
}

export interface TreeRow extends Omit<TreeNode, 'children'> {
  depth: number
}

// Depth-first, in import order, each node with its depth in the tree.
export function flattenTree(nodes: TreeNode[], depth = 0): TreeRow[] {
  const out: TreeRow[] = []
  for (const { children, ...node } of nodes) {
    out.push({ ...node, depth })
    out.push(...flattenTree(children ?? [], depth + 1))
  }
  return out
}

export const SCHEME_TYPE_LABELS: Record<string, string> = { labor: '劳务分包', professional: '专业分包' }
export const BLOCK_KIND_LABELS: Record<string, string> = { auto: '标题块', unassigned: '未分组', manual: '手工块' }

export interface AssignmentForm {
  blockKeys: string[]
  schemeId: number | null
  pricingMode: 'upstream' | 'ratio'
  ratioText: string
}

export type AssignmentBody =
  | { ok: true; body: { block_keys: string[]; scheme_id: number; pricing_mode: string; pricing_ratio: number | null } }
  | { ok: false; message: string }

// The body of a batch assignment, or the reason it cannot be sent. The
// ratio is a fraction (0.85 for 85 %).
export function assignmentBody(form: AssignmentForm): AssignmentBody {
  if (!form.blockKeys.length) return { ok: false, message: '请选择清单块' }
  if (!form.schemeId) return { ok: false, message: '请选择分包方案' }
  let ratio: number | null = null
  if (form.pricingMode === 'ratio') {
    const text = form.ratioText.trim()
    ratio = /^\d+(\.\d+)?$/.test(text) ? Number(text) : NaN
    if (!Number.isFinite(ratio)) return { ok: false, message: '比例计价参数不合法' }
  }
  return {
    ok: true,
    body: { block_keys: form.blockKeys, scheme_id: form.schemeId, pricing_mode: form.pricingMode, pricing_ratio: ratio },
  }
}

// The release path of a block: keys of manual blocks may hold any text.
export function releasePath(projectId: number, blockKey: string): string {
  return `/api/planning/${projectId}/blocks/${encodeURIComponent(blockKey)}/assignment`
}

export interface TicketTaxForm {
  receiptAmount: string
  receiptTaxRate: string // percent, blank for the project's own
  targetVatBurdenRate: string // percent
  targetTotalTaxRate: string // percent
  availableFunds: string
}

export type TicketTaxBody = { ok: true; body: Record<string, unknown> } | { ok: false; message: string }

const PLAIN_NUMBER = /^\d+(\.\d+)?$/

// The body of a ticket-tax preview from the form (rates typed as percents)
// and the expected invoices, or the reason it cannot be sent.
export function ticketTaxBody(form: TicketTaxForm, lines: Record<string, unknown>[]): TicketTaxBody {
  const entries: [string, string, number][] = [
    ['receipt_amount', form.receiptAmount, 1],
    ['receipt_tax_rate', form.receiptTaxRate, 100],
    ['target_vat_burden_rate', form.targetVatBurdenRate, 100],
    ['target_total_tax_rate', form.targetTotalTaxRate, 100],
    ['available_funds', form.availableFunds, 1],
  ]
  const body: Record<string, unknown> = {}
  for (const [key, raw, divisor] of entries) {
    const text = raw.trim()
    if (text === '') continue
    if (!PLAIN_NUMBER.test(text)) return { ok: false, message: '请填写有效的金额和税率' }
    body[key] = Number(text) / divisor
  }
  if (body.receipt_amount === undefined) return { ok: false, message: '请填写回款金额' }
  body.input_lines = lines.map((l) => ({
    invoice_amount: Number(l.invoice_amount ?? 0),
    tax_rate: Number(l.tax_rate ?? 0),
    category: String(l.category ?? '其他'),
  }))
  return { ok: true, body }
}
