// End-to-end run of the front end against a real settlement-server on a
// fresh data directory, driven by Debian's Chromium through playwright-core.
//
// The server binary is build/test/settlement-server, else
// build/release/settlement-server; without either the run is skipped.
// A step whose server routes are not there yet (they answer 404) is skipped
// with its reason; every other step must pass.
import { spawn, spawnSync } from 'node:child_process'
import { pbkdf2Sync, randomBytes } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { assert, freePort } from './lib.mjs'
import { initialScriptSize } from './bundle-size.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const frontendDir = join(here, '..')
const repoDir = join(frontendDir, '..')
const artifacts = join(frontendDir, 'test-results')
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium'

function findServer() {
  if (process.env.SETTLEMENT_SERVER) return process.env.SETTLEMENT_SERVER
  for (const dir of ['test', 'release']) {
    const p = join(repoDir, 'build', dir, 'settlement-server')
    if (existsSync(p)) return p
  }
  return null
}

// The release-service stand-in beside the server binary, on a free port and
// a fresh data folder; null when it is not built.
let releaseBase = null
async function startReleaseService(server) {
  const bin = join(dirname(server), 'release-service')
  if (!existsSync(bin)) return null
  const dir = mkdtempSync(join(tmpdir(), 'settlement-e2e-releases-'))
  const port = await freePort()
  const child = spawn(bin, ['--port', String(port), '--data', dir], { stdio: 'ignore' })
  releaseBase = `http://127.0.0.1:${port}`
  await waitForHealth(releaseBase, child)
  return { child, dir }
}


async function waitForHealth(base, child, seconds = 60) {
  const deadline = Date.now() + seconds * 1000
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`settlement-server ended early with code ${child.exitCode}`)
    try {
      const r = await fetch(`${base}/api/health`)
      if (r.ok) return
    } catch {
      /* not listening yet */
    }
    await new Promise((r) => setTimeout(r, 200))
  }
  throw new Error('settlement-server did not answer /api/health in time')
}

// A route is there when an anonymous call gets anything but 404 (protected
// routes answer 401, public ones 422 for an empty body).
async function routePresent(base, method, path) {
  const r = await fetch(`${base}${path}`, {
    method,
    headers: method === 'GET' ? {} : { 'Content-Type': 'application/json' },
    body: method === 'GET' ? undefined : '{}',
  })
  return r.status !== 404
}

const ROUTES = {
  signIn: [
    ['POST', '/api/auth/send-code'],
    ['POST', '/api/auth/register'],
    ['GET', '/api/auth/me'],
  ],
  projects: [
    ['GET', '/api/projects'],
    ['POST', '/api/projects'],
    ['GET', '/api/units'],
  ],
  records: [
    ['GET', '/api/business-records?project_id=1'],
    ['POST', '/api/business-records'],
  ],
  balance: [['GET', '/api/projects/1/balance']],
  dashboard: [['GET', '/api/projects/1/dashboard']],
  analysis: [
    ['GET', '/api/taxes/burden-risk?project_id=1'],
    ['GET', '/api/projects/1/settlement-config'],
  ],
  simulation: [
    ['POST', '/api/payment-simulation'],
    ['GET', '/api/projects/1/simulation-schemes/actual-balance-payment'],
  ],
  taxes: [['GET', '/api/taxes/summary?project_id=1']],
  ledgers: [['GET', '/api/ledgers/tax-records?project_id=1']],
  rules: [['GET', '/api/projects/1/rule-sections']],
  safety: [
    ['GET', '/api/safety/backups'],
    ['GET', '/api/audit/logs'],
  ],
  approvals: [
    ['GET', '/api/company/approval-settings'],
    ['GET', '/api/company/approval-requests'],
  ],
  sections: [['GET', '/api/v4/projects/1/business/downstream-payment']],
  lifecycle: [
    ['GET', '/api/projects/recycle-bin'],
    ['GET', '/api/projects/1/closure-status'],
    ['POST', '/api/archive-records'],
  ],
  planning: [
    ['POST', '/api/planning/1/blocks/xlsx-preview'],
    ['POST', '/api/planning/1/blocks/xlsx-confirm'],
  ],
  reports: [
    ['GET', '/api/reports'],
    ['POST', '/api/reports/project-package.xlsx'],
  ],
  support: [['POST', '/api/support/messages']],
}

async function missingRoutes(base, names) {
  const missing = []
  for (const name of names)
    for (const [method, path] of ROUTES[name]) if (!(await routePresent(base, method, path))) missing.push(`${method} ${path}`)
  return missing
}

const results = []
function record(name, status, note = '') {
  results.push({ name, status, note })
  const mark = status === 'passed' ? 'ok  ' : status === 'skipped' ? 'skip' : 'FAIL'
  console.log(`${mark} ${name}${note ? ` — ${note}` : ''}`)
}


function money(text) {
  const cleaned = String(text).replace(/[￥¥,\s]/g, '')
  const n = Number(cleaned === '' ? 0 : cleaned)
  assert(Number.isFinite(n), `not an amount: "${text}"`)
  return n
}

const cents = (n) => Math.round(n * 100)

async function shot(page, name) {
  await page.locator('.el-loading-mask').first().waitFor({ state: 'detached' }).catch(() => undefined)
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true, animations: 'disabled' })
}

// Element Plus helpers.
async function chooseOption(page, select, text) {
  await select.click()
  const option = page.locator('.el-select-dropdown__item:visible', { hasText: text }).first()
  await option.click()
}

// Types into an amount field the way a person does: a click somewhere in the
// field (which shows "0.00" or an earlier amount), the digits, then Tab.
async function fillMoney(scope, field, value) {
  const input = scope.locator(`[data-field="${field}"] input`).first()
  const box = await input.boundingBox()
  await input.click({ position: { x: Math.max(4, (box?.width ?? 40) / 3), y: (box?.height ?? 20) / 2 } })
  await input.page().keyboard.type(String(value))
  await input.page().keyboard.press('Tab')
}

function dialog(page, title) {
  return page.getByRole('dialog', { name: title })
}

async function balanceFigures(page) {
  await page.locator('[data-test="balance-table"]').waitFor()
  await page.locator('.el-loading-mask').first().waitFor({ state: 'detached' }).catch(() => undefined)
  const available = money((await page.locator('[data-test="available-balance"] .value').innerText()).trim())
  const row = (code) => page.locator(`tr.item-${code}`)
  const cell = async (code, col) => money((await row(code).locator(`[data-col="${col}"]`).innerText()).trim())
  return {
    available,
    receipt: await cell('upstream_receipt', 'increase'),
    receiptRunning: await cell('upstream_receipt', 'running'),
    fee: await cell('management_fee', 'decrease'),
    guarantee: await cell('guarantee_balance', 'decrease'),
    tax: await cell('project_tax', 'decrease'),
    prepaid: await cell('company_project_prepayment', 'decrease'),
    receiptLabel: (await row('upstream_receipt').locator('.item-label').innerText()).trim(),
  }
}

// A person of the registered company written straight into the server's
// database, as the server tests seed people (no route creates members yet):
// a local account with a password hash in the stored format.
function seedPerson(dataDir, adminPhone, phone, password, name, businessRole) {
  const salt = randomBytes(16)
  const hash = `pbkdf2_sha256$1000$${salt.toString('hex')}$${pbkdf2Sync(password, salt, 1000, 32, 'sha256').toString('hex')}`
  const sql =
    'INSERT INTO auth_users (customer_company_id, name, phone, password_hash, role, business_role, data_scope, status) ' +
    `SELECT customer_company_id, '${name}', '${phone}', '${hash}', 'staff', '${businessRole}', 'company', 'active' ` +
    `FROM auth_users WHERE phone = '${adminPhone}';`
  const r = spawnSync('sqlite3', [join(dataDir, 'project_settlement.db'), sql], { encoding: 'utf8' })
  assert(r.status === 0, `seeding a person failed: ${r.stderr || r.error}`)
}

async function signOut(page) {
  await page.locator('.user').click()
  await page.getByText('退出登录').click()
  await page.getByRole('tab', { name: '密码登录' }).waitFor()
}

async function signIn(page, phone, password) {
  await page.locator('input[name="phone"]').fill(phone)
  await page.locator('input[name="password"]').fill(password)
  await page.locator('[data-test="submit"]').click()
  await page.locator('[data-nav]').first().waitFor()
}

async function main() {
  const server = findServer()
  if (!server) {
    console.log('e2e skipped: no settlement-server in build/test or build/release (build one to run the browser tests)')
    console.log('0 passed, 0 failed, 1 skipped')
    return 0
  }
  const indexHtml = join(repoDir, 'app', 'static', 'v4', 'index.html')
  if (!existsSync(indexHtml) || !readFileSync(indexHtml, 'utf8').includes('/static/v4/assets/')) {
    console.error('e2e: the front end is not built into app/static/v4 (run npm run build)')
    console.log('0 passed, 1 failed')
    return 1
  }
  if (!existsSync(CHROMIUM)) {
    console.log(`e2e skipped: ${CHROMIUM} is missing`)
    console.log('0 passed, 0 failed, 1 skipped')
    return 0
  }
  const size = initialScriptSize()
  console.log(`initial script of /v4: gzip ${(size.gzip / 1024).toFixed(1)} KB`)
  mkdirSync(artifacts, { recursive: true })

  const dataDir = mkdtempSync(join(tmpdir(), 'settlement-e2e-data-'))
  const profileDir = mkdtempSync(join(tmpdir(), 'settlement-e2e-profile-'))
  const port = await freePort()
  const base = `http://127.0.0.1:${port}`
  const serverLog = []
  const releases = await startReleaseService(server)
  const child = spawn(server, ['--host', '127.0.0.1', '--port', String(port)], {
    env: {
      ...process.env,
      ...(releaseBase ? { PROJECT_SETTLEMENT_SOFTWARE_RELEASE_URL: releaseBase } : {}),
      APP_ENV: 'test',
      DEV_AUTH_SHOW_VERIFICATION_CODE: '1',
      PROJECT_SETTLEMENT_DATA_DIR: dataDir,
      SETTLEMENT_BASE_DIR: repoDir,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  child.stdout.on('data', (d) => serverLog.push(String(d)))
  child.stderr.on('data', (d) => serverLog.push(String(d)))

  let context
  try {
    await waitForHealth(base, child)
    context = await chromium.launchPersistentContext(profileDir, {
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
      viewport: { width: 1366, height: 820 },
      locale: 'zh-CN',
    })
    const page = context.pages()[0] ?? (await context.newPage())
    page.setDefaultTimeout(15000)
    const pageErrors = []
    page.on('pageerror', (e) => pageErrors.push(String(e)))
    await runSteps(page, base, dataDir)
    if (pageErrors.length) record('页面脚本无异常', 'failed', pageErrors.join(' | '))
    else record('页面脚本无异常', 'passed')
  } catch (err) {
    record('e2e 运行', 'failed', String(err?.stack ?? err))
  } finally {
    await context?.close().catch(() => undefined)
    child.kill('SIGTERM')
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)))
    releases?.child.kill('SIGTERM')
    if (releases) rmSync(releases.dir, { recursive: true, force: true })
    rmSync(dataDir, { recursive: true, force: true })
    rmSync(profileDir, { recursive: true, force: true })
  }

  const passed = results.filter((r) => r.status === 'passed').length
  const failed = results.filter((r) => r.status === 'failed').length
  const skipped = results.filter((r) => r.status === 'skipped').length
  if (failed) console.log(`server log (tail):\n${serverLog.join('').split('\n').slice(-30).join('\n')}`)
  console.log(`screenshots: ${artifacts}`)
  console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`)
  return failed ? 1 : 0
}

// Runs the steps in order; a step is skipped when its routes are missing or
// a step it needs did not pass.
async function runSteps(page, base, dataDir) {
  const state = {}
  const done = new Set()
  async function step(name, needs, routes, body) {
    const unmet = needs.filter((n) => !done.has(n))
    if (unmet.length) return record(name, 'skipped', `needs: ${unmet.join(', ')}`)
    const missing = await missingRoutes(base, routes)
    if (missing.length) return record(name, 'skipped', `server routes not there yet: ${missing.join(', ')}`)
    try {
      await body()
      done.add(name)
      record(name, 'passed')
    } catch (err) {
      record(name, 'failed', String(err?.message ?? err).split('\n')[0])
      await shot(page, `failed-${results.length}`).catch(() => undefined)
    }
  }

  await step('sign-in page', [], [], async () => {
    await page.goto(`${base}/v4#/login`)
    await page.getByRole('tab', { name: '密码登录' }).waitFor()
    await shot(page, '01-login')
  })

  await step('register a company', ['sign-in page'], ['signIn'], async () => {
    await page.getByRole('tab', { name: '注册公司' }).click()
    await page.locator('input[name="phone"]').fill('13800000001')
    await page.locator('[data-test="send-code"]').click()
    await page.locator('[data-test="form-notice"]').waitFor()
    const code = await page.locator('input[name="code"]').inputValue()
    assert(/^\d{6}$/.test(code), `the test environment's code was not filled in: "${code}"`)
    await page.locator('input[name="name"]').fill('张会计')
    await page.locator('input[name="company_name"]').fill('城建测试有限公司')
    await page.locator('input[name="password"]').fill('secret123')
    await page.locator('input[name="confirm_password"]').fill('secret123')
    await shot(page, '02-register')
    await page.locator('[data-test="submit"]').click()
    await page.locator('[data-nav]').first().waitFor()
    assert((await page.locator('.company').innerText()).includes('城建测试有限公司'), 'company name not shown')
  })

  await step('a refused sign-in shows the server message', ['register a company'], ['signIn'], async () => {
    // Signed in already: open the sign-in page in a fresh tab of the same session.
    const p2 = await page.context().newPage()
    await p2.goto(`${base}/v4#/login`)
    await p2.locator('input[name="phone"]').fill('13800000001')
    await p2.locator('input[name="password"]').fill('wrong-password')
    await p2.locator('[data-test="submit"]').click()
    const alert = p2.locator('[data-test="form-error"]')
    await alert.waitFor()
    const text = (await alert.innerText()).trim()
    await p2.close()
    assert(text === '手机号或密码错误', `sign-in refusal shown as "${text}"`)
  })

  await step('create a project (a refused save shows the server message)', ['register a company'], ['projects'], async () => {
    await page.locator('[data-nav="projects"]').click()
    await page.locator('[data-test="new-project"]').click()
    const d = dialog(page, '新建项目')
    await d.waitFor()
    await d.getByRole('tab', { name: '对上单位' }).click()
    await d.locator('[data-test="party-owner"] input').fill('城南建设集团')
    await d.locator('[data-test="party-owner"] input').press('Enter')
    await d.locator('[data-test="save-project"]').click()
    const err = d.locator('[data-test="form-error"]')
    await err.waitFor()
    const refusal = (await err.innerText()).trim()
    assert(refusal === '项目名称：项目名称不能为空', `refused save shown as "${refusal}"`)
    // The server's 400 is marked at its field, on the tab that holds it.
    await d.locator('.el-tabs__item.is-active', { hasText: '基本信息' }).waitFor()
    await d.locator('.el-form-item__error', { hasText: '项目名称不能为空' }).waitFor()
    await shot(page, 'fields-project-name')
    await d.locator('input[name="project_name"]').fill('城南安置房项目')
    await fillMoney(d, 'contract_amount', 1000000)
    await d.getByRole('tab', { name: '综合风险保证金' }).click()
    await chooseOption(page, d.locator('[data-test="guarantee-mode"]'), '不扣留')
    await shot(page, '03-project-form')
    await d.locator('[data-test="save-project"]').click()
    await d.waitFor({ state: 'hidden' })
    const row = page.locator('[data-test="project-table"] tr', { hasText: '城南安置房项目' })
    await row.waitFor()
    await shot(page, '04-projects')
    await row.getByRole('button', { name: '进入项目' }).click()
    await page.waitForURL(/#\/project\/\d+\//)
    state.projectId = Number(/project\/(\d+)/.exec(page.url())[1])
  })

  await step('record an upstream contract', ['create a project (a refused save shows the server message)'], ['records'], async () => {
    await page.locator('[data-nav="businessUp"]').click()
    await page.locator('[data-test="new-contract-up"]').click()
    const d = dialog(page, '新增对上合同')
    await d.waitFor()
    await chooseOption(page, d.locator('[data-test="unit-unit_id"]'), '城南建设集团')
    // The field then shows "5.00": what is typed next replaces it whole.
    await fillMoney(d, 'amount', 5)
    await fillMoney(d, 'amount', 1000000)
    await d.locator('[data-test="save-record"]').click()
    await d.waitFor({ state: 'hidden' })
    const table = page.locator('.record-table[data-kind="contract-up"]')
    await table.locator('td', { hasText: '1,000,000.00' }).first().waitFor()
    // A main contract by default: stamp tax 1,000,000 x 0.03 % = 300.00, and
    // the signing date is a date.
    const row = table.locator('tr', { hasText: '1,000,000.00' }).first()
    const text = await row.innerText()
    assert(text.includes('主合同') && text.includes('300.00'), `contract row: ${text.replace(/\s+/g, ' ')}`)
    assert(/\d{4}-\d{2}-\d{2}(?!\s*\d{2}:)/.test(text), `contract date: ${text.replace(/\s+/g, ' ')}`)
    await shot(page, '05-contracts')
  })

  await step('record an upstream invoice', ['record an upstream contract'], ['records'], async () => {
    await page.getByRole('tab', { name: '对上发票' }).click()
    await page.locator('[data-test="new-upstream-invoice"]').click()
    const d = dialog(page, '新增对上发票')
    await d.waitFor()
    await fillMoney(d, 'amount', 1090000)
    await d.locator('[data-test="save-record"]').click()
    await d.waitFor({ state: 'hidden' })
    await page.locator('.record-table[data-kind="upstream-invoice"] td', { hasText: '1,090,000.00' }).first().waitFor()
  })

  await step('a field refused by the server is marked beside it', ['record an upstream invoice'], ['records'], async () => {
    await page.getByRole('tab', { name: '对上回款' }).click()
    await page.locator('[data-test="new-upstream-receipt"]').click()
    const d = dialog(page, '新增对上回款')
    await d.waitFor()
    await d.locator('[data-test="save-record"]').click()
    const fieldError = d.locator('[data-field="amount"] .el-form-item__error')
    await fieldError.waitFor()
    assert((await fieldError.innerText()).trim().length > 0, 'no message beside the amount')
    await shot(page, '06-field-error')
    await d.getByRole('button', { name: '取消' }).click()
    await d.waitFor({ state: 'hidden' })
  })

  await step('balance before the receipt', ['record an upstream invoice'], ['balance'], async () => {
    await page.locator('[data-nav="balance"]').click()
    state.before = await balanceFigures(page)
    assert(state.before.receipt === 0, `receipt item before any receipt: ${state.before.receipt}`)
  })

  await step('record an upstream receipt', ['record an upstream invoice'], ['records'], async () => {
    await page.locator('[data-nav="businessUp"]').click()
    await page.getByRole('tab', { name: '对上回款' }).click()
    await page.locator('[data-test="new-upstream-receipt"]').click()
    const d = dialog(page, '新增对上回款')
    await d.waitFor()
    await fillMoney(d, 'amount', 300000)
    await d.locator('[data-test="save-record"]').click()
    await d.waitFor({ state: 'hidden' })
    await page.locator('.record-table[data-kind="upstream-receipt"] td', { hasText: '300,000.00' }).first().waitFor()
    await shot(page, '07-receipts')
  })

  await step('balance shows the receipt and the available balance moves by the right amounts', ['balance before the receipt', 'record an upstream receipt'], ['balance'], async () => {
    await page.locator('[data-nav="balance"]').click()
    const after = await balanceFigures(page)
    await shot(page, '08-balance')
    const b = state.before
    assert(after.receiptLabel === '项目对上回款', `receipt item label "${after.receiptLabel}"`)
    assert(cents(after.receipt) === cents(300000), `对上回款 item shows ${after.receipt}, expected 300,000.00`)
    // The receipt is the first item: its running balance is the receipt.
    assert(cents(after.receiptRunning) === cents(300000), `running balance after the receipt ${after.receiptRunning}`)
    // Management fee 4 % fixed rate on a base of 1,000,000.00 (the upstream
    // contract): due 40,000.00; withheld by receipt ratio 300,000 / 1,000,000
    // = 0.3, so 40,000 x 0.3 = 12,000.00 on this receipt.
    assert(cents(after.fee - b.fee) === cents(12000), `management fee withheld ${after.fee - b.fee}, expected 12,000.00`)
    // Guarantee "不扣留": nothing held. Receipts change no tax in the
    // standard mode. Available balance: 300,000 - 12,000 = +288,000.00.
    assert(cents(after.guarantee) === 0, `guarantee held ${after.guarantee}`)
    assert(cents(after.tax) === cents(b.tax) && cents(after.prepaid) === cents(b.prepaid), 'the receipt changed the tax items')
    assert(
      cents(after.available - b.available) === cents(288000),
      `available balance moved ${after.available - b.available}, expected 288,000.00`,
    )
  })

  await step('the export menu downloads with the server\'s file names', ['record an upstream receipt'], ['reports'], async () => {
    async function download(item) {
      await page.locator('[data-test="export-menu"]').click()
      const entry = page.locator(`[data-test="${item}"]`)
      await entry.waitFor()
      const [file] = await Promise.all([page.waitForEvent('download'), entry.click()])
      return file.suggestedFilename()
    }
    const csv = await download('export-csv-settlement-summary')
    assert(csv === 'settlement-summary.csv', `CSV report saved as "${csv}"`)
    const book = await download('export-complete')
    assert(/^项目完整数据_\d{4}-\d{2}-\d{2}\.xlsx$/.test(book), `complete export saved as "${book}"`)
    await shot(page, '09-export-menu')
  })

  await step('tax summary page', ['record an upstream invoice'], ['taxes'], async () => {
    await page.locator('[data-nav="taxSummary"]').click()
    const rows = page.locator('[data-test="tax-category-table"] tbody tr')
    await rows.first().waitFor()
    assert((await rows.count()) === 6, `tax categories shown: ${await rows.count()}`)
    assert((await rows.nth(0).innerText()).includes('增值税'), 'first category is not 增值税')
    await shot(page, '09-tax-summary')
  })

  await step('ledgers page', ['create a project (a refused save shows the server message)'], ['ledgers'], async () => {
    await page.locator('[data-nav="ledgers"]').click()
    await page.getByRole('tab', { name: '税费记录' }).waitFor()
    await page.getByRole('tab', { name: '公司管理费' }).click()
    await page.locator('.record-table[data-kind="management-fees"]').waitFor()
    await shot(page, '10-ledgers')
  })

  await step('dashboard', ['create a project (a refused save shows the server message)'], ['balance', 'dashboard'], async () => {
    await page.locator('[data-nav="dashboard"]').click()
    await page.locator('[data-metric="availableBalance"]').waitFor()
    await page.locator('[data-test="progress"]').waitFor()
    await page.locator('[data-test="chain-chart"] canvas').waitFor()
    await page.locator('.chart canvas').nth(1).waitFor()
    // The summary's balance is the balance page's, to the cent.
    const card = money((await page.locator('[data-metric="availableBalance"] .value').innerText()).trim())
    const figure = money((await page.locator('[data-figure="available_balance"] .num').innerText()).trim())
    assert(cents(card) === cents(figure), `dashboard balance ${figure} differs from the balance ${card}`)
    state.dashboardBalance = figure
    await shot(page, '11-dashboard')
  })

  await step('a payment simulation answers and its scheme comes back', ['dashboard'], ['simulation'], async () => {
    await page.locator('[data-nav="simulation"]').click()
    const form = page.locator('.sim-form')
    await form.waitFor()
    await fillMoney(form, 'amount', 1000)
    await page.locator('[data-test="calculate"]').click()
    const result = page.locator('[data-test="simulation-result"]')
    await result.waitFor()
    const before = money((await result.locator('[data-step="0"]').innerText()).trim())
    const after = money((await result.locator('[data-step="5"]').innerText()).trim())
    assert(cents(before) === cents(state.dashboardBalance), `simulation starts from ${before}, balance ${state.dashboardBalance}`)
    // No receipt, so no rule deduction: only the 1,000.00 leaves.
    assert(cents(after) === cents(before - 1000), `after ${after}, expected ${before - 1000}`)
    await page.locator('[data-test="save-scheme"]').click()
    await page.getByText('方案已保存').first().waitFor()
    await shot(page, '12-payment-simulation')
    await page.locator('[data-nav="dashboard"]').click()
    await page.locator('[data-test="progress"]').waitFor()
    await page.locator('[data-nav="simulation"]').click()
    await page.locator('[data-test="simulation-result"]').waitFor()
    const restored = await page.locator('[data-field="amount"] input').first().inputValue()
    assert(money(restored) === 1000, `restored amount ${restored}`)
    assert((await page.locator('[data-test="save-scheme"]').innerText()).includes('修改方案'), 'saved scheme not recognised')
  })

  await step('burden risk and settlement configuration with its preview', ['dashboard'], ['analysis'], async () => {
    await page.locator('[data-nav="burdenRisk"]').click()
    await page.locator('[data-test="burden-targets"]').waitFor()
    await page.locator('[data-test="suggestion"]').first().waitFor()
    await shot(page, '13-burden-risk')
    await page.locator('[data-nav="settlementConfig"]').click()
    const preview = page.locator('[data-test="config-preview"]')
    await preview.waitFor()
    // An ambiguous rate is refused by the server's preview, beside the form.
    await fillMoney(page, 'management_fee_rate', 150)
    await preview.locator('[data-test="preview-error"]').waitFor()
    const text = await preview.locator('[data-test="preview-error"]').innerText()
    assert(text.includes('税率应为0到100之间的数字'), `preview error "${text}"`)
    await fillMoney(page, 'management_fee_rate', 5)
    await preview.getByText('管理费率：5.00%').waitFor()
    await shot(page, '14-settlement-config')
  })

  await step('planning: a workbook dropped on the page is previewed and imported', ['create a project (a refused save shows the server message)'], ['planning'], async () => {
    await page.locator('[data-nav="planning"]').click()
    const input = page.locator('[data-test="planning-upload"] input[type="file"]')
    await input.setInputFiles(join(repoDir, 'tests/services/planning/fixtures/bill_blank_rows.xlsx'))
    const summary = page.locator('[data-test="preview-summary"]')
    await summary.waitFor()
    const text = await summary.innerText()
    assert(text === '标题 2 行，清单项 3 行，可以导入', `preview summary "${text}"`)
    assert((await page.locator('[data-test="preview-table"] tbody tr').count()) === 5, 'preview rows')
    await shot(page, '29-planning-preview')
    await page.locator('[data-test="confirm-import"]').click()
    await page.locator('[data-test="blocks-table"] tbody tr').first().waitFor()
    // 12.5 x 480 + 3 x 4,200.50 + 1 x 1,000 = 19,601.50, all in one block.
    const source = await page.locator('[data-metric="source"]').innerText()
    assert(cents(money(source)) === cents(19601.5), `bill total shown ${source}`)
    const block = await page.locator('[data-test="blocks-table"] tbody tr').first().innerText()
    assert(block.includes('基础工程'), `first block "${block}"`)
    await shot(page, '30-planning-blocks')
  })

  await step('a negative available balance is shown in red with a warning', ['balance shows the receipt and the available balance moves by the right amounts'], ['balance', 'ledgers'], async () => {
    // A deduction larger than the balance, saved as the signed-in person.
    const status = await page.evaluate(async () => {
      const r = await fetch('/api/ledgers/deductions', {
        method: 'POST',
        headers: {
          'Content-Type': 'application/json',
          Authorization: `Bearer ${sessionStorage.getItem('settlement.token')}`,
        },
        body: JSON.stringify({
          project_id: Number(sessionStorage.getItem('settlement.projectId')),
          record_date: '2026-12-01',
          deduction_type: '其他扣减',
          amount: 500000,
          reason: '超额扣减',
        }),
      })
      return r.status
    })
    assert(status === 200, `deduction answered ${status}`)
    await page.locator('[data-nav="balance"]').click()
    await page.locator('[data-test="negative-balance"]').waitFor()
    const card = page.locator('[data-test="available-balance"]')
    assert((await card.getAttribute('class')).includes('bad'), 'negative balance card is not marked')
    const color = await card.locator('.value').evaluate((el) => getComputedStyle(el).color)
    assert(color === 'rgb(185, 54, 50)', `negative balance shown in ${color}`)
    await shot(page, '15-negative-balance')
  })
  await step('a change held for confirmation is approved by a second person and reaches the balance', ['a negative available balance is shown in red with a warning'], ['approvals', 'records', 'balance'], async () => {
    // The administrator holds receipts for confirmation.
    await page.locator('[data-nav="companySettings"]').click()
    await page.locator('[data-test="confirmation-items"] td', { hasText: '回款数据确认' }).waitFor()
    await page.locator('[data-test="approval-switch"]:not(.is-disabled)').waitFor()
    await page.locator('[data-test="approval-switch"]').click()
    await page.locator('[data-test="approval-switch"].is-checked').waitFor()
    await chooseOption(page, page.locator('.el-select[data-module="receipts"]'), '超级管理员确认')
    await page.locator('[data-test="save-confirmation"]').click()
    await page.locator('.el-message--success').first().waitFor()
    await shot(page, '13-company-settings')
    await page.goto(`${base}/v4#/project/${state.projectId}/balance`)
    const before = await balanceFigures(page)

    // A staff member records a receipt: it is held, and the books do not move.
    seedPerson(dataDir, '13800000001', '13800000002', 'staff1234', '李出纳', 'staff')
    await signOut(page)
    await signIn(page, '13800000002', 'staff1234')
    await page.goto(`${base}/v4#/project/${state.projectId}/business-up`)
    await page.getByRole('tab', { name: '对上回款' }).click()
    await page.locator('[data-test="new-upstream-receipt"]').click()
    const d = dialog(page, '新增对上回款')
    await d.waitFor()
    await fillMoney(d, 'amount', 100000)
    await d.locator('[data-test="save-record"]').click()
    await d.waitFor({ state: 'hidden' })
    const notice = page.locator('.el-message', { hasText: '已提交数据确认，确认通过后生效' })
    await notice.first().waitFor()
    assert((await page.locator('.record-table[data-kind="upstream-receipt"] td', { hasText: '100,000.00' }).count()) === 0,
      'the held receipt is listed before it was confirmed')
    await page.locator('[data-nav="approvals"]').click()
    await page.locator('[data-test="my-requests"] td', { hasText: '新增业务记录：对上回款' }).first().waitFor()
    await shot(page, '14-my-requests')

    // The administrator sees it waiting, confirms it, and the balance moves.
    await signOut(page)
    await signIn(page, '13800000001', 'secret123')
    const badge = page.locator('[data-test="pending-badge"]')
    await badge.waitFor()
    assert((await badge.innerText()).trim() === '1', `pending badge shows "${await badge.innerText()}"`)
    await page.locator('[data-nav="approvals"]').click()
    const row = page.locator('[data-test="pending-requests"] tr', { hasText: '新增业务记录：对上回款' })
    await row.waitFor()
    assert((await row.innerText()).includes('李出纳'), 'the requester is not shown')
    await shot(page, '15-approvals')
    await row.locator('[data-test="approve"]').click()
    await page.getByRole('dialog', { name: '确认通过' }).getByRole('button', { name: '确认通过' }).click()
    await page.locator('.el-message--success', { hasText: '已确认' }).first().waitFor()
    await page.goto(`${base}/v4#/project/${state.projectId}/balance`)
    await page.locator('[data-test="balance-table"]').waitFor()
    const after = await balanceFigures(page)
    assert(cents(after.receipt - before.receipt) === cents(100000), `receipts moved by ${after.receipt - before.receipt}`)
    await shot(page, '16-balance-after-approval')
  })
  await step('a rule section saved under confirmation waits as a draft, then takes effect when confirmed', ['a change held for confirmation is approved by a second person and reaches the balance'], ['rules'], async () => {
    await page.locator('[data-nav="rules"]').click()
    const panel = page.locator('[data-section="management_fee"]')
    await panel.waitFor()
    assert((await panel.innerText()).includes('4%'), 'the fee rate is not shown as 4%')
    await panel.getByRole('button', { name: '修改' }).click()
    const d = dialog(page, '修改公司管理费规则')
    await d.waitFor()
    const rate = d.locator('.el-form-item', { hasText: '管理费率（%）' }).locator('input')
    await rate.fill('5')
    await rate.press('Tab')
    await d.locator('[data-test="save-section"]').click()
    await page.locator('.el-message', { hasText: '本项规则已保存，等待单独确认' }).first().waitFor()
    await panel.locator('.draft', { hasText: '待确认：5%' }).waitFor()
    await shot(page, '17-rule-draft')
    await panel.getByRole('button', { name: '确认生效' }).click()
    await page.locator('.el-message', { hasText: '本项规则已单独确认并生效' }).first().waitFor()
    await panel.locator('.draft').waitFor({ state: 'detached' })
    assert((await panel.innerText()).includes('5%'), 'the confirmed fee rate is not shown')
    await shot(page, '18-rule-confirmed')
  })
  await step('lists total each tax type, links survive sign-in, unknown projects and unsaved forms are caught', ['a rule section saved under confirmation waits as a draft, then takes effect when confirmed'], ['ledgers', 'records'], async () => {
    // Tax records: totals per tax type, never one sum of unlike taxes.
    await page.locator('[data-nav="ledgers"]').click()
    await page.getByRole('tab', { name: '税费记录' }).click()
    const totals = page.locator('.record-table[data-kind="tax-records"] [data-test="group-totals"]')
    await totals.waitFor()
    const totalsText = (await totals.innerText()).replace(/\s+/g, ' ')
    assert(/印花税\s*300\.00/.test(totalsText), `tax totals: ${totalsText}`)
    await shot(page, '19-tax-type-totals')

    // A project the person cannot see is said so and not kept.
    await page.goto(`${base}/v4#/project/99999/balance`)
    await page.locator('.el-message', { hasText: '项目不存在' }).first().waitFor()
    await page.waitForURL(/#\/projects$/)

    // A signed-out link returns to its page after sign-in.
    await signOut(page)
    await page.goto(`${base}/v4#/project/${state.projectId}/ledgers`)
    await page.getByRole('tab', { name: '密码登录' }).waitFor()
    await signIn(page, '13800000001', 'secret123')
    await page.waitForURL(new RegExp(`#/project/${state.projectId}/ledgers`))

    // A half-filled form asks before it is thrown away.
    await page.locator('[data-nav="businessUp"]').click()
    await page.getByRole('tab', { name: '对上合同' }).click()
    await page.locator('[data-test="new-contract-up"]').click()
    const d = dialog(page, '新增对上合同')
    await d.waitFor()
    // An impossible date is refused at the field, not rolled over.
    const date = d.locator('[data-field="record_date"] input')
    await date.fill('2024-13-45')
    await date.press('Tab')
    const problem = d.locator('[data-test="date-problem"]')
    await problem.waitFor()
    assert((await date.inputValue()) === '', `the impossible date became "${await date.inputValue()}"`)
    await shot(page, '24-date-refused')
    await date.fill('2026/3/5')
    await date.press('Tab')
    await problem.waitFor({ state: 'detached' })
    assert((await date.inputValue()) === '2026-03-05', `a typed date became "${await date.inputValue()}"`)
    await fillMoney(d, 'amount', 1234)
    await d.getByRole('button', { name: '取消' }).click()
    const ask = page.getByRole('dialog', { name: '放弃修改' })
    await ask.waitFor()
    await ask.getByRole('button', { name: '继续填写' }).click()
    assert(await d.isVisible(), 'the form closed although the person chose to keep filling it in')
    await d.getByRole('button', { name: '取消' }).click()
    await page.getByRole('dialog', { name: '放弃修改' }).getByRole('button', { name: '放弃修改' }).click()
    await d.waitFor({ state: 'hidden' })
  })

  await step('a payment that takes the balance below zero asks before saving', ['lists total each tax type, links survive sign-in, unknown projects and unsaved forms are caught'], ['records', 'balance'], async () => {
    const status = await page.evaluate(async (projectId) => {
      const headers = { 'Content-Type': 'application/json', Authorization: `Bearer ${sessionStorage.getItem('settlement.token')}` }
      const unit = await fetch('/api/reference/units', { method: 'POST', headers, body: JSON.stringify({ unit_name: '丙劳务公司', unit_type: '资源方' }) })
      const unitId = (await unit.json()).id
      const r = await fetch('/api/business-records', {
        method: 'POST',
        headers,
        body: JSON.stringify({ record_type: 'contract', project_id: projectId, record_date: '2026-02-01', direction: '对下', unit_id: unitId, amount: 200000, tax_rate: 3, business_category: '劳务分包合同' }),
      })
      return r.status
    }, state.projectId)
    assert(status === 200, `downstream contract answered ${status}`)
    await page.locator('[data-nav="businessDown"]').click()
    await page.getByRole('tab', { name: '对下付款' }).click()
    await page.locator('[data-test="new-downstream-payment"]').click()
    const d = dialog(page, '新增对下付款')
    await d.waitFor()
    // Without a contract the server's refusal is shown at the contract, not
    // at a unit the form has no field for.
    await fillMoney(d, 'amount', 1000)
    await d.locator('[data-test="save-record"]').click()
    const missing = d.locator('[data-field="downstream_contract_id"] .el-form-item__error')
    await missing.waitFor()
    assert((await missing.innerText()).includes('请选择合同（单位由合同带出）'), `contract field error: ${await missing.innerText()}`)
    const banner = (await d.locator('[data-test="form-error"]').innerText()).trim()
    assert(banner === '对下合同：请选择合同（单位由合同带出）', `banner: ${banner}`)
    await shot(page, 'fields-payment-contract')
    await chooseOption(page, d.locator('[data-field="downstream_contract_id"] .el-select'), '丙劳务公司')
    await d.locator('[data-test="save-record"]').click()
    const warn = page.getByRole('dialog', { name: '可支付余额将为负数' })
    await warn.waitFor()
    await shot(page, '20-negative-payment-warning')
    await warn.getByRole('button', { name: '返回修改' }).click()
    assert(await d.isVisible(), 'the payment form closed after "返回修改"')
    assert((await page.locator('.record-table[data-kind="downstream-payment"] td', { hasText: '1,000.00' }).count()) === 0, 'the payment was saved')
    await d.getByRole('button', { name: '取消' }).click()
    await page.getByRole('dialog', { name: '放弃修改' }).getByRole('button', { name: '放弃修改' }).click()
    await d.waitFor({ state: 'hidden' })
  })
  await step('a fee rule change that rewrites withheld fees asks first', ['a payment that takes the balance below zero asks before saving'], ['projects'], async () => {
    await page.locator('[data-nav="projects"]').click()
    const row = page.locator('[data-test="project-table"] tr', { hasText: '城南安置房项目' })
    await row.getByRole('button', { name: '编辑' }).click()
    const d = dialog(page, '编辑项目')
    await d.waitFor()
    await d.getByRole('tab', { name: '公司管理费' }).click()
    await fillMoney(d, 'management_fee_rate', 6)
    await d.locator('[data-test="save-project"]').click()
    const ask = page.getByRole('dialog', { name: '管理费规则变更' })
    await ask.waitFor()
    const text = await ask.innerText()
    assert(text.includes('重新计算'), `fee change notice: ${text}`)
    await shot(page, '21-fee-change-notice')
    await ask.getByRole('button', { name: '返回修改' }).click()
    assert(await d.isVisible(), 'the project form closed after "返回修改"')
    await d.getByRole('button', { name: '取消' }).click()
    await d.waitFor({ state: 'hidden' })
  })
  await step('backups and the audit log are the administrator\'s pages', ['register a company'], ['safety'], async () => {
    await page.locator('[data-nav="safety"]').click()
    const table = page.locator('[data-test="backup-table"]')
    // Opening the list takes the day's automatic backup.
    await table.locator('td', { hasText: '每日备份' }).first().waitFor()
    await page.locator('[data-test="backup-now"]').click()
    await page.locator('.el-message', { hasText: '本机数据库备份完成' }).first().waitFor()
    await table.locator('td', { hasText: '手动备份' }).first().waitFor()
    await shot(page, '22-backups')
    await page.locator('[data-nav="auditLog"]').click()
    const audit = page.locator('[data-test="audit-table"]')
    await audit.locator('td', { hasText: '生成本机手动备份' }).first().waitFor()
    await shot(page, '23-audit-log')
  })

  await step('business sections: a red payment needs a remark and its warning shows beside the row', ['a change held for confirmation is approved by a second person and reaches the balance'], ['sections', 'records'], async () => {
    const unit = await page.evaluate(async () => {
      const r = await fetch('/api/reference/units', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${sessionStorage.getItem('settlement.token')}` },
        body: JSON.stringify({ unit_name: '城东劳务公司', unit_type: '资源方' }),
      })
      return r.status
    })
    assert(unit === 200, `unit answered ${unit}`)
    await page.goto(`${base}/v4#/project/${state.projectId}/business-down`)
    await page.locator('[data-test="mode-sections"]').click()
    await page.locator('[data-test="new-section-downstream-contract"]').click()
    let d = dialog(page, '新增对下合同')
    await d.waitFor()
    await chooseOption(page, d.locator('[data-test="unit-unit_id"]'), '城东劳务公司')
    await chooseOption(page, d.locator('[data-field="contract_type"] .el-select'), '劳务分包合同')
    await fillMoney(d, 'amount', 200000)
    await d.locator('[data-test="save-section"]').click()
    await d.waitFor({ state: 'hidden' })
    await page.locator('.section-table[data-section="downstream-contract"] td', { hasText: '200,000.00' }).first().waitFor()

    // Paying a contract with nothing settled or invoiced is red: the form
    // shows why before saving, and refuses to save without a remark.
    await page.getByRole('tab', { name: '对下付款' }).click()
    await page.locator('[data-test="new-section-downstream-payment"]').click()
    d = dialog(page, '新增对下付款')
    await d.waitFor()
    await chooseOption(page, d.locator('[data-test="contract-downstream_contract_id"]'), '城东劳务公司')
    await fillMoney(d, 'amount', 50000)
    const warning = d.locator('[data-test="section-warning"][data-tone="red"]')
    await warning.waitFor()
    const reasons = await warning.innerText()
    assert(reasons.includes('该合同累计付款金额超过累计结算金额') && reasons.includes('该合同累计付款金额超过累计发票金额'),
      `preview reasons: ${reasons}`)
    await shot(page, '25-section-red-warning')
    await d.locator('[data-test="save-section"]').click()
    const refusal = (await d.locator('[data-test="section-form-error"]').innerText()).trim()
    assert(refusal === '备注：该记录属于红色异常，必须填写备注说明', `red save shown as "${refusal}"`)
    const remarkError = (await d.locator('[data-field="remark"] .el-form-item__error').innerText()).trim()
    assert(remarkError === '该记录属于红色异常，必须填写备注说明', `remark field error: ${remarkError}`)
    // The half-filled form is not thrown away without asking.
    await d.getByRole('button', { name: '取消' }).click()
    const discard = page.getByRole('dialog', { name: '放弃修改' })
    await discard.waitFor()
    await shot(page, 'fields-section-discard')
    await discard.getByRole('button', { name: '继续填写' }).click()
    await discard.waitFor({ state: 'hidden' })
    assert(await d.isVisible(), 'the section form closed after "继续填写"')
    await d.locator('textarea[name="remark"]').fill('先付进场费')
    await d.locator('[data-test="save-section"]').click()
    await d.waitFor({ state: 'hidden' })

    const table = page.locator('.section-table[data-section="downstream-payment"]')
    const status = table.locator('[data-test="row-status"][data-tone="red"]').first()
    await status.waitFor()
    const statusText = await status.innerText()
    assert(statusText.includes('异常待核对') && statusText.includes('该合同累计付款金额超过累计发票金额'), `row status: ${statusText}`)
    await table.locator('[data-test="balance-warning"]').waitFor()
    await shot(page, '26-section-payments')
  })

  await step('closure page registers a document; a binned project is restored from the recycle bin', ['create a project (a refused save shows the server message)'], ['lifecycle', 'projects'], async () => {
    await page.goto(`${base}/v4#/project/${state.projectId}/closure`)
    await page.locator('[data-test="closure-checks"] tr', { hasText: '对上最终结算' }).waitFor()
    const blockers = (await page.locator('[data-test="close-blockers"]').innerText()).trim()
    assert(blockers.includes('尚有4项资料未交回'), `close blockers shown as "${blockers}"`)
    const row = page.locator('[data-test="archive-table"] tr', { hasText: '中标文件' })
    await row.locator('[data-test="edit-archive"]').click()
    const d = dialog(page, '登记资料')
    await d.waitFor()
    await d.getByText('已交回', { exact: true }).click()
    const date = d.locator('.el-date-editor input')
    await date.fill('2026-06-30')
    await date.press('Enter')
    await d.locator('[data-test="save-archive"]').click()
    await d.waitFor({ state: 'hidden' })
    await page.locator('.el-message--success', { hasText: '资料归档已更新' }).first().waitFor()
    await page.locator('[data-test="archive-table"] tr', { hasText: '2026-06-30' }).waitFor()
    assert((await page.locator('[data-test="close-blockers"]').innerText()).includes('尚有3项资料未交回'),
      'the archive check did not follow the registered document')
    await shot(page, '27-closure')

    await page.locator('[data-nav="projects"]').click()
    const project = page.locator('[data-test="project-table"] tr', { hasText: '城南安置房项目' })
    await project.getByRole('button', { name: '移入回收站' }).click()
    await page.getByRole('dialog', { name: '移入回收站' }).getByRole('button', { name: '移入回收站' }).click()
    await page.locator('.el-message--success', { hasText: '项目已移入回收站' }).first().waitFor()
    await page.locator('[data-nav="recycleBin"]').click()
    const binned = page.locator('[data-test="recycle-bin"] tr', { hasText: '城南安置房项目' })
    await binned.waitFor()
    assert(/其他记录 \d+/.test(await binned.innerText()), `record counts shown as "${await binned.innerText()}"`)
    // Permanent deletion waits for the project's name, typed exactly.
    await binned.locator('[data-test="purge"]').click()
    const purge = dialog(page, '永久删除项目')
    await purge.waitFor()
    await purge.locator('input').first().fill('城南安置房')
    assert(await purge.locator('[data-test="confirm-purge"]').isDisabled(), 'a wrong name enables permanent deletion')
    await shot(page, '28-recycle-bin-purge')
    await purge.getByRole('button', { name: '取消' }).click()
    await purge.waitFor({ state: 'hidden' })
    await binned.locator('[data-test="restore"]').click()
    await page.locator('.el-message--success', { hasText: '项目已恢复' }).first().waitFor()
    await page.locator('[data-test="recycle-bin"]', { hasText: '回收站为空' }).waitFor()
    await page.locator('[data-nav="projects"]').click()
    await page.locator('[data-test="project-table"] tr', { hasText: '城南安置房项目' }).waitFor()
  })
  await step('the balance\'s source links open the tab they name', ['balance shows the receipt and the available balance moves by the right amounts'], ['balance', 'ledgers'], async () => {
    for (const [code, nav, tab] of [['management_fee', 'ledgers', '公司管理费'], ['upstream_receipt', 'businessUp', '对上回款']]) {
      await page.goto(`${base}/v4#/project/${state.projectId}/balance`)
      await page.locator(`tr.item-${code} .el-link`).click()
      await page.locator(`[data-nav="${nav}"].active`).waitFor()
      const active = page.locator('.el-tabs__item.is-active', { hasText: tab })
      await active.waitFor()
    }
  })
  await step('a support message is sent from the shell and the conversation comes back', ['register a company'], ['support'], async () => {
    const drawer = page.locator('[data-test="support-drawer"]')
    await page.locator('.top [data-test="support-open"]').click()
    await drawer.waitFor()
    await drawer.locator('[data-test="support-send"]').click()
    const refused = (await drawer.locator('[data-test="support-error"]').innerText()).trim()
    assert(refused === '留言内容不能为空', `an empty message was refused as "${refused}"`)
    await drawer.locator('textarea[name="support_content"]').fill('导出的工作簿打不开，请帮忙看看。')
    await drawer.locator('[data-test="support-send"]').click()
    await drawer.locator('[data-test="support-notice"]', { hasText: '留言已发送' }).waitFor()
    await drawer.locator('[data-test="support-message"]', { hasText: '导出的工作簿打不开' }).waitFor()
    await shot(page, 'support-workbench')
    await page.keyboard.press('Escape')
    await drawer.waitFor({ state: 'hidden' })
    // The sign-in page of the same browser keeps the conversation by its token.
    const p2 = await page.context().newPage()
    try {
      await p2.setViewportSize({ width: 430, height: 430 })
      await p2.goto(`${base}/v4#/login`)
      await p2.locator('[data-test="support-open"]').click()
      const visitor = p2.locator('[data-test="support-drawer"]')
      await visitor.locator('[data-test="support-message"]', { hasText: '导出的工作簿打不开' }).waitFor()
      await visitor.locator('textarea[name="support_content"]').fill('补充：是今天下午导出的。')
      await visitor.locator('[data-test="support-send"]').click()
      await visitor.locator('[data-test="support-message"]', { hasText: '补充' }).waitFor()
      const count = await visitor.locator('[data-test="support-message"]').count()
      assert(count === 2, `the conversation shows ${count} messages instead of 2`)
      await shot(p2, 'support-login')
    } finally {
      await p2.close()
    }
  })
  await step('releases: a newer published version shows a dismissible notice with a verified download', ['register a company'], [], async () => {
    if (!releaseBase) throw new Error('release-service is not built beside settlement-server')
    // A small file shaped like a Windows installer: "MZ", the PE offset at 60, "PE\0\0" there.
    const installer = Buffer.alloc(4096, 0x61)
    installer.write('MZ', 0, 'latin1')
    installer.writeUInt32LE(64, 60)
    installer.write('PE\0\0', 64, 'latin1')
    const up = await fetch(`${releaseBase}/api/releases/project-settlement/packages?version=V1.0.3&filename=TalvenorSetup.exe&release_notes=${encodeURIComponent('修复结算汇总导出')}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream' },
      body: installer,
    })
    assert(up.status === 200, `upload answered ${up.status}`)
    const confirmed = await fetch(`${releaseBase}/api/releases/project-settlement/confirm`, { method: 'POST' })
    assert(confirmed.status === 200, `confirm answered ${confirmed.status}`)
    await page.reload()
    const notice = page.locator('[data-test="update-notice"]')
    await notice.waitFor()
    const text = await notice.innerText()
    assert(text.includes('V1.0.3') && text.includes('V1.0.2') && text.includes('修复结算汇总导出'), `notice reads: ${text}`)
    await shot(page, 'releases-update-notice')
    const got = await fetch(`${base}/api/software-update/download`)
    assert(got.status === 200 && got.headers.get('x-tlv-release-version') === 'V1.0.3', `download answered ${got.status}`)
    assert(Buffer.from(await got.arrayBuffer()).equals(installer), 'the downloaded installer differs from the published one')
    await page.locator('[data-test="update-dismiss"]').click()
    await notice.waitFor({ state: 'detached' })
    await page.reload()
    await page.locator('[data-nav]').first().waitFor()
    await page.waitForLoadState('networkidle').catch(() => undefined)
    assert((await notice.count()) === 0, 'a dismissed notice came back')
    await shot(page, 'releases-notice-dismissed')
  })
  await step('lists: filters, order and pages come from the server, totals cover every matching row, a reload keeps the filters', ['register a company'], ['records'], async () => {
    // A project of its own with 25 upstream invoices: 2026-01-01 .. 01-23 at
    // 1,001.00 .. 1,023.00, and "FP-50%_X" 777.77, "FP-50aX" 888.88.
    // All 25: 23 x 1,000 + (1 + .. + 23) + 777.77 + 888.88 = 24,942.65.
    const token = await page.evaluate(() => sessionStorage.getItem('settlement.token'))
    const call = async (path, body, method = 'POST') => {
      const r = await fetch(`${base}${path}`, {
        method,
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
        body: JSON.stringify(body),
      })
      const json = await r.json()
      assert(r.ok, `${path}: ${r.status} ${JSON.stringify(json)}`)
      return json
    }
    // Earlier steps hold changes for confirmation; these records are entered directly.
    await call('/api/company/confirmation-settings', { approval_enabled: false, items: [] }, 'PUT')
    const project = await call('/api/projects', { project_name: '列表筛选项目', owner_unit_name: '甲方城投公司' })
    assert(project.id, `project: ${JSON.stringify(project)}`)
    const invoice = (date, amount, no) =>
      call('/api/business-records', {
        record_type: 'upstream_invoice', project_id: project.id, record_date: date, amount, tax_rate: 9, invoice_type: '专票', invoice_no: no,
      })
    for (let i = 1; i <= 23; i++) await invoice(`2026-01-${String(i).padStart(2, '0')}`, 1000 + i, `FP-${1000 + i}`)
    await invoice('2026-02-10', 777.77, 'FP-50%_X')
    await invoice('2026-02-11', 888.88, 'FP-50aX')

    await page.goto(`${base}/v4#/project/${project.id}/business-up`)
    await page.getByRole('tab', { name: '对上发票' }).click()
    const table = page.locator('.record-table[data-kind="upstream-invoice"]')
    const count = table.locator('[data-test="list-count"]')
    const rows = table.locator('.el-table__body-wrapper tr.el-table__row')
    const footer = async () => (await table.locator('.el-table__footer-wrapper').innerText()).replace(/\s+/g, ' ')
    await count.filter({ hasText: '共 25 条' }).waitFor()
    assert((await rows.count()) === 25, `rows on the first page of 50: ${await rows.count()}`)
    assert((await footer()).includes('24,942.65'), `total of every row: ${await footer()}`)

    // Search text: "%" and "_" are plain characters.
    const search = table.locator('input[data-test="list-search"]')
    await search.click()
    await page.keyboard.type('50%_')
    await page.keyboard.press('Tab')
    await count.filter({ hasText: '筛选结果 1 条' }).waitFor()
    assert((await rows.count()) === 1 && (await rows.first().innerText()).includes('FP-50%_X'), `searched rows: ${await rows.allInnerTexts()}`)
    assert((await footer()).includes('777.77'), `searched total: ${await footer()}`)
    await page.keyboard.press('Escape') // Tab left the date calendar open
    await shot(page, 'lists-search')
    await table.locator('[data-test="list-clear"]').click()
    await count.filter({ hasText: '共 25 条' }).waitFor()

    // A date range, both ends included: 01-05 .. 01-10 = 1,005 + .. + 1,010 = 6,045.00.
    for (const [field, day] of [['list-date-from', '2026-01-05'], ['list-date-to', '2026-01-10']]) {
      await table.locator(`[data-test="${field}"] input`).click()
      await page.keyboard.type(day)
      await page.keyboard.press('Tab')
    }
    await count.filter({ hasText: '筛选结果 6 条' }).waitFor()
    assert((await footer()).includes('6,045.00'), `range total: ${await footer()}`)

    // Ordered by amount on the server: largest first on the second click.
    const amountHeader = table.locator('.el-table__header-wrapper th', { hasText: '含税金额' })
    await amountHeader.click()
    await amountHeader.click()
    await rows.first().filter({ hasText: '1,010.00' }).waitFor()
    assert((await rows.last().innerText()).includes('1,005.00'), `last row by amount: ${await rows.last().innerText()}`)
    await shot(page, 'lists-range-sorted')

    // A reload keeps the filters and the order.
    await page.reload()
    await count.filter({ hasText: '筛选结果 6 条' }).waitFor()
    assert((await table.locator('[data-test="list-date-from"] input').inputValue()) === '2026-01-05', 'the start date was lost on reload')
    await rows.first().filter({ hasText: '1,010.00' }).waitFor()

    // Pages of 20: the count and the total stay those of every row.
    await table.locator('[data-test="list-clear"]').click()
    await count.filter({ hasText: '共 25 条' }).waitFor()
    await chooseOption(page, table.locator('.el-pagination__sizes .el-select'), '20')
    await page.waitForFunction(() => document.querySelectorAll('.record-table[data-kind="upstream-invoice"] .el-table__body-wrapper tr.el-table__row').length === 20)
    assert((await footer()).includes('24,942.65'), `total with pages of 20: ${await footer()}`)
    await table.locator('.el-pager li', { hasText: /^2$/ }).click()
    await page.waitForFunction(() => document.querySelectorAll('.record-table[data-kind="upstream-invoice"] .el-table__body-wrapper tr.el-table__row').length === 5)
    assert((await footer()).includes('24,942.65'), `total on the second page: ${await footer()}`)
    await shot(page, 'lists-second-page')

    // The section view pages and filters its rows the same way; its summary
    // stays the whole section's.
    await page.locator('[data-test="mode-sections"]').click()
    await page.getByRole('tab', { name: '对上发票' }).click()
    const section = page.locator('.section-table[data-section="upstream-invoice"]')
    await section.locator('[data-test="list-count"]', { hasText: '共 25 条' }).waitFor()
    for (const [field, day] of [['list-date-from', '2026-01-05'], ['list-date-to', '2026-01-10']]) {
      await section.locator(`[data-test="${field}"] input`).click()
      await page.keyboard.type(day)
      await page.keyboard.press('Tab')
    }
    await section.locator('[data-test="list-count"]', { hasText: '筛选结果 6 条' }).waitFor()
    const summaryText = (await section.locator('[data-test="section-summary"]').innerText()).replace(/\s+/g, ' ')
    assert(summaryText.includes('24,942.65') && summaryText.includes('6,045.00'), `section summary: ${summaryText}`)
    assert((await section.locator('.el-table__body-wrapper tr.el-table__row').count()) === 6, 'section rows in the range')
    await shot(page, 'lists-section-range')
  })

  await step('every page at 1920x1080', ['create a project (a refused save shows the server message)'], [], async () => {
    await page.setViewportSize({ width: 1920, height: 1080 })
    try {
      const keys = await page.locator('[data-nav]').evaluateAll((els) => els.map((e) => e.getAttribute('data-nav')))
      for (const key of keys) {
        await page.locator(`[data-nav="${key}"]`).click()
        await page.waitForLoadState('networkidle').catch(() => undefined)
        await page.locator('.el-loading-mask').first().waitFor({ state: 'detached' }).catch(() => undefined)
        await page.screenshot({ path: join(artifacts, `wide-${key}.png`), animations: 'disabled' })
      }
    } finally {
      await page.setViewportSize({ width: 1366, height: 820 })
    }
  })
}

main().then(
  (code) => process.exit(code),
  (err) => {
    console.error(err)
    process.exit(1)
  },
)
