import { createRouter, createWebHashHistory } from 'vue-router'
import { setUnauthorizedHandler } from './api/http'
import { errorText } from './api/errors'
import { endSession, isSignedIn, navEntries, restoreSession, session } from './stores/session'
import { safeRedirect, startPath } from './utils/navigation'
import LoginView from './views/LoginView.vue'

export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/login', name: 'login', component: LoginView, meta: { public: true } },
    {
      path: '/',
      component: () => import('./layouts/WorkbenchLayout.vue'),
      children: [
        { path: '', name: 'home', component: { render: () => null } },
        { path: 'projects', name: 'projects', component: () => import('./views/ProjectsView.vue') },
        { path: 'no-access', name: 'no-access', component: () => import('./views/NoAccessView.vue') },
        { path: 'approvals', name: 'approvals', component: () => import('./views/ApprovalsView.vue') },
        { path: 'safety', name: 'safety', component: () => import('./views/SafetyView.vue') },
        { path: 'audit-log', name: 'auditLog', component: () => import('./views/AuditLogView.vue') },
        { path: 'recycle-bin', name: 'recycleBin', component: () => import('./views/RecycleBinView.vue') },
        { path: 'members', name: 'members', component: () => import('./views/MembersView.vue') },
        {
          path: 'company-settings',
          name: 'companySettings',
          component: () => import('./views/CompanySettingsView.vue'),
        },
        {
          path: 'project/:projectId(\\d+)/dashboard',
          name: 'dashboard',
          component: () => import('./views/DashboardView.vue'),
        },
        {
          path: 'project/:projectId(\\d+)/balance',
          name: 'balance',
          component: () => import('./views/BalanceView.vue'),
        },
        {
          path: 'project/:projectId(\\d+)/business-up',
          name: 'businessUp',
          component: () => import('./views/BusinessView.vue'),
          props: { side: 'up' },
        },
        {
          path: 'project/:projectId(\\d+)/business-down',
          name: 'businessDown',
          component: () => import('./views/BusinessView.vue'),
          props: { side: 'down' },
        },
        {
          path: 'project/:projectId(\\d+)/ledgers',
          name: 'ledgers',
          component: () => import('./views/LedgersView.vue'),
        },
        {
          path: 'project/:projectId(\\d+)/rules',
          name: 'rules',
          component: () => import('./views/RuleSectionsView.vue'),
        },
        {
          path: 'project/:projectId(\\d+)/closure',
          name: 'closure',
          component: () => import('./views/ClosureView.vue'),
        },
        {
          path: 'project/:projectId(\\d+)/tax-summary',
          name: 'taxSummary',
          component: () => import('./views/TaxSummaryView.vue'),
        },
        { path: 'project/:projectId(\\d+)/burden-risk', name: 'burdenRisk', component: () => import('./views/BurdenRiskView.vue') },
        {
          path: 'project/:projectId(\\d+)/payment-simulation',
          name: 'simulation',
          component: () => import('./views/SimulationView.vue'),
          props: { kind: 'payment' },
        },
        {
          path: 'project/:projectId(\\d+)/final-settlement',
          name: 'finalSettlement',
          component: () => import('./views/SimulationView.vue'),
          props: { kind: 'final' },
        },
        {
          path: 'project/:projectId(\\d+)/settlement-config',
          name: 'settlementConfig',
          component: () => import('./views/SettlementConfigView.vue'),
        },
        {
          path: 'project/:projectId(\\d+)/planning',
          name: 'planning',
          component: () => import('./views/PlanningView.vue'),
        },
      ],
    },
    { path: '/:pathMatch(.*)*', redirect: '/' },
  ],
})

// A 401 from any route ends the session and returns to sign-in with the
// server's reason.
setUnauthorizedHandler((message) => {
  endSession()
  if (router.currentRoute.value.name !== 'login') void router.replace({ name: 'login', query: { reason: message } })
})

router.beforeEach(async (to) => {
  if (to.meta.public) return true
  if (!isSignedIn()) return safeRedirect(to.fullPath) ? { name: 'login', query: { redirect: to.fullPath } } : { name: 'login' }
  if (!session.me) {
    try {
      await restoreSession()
    } catch (err) {
      endSession()
      return { name: 'login', query: { reason: errorText(err) } }
    }
  }
  if (to.name === 'home') return startPath(navEntries.value, session.layout, session.projectId)
  // A page the person may not use is not offered, nor reachable by address.
  const entry = navEntries.value.find((e) => e.key === to.name)
  if (to.name !== 'no-access' && to.name !== 'projects' && !entry) return startPath(navEntries.value, session.layout, session.projectId)
  if (to.name === 'projects' && !navEntries.value.some((e) => e.key === 'projects'))
    return startPath(navEntries.value, session.layout, session.projectId)
  return true
})
