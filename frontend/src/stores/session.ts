// The signed-in person, their company, permissions and the layout document.
import { computed, reactive } from 'vue'
import { approvalApi, authApi, designApi, healthApi, projectApi } from '../api/endpoints'
import { ApiRequestError } from '../api/errors'
import { getToken, setToken } from '../api/http'
import type { IdentityAnswer, IdentityCompany, Layout, MeAnswer, SignInAnswer } from '../api/types'
import { isConfirmer } from '../utils/approvals'
import { buildNav, canUseModule } from '../utils/navigation'

const PROJECT_KEY = 'settlement.projectId'
export const DEFAULT_APP_NAME = 'Talvenor项目经营结算系统'

interface SessionState {
  me: MeAnswer | null
  layout: Layout | null
  appName: string
  projectId: number | null
  projectName: string
}

function storedProjectId(): number | null {
  try {
    const v = Number(sessionStorage.getItem(PROJECT_KEY))
    return Number.isInteger(v) && v > 0 ? v : null
  } catch {
    return null
  }
}

export const session = reactive<SessionState>({
  me: null,
  layout: null,
  appName: DEFAULT_APP_NAME,
  projectId: storedProjectId(),
  projectName: '',
})

export const navEntries = computed(() =>
  buildNav(
    session.layout,
    session.me?.module_permissions,
    Boolean(session.me?.company),
    Boolean(session.me?.company) && session.me?.user.role === 'company_admin',
  ),
)

export function isSignedIn(): boolean {
  return Boolean(getToken())
}

export function selectProject(id: number | null, name = ''): void {
  session.projectId = id
  session.projectName = name
  try {
    if (id) sessionStorage.setItem(PROJECT_KEY, String(id))
    else sessionStorage.removeItem(PROJECT_KEY)
  } catch {
    /* memory only */
  }
}

export async function loadAppName(): Promise<void> {
  try {
    const h = await healthApi.health()
    if (h?.app) session.appName = h.app
  } catch {
    /* the default name stays */
  }
}

// The layout document needs the DESIGN module, which ordinary companies do
// not have: without it the default layout applies, and the document is not
// asked for.
async function loadLayout(): Promise<void> {
  if (!canUseModule(session.me?.module_permissions, 'DESIGN')) {
    session.layout = null
    return
  }
  try {
    session.layout = await designApi.layout()
  } catch (err) {
    if (err instanceof ApiRequestError && (err.status === 403 || err.status === 404)) session.layout = null
    else throw err
  }
}

export async function startSession(answer: SignInAnswer): Promise<void> {
  setToken(answer.token)
  session.me = { ...answer }
  await loadLayout()
}

// The identity session of a sign-in through the account service (kept for
// switching companies and signing out there); none for local sign-ins.
const IDENTITY_KEY = 'settlement.identity'
function storedIdentity(): { token: string; companies: IdentityCompany[] } {
  try {
    const raw = typeof sessionStorage === 'undefined' ? null : sessionStorage.getItem(IDENTITY_KEY)
    if (raw) return JSON.parse(raw)
  } catch {
    /* unreadable: none */
  }
  return { token: '', companies: [] }
}
export const identity = reactive(storedIdentity())

export function rememberIdentity(answer: IdentityAnswer): void {
  identity.token = answer.identity_token
  identity.companies = answer.companies ?? []
  if (typeof sessionStorage !== 'undefined') sessionStorage.setItem(IDENTITY_KEY, JSON.stringify(identity))
}

export function forgetIdentity(): void {
  identity.token = ''
  identity.companies = []
  if (typeof sessionStorage !== 'undefined') sessionStorage.removeItem(IDENTITY_KEY)
}

// Starts with a business token handed out by a data connection (sign-in
// through the account service).
export async function startWithToken(token: string): Promise<void> {
  setToken(token)
  await restoreSession()
}

// Re-reads who is signed in (page reload with a kept token).
export async function restoreSession(): Promise<void> {
  session.me = await authApi.me()
  await loadLayout()
}

export function endSession(): void {
  setToken(null)
  session.me = null
  session.layout = null
  selectProject(null)
}

// The projects the person can see, for the project switcher.
export const projects = reactive<{ list: { id: number; project_no: string; project_name: string }[]; loaded: boolean }>({
  list: [],
  loaded: false,
})

export async function reloadProjects(): Promise<void> {
  const rows = await projectApi.list()
  projects.list = rows.map((r) => ({
    id: Number(r.id),
    project_no: String(r.project_no ?? ''),
    project_name: String(r.project_name ?? ''),
  }))
  projects.loaded = true
  const current = projects.list.find((p) => p.id === session.projectId)
  if (current) session.projectName = current.project_name
  else if (session.projectId) selectProject(null)
}

// Requests waiting for the person's confirmation (the navigation badge);
// 0 for people who do not confirm.
export const approvals = reactive<{ pending: number }>({ pending: 0 })

export async function refreshPendingCount(): Promise<void> {
  if (!isConfirmer(session.me)) {
    approvals.pending = 0
    return
  }
  try {
    approvals.pending = (await approvalApi.pending('pending')).items.length
  } catch {
    /* the badge keeps its last count; the page shows the error */
  }
}
