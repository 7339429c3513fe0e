// Screenshots of every page with canned answers in place of the API, for
// looking at the screens while server routes are still missing.
// Usage: SETTLEMENT_SERVER=<binary> node e2e/preview.mjs  (not part of npm test)
import { spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = dirname(fileURLToPath(import.meta.url))
const repoDir = join(here, '..', '..')
const out = join(here, '..', 'test-results', 'preview')
mkdirSync(out, { recursive: true })

const modules = Object.fromEntries(
  ['DASHBOARD', 'BALANCE', 'BUSINESS_UP', 'BUSINESS_DOWN', 'LEDGER', 'TAX', 'PROJECT', 'BUSINESS', 'SETTLEMENT', 'REFERENCE'].map((c) => [
    c,
    { view: true, create: true, update: true, delete: true, export: true, approve: false, admin: false },
  ]),
)
const me = {
  user: { id: 1, name: '张会计', phone: '13800000001', role: 'company_admin', business_role: 'staff' },
  company: { id: 1, company_name: '城建测试有限公司', status: 'active' },
  permissions: {},
  module_permissions: modules,
}
const project = {
  id: 1,
  project_no: 'P2026001',
  project_name: '城南安置房项目',
  owner_unit_id: 1,
  owner_unit_name: '城南建设集团',
  manager_name: '李经理',
  signed_contract_amount: 1000000,
  contract_amount: 1000000,
  vat_tax_method: '一般计税',
  management_fee_rate: 0.04,
  project_status: '在建',
  vat_rate: 0.09,
  tax_bearing_rules: [
    { tax_category: '增值税', bearing_method: '项目承担' },
    { tax_category: '附加税', bearing_method: '项目承担' },
    { tax_category: '企业所得税', bearing_method: '公司承担' },
    { tax_category: '印花税', bearing_method: '项目承担' },
    { tax_category: '其他税费', bearing_method: '项目承担' },
  ],
}
const items = [
  ['upstream_receipt', '项目对上回款', 300000, 0, '对上回款', 'upstream'],
  ['partner_net', '项目往来净额', 0, 0, '项目往来', 'transfer'],
  ['positive_adjustment', '项目正向调整', 0, 0, '项目正向调整', 'positive-adjustment'],
  ['management_fee', '已扣公司管理费', 0, 12000, '公司管理费', 'management'],
  ['guarantee_balance', '暂扣综合风险保证金', 0, 0, '保证金', 'guarantee'],
  ['downstream_payment', '项目对下付款', 0, 150000, '对下付款', 'downstream'],
  ['downstream_payment_fee', '对下付款手续费', 0, 50, '对下付款', 'downstream'],
  ['company_project_prepayment', '公司代项目预缴税费', 0, 0, '公司代项目预缴税费', 'tax'],
  ['project_tax', '项目尚应承担税费', 0, 100600, '项目尚应承担税费', 'tax'],
  ['project_deduction', '其他项目扣减合计', 0, 0, '其他项目扣减', 'expense'],
]
let running = 0
const balance = {
  project_id: 1,
  increase_total: 300000,
  decrease_total: 262650,
  available_balance: 37350,
  items: items.map(([code, label, inc, dec, source_label, module_key]) => {
    running = Math.round((running + inc - dec) * 100) / 100
    return {
      code,
      label,
      increase_amount: inc,
      decrease_amount: dec,
      running_balance: running,
      source_label,
      module_key,
      section_key: null,
      record_count: inc || dec ? 1 : 0,
      source_status: inc || dec ? '有效记录' : '尚无有效记录',
      description: '有效对上回款增加项目可支付余额。',
    }
  }),
}
const cat = (a, b, c, d, e) => ({ 增值税: a, 附加税: b, 企业所得税: c, 印花税: d, 其他税费: e })
const tax = {
  tax_types: [],
  totals: {},
  details: [
    { id: 1, tax_date: '2026-03-01', tax_type: '项目合同印花税', tax_category: '印花税', amount: 300, tax_calc_rate: 0.0003, bearing_method: '项目承担', included_in_project_balance: '是', calc_description: '对上合同印花税' },
  ],
  summary: {
    vat_tax_method: '一般计税',
    tax_measure_scope: '项目全周期',
    output_tax: 90000,
    input_tax: 0,
    input_transfer_tax: 0,
    vat_measure_before_prepaid: 90000,
    prepaid_vat: 0,
    vat_to_pay: 90000,
    vat_offset_balance: 0,
    surcharge_to_pay: 10800,
    contract_stamp_tax: 300,
    project_bearing_tax_total: 100600,
    company_bearing_tax_total: 50000,
    project_remaining_tax_total: 100600,
    tax_result_by_category: cat(90000, 10800, 50000, 300, 0),
    project_remaining_tax_by_category: cat(90000, 10300, 0, 300, 0),
    company_remaining_tax_by_category: cat(0, 500, 50000, 0, 0),
    actual_prepayment_project_bearing_by_category: cat(0, 0, 0, 0, 0),
    actual_prepayment_company_bearing_by_category: cat(0, 0, 0, 0, 0),
  },
}
const records = [
  { record_type: 'contract', record_type_name: '合同', record_id: 1, record_date: '2026-03-01', unit_id: 1, unit_name: '城南建设集团', amount: 1000000, tax_rate: 0.09, contract_no: 'P2026001-S-01', contract_name: '城南安置房施工总承包合同', business_category: '施工总承包', contract_status: '已签订', direction: '对上', stamp_tax_amount: 300, stamp_tax_rate_source: 'system' },
  { record_type: 'upstream_invoice', record_type_name: '对上发票', record_id: 2, record_date: '2026-03-05', unit_id: 1, unit_name: '城南建设集团', amount: 1090000, tax_rate: 0.09, invoice_type: '专票', invoice_no: '04402611' },
  { record_type: 'upstream_receipt', record_type_name: '对上回款', record_id: 3, record_date: '2026-03-10', unit_id: 1, unit_name: '城南建设集团', amount: 300000, tax_rate: 0, receipt_method: '银行转账' },
]

function answer(url, method) {
  const p = new URL(url).pathname
  if (p === '/api/auth/me') return me
  if (p === '/api/design/layout') return { status: 403, body: { detail: '未开通模块：DESIGN' } }
  if (p === '/api/projects' && method === 'GET') return [project]
  if (/^\/api\/projects\/\d+$/.test(p)) return project
  if (/\/balance$/.test(p)) return balance
  if (p === '/api/taxes/summary') return tax
  if (p === '/api/business-records' && method === 'GET') return records
  if (p === '/api/units') return [{ id: 1, unit_name: '城南建设集团', unit_type: '业主单位' }]
  if (p === '/api/business-records' && method === 'POST') return { status: 400, body: { detail: '日期不能为空' } }
  if (p === '/api/ledgers/execution-overview') return { management_fee: { due_amount: 40000, deducted_amount: 12000 }, guarantee: { due_amount: 0, guarantee_balance: 0 } }
  if (p.startsWith('/api/ledgers/management-fees')) return [{ id: 1, record_date: '2026-03-10', node: '第1次回款-自动按累计回款比例', source_receipt_amount: 300000, calculated_amount: 12000, actual_amount: 12000, source_mode: 'auto' }]
  if (p.startsWith('/api/ledgers/') || p.startsWith('/api/settlements/')) return []
  if (p === '/api/auth/heartbeat') return { success: true }
  return { status: 404, body: { detail: 'Not Found' } }
}

const server = process.env.SETTLEMENT_SERVER
const dataDir = mkdtempSync(join(tmpdir(), 'settlement-preview-'))
const port = 18700 + Math.floor(Math.random() * 200)
const child = spawn(server, ['--host', '127.0.0.1', '--port', String(port)], {
  env: { ...process.env, APP_ENV: 'test', PROJECT_SETTLEMENT_DATA_DIR: dataDir, SETTLEMENT_BASE_DIR: repoDir },
  stdio: 'ignore',
})
const base = `http://127.0.0.1:${port}`
for (let i = 0; i < 100; i++) {
  try {
    if ((await fetch(`${base}/api/health`)).ok) break
  } catch {
    /* starting */
  }
  await new Promise((r) => setTimeout(r, 200))
}
const profile = mkdtempSync(join(tmpdir(), 'settlement-preview-profile-'))
const ctx = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
  viewport: { width: 1366, height: 820 },
})
const page = ctx.pages()[0]
page.on('pageerror', (e) => console.log('pageerror', String(e)))
page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') console.log('console', m.text()) })
await page.route('**/api/**', async (route) => {
  const url = route.request().url()
  if (url.includes('/api/health')) return route.continue()
  const a = answer(url, route.request().method())
  const status = a && a.status && a.body ? a.status : 200
  const body = a && a.status && a.body ? a.body : a
  await route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) })
})
await page.goto(`${base}/v4#/login`)
await page.evaluate(() => sessionStorage.setItem('settlement.token', 'preview'))
await page.reload()
for (const [name, path] of [
  ['projects', '/projects'],
  ['dashboard', '/project/1/dashboard'],
  ['balance', '/project/1/balance'],
  ['business-up', '/project/1/business-up'],
  ['ledgers', '/project/1/ledgers'],
  ['tax-summary', '/project/1/tax-summary'],
]) {
  await page.goto(`${base}/v4#${path}`)
  await page.waitForTimeout(name === 'dashboard' ? 4000 : 1200)
  await page.screenshot({ path: join(out, `${name}.png`), fullPage: true })
  if (name === 'dashboard') console.log('chart dom', await page.locator('.chart').innerHTML())
}
await page.goto(`${base}/v4#/projects`)
await page.waitForTimeout(800)
await page.locator('[data-test="new-project"]').click()
await page.waitForTimeout(800)
await page.screenshot({ path: join(out, 'project-form.png') })
await page.goto(`${base}/v4#/project/1/business-up`)
await page.waitForTimeout(800)
await page.locator('[data-test="new-contract-up"]').click()
await page.waitForTimeout(500)
await page.locator('[data-test="save-record"]').click()
await page.waitForTimeout(800)
await page.screenshot({ path: join(out, 'record-form-refused.png') })
await ctx.close()
child.kill()
rmSync(dataDir, { recursive: true, force: true })
rmSync(profile, { recursive: true, force: true })
console.log(`preview screenshots in ${out}`)
