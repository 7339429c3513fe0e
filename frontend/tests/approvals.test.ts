import { describe, expect, it } from 'vitest'
import type { ConfirmationItem, MeAnswer } from '../src/api/types'
import { handledRequests, isConfirmer, missingAssignee, settingsPayload, statusLabel } from '../src/utils/approvals'

function me(role: string, business_role: string, company = true): MeAnswer {
  return {
    user: { id: 1, name: '张三', phone: '13900000000', role, business_role },
    company: company ? { id: 1, company_name: '测试建设有限公司' } : null,
  }
}

function item(module_code: string, confirm_mode: string, assigned_user_id: number | null = null): ConfirmationItem {
  return {
    module_code,
    module_name: module_code === 'payments' ? '付款数据确认' : '合同数据确认',
    group_code: 'base_business',
    group_name: '基础业务台账',
    confirm_mode,
    assigned_user_id,
    assigned_user_name: '',
    remark: ' 复核 ',
    is_enforced: false,
  }
}

describe('approvals', () => {
  it('knows who confirms', () => {
    expect(isConfirmer(me('company_admin', 'staff'))).toBe(true)
    expect(isConfirmer(me('staff', 'approver'))).toBe(true)
    expect(isConfirmer(me('staff', 'staff_approver'))).toBe(true)
    expect(isConfirmer(me('staff', 'staff'))).toBe(false)
    expect(isConfirmer(me('staff', 'approver', false))).toBe(false)
    expect(isConfirmer(null)).toBe(false)
  })

  it('sends an assignee only in assigned mode', () => {
    expect(settingsPayload([item('contracts', 'admin_self', 7), item('payments', 'assigned_user', 7)])).toEqual([
      { module_code: 'contracts', confirm_mode: 'admin_self', remark: '复核' },
      { module_code: 'payments', confirm_mode: 'assigned_user', remark: '复核', assigned_user_id: 7 },
    ])
    expect(missingAssignee([item('contracts', 'off'), item('payments', 'assigned_user')])).toBe(
      '请为“付款数据确认”选择指定确认人',
    )
    expect(missingAssignee([item('payments', 'assigned_user', 3)])).toBe('')
  })

  it('labels states and keeps the handled ones', () => {
    expect(statusLabel('rejected')).toBe('已退回')
    expect(statusLabel('odd')).toBe('odd')
    const rows = ['pending', 'approved', 'withdrawn'].map((status, id) => ({ id, status }) as never)
    expect(handledRequests(rows).map((r: { status: string }) => r.status)).toEqual(['approved', 'withdrawn'])
  })
})
