import { describe, expect, it } from 'vitest'
import { charCount, messageProblem, savedThreadToken, saveThreadToken, SUPPORT_TOKEN_KEY } from '../src/utils/support'

function memoryStore() {
  const items = new Map<string, string>()
  return {
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    removeItem: (k: string) => void items.delete(k),
    items,
  }
}

describe('support panel rules', () => {
  it.each([
    ['', '留言内容不能为空'],
    [' \u3000 ', '留言内容不能为空'],
    ['字'.repeat(500), ''],
    ['字'.repeat(501), '留言内容最多500字'],
    ['😀'.repeat(500), ''], // one character each, though two UTF-16 units
  ])('message %#', (content, problem) => {
    expect(messageProblem(content)).toBe(problem)
  })

  it('counts characters as code points', () => {
    expect(charCount('a字😀')).toBe(3)
  })

  it('keeps the thread token and forgets it when cleared', () => {
    const s = memoryStore()
    expect(savedThreadToken(s)).toBe('')
    saveThreadToken('tok', s)
    expect(s.items.get(SUPPORT_TOKEN_KEY)).toBe('tok')
    expect(savedThreadToken(s)).toBe('tok')
    saveThreadToken('', s)
    expect(s.items.has(SUPPORT_TOKEN_KEY)).toBe(false)
  })
})
