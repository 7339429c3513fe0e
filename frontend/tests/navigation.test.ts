import { describe, expect, it } from 'vitest'
import type { ModuleFlags } from '../src/api/types'
import { buildNav, canUseModule, safeRedirect, startPath } from '../src/utils/navigation'

const all: ModuleFlags = { view: true, create: true, update: true, delete: true, export: true, approve: false, admin: false }
const none: ModuleFlags = { ...all, view: false, create: false, update: false, delete: false, export: false }

// A module summary as the server sends it: the entries of guarded modules
// already include what their aliases grant.
function perms(codes: string[]): Record<string, ModuleFlags> {
  const out: Record<string, ModuleFlags> = {}
  for (const c of ['DASHBOARD', 'BALANCE', 'BUSINESS_UP', 'BUSINESS_DOWN', 'LEDGER', 'TAX', 'PROJECT', 'BUSINESS'])
    out[c] = codes.includes(c) ? all : none
  return out
}

describe('navigation', () => {
  it('follows the default order and offers only the pages that exist', () => {
    expect(buildNav(null, undefined).map((e) => e.key)).toEqual([
      'dashboard',
      'balance',
      'businessUp',
      'businessDown',
      'ledgers',
      'taxSummary',
      'rules',
      'simulation',
      'projects',
      'burdenRisk',
      'finalSettlement',
      'settlementConfig',
      'closure',
      'planning',
      'recycleBin',
      'approvals',
      'companySettings',
    ])
  })

  it('applies the layout: order, hidden modules, labels and titles', () => {
    const nav = buildNav(
      {
        navOrder: ['projects', 'balance'],
        hiddenModules: ['ledgers'],
        navLabels: { balance: '资金余额' },
        pageTitles: { balance: '项目资金余额' },
      },
      undefined,
    )
    expect(nav.map((e) => e.key)).toEqual([
      'projects',
      'balance',
      'dashboard',
      'businessUp',
      'businessDown',
      'taxSummary',
      'rules',
      'burdenRisk',
      'simulation',
      'finalSettlement',
      'settlementConfig',
      'closure',
      'planning',
      'recycleBin',
      'approvals',
      'companySettings',
    ])
    expect(nav[1]).toMatchObject({ label: '资金余额', title: '项目资金余额' })
  })

  it('offers a page when the summary opens the module that guards its routes', () => {
    // A company with only the entry rows DASHBOARD and BUSINESS_DOWN: the
    // server's summary opens PROJECT and BUSINESS through its aliases.
    const nav = buildNav(null, perms(['DASHBOARD', 'BUSINESS_DOWN', 'PROJECT', 'BUSINESS', 'TAX']), false)
    expect(nav.map((e) => e.key)).toEqual([
      'dashboard', 'balance', 'businessUp', 'businessDown', 'taxSummary', 'rules', 'projects', 'burdenRisk', 'settlementConfig',
      'closure', 'planning', 'recycleBin',
    ])
    // An entry row alone does not open a page whose guard module is closed.
    expect(buildNav(null, perms(['DASHBOARD']), false).map((e) => e.key)).toEqual([])
    expect(buildNav(null, {}, false)).toEqual([])
  })

  it('offers the company pages to every person of a company, and to nobody else', () => {
    expect(buildNav(null, {}, true).map((e) => e.key)).toEqual(['approvals', 'companySettings'])
    expect(buildNav(null, {}, true, true).map((e) => e.key)).toEqual(['safety', 'approvals', 'companySettings', 'members', 'auditLog'])
    expect(buildNav({ hiddenModules: ['companySettings'] }, {}, true).map((e) => e.key)).toEqual(['approvals'])
    expect(buildNav(null, undefined, false).some((e) => e.key === 'approvals')).toBe(false)
  })

  it('reads module actions from the guard module of the summary', () => {
    const p = perms(['BUSINESS_UP', 'BUSINESS'])
    expect(canUseModule(p, 'BUSINESS')).toBe(true)
    expect(canUseModule(p, 'LEDGER')).toBe(false)
    expect(canUseModule({ PROJECT: { ...all, delete: false } }, 'PROJECT', 'delete')).toBe(false)
    expect(canUseModule(undefined, 'PROJECT', 'delete')).toBe(true)
  })

  it('starts on the default view, or the project list until a project is chosen', () => {
    const nav = buildNav(null, undefined)
    expect(startPath(nav, null, 7)).toBe('/project/7/dashboard')
    expect(startPath(nav, { defaultView: 'balance' }, 7)).toBe('/project/7/balance')
    expect(startPath(nav, null, null)).toBe('/projects')
    expect(startPath([], null, 7)).toBe('/no-access')
  })
})

describe('sign-in redirect', () => {
  it('returns only to in-app paths', () => {
    expect(safeRedirect('/project/7/balance')).toBe('/project/7/balance')
    expect(safeRedirect('//evil.example/x')).toBeNull()
    expect(safeRedirect('https://evil.example')).toBeNull()
    expect(safeRedirect('/login?reason=x')).toBeNull()
    expect(safeRedirect('/')).toBeNull()
    expect(safeRedirect(undefined)).toBeNull()
  })
})
