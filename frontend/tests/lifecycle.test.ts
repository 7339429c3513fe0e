import { describe, expect, it } from 'vitest'
import type { ClosureStatus } from '../src/api/types'
import { closeBlockers, isDraft, purgeConfirmed, recordCountText, rowStatus, rowTone } from '../src/utils/lifecycle'

function status(checks: ClosureStatus['checks']): ClosureStatus {
  return { checks } as ClosureStatus
}

describe('recycle bin', () => {
  it('lists the non-empty record groups in order', () => {
    expect(recordCountText({ 合同: 1, 结算: 0, 其他记录: 9 })).toBe('合同 1 · 其他记录 9')
    expect(recordCountText({ 合同: 0 })).toBe('无关联记录')
    expect(recordCountText(undefined)).toBe('无关联记录')
  })

  it.each([
    ['一号楼', '一号楼', true],
    [' 一号楼 ', '一号楼', true],
    ['一号', '一号楼', false],
    ['', '', false],
    ['一号楼 二期', '一号楼', false],
  ])('typed %j for %j confirms: %s', (typed, name, ok) => {
    expect(purgeConfirmed(typed, name)).toBe(ok)
  })
})

describe('closure page', () => {
  it('gives the details of the failed checks in order', () => {
    const s = status({
      final_settlement: { passed: false, label: '对上最终结算', detail: '尚无已生效的对上最终结算' },
      archives: { passed: true, label: '资料交回', detail: '资料已齐全' },
      exceptions: { passed: false, label: '异常事项', detail: '尚有1项异常未处理' },
    })
    expect(closeBlockers(s)).toEqual(['尚无已生效的对上最终结算', '尚有1项异常未处理'])
    expect(closeBlockers(null)).toEqual([])
  })

  it('shows a request on a row before the row itself', () => {
    expect(rowStatus({ archive_status: '未交回', status: '修改待确认', status_tone: 'blue' })).toBe('修改待确认')
    expect(rowTone({ archive_status: '未交回', status_tone: 'blue' })).toBe('primary')
    expect(rowTone({ status: '已退回', status_tone: 'red' })).toBe('danger')
    expect(rowTone({ archive_status: '已交回' })).toBe('success')
    expect(rowTone({ business_status: '已发生未处理' })).toBe('warning')
    expect(rowStatus({ business_status: '未发生' })).toBe('未发生')
    expect(isDraft({ id: 'approval-3', approval_draft: true })).toBe(true)
    expect(isDraft({ id: 3 })).toBe(false)
  })
})
