// The dashboard's key figures, in the layout's order.
import type { BalanceAnswer, Layout, Row } from '../api/types'
import { findItem } from './balance'
import { DEFAULT_METRIC_ORDER } from './navigation'

export const METRIC_LABELS: Record<string, string> = {
  contractAmount: '对上合同金额',
  receiptAmount: '累计回款',
  paymentAmount: '累计对下付款',
  availableBalance: '可支付余额',
  vatOffsetBalance: '增值税留抵余额',
}

export interface MetricSources {
  project: Row | null
  balance: BalanceAnswer | null
  tax: Row | null
}

export function metricValue(key: string, src: MetricSources): number | null {
  switch (key) {
    case 'contractAmount':
      return src.project ? Number(src.project.signed_contract_amount ?? src.project.contract_amount ?? 0) : null
    case 'receiptAmount':
      return findItem(src.balance, 'upstream_receipt')?.increase_amount ?? null
    case 'paymentAmount':
      return findItem(src.balance, 'downstream_payment')?.decrease_amount ?? null
    case 'availableBalance':
      return src.balance ? src.balance.available_balance : null
    case 'vatOffsetBalance':
      return src.tax ? Number(src.tax.vat_offset_balance ?? 0) : null
    default:
      return null
  }
}

export function metricList(layout: Layout | null): { key: string; label: string }[] {
  const order = Array.isArray(layout?.metricOrder) ? (layout!.metricOrder as string[]) : DEFAULT_METRIC_ORDER
  const hidden = new Set(Array.isArray(layout?.hiddenMetrics) ? (layout!.hiddenMetrics as string[]) : [])
  const labels = (layout?.metricLabels ?? {}) as Record<string, string>
  return order
    .filter((k) => k in METRIC_LABELS && !hidden.has(k))
    .map((k) => ({ key: k, label: typeof labels[k] === 'string' && labels[k].trim() ? labels[k].trim() : METRIC_LABELS[k] }))
}
