import { createRouter, createWebHashHistory } from 'vue-router'
import { setUnauthorizedHandler } from './api/http'
import { errorText } from './api/errors'
import { endSession, isSignedIn, navEntries, restoreSession, session } from './stores/session'
import { startPath } from './utils/navigation'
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
          path: 'project/:projectId(\\d+)/tax-summary',
          name: 'taxSummary',
          component: () => import('./views/TaxSummaryView.vue'),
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
  if (!isSignedIn()) return { name: 'login' }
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
