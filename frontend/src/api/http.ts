// The one place that talks to the settlement server.
import { ApiRequestError, errorFromResponse, NETWORK_ERROR_TEXT } from './errors'

const TOKEN_KEY = 'settlement.token'

let token: string | null = readStoredToken()
let onUnauthorized: ((message: string) => void) | null = null

function readStoredToken(): string | null {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage.getItem(TOKEN_KEY)
  } catch {
    return null
  }
}

export function getToken(): string | null {
  return token
}

// The token lives for the browser session (the tab or the desktop window).
export function setToken(value: string | null): void {
  token = value
  try {
    if (value) sessionStorage.setItem(TOKEN_KEY, value)
    else sessionStorage.removeItem(TOKEN_KEY)
  } catch {
    /* storage unavailable: keep the token in memory only */
  }
}

// Called once by the application: a 401 anywhere ends the session.
export function setUnauthorizedHandler(handler: (message: string) => void): void {
  onUnauthorized = handler
}

export type Query = Record<string, string | number | boolean | null | undefined>

function withQuery(path: string, query?: Query): string {
  if (!query) return path
  const parts: string[] = []
  for (const [k, v] of Object.entries(query)) {
    if (v === null || v === undefined || v === '') continue
    parts.push(`${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`)
  }
  return parts.length ? `${path}?${parts.join('&')}` : path
}

export interface RequestOptions {
  query?: Query
  body?: unknown
  // Sign-in routes answer 401 for a wrong password: that is the form's
  // message, not an expired session.
  keepSessionOn401?: boolean
}

export async function request<T>(method: string, path: string, options: RequestOptions = {}): Promise<T> {
  return (await requestWithHeaders<T>(method, path, options)).data
}

// The answer with its response headers (a list page's total count and sums).
export async function requestWithHeaders<T>(
  method: string,
  path: string,
  options: RequestOptions = {},
): Promise<{ data: T; headers: Headers }> {
  const headers: Record<string, string> = { Accept: 'application/json' }
  if (token) headers.Authorization = `Bearer ${token}`
  let body: string | undefined
  if (options.body !== undefined) {
    headers['Content-Type'] = 'application/json'
    body = JSON.stringify(options.body)
  }
  let res: Response
  try {
    res = await fetch(withQuery(path, options.query), { method, headers, body, credentials: 'same-origin' })
  } catch {
    throw new ApiRequestError(0, NETWORK_ERROR_TEXT)
  }
  const text = await res.text()
  let data: unknown = null
  if (text) {
    try {
      data = JSON.parse(text)
    } catch {
      data = null
    }
  }
  if (!res.ok) {
    const err = errorFromResponse(res.status, data, res.headers.get('X-Correlation-ID') ?? '')
    if (res.status === 401 && !options.keepSessionOn401 && onUnauthorized) onUnauthorized(err.message)
    throw err
  }
  return { data: data as T, headers: res.headers }
}

export const api = {
  get: <T>(path: string, query?: Query) => request<T>('GET', path, { query }),
  post: <T>(path: string, body?: unknown, extra: Omit<RequestOptions, 'body'> = {}) =>
    request<T>('POST', path, { ...extra, body: body ?? {} }),
  put: <T>(path: string, body?: unknown) => request<T>('PUT', path, { body: body ?? {} }),
  del: <T>(path: string) => request<T>('DELETE', path),
}
