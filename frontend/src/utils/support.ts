// The support panel's rules that need no page: the thread token the page
// keeps, and the checks made before a message is sent (the server makes the
// same ones and has the last word).

export const SUPPORT_TOKEN_KEY = 'support_thread_token'
export const SUPPORT_CONTENT_MAX = 500
export const SUPPORT_NAME_MAX = 50
export const SUPPORT_PHONE_MAX = 30

interface TokenStore {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
  removeItem(key: string): void
}

function store(): TokenStore | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

export function savedThreadToken(s: TokenStore | null = store()): string {
  return s?.getItem(SUPPORT_TOKEN_KEY)?.trim() ?? ''
}

export function saveThreadToken(token: string, s: TokenStore | null = store()): void {
  if (token) s?.setItem(SUPPORT_TOKEN_KEY, token)
  else s?.removeItem(SUPPORT_TOKEN_KEY)
}

// Characters as the server counts them (code points, not UTF-16 units).
export function charCount(text: string): number {
  return Array.from(text).length
}

// The reason a message cannot be sent yet, or '' when it can.
export function messageProblem(content: string): string {
  if (!content.trim()) return '留言内容不能为空'
  if (charCount(content) > SUPPORT_CONTENT_MAX) return `留言内容最多${SUPPORT_CONTENT_MAX}字`
  return ''
}
