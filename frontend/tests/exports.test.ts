import { describe, expect, it } from 'vitest'
import { fileNameFromDisposition, progressOf, runInTurn, SHEET_OPTIONS } from '../src/utils/exports'

describe('fileNameFromDisposition', () => {
  it.each([
    ['attachment; filename="settlement-summary.csv"', 'settlement-summary.csv'],
    [
      "attachment; filename=\"project-package.xlsx\"; filename*=UTF-8''%E9%A1%B9%E7%9B%AE%E5%AE%8C%E6%95%B4%E6%95%B0%E6%8D%AE_2024-05-06.xlsx",
      '项目完整数据_2024-05-06.xlsx',
    ],
    ["attachment; filename*=utf-8''%E9%A1%B9%E7%9B%AE.csv", '项目.csv'],
    ['attachment; filename=planning-3.csv', 'planning-3.csv'],
    ["attachment; filename=\"a.xlsx\"; filename*=UTF-8''%E9%A1", 'a.xlsx'], // broken encoding
    ['attachment', 'fallback.bin'],
    [null, 'fallback.bin'],
  ])('%s', (header, name) => {
    expect(fileNameFromDisposition(header, 'fallback.bin')).toBe(name)
  })
})

describe('runInTurn', () => {
  it('runs one at a time and reports each step', async () => {
    const seen: string[] = []
    let running = 0
    const steps: number[] = []
    await runInTurn(
      [1, 2, 3],
      async (id) => {
        running += 1
        expect(running).toBe(1)
        await Promise.resolve()
        seen.push(`p${id}`)
        running -= 1
      },
      (p) => steps.push(p.percent),
    )
    expect(seen).toEqual(['p1', 'p2', 'p3'])
    expect(steps).toEqual([0, 33, 66, 100])
  })

  it('stops at the first failure', async () => {
    const done: number[] = []
    await expect(
      runInTurn(
        [1, 2, 3],
        async (id) => {
          if (id === 2) throw new Error('项目不存在')
          done.push(id)
        },
        () => undefined,
      ),
    ).rejects.toThrow('项目不存在')
    expect(done).toEqual([1])
  })
})

describe('export sheets', () => {
  it('lists the 26 sheets in workbook order', () => {
    expect(SHEET_OPTIONS).toHaveLength(26)
    expect(SHEET_OPTIONS.map((s) => s.name.slice(0, 2))).toEqual(
      Array.from({ length: 26 }, (_, i) => String(i + 1).padStart(2, '0')),
    )
    expect(progressOf(0, 0).percent).toBe(100)
  })
})
