// Browser run of sign-in through the account service: the stand-in
// (build/test/account-service with its test-control interface) and a
// settlement-server in the development environment pointed at it. A company
// registers through the sign-in page (its code read from the stand-in), keeps
// its data on this computer, invites a second member, who then signs in.
// Screenshots: frontend/test-results/accounts-*.png.
import { spawn } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { assert, freePort } from './lib.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const repoDir = join(here, '..', '..')
const artifacts = join(here, '..', 'test-results')
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium'
const build = join(repoDir, 'build', 'test')


async function waitFor(url, child, name) {
  const deadline = Date.now() + 60000
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`${name} ended early with code ${child.exitCode}`)
    try {
      const r = await fetch(url)
      if (r.status < 500) return
    } catch {
      /* not listening yet */
    }
    await new Promise((r) => setTimeout(r, 200))
  }
  throw new Error(`${name} did not answer in time`)
}


async function post(base, path, body) {
  const r = await fetch(`${base}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  })
  return { status: r.status, json: await r.json().catch(() => null) }
}

// Signs out in the header and signs in again on the sign-in page.
async function signOutAndIn(page, phone, password) {
  await page.locator('.user').click()
  await page.getByText('退出登录').click()
  await page.getByRole('tab', { name: '密码登录' }).waitFor()
  await page.locator('input[name="phone"]').fill(phone)
  await page.locator('input[name="password"]').fill(password)
  await page.locator('[data-test="submit"]').click()
}

const shot = (page, name) =>
  page.screenshot({ path: join(artifacts, `accounts-${name}.png`), fullPage: true, animations: 'disabled' })

async function run(page, base, accounts, dataDir) {
  await page.goto(`${base}/v4#/login`)
  await page.getByRole('tab', { name: '注册公司' }).click()
  await page.locator('input[name="phone"]').fill('13900000001')
  await page.locator('[data-test="send-code"]').click()
  await page.locator('[data-test="form-notice"]').waitFor()
  const code = (await (await fetch(`${accounts}/_control/codes/13900000001`)).json()).code
  assert(/^\d{6}$/.test(code), `no code from the stand-in: ${code}`)
  await page.locator('input[name="code"]').fill(code)
  await page.locator('input[name="name"]').fill('王经理')
  await page.locator('input[name="company_name"]').fill('账号服务测试建设有限公司')
  await page.locator('input[name="password"]').fill('secret123')
  await page.locator('input[name="confirm_password"]').fill('secret123')
  await shot(page, '01-register')
  await page.locator('[data-test="submit"]').click()
  await page.locator('[data-test="choose-local"]').waitFor()
  await shot(page, '02-data-location')
  await page.locator('[data-test="choose-local"]').click()
  await page.locator('[data-nav]').first().waitFor()
  await shot(page, '03-signed-in')
  console.log('passed: register through the account service and keep the data on this computer')

  // The administrator invites a second member on the members page.
  await page.goto(`${base}/v4#/members`)
  await page.locator('[data-test="members-table"]').getByText('王经理').waitFor()
  await page.locator('[data-test="invite"]').click()
  await page.locator('input[name="member-name"]').fill('李出纳')
  await page.locator('input[name="member-phone"]').fill('13900000002')
  await page.locator('[data-test="send-invite"]').click()
  const alert = page.locator('[data-test="initial-password"]')
  await alert.waitFor()
  await page.locator('[data-test="members-table"]').getByText('李出纳').waitFor()
  await shot(page, '05-members')
  const initial = ((await alert.innerText()).split('：').pop() ?? '').trim()
  assert(initial.length >= 6, `no initial password shown: "${initial}"`)
  console.log('passed: invite a second member')

  // The new member replaces the initial password, then signs in on the page.
  const first = await post(base, '/api/auth/login', { phone: '13900000002', password: initial })
  assert(first.status === 200, `first sign-in answered ${first.status}`)
  const changed = await post(base, '/api/auth/change-account-password', {
    phone: '13900000002',
    current_password: initial,
    new_password: 'member123',
    confirm_password: 'member123',
    identity_token: first.json.identity_token,
  })
  assert(changed.status === 200, `password change answered ${changed.status}: ${JSON.stringify(changed.json)}`)
  await page.evaluate(() => sessionStorage.clear())
  await page.goto(`${base}/v4#/login`)
  await page.reload()
  await page.getByRole('tab', { name: '密码登录' }).waitFor()
  await page.locator('input[name="phone"]').fill('13900000002')
  await page.locator('input[name="password"]').fill('member123')
  await page.locator('[data-test="submit"]').click()
  await page.locator('[data-nav]').first().waitFor()
  await shot(page, '06-member-signed-in')
  console.log('passed: the invited member signs in')

  // The administrator belongs to a second company: the sign-in asks which
  // one, the second has no data here yet, and the header switches back.
  await fetch(`${accounts}/_control/seed`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      workspaces: [{ company_name: '第二建设有限公司', data_location: 'local' }],
      memberships: [{ company_name: '第二建设有限公司', phone: '13900000001', management_role: 'super_admin', business_role: 'staff' }],
    }),
  })
  await signOutAndIn(page, '13900000001', 'secret123')
  await page.getByRole('button', { name: '第二建设有限公司' }).waitFor()
  await shot(page, '07-choose-company')
  await page.getByRole('button', { name: '第二建设有限公司' }).click()
  await page.locator('[data-test="create-local"]').click()
  await page.locator('[data-nav]').first().waitFor()
  await page.locator('[data-test="company-switch"]').click()
  await page.getByRole('option', { name: '账号服务测试建设有限公司' }).click()
  await page.waitForFunction(() =>
    document.querySelector('[data-test="company-switch"]')?.textContent?.includes('账号服务测试建设有限公司'),
  )
  await page.locator('[data-nav]').first().waitFor()
  await shot(page, '08-switched-company')
  console.log('passed: choose a company at sign-in and switch companies in the header')

  await restoreOnAnotherComputer(page, base, accounts, dataDir)
}

// A third company's data is backed up, then gone from this computer: the
// administrator restores the backup file on the sign-in page and enters.
async function restoreOnAnotherComputer(page, base, accounts, dataDir) {
  await fetch(`${accounts}/_control/seed`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      workspaces: [{ company_name: '第三建设有限公司', data_location: 'local' }],
      memberships: [{ company_name: '第三建设有限公司', phone: '13900000001', management_role: 'super_admin', business_role: 'staff' }],
    }),
  })
  const signedIn = await post(base, '/api/auth/login', { phone: '13900000001', password: 'secret123' })
  const third = signedIn.json.companies.find((c) => c.company_name === '第三建设有限公司')
  const identity_token = signedIn.json.identity_token
  await post(base, '/api/auth/select-company', { identity_token, workspace_id: third.workspace_id })
  assert((await post(base, '/api/local-workspace/create-empty', { identity_token })).status === 200, 'no empty database')
  const connected = await post(base, '/api/auth/connect-data', { identity_token })
  const backup = await fetch(`${base}/api/safety/backup`, { method: 'POST', headers: { Authorization: `Bearer ${connected.json.token}` } })
  const record = await backup.json()
  assert(backup.status === 200, `backup answered ${backup.status}: ${JSON.stringify(record)}`)
  const backupFile = join(dataDir, 'third-company-backup.db')
  copyFileSync(join(record.backup_directory, record.file_name), backupFile)
  await post(base, '/api/auth/identity-logout', { identity_token })
  const folder = dirname(record.backup_directory)
  for (const name of readdirSync(folder)) if (name.startsWith('project_settlement.db')) rmSync(join(folder, name), { force: true })

  // A copy left under another folder name, as older versions did: offered
  // as data found on this computer.
  mkdirSync(join(dataDir, 'company_workspaces', 'OLD-THIRD'), { recursive: true })
  copyFileSync(backupFile, join(dataDir, 'company_workspaces', 'OLD-THIRD', 'project_settlement.db'))

  await signOutAndIn(page, '13900000001', 'secret123')
  await page.getByRole('button', { name: '第三建设有限公司' }).click()
  await page.locator('[data-test="candidate-OLD-THIRD"]').waitFor()
  await shot(page, '09-no-local-data')
  await page.locator('[data-test="restore-file"]').setInputFiles(backupFile)
  await page.locator('[data-nav]').first().waitFor()
  await page.waitForFunction(() =>
    document.querySelector('[data-test="company-switch"]')?.textContent?.includes('第三建设有限公司'),
  )
  await shot(page, '10-restored')
  console.log('passed: restore a backup file on the sign-in page and enter the company')
}

async function main() {
  const server = join(build, 'settlement-server')
  const standIn = join(build, 'account-service')
  if (!existsSync(server) || !existsSync(standIn) || !existsSync(CHROMIUM)) {
    console.log('accounts e2e skipped: build settlement-server and account-service first (and have chromium)')
    return 0
  }
  mkdirSync(artifacts, { recursive: true })
  const dirs = [mkdtempSync(join(tmpdir(), 'accounts-e2e-')), mkdtempSync(join(tmpdir(), 'accounts-e2e-data-'))]
  dirs.push(mkdtempSync(join(tmpdir(), 'accounts-e2e-key-')))
  const [accountsPort, port] = [await freePort(), await freePort()]
  const accounts = `http://127.0.0.1:${accountsPort}`
  const base = `http://127.0.0.1:${port}`
  const log = []
  const children = []
  let context
  let failed = false
  try {
    const standInChild = spawn(
      standIn,
      ['--data-dir', dirs[0], '--port', String(accountsPort), '--test-control', '--password-iterations', '1000'],
      { stdio: ['ignore', 'pipe', 'pipe'] },
    )
    children.push(standInChild)
    const serverChild = spawn(server, ['--host', '127.0.0.1', '--port', String(port)], {
      env: {
        ...process.env,
        APP_ENV: 'development',
        PROJECT_SETTLEMENT_ACCOUNT_URL: accounts,
        PROJECT_SETTLEMENT_DATA_DIR: dirs[1],
        // The offline sign-in store is sealed with a key of this run.
        PROJECT_SETTLEMENT_LOCAL_KEY_PATH: join(dirs[2], 'local_protection.key'),
        SETTLEMENT_BASE_DIR: repoDir,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    children.push(serverChild)
    for (const c of children) {
      c.stdout.on('data', (d) => log.push(String(d)))
      c.stderr.on('data', (d) => log.push(String(d)))
    }
    await waitFor(`${accounts}/_control/calls`, standInChild, 'account-service')
    await waitFor(`${base}/api/health`, serverChild, 'settlement-server')
    context = await chromium.launchPersistentContext(mkdtempSync(join(tmpdir(), 'accounts-e2e-profile-')), {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      viewport: { width: 1366, height: 820 },
      locale: 'zh-CN',
    })
    const page = context.pages()[0] ?? (await context.newPage())
    page.setDefaultTimeout(15000)
    await run(page, base, accounts, dirs[1])
  } catch (err) {
    failed = true
    console.log(`failed: ${err?.stack ?? err}`)
    console.log(log.join('').split('\n').slice(-30).join('\n'))
  } finally {
    await context?.close().catch(() => undefined)
    for (const c of children) c.kill('SIGTERM')
    for (const d of dirs) rmSync(d, { recursive: true, force: true })
  }
  return failed ? 1 : 0
}

process.exit(await main())
