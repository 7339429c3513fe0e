// End-to-end run of the front end against a real settlement-server on a
// fresh data directory, driven by Debian's Chromium through playwright-core.
//
// The server binary is build/test/settlement-server, else
// build/release/settlement-server; without either the run is skipped.
// A step whose server routes are not there yet (they answer 404) is skipped
// with its reason; every other step must pass.
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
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

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer()
    srv.unref()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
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
  taxes: [['GET', '/api/taxes/summary?project_id=1']],
  ledgers: [['GET', '/api/ledgers/tax-records?project_id=1']],
  planning: [
    ['POST', '/api/planning/1/blocks/xlsx-preview'],
    ['POST', '/api/planning/1/blocks/xlsx-confirm'],
  ],
  reports: [
    ['GET', '/api/reports'],
    ['POST', '/api/reports/project-package.xlsx'],
  ],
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

function assert(cond, message) {
  if (!cond) throw new Error(message)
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
  const child = spawn(server, ['--host', '127.0.0.1', '--port', String(port)], {
    env: {
      ...process.env,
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
    await runSteps(page, base)
    if (pageErrors.length) record('页面脚本无异常', 'failed', pageErrors.join(' | '))
    else record('页面脚本无异常', 'passed')
  } catch (err) {
    record('e2e 运行', 'failed', String(err?.stack ?? err))
  } finally {
    await context?.close().catch(() => undefined)
    child.kill('SIGTERM')
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)))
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
async function runSteps(page, base) {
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
    assert(refusal === '项目名称不能为空', `refused save shown as "${refusal}"`)
    await d.getByRole('tab', { name: '基本信息' }).click()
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

  await step('dashboard', ['create a project (a refused save shows the server message)'], ['balance'], async () => {
    await page.locator('[data-nav="dashboard"]').click()
    await page.locator('[data-metric="availableBalance"]').waitFor()
    await page.locator('.chart canvas').waitFor()
    await shot(page, '11-dashboard')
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
    await shot(page, '13-planning-preview')
    await page.locator('[data-test="confirm-import"]').click()
    await page.locator('[data-test="blocks-table"] tbody tr').first().waitFor()
    // 12.5 x 480 + 3 x 4,200.50 + 1 x 1,000 = 19,601.50, all in one block.
    const source = await page.locator('[data-metric="source"]').innerText()
    assert(cents(money(source)) === cents(19601.5), `bill total shown ${source}`)
    const block = await page.locator('[data-test="blocks-table"] tbody tr').first().innerText()
    assert(block.includes('基础工程'), `first block "${block}"`)
    await shot(page, '14-planning-blocks')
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
    await shot(page, '12-negative-balance')
  })
}

main().then(
  (code) => process.exit(code),
  (err) => {
    console.error(err)
    process.exit(1)
  },
)
