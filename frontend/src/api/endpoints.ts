// The routes the pages call, one function each.
import { api } from './http'
import type {
  ApprovalRequest,
  ApprovalSettings,
  BalanceAnswer,
  ClassificationOption,
  ClosureStatus,
  ConfirmationItemInput,
  ConfirmationSettings,
  Confirmer,
  ContractTypeSetting,
  Layout,
  LedgerFieldLists,
  MeAnswer,
  RecycleBinItem,
  Row,
  SavedAnswer,
  SendCodeAnswer,
  SignInAnswer,
  TaxSummaryAnswer,
} from './types'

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

export const lifecycleApi = {
  recycleBin: () => api.get<{ items: RecycleBinItem[] }>('/api/projects/recycle-bin'),
  restore: (id: number) => api.post<SavedAnswer>(`/api/projects/${id}/restore`),
  purge: (id: number) =>
    api.del<SavedAnswer & { record_counts: Record<string, number> }>(`/api/projects/${id}/permanent`),
  closureStatus: (id: number) => api.get<ClosureStatus>(`/api/projects/${id}/closure-status`),
  close: (id: number) => api.post<SavedAnswer & { project_status?: string }>(`/api/projects/${id}/close`),
  reopen: (id: number, remark: string) =>
    api.post<SavedAnswer & { project_status?: string }>(`/api/projects/${id}/reopen`, { remark }),
  createArchive: (body: Row) => api.post<SavedAnswer>('/api/archive-records', body),
  updateArchive: (id: number, body: Row) => api.put<SavedAnswer>(`/api/archive-records/${id}`, body),
  removeArchive: (id: number) => api.del<SavedAnswer>(`/api/archive-records/${id}`),
  saveException: (body: Row) => api.post<SavedAnswer>('/api/exception-records', body),
  updateException: (id: number, body: Row) => api.put<SavedAnswer>(`/api/exception-records/${id}`, body),
  removeException: (id: number) => api.del<SavedAnswer>(`/api/exception-records/${id}`),
}

export const approvalApi = {
  settings: () => api.get<ApprovalSettings>('/api/company/approval-settings'),
  confirmation: () => api.get<ConfirmationSettings>('/api/company/data-confirmation-settings'),
  confirmers: () => api.get<{ items: Confirmer[] }>('/api/company/approval-confirmers'),
  saveAll: (approval_enabled: boolean, items: ConfirmationItemInput[]) =>
    api.put<{ approval: ApprovalSettings; data_confirmation: ConfirmationSettings }>(
      '/api/company/confirmation-settings',
      { approval_enabled, items },
    ),
  pending: (status = 'pending') => api.get<{ items: ApprovalRequest[] }>('/api/company/approval-requests', { status }),
  mine: () => api.get<{ items: ApprovalRequest[] }>('/api/company/approval-requests/mine'),
  approve: (id: number, comment: string) =>
    api.post<ApprovalRequest>(`/api/company/approval-requests/${id}/approve`, { comment }),
  reject: (id: number, comment: string) =>
    api.post<ApprovalRequest>(`/api/company/approval-requests/${id}/reject`, { comment }),
  withdraw: (id: number) => api.post<ApprovalRequest>(`/api/company/approval-requests/${id}/withdraw`),
}

export const settingsApi = {
  contractTypes: () => api.get<{ items: ContractTypeSetting[] }>('/api/settings/contract-types'),
  createContractType: (body: Row) => api.post<{ id: number; items: ContractTypeSetting[] }>('/api/settings/contract-types', body),
  updateContractType: (id: number, body: Row) =>
    api.put<{ id: number; items: ContractTypeSetting[] }>(`/api/settings/contract-types/${id}`, body),
  removeContractType: (id: number) =>
    api.del<{ id: number; items: ContractTypeSetting[] }>(`/api/settings/contract-types/${id}`),
  classifications: () => api.get<{ items: ClassificationOption[] }>('/api/settings/project-classifications'),
  createClassification: (body: Row) =>
    api.post<{ id: number; items: ClassificationOption[] }>('/api/settings/project-classifications', body),
  updateClassification: (id: number, body: Row) =>
    api.put<{ id: number; items: ClassificationOption[] }>(`/api/settings/project-classifications/${id}`, body),
  projectDefaults: () => api.get<Row>('/api/settings/project-defaults'),
  saveProjectDefaults: (body: Row) => api.put<Row>('/api/settings/project-defaults', body),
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
