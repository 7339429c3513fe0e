// The routes the pages call, one function each.
import { api } from './http'
import type {
  BalanceAnswer,
  Layout,
  LedgerFieldLists,
  MeAnswer,
  Row,
  SavedAnswer,
  SendCodeAnswer,
  SignInAnswer,
  TaxSummaryAnswer,
} from './types'
import { releasePath, type BillPreview, type PreviewRow } from '../utils/planning'

const signIn = { keepSessionOn401: true }

export const authApi = {
  sendCode: (phone: string, purpose: 'login' | 'register' | 'reset') =>
    api.post<SendCodeAnswer>('/api/auth/send-code', { phone, purpose }, signIn),
  login: (phone: string, password: string) => api.post<SignInAnswer>('/api/auth/login', { phone, password }, signIn),
  smsLogin: (phone: string, code: string, request_id: string) =>
    api.post<SignInAnswer>('/api/auth/sms-login', { phone, code, request_id }, signIn),
  register: (body: Row) => api.post<SignInAnswer>('/api/auth/register', body, signIn),
  resetPassword: (body: Row) => api.post<{ message: string }>('/api/auth/reset-password', body, signIn),
  me: () => api.get<MeAnswer>('/api/auth/me'),
  heartbeat: () => api.post<{ success: boolean }>('/api/auth/heartbeat'),
  logout: () => api.post<{ success: boolean }>('/api/auth/logout'),
  changePassword: (current_password: string, new_password: string) =>
    api.post<{ message: string }>('/api/auth/change-password', { current_password, new_password }),
}

export const healthApi = {
  health: () => api.get<{ status: string; app: string }>('/api/health'),
}

export const designApi = {
  layout: () => api.get<Layout>('/api/design/layout'),
}

export const projectApi = {
  list: () => api.get<Row[]>('/api/projects'),
  get: (id: number) => api.get<Row>(`/api/projects/${id}`),
  create: (body: Row) => api.post<SavedAnswer & { project_no?: string }>('/api/projects', body),
  update: (id: number, body: Row) => api.put<SavedAnswer>(`/api/projects/${id}`, body),
  recycle: (id: number) => api.del<SavedAnswer>(`/api/projects/${id}`),
  balance: (id: number) => api.get<BalanceAnswer>(`/api/projects/${id}/balance`),
}

export const unitApi = {
  list: () => api.get<Row[]>('/api/units'),
  create: (body: Row) => api.post<SavedAnswer & { existing?: boolean }>('/api/reference/units', body),
}

export const recordApi = {
  list: (project_id: number) => api.get<Row[]>('/api/business-records', { project_id }),
  create: (body: Row) => api.post<SavedAnswer>('/api/business-records', body),
  update: (type: string, id: number, body: Row) => api.put<SavedAnswer>(`/api/business-records/${type}/${id}`, body),
  remove: (type: string, id: number) => api.del<SavedAnswer>(`/api/business-records/${type}/${id}`),
}

export type SettlementDirection = 'upstream' | 'downstream'

export const settlementApi = {
  list: (direction: SettlementDirection, project_id: number) =>
    api.get<Row[]>(`/api/settlements/${direction}`, { project_id }),
  create: (direction: SettlementDirection, body: Row) => api.post<SavedAnswer>(`/api/settlements/${direction}`, body),
  update: (direction: SettlementDirection, id: number, body: Row) =>
    api.put<SavedAnswer>(`/api/settlements/${direction}/${id}`, body),
  remove: (direction: SettlementDirection, id: number) => api.del<SavedAnswer>(`/api/settlements/${direction}/${id}`),
}

export const ledgerApi = {
  list: (type: string, project_id: number) => api.get<Row[]>(`/api/ledgers/${type}`, { project_id }),
  create: (type: string, body: Row) => api.post<SavedAnswer>(`/api/ledgers/${type}`, body),
  update: (type: string, id: number, body: Row) =>
    type === 'partner-transactions-v2'
      ? api.put<SavedAnswer>(`/api/ledgers/v2/partner-transactions/${id}`, body)
      : api.put<SavedAnswer>(`/api/ledgers/${type}/${id}`, body),
  remove: (type: string, id: number) => api.del<SavedAnswer>(`/api/ledgers/${type}/${id}`),
  overview: (project_id: number) =>
    api.get<{ management_fee: Row; guarantee: Row }>('/api/ledgers/execution-overview', { project_id }),
  fields: () => api.get<LedgerFieldLists>('/api/ledgers/fields'),
}

export const taxApi = {
  summary: (project_id: number) => api.get<TaxSummaryAnswer>('/api/taxes/summary', { project_id }),
}

export const planningApi = {
  overview: (pid: number) => api.get<Row>(`/api/planning/${pid}/block-overview`),
  blocks: (pid: number) => api.get<Row[]>(`/api/planning/${pid}/blocks`),
  schemes: (pid: number) => api.get<Row[]>(`/api/planning/${pid}/block-schemes`),
  tree: (pid: number) => api.get<Row>(`/api/planning/${pid}/source-tree`),
  preview: (pid: number, content_base64: string) =>
    api.post<BillPreview>(`/api/planning/${pid}/blocks/xlsx-preview`, { content_base64 }),
  recheck: (pid: number, rows: PreviewRow[]) => api.post<BillPreview>(`/api/planning/${pid}/blocks/xlsx-recheck`, { rows }),
  confirm: (pid: number, rows: PreviewRow[], preview_token: string, replace: boolean) =>
    api.post<Row>(`/api/planning/${pid}/blocks/xlsx-confirm`, { rows, preview_token, replace }),
  depth: (pid: number, planning_depth: number) => api.put<Row>(`/api/planning/${pid}/planning-depth`, { planning_depth }),
  createScheme: (pid: number, body: Row) => api.post<{ id: number }>(`/api/planning/${pid}/block-schemes`, body),
  deleteScheme: (pid: number, id: number) => api.del<unknown>(`/api/planning/${pid}/block-schemes/${id}`),
  assign: (pid: number, body: Row) => api.post<Row>(`/api/planning/${pid}/blocks/assign-batch`, body),
  release: (pid: number, blockKey: string) => api.del<unknown>(releasePath(pid, blockKey)),
  manualBlock: (pid: number, block_name: string, source_item_ids: number[]) =>
    api.post<{ block_key: string }>(`/api/planning/${pid}/manual-blocks`, { block_name, source_item_ids }),
  reserve: (pid: number, amount: number) => api.put<{ amount: number }>(`/api/planning/${pid}/mechanical-reserve`, { amount }),
  recommendations: (pid: number) => api.get<{ recommendations: Row[] }>(`/api/planning/${pid}/material-recommendations`),
  scan: (pid: number) => api.post<{ recommendations: Row[] }>(`/api/planning/${pid}/material-recommendations/scan`),
  classify: (pid: number, id: number, body: Row) =>
    api.post<Row>(`/api/planning/${pid}/material-recommendations/${id}/classify`, body),
  candidates: (pid: number) => api.get<{ candidates: Row[]; eligibility_notice: string }>(`/api/planning/${pid}/ticket-tax/candidates`),
}
