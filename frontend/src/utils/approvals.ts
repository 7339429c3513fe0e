// Approval requests and confirmation settings as the pages show them.
import type { ApprovalRequest, ConfirmationItem, ConfirmationItemInput, MeAnswer } from '../api/types'

export const STATUS_LABELS: Record<string, string> = {
  pending: '待确认',
  processing: '处理中',
  approved: '已通过',
  rejected: '已退回',
  withdrawn: '已撤回',
}

export const STATUS_TONES: Record<string, 'warning' | 'info' | 'success' | 'danger'> = {
  pending: 'warning',
  processing: 'info',
  approved: 'success',
  rejected: 'danger',
  withdrawn: 'info',
}

export const MODE_LABELS: Record<string, string> = {
  off: '无需确认',
  admin_self: '超级管理员确认',
  assigned_user: '指定确认人确认',
}

export function statusLabel(status: string): string {
  return STATUS_LABELS[status] ?? status
}

// Whether the person may confirm requests: the company administrator and
// the reviewing business roles (the server decides each request again).
export function isConfirmer(me: MeAnswer | null | undefined): boolean {
  if (!me?.company) return false
  const role = me.user.role
  const business = me.user.business_role ?? ''
  return role === 'company_admin' || business === 'approver' || business === 'staff_approver'
}

export function isCompanyAdmin(me: MeAnswer | null | undefined): boolean {
  return Boolean(me?.company) && me?.user.role === 'company_admin'
}

// Requests no longer waiting, newest first as the server sends them.
export function handledRequests(items: ApprovalRequest[]): ApprovalRequest[] {
  return items.filter((r) => r.status !== 'pending')
}

// The settings body: an assignee only in "assigned_user" mode, remarks
// trimmed.
export function settingsPayload(items: ConfirmationItem[]): ConfirmationItemInput[] {
  return items.map((i) => {
    const out: ConfirmationItemInput = {
      module_code: i.module_code,
      confirm_mode: i.confirm_mode || 'off',
      remark: (i.remark ?? '').trim(),
    }
    if (out.confirm_mode === 'assigned_user') out.assigned_user_id = i.assigned_user_id
    return out
  })
}

// A mode that names nobody cannot be saved; the message for the first such
// row, or "" when every row is complete.
export function missingAssignee(items: ConfirmationItem[]): string {
  const row = items.find((i) => i.confirm_mode === 'assigned_user' && !i.assigned_user_id)
  return row ? `请为“${row.module_name}”选择指定确认人` : ''
}
