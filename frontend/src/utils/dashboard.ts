// The project dashboard's figures as the page lays them out; every number
// is the server's, nothing is computed here.
import type { Row } from '../api/types'

export interface ProgressStep {
  key: string
  label: string
  amount: number
  record_count: number
  state: 'done' | 'empty' | 'warn'
  status_label: string
}

export interface ProgressSide {
  title: string
  steps: ProgressStep[]
  completion_rate: number
  status_tip: string
}

export function progressSides(dashboard: Row | null): ProgressSide[] {
  const p = dashboard?.horizontal_progress as Record<string, ProgressSide> | undefined
  if (!p) return []
  return [p.upstream, p.downstream].filter(Boolean)
}

export const DASHBOARD_FIGURES: { key: string; label: string }[] = [
  { key: 'upstream_contract_amount', label: '对上合同金额' },
  { key: 'upstream_settlement_amount', label: '对上结算金额' },
  { key: 'receipt_amount', label: '累计回款' },
  { key: 'owner_debt_amount', label: '业主欠款' },
  { key: 'downstream_contract_amount', label: '对下合同金额' },
  { key: 'payment_amount', label: '累计对下付款' },
  { key: 'management_fee', label: '已扣管理费' },
  { key: 'guarantee_balance', label: '风险保证金余额' },
  { key: 'available_balance', label: '可支付余额' },
]

export const TAX_FIGURES: { key: string; label: string }[] = [
  { key: 'output_tax', label: '销项税额' },
  { key: 'input_tax', label: '进项税额' },
  { key: 'vat_to_pay', label: '应缴增值税' },
  { key: 'prepaid_vat', label: '已预缴增值税' },
  { key: 'vat_offset_balance', label: '增值税留抵余额' },
  { key: 'project_bearing_tax_total', label: '项目承担税费' },
  { key: 'tax_to_deduct', label: '余额已扣税费' },
]

export function figure(dashboard: Row | null, key: string): number | null {
  const v = dashboard?.[key]
  return typeof v === 'number' ? v : null
}

// The two money chains against the owner-side contract, for the chart.
export function chainSeries(dashboard: Row | null): { labels: string[]; upstream: number[]; downstream: number[] } {
  const [up, down] = progressSides(dashboard)
  const labels = ['合同', '结算', '开票/收票', '到款/付款']
  return {
    labels,
    upstream: (up?.steps ?? []).map((s) => s.amount),
    downstream: (down?.steps ?? []).map((s) => s.amount),
  }
}
