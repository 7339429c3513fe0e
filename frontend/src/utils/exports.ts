// The export menu's pure parts: the server's file name, the sheets that can
// be exported alone, and running several downloads one after another.

// The file name the server gives in Content-Disposition: the extended UTF-8
// name (filename*=UTF-8''...) when present, else the plain quoted name.
export function fileNameFromDisposition(header: string | null | undefined, fallback: string): string {
  if (!header) return fallback
  const extended = /filename\*\s*=\s*([^']*)'[^']*'([^;]+)/i.exec(header)
  if (extended) {
    try {
      return decodeURIComponent(extended[2].trim())
    } catch {
      /* a broken encoding: fall back to the plain name */
    }
  }
  const plain = /filename\s*=\s*("([^"]*)"|[^;]+)/i.exec(header)
  if (plain) return (plain[2] ?? plain[1]).trim()
  return fallback
}

export interface SheetOption {
  key: string
  name: string
}

// The sheets of the complete export, in workbook order.
export const SHEET_OPTIONS: SheetOption[] = [
  { key: 'summary', name: '01项目经营汇总' },
  { key: 'upstream-contract', name: '02对上合同' },
  { key: 'upstream-settlement', name: '03对上结算' },
  { key: 'upstream-invoice', name: '04对上发票' },
  { key: 'upstream-receipt', name: '05对上回款' },
  { key: 'downstream-contract', name: '06对下合同' },
  { key: 'downstream-settlement', name: '07对下结算' },
  { key: 'downstream-invoice', name: '08对下发票' },
  { key: 'downstream-payment', name: '09对下付款' },
  { key: 'management-fee', name: '10公司管理费' },
  { key: 'guarantee', name: '11综合风险保证金' },
  { key: 'partner-transaction', name: '12项目往来' },
  { key: 'project-deduction', name: '13其他项目扣减' },
  { key: 'positive-adjustment', name: '14项目正向调整' },
  { key: 'prepaid-vat', name: '15预缴增值税' },
  { key: 'prepaid-surcharge', name: '16预缴附加税' },
  { key: 'prepaid-income-tax', name: '17预缴企业所得税' },
  { key: 'other-tax', name: '18其他项目税费' },
  { key: 'input-tax-transfer', name: '19进项税额转出' },
  { key: 'stamp-tax', name: '20印花税归集核对' },
  { key: 'vat-measure', name: '21增值税测算' },
  { key: 'surcharge-measure', name: '22附加税测算' },
  { key: 'income-tax-measure', name: '23企业所得税测算' },
  { key: 'tax-bearing', name: '24项目承担税费表' },
  { key: 'available-balance', name: '25可支付余额明细' },
  { key: 'pending-approval', name: '26待确认事项' },
]

export interface Progress {
  done: number
  total: number
  percent: number
}

export function progressOf(done: number, total: number): Progress {
  return { done, total, percent: total > 0 ? Math.floor((done * 100) / total) : 100 }
}

// Runs `task` for each item in turn (never two at once, so the server holds
// one project's rows at a time), reporting progress after each. Stops at the
// first failure, which it rethrows with how many were done.
export async function runInTurn<T>(
  items: readonly T[],
  task: (item: T, index: number) => Promise<void>,
  onProgress: (p: Progress) => void,
): Promise<void> {
  onProgress(progressOf(0, items.length))
  for (let i = 0; i < items.length; i += 1) {
    await task(items[i], i)
    onProgress(progressOf(i + 1, items.length))
  }
}
