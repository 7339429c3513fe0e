// Navigation from the layout document and the person's module permissions.
import type { Layout, ModuleFlags } from '../api/types'

export interface NavDefinition {
  key: string
  label: string
  module: string
  // The module its routes are guarded with. The server's module summary has
  // already applied its aliases to it (a "DASHBOARD" row also opens "PROJECT"
  // routes), so the page reads that entry and keeps no copy of the aliases.
  // "" for company pages open to every person of a company.
  guard: string
  // The page needs a selected project.
  projectScoped: boolean
  // Only the company administrator has the page.
  adminOnly?: boolean
  // Path segment of the page under /project/:id (or the whole path).
  path: string
}

// The pages this front end offers, keyed as the layout document names them.
// Keys of the layout without a page here are not offered.
export const NAV_DEFINITIONS: NavDefinition[] = [
  { key: 'dashboard', label: '项目看板', module: 'DASHBOARD', guard: 'PROJECT', projectScoped: true, path: 'dashboard' },
  { key: 'balance', label: '项目余额', module: 'BALANCE', guard: 'PROJECT', projectScoped: true, path: 'balance' },
  { key: 'businessUp', label: '对上业务', module: 'BUSINESS_UP', guard: 'BUSINESS', projectScoped: true, path: 'business-up' },
  { key: 'businessDown', label: '对下业务', module: 'BUSINESS_DOWN', guard: 'BUSINESS', projectScoped: true, path: 'business-down' },
  { key: 'ledgers', label: '专项台账', module: 'LEDGER', guard: 'LEDGER', projectScoped: true, path: 'ledgers' },
  { key: 'taxSummary', label: '税费汇总', module: 'TAX', guard: 'TAX', projectScoped: true, path: 'tax-summary' },
  { key: 'rules', label: '经营规则', module: 'PROJECT', guard: 'PROJECT', projectScoped: true, path: 'rules' },
  { key: 'burdenRisk', label: '税负风险', module: 'TAX', guard: 'TAX', projectScoped: true, path: 'burden-risk' },
  { key: 'simulation', label: '付款测算', module: 'SIMULATION', guard: 'SIMULATION', projectScoped: true, path: 'payment-simulation' },
  { key: 'finalSettlement', label: '结清测算', module: 'SIMULATION', guard: 'SIMULATION', projectScoped: true, path: 'final-settlement' },
  { key: 'settlementConfig', label: '结算配置', module: 'PROJECT', guard: 'PROJECT', projectScoped: true, path: 'settlement-config' },
  { key: 'closure', label: '收口与资料', module: 'PROJECT', guard: 'PROJECT', projectScoped: true, path: 'closure' },
  { key: 'planning', label: '清单策划', module: 'PLANNING', guard: 'BUSINESS', projectScoped: true, path: 'planning' },
  { key: 'projects', label: '项目管理', module: 'PROJECT', guard: 'PROJECT', projectScoped: false, path: 'projects' },
  { key: 'recycleBin', label: '项目回收站', module: 'PROJECT', guard: 'PROJECT', projectScoped: false, path: 'recycle-bin' },
  { key: 'approvals', label: '数据确认', module: 'APPROVAL', guard: '', projectScoped: false, path: 'approvals' },
  { key: 'companySettings', label: '公司设置', module: 'COMPANY', guard: '', projectScoped: false, path: 'company-settings' },
  { key: 'safety', label: '数据备份', module: 'SAFETY', guard: '', projectScoped: false, path: 'safety', adminOnly: true },
  { key: 'members', label: '公司成员', module: 'COMPANY', guard: '', projectScoped: false, path: 'members', adminOnly: true },
  { key: 'auditLog', label: '操作日志', module: 'AUDIT', guard: '', projectScoped: false, path: 'audit-log', adminOnly: true },
]

export const DEFAULT_NAV_ORDER = [
  'dashboard',
  'balance',
  'businessUp',
  'businessDown',
  'ledgers',
  'taxSummary',
  'rules',
  'simulation',
  'taxFeeTool',
  'projects',
  'reports',
  'safety',
]

export const DEFAULT_METRIC_ORDER = [
  'contractAmount',
  'receiptAmount',
  'paymentAmount',
  'availableBalance',
  'vatOffsetBalance',
]

// undefined: the server sent no module summary (every page is offered; the
// server still guards each route). An empty summary offers nothing. `guard`
// is the module a route is guarded with, read from the server's summary.
export function canUseModule(
  permissions: Record<string, ModuleFlags> | undefined,
  guard: string,
  action: keyof ModuleFlags = 'view',
): boolean {
  if (!permissions) return true
  return Boolean(permissions[guard]?.[action])
}

export interface NavEntry extends NavDefinition {
  title: string
}

function textOf(map: unknown, key: string): string | undefined {
  if (!map || typeof map !== 'object') return undefined
  const v = (map as Record<string, unknown>)[key]
  return typeof v === 'string' && v.trim() ? v.trim() : undefined
}

function stringList(value: unknown, fallback: string[]): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : fallback
}

export function buildNav(
  layout: Layout | null,
  permissions: Record<string, ModuleFlags> | undefined,
  hasCompany = true,
  isAdmin = false,
): NavEntry[] {
  const order = stringList(layout?.navOrder, DEFAULT_NAV_ORDER)
  const hidden = new Set(stringList(layout?.hiddenModules, []))
  // Pages missing from a customised order still come after the ordered ones.
  const keys = [...order, ...NAV_DEFINITIONS.map((d) => d.key).filter((k) => !order.includes(k))]
  const seen = new Set<string>()
  const out: NavEntry[] = []
  for (const key of keys) {
    if (seen.has(key) || hidden.has(key)) continue
    seen.add(key)
    const def = NAV_DEFINITIONS.find((d) => d.key === key)
    if (!def) continue
    if (def.guard ? !canUseModule(permissions, def.guard) : !hasCompany) continue
    if (def.adminOnly && !isAdmin) continue
    const label = textOf(layout?.navLabels, key) ?? def.label
    out.push({ ...def, label, title: textOf(layout?.pageTitles, key) ?? label })
  }
  return out
}

export function navPath(entry: NavDefinition, projectId: number | null): string {
  if (!entry.projectScoped) return `/${entry.path}`
  return projectId ? `/project/${projectId}/${entry.path}` : '/projects'
}

// The first page after sign-in: the layout's default view when offered.
export function startPath(nav: NavEntry[], layout: Layout | null, projectId: number | null): string {
  if (nav.length === 0) return '/no-access'
  const preferred = typeof layout?.defaultView === 'string' ? layout.defaultView : 'dashboard'
  const entry = nav.find((e) => e.key === preferred) ?? nav[0]
  if (entry.projectScoped && !projectId) {
    const projects = nav.find((e) => e.key === 'projects')
    return projects ? '/projects' : navPath(entry, projectId)
  }
  return navPath(entry, projectId)
}

// Where to go after sign-in when the person came by a link: an in-app path
// only (never another site, never the sign-in page itself).
export function safeRedirect(value: unknown): string | null {
  if (typeof value !== 'string' || !value.startsWith('/') || value.startsWith('//')) return null
  if (value === '/' || value.startsWith('/login')) return null
  return value
}
