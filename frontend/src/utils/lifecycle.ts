// Client logic of the recycle bin and the closure page.
import type { ClosureCheck, ClosureStatus, Row } from '../api/types'

// The record-count groups in the order the server gives them, zero groups
// left out: "合同 1 · 其他记录 9".
export function recordCountText(counts: Record<string, number> | undefined): string {
  const parts = Object.entries(counts ?? {})
    .filter(([, n]) => Number(n) > 0)
    .map(([label, n]) => `${label} ${n}`)
  return parts.length ? parts.join(' · ') : '无关联记录'
}

// Permanent deletion is confirmed by typing the project's name exactly.
export function purgeConfirmed(typed: string, projectName: string): boolean {
  return typed.trim() !== '' && typed.trim() === projectName.trim()
}

// The checks in the server's order, each with its key.
export function checkList(status: ClosureStatus | null): (ClosureCheck & { key: string })[] {
  if (!status) return []
  return Object.entries(status.checks).map(([key, c]) => ({ ...c, key }))
}

// What stops the project from closing, as the server words it.
export function closeBlockers(status: ClosureStatus | null): string[] {
  return checkList(status)
    .filter((c) => !c.passed)
    .map((c) => c.detail)
}

// Tag type of an archive or exception row: a request's own tone wins.
export function rowTone(row: Row): 'success' | 'info' | 'warning' | 'danger' | 'primary' {
  if (row.status_tone === 'blue') return 'primary'
  if (row.status_tone === 'red') return 'danger'
  const s = String(row.business_status ?? row.archive_status ?? '')
  if (s === '已交回' || s === '已处理') return 'success'
  if (s === '不适用' || s === '未发生') return 'info'
  return 'warning'
}

// The label of a row: a request's status, else the row's own.
export function rowStatus(row: Row): string {
  return String(row.status ?? row.business_status ?? row.archive_status ?? '')
}

// A row that stands for a request (not a stored record) cannot be edited.
export function isDraft(row: Row): boolean {
  return row.approval_draft === true
}

export const FIXED_DOCUMENTS = ['中标文件', '合同文件', '结算文件', '验收文件']
export const PRESET_EXCEPTIONS = ['行政处罚', '甲方约谈', '公司仲裁', '公司诉讼', '农民工账户冻结']
