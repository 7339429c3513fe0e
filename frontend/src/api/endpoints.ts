// The routes the pages call, one function each.
import { api } from './http'
import type {
  IdentityAnswer,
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
  SectionPreview,
  SectionView,
  SendCodeAnswer,
  SignInAnswer,
  SupportSentAnswer,
  SupportThreadAnswer,
  TaxSummaryAnswer,
} from './types'
import type { RuleSection } from '../utils/ruleSections'
import { releasePath, type BillPreview, type PreviewRow } from '../utils/planning'

const signIn = { keepSessionOn401: true }

export const authApi = {
  sendCode: (phone: string, purpose: 'login' | 'register' | 'reset') =>
    api.post<SendCodeAnswer>('/api/auth/send-code', { phone, purpose }, signIn),
  login: (phone: string, password: string) => api.post<SignInAnswer | IdentityAnswer>('/api/auth/login', { phone, password }, signIn),
  smsLogin: (phone: string, code: string, request_id: string) =>
    api.post<SignInAnswer | IdentityAnswer>('/api/auth/sms-login', { phone, code, request_id }, signIn),
  register: (body: Row) => api.post<SignInAnswer | IdentityAnswer>('/api/auth/register', body, signIn),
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

export const ruleApi = {
  sections: (id: number) =>
    api.get<{ project_id: number; confirmation_enabled: boolean; items: RuleSection[] }>(`/api/projects/${id}/rule-sections`),
  save: (id: number, code: string, values: Row) =>
    api.put<{ message: string; items: RuleSection[] }>(`/api/projects/${id}/rule-sections/${code}`, { values }),
  confirm: (id: number, code: string, note = '') =>
    api.post<{ message: string; items: RuleSection[] }>(`/api/projects/${id}/rule-sections/${code}/confirm`, { note }),
  confirmAll: (id: number, note = '') => api.post<Row>(`/api/projects/${id}/business-rules/confirm`, { note }),
}

export const safetyApi = {
  info: () => api.get<Row>('/api/safety/local-info'),
  backups: () => api.get<Row[]>('/api/safety/backups'),
  backup: () => api.post<Row & { message: string }>('/api/safety/backup'),
  restore: (fileName: string, password: string) =>
    api.post<{ message: string; restored_from: string }>(`/api/safety/restore/${encodeURIComponent(fileName)}`, { password }),
  migrationNote: () => api.get<{ steps: string[] }>('/api/safety/migration-note'),
}

export const auditApi = {
  logs: (query: { module?: string; q?: string; from?: string; to?: string; page: number; page_size: number }) =>
    api.get<{ items: Row[]; total: number; page: number; page_size: number }>('/api/audit/logs', query),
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

export const sectionApi = {
  view: (project_id: number, section: string) =>
    api.get<SectionView>(`/api/v4/projects/${project_id}/business/${section}`),
  preview: (project_id: number, section: string, body: Row, record_id?: number) =>
    api.post<SectionPreview>(`/api/v4/projects/${project_id}/business/${section}/preview`, body, {
      query: record_id ? { record_id } : undefined,
    }),
  create: (project_id: number, section: string, body: Row) =>
    api.post<SavedAnswer>(`/api/v4/projects/${project_id}/business/${section}`, body),
  update: (project_id: number, section: string, id: number, body: Row) =>
    api.put<SavedAnswer>(`/api/v4/projects/${project_id}/business/${section}/${id}`, body),
  remove: (project_id: number, section: string, id: number) =>
    api.del<SavedAnswer>(`/api/v4/projects/${project_id}/business/${section}/${id}`),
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

export const analysisApi = {
  dashboard: (id: number) => api.get<Row>(`/api/projects/${id}/dashboard`),
  burdenRisk: (project_id: number) => api.get<Row>('/api/taxes/burden-risk', { project_id }),
  settlementModes: () => api.get<Row>('/api/settlement-modes'),
  settlementConfig: (id: number) => api.get<Row>(`/api/projects/${id}/settlement-config`),
  saveSettlementConfig: (id: number, body: Row) => api.put<Row>(`/api/projects/${id}/settlement-config`, body),
  previewSettlementConfig: (id: number, body: Row) => api.post<Row>(`/api/projects/${id}/settlement-preview`, body),
}

export const simulationApi = {
  payment: (body: Row) => api.post<Row>('/api/payment-simulation', body),
  finalSettlement: (body: Row) => api.post<Row>('/api/final-settlement', body),
  scheme: (id: number, page: string) => api.get<Row>(`/api/projects/${id}/simulation-schemes/${page}`),
  createScheme: (id: number, page: string, body: Row) => api.post<Row>(`/api/projects/${id}/simulation-schemes/${page}`, body),
  updateScheme: (id: number, page: string, body: Row) => api.put<Row>(`/api/projects/${id}/simulation-schemes/${page}`, body),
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
  ticketTax: (pid: number, body: Record<string, unknown>) => api.post<Row>(`/api/planning/${pid}/ticket-tax/preview`, body),
}

export const supportApi = {
  send: (body: { content: string; name?: string; phone?: string; thread_token?: string }) =>
    api.post<SupportSentAnswer>('/api/support/messages', body),
  thread: (token: string) =>
    api.get<SupportThreadAnswer>(`/api/support/threads/by-token/${encodeURIComponent(token)}/messages`),
}

export const softwareUpdateApi = {
  current: () => api.get<import('./types').SoftwareUpdateStatus>('/api/software-update/current'),
}

export const identityApi = {
  selectCompany: (identity_token: string, workspace_id: string) =>
    api.post<IdentityAnswer>('/api/auth/select-company', { identity_token, workspace_id }, signIn),
  switchCompany: (identity_token: string, workspace_id: string) =>
    api.post<IdentityAnswer>('/api/auth/switch-company', { identity_token, workspace_id }, signIn),
  selectDataLocation: (identity_token: string, data_location: 'local' | 'cloud') =>
    api.post<IdentityAnswer>('/api/auth/select-data-location', { identity_token, data_location }, signIn),
  connectData: (identity_token: string) => api.post<IdentityAnswer>('/api/auth/connect-data', { identity_token }, signIn),
  createLocalWorkspace: (identity_token: string) =>
    api.post<{ success: boolean; message: string }>('/api/local-workspace/create-empty', { identity_token }, signIn),
  logout: (identity_token: string) => api.post<{ success: boolean }>('/api/auth/identity-logout', { identity_token }, signIn),
}

export const memberApi = {
  list: () => api.get<{ items: Row[] }>('/api/company/users'),
  create: (body: Row) => api.post<Row>('/api/company/users', body),
  update: (id: number, body: Row) => api.put<Row>(`/api/company/users/${id}`, body),
  remove: (id: number) => api.del<Row>(`/api/company/users/${id}`),
  branding: () => api.get<Row>('/api/company/branding'),
  rename: (company_name: string) => api.put<Row>('/api/company/branding', { company_name }),
  removeLogo: () => api.del<Row>('/api/company/branding/logo'),
  transferCandidates: () => api.get<Row>('/api/company/admin-transfer/candidates'),
  transferCode: (target_account_id: string) => api.post<Row>('/api/company/admin-transfer/code', { target_account_id }),
  transfer: (body: Row) => api.post<Row>('/api/company/admin-transfer', body),
}
