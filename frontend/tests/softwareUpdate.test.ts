import { describe, expect, it } from 'vitest'
import { dismissUpdate, formatFileSize, isUpdateDismissed } from '../src/utils/softwareUpdate'

describe('update notice rules', () => {
  it('shows sizes in the largest whole unit', () => {
    expect([512, 1024, 1536, 1048576, 524288000].map(formatFileSize)).toEqual([
      '512 B',
      '1.0 KB',
      '1.5 KB',
      '1.0 MB',
      '500.0 MB',
    ])
  })

  it('a dismissal hides that version only', () => {
    const items = new Map<string, string>()
    const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) }
    expect(isUpdateDismissed(storage, 'V1.0.3')).toBe(false)
    dismissUpdate(storage, 'V1.0.3')
    expect(isUpdateDismissed(storage, 'V1.0.3')).toBe(true)
    expect(isUpdateDismissed(storage, 'V1.0.4')).toBe(false)
  })
})
