// Reading the balance record for the screens.
import type { BalanceAnswer, BalanceItem } from '../api/types'
import { roundHalfUp } from './format'

// Which page holds the records behind a balance item.
export function sourcePage(item: BalanceItem): string | null {
  switch (item.module_key) {
    case 'upstream':
      return 'business-up'
    case 'downstream':
      return 'business-down'
    case 'tax':
      return 'tax-summary'
    case 'management':
    case 'guarantee':
    case 'transfer':
    case 'positive-adjustment':
    case 'expense':
      return 'ledgers'
    default:
      return null
  }
}

// The tab of that page that lists the item's records (the pages remember
// their tab per address, so opening the page on it is a matter of setting it).
const SOURCE_TABS: Record<string, string> = {
  upstream_receipt: 'upstream-receipt',
  partner_net: 'partner-transactions',
  positive_adjustment: 'positive-adjustments',
  management_fee: 'management-fees',
  guarantee_balance: 'guarantees',
  downstream_payment: 'downstream-payment',
  downstream_payment_fee: 'downstream-payment',
  project_deduction: 'deductions',
}

export function sourceTab(item: BalanceItem): string | null {
  return SOURCE_TABS[item.code] ?? null
}

// The item's signed effect on the balance.
export function itemEffect(item: BalanceItem): number {
  return roundHalfUp(Number(item.increase_amount ?? 0) - Number(item.decrease_amount ?? 0), 2)
}

// Checks that the running balances follow from the amounts (the screen shows
// a warning instead of figures that do not add up).
export function runningBalanceConsistent(b: BalanceAnswer): boolean {
  let running = 0
  for (const item of b.items) {
    running = roundHalfUp(running + itemEffect(item), 2)
    if (Math.abs(running - Number(item.running_balance)) > 0.005) return false
  }
  return Math.abs(running - Number(b.available_balance)) <= 0.005
}

export function findItem(b: BalanceAnswer | null, code: string): BalanceItem | undefined {
  return b?.items.find((i) => i.code === code)
}
