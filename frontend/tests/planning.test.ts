import { describe, expect, it } from 'vitest'
import {
  assignmentBody,
  bytesToBase64,
  errorsByRow,
  flattenTree,
  generalErrors,
  previewSummary,
  releasePath,
  ticketTaxBody,
  type BillPreview,
  type TreeNode,
} from '../src/utils/planning'

const node = (id: number, name: string, children: TreeNode[] = []): TreeNode => ({
  id,
  level: 1,
  code: '',
  name,
  item_count: 0,
  upstream_amount: 0,
  block_key: '',
  scheme_name: '',
  scheme_type: '',
  children,
})

describe('planning page logic', () => {
  it('encodes workbook bytes as Base64, large ones included', () => {
    expect(bytesToBase64(new Uint8Array([0x50, 0x4b, 0x03, 0x04]))).toBe('UEsDBA==')
    const big = new Uint8Array(100000).fill(65)
    expect(atob(bytesToBase64(big)).length).toBe(100000)
  })

  it('puts errors beside their rows and keeps the others apart', () => {
    const preview: BillPreview = {
      rows: [
        { row_no: 2, row_type: 'item', item_code: '', item_name: '挖土', unit: 'm3', quantity: 0, upstream_unit_price_tax_included: 0, heading_level: null, hierarchy_path: '' },
      ],
      errors: [
        { row_no: 2, message: '工程量填写内容必须是数字' },
        { row_no: 2, message: '项目名称不能为空' },
        { row_no: 0, message: '至少需要保留一条清单项' },
        { row_no: 9, message: 'Excel 行号无效或重复' },
      ],
      can_confirm: false,
      preview_token: 't',
      heading_count: 0,
      item_count: 1,
    }
    expect(errorsByRow(preview.errors).get(2)).toBe('工程量填写内容必须是数字；项目名称不能为空')
    expect(generalErrors(preview)).toEqual(['至少需要保留一条清单项', '第 9 行：Excel 行号无效或重复'])
    expect(previewSummary(preview)).toBe('标题 0 行，清单项 1 行，4 处需修正')
    expect(previewSummary({ ...preview, errors: [] })).toBe('标题 0 行，清单项 1 行，可以导入')
  })

  it('flattens the heading tree depth first', () => {
    const rows = flattenTree([node(1, '土建', [node(2, '基础', [node(3, '垫层')]), node(4, '主体')]), node(5, '安装')])
    expect(rows.map((r) => `${r.depth}:${r.name}`)).toEqual(['0:土建', '1:基础', '2:垫层', '1:主体', '0:安装'])
  })

  it('checks the assignment form before sending it', () => {
    const base = { blockKeys: ['heading:1'], schemeId: 3, pricingMode: 'upstream' as const, ratioText: '' }
    expect(assignmentBody({ ...base, blockKeys: [] })).toEqual({ ok: false, message: '请选择清单块' })
    expect(assignmentBody({ ...base, schemeId: null })).toEqual({ ok: false, message: '请选择分包方案' })
    expect(assignmentBody({ ...base, pricingMode: 'ratio', ratioText: '-0.5' })).toEqual({ ok: false, message: '比例计价参数不合法' })
    expect(assignmentBody({ ...base, pricingMode: 'ratio', ratioText: ' ' })).toEqual({ ok: false, message: '比例计价参数不合法' })
    expect(assignmentBody({ ...base, pricingMode: 'ratio', ratioText: '0.85' })).toEqual({
      ok: true,
      body: { block_keys: ['heading:1'], scheme_id: 3, pricing_mode: 'ratio', pricing_ratio: 0.85 },
    })
    expect(assignmentBody(base)).toMatchObject({ ok: true, body: { pricing_ratio: null } })
  })

  it('encodes block keys in the release path', () => {
    expect(releasePath(7, 'manual:7:10:抹灰/外墙')).toBe(
      '/api/planning/7/blocks/manual%3A7%3A10%3A%E6%8A%B9%E7%81%B0%2F%E5%A4%96%E5%A2%99/assignment',
    )
  })

  it('builds the ticket-tax body with rates typed as percents', () => {
    const form = { receiptAmount: '2180', receiptTaxRate: '9', targetVatBurdenRate: '3', targetTotalTaxRate: '', availableFunds: '1000.5' }
    expect(ticketTaxBody(form, [{ invoice_amount: 1090, tax_rate: 0.09, category: '材料' }])).toEqual({
      ok: true,
      body: {
        receipt_amount: 2180,
        receipt_tax_rate: 0.09,
        target_vat_burden_rate: 0.03,
        available_funds: 1000.5,
        input_lines: [{ invoice_amount: 1090, tax_rate: 0.09, category: '材料' }],
      },
    })
    expect(ticketTaxBody({ ...form, receiptAmount: ' ' }, [])).toEqual({ ok: false, message: '请填写回款金额' })
    expect(ticketTaxBody({ ...form, targetVatBurdenRate: '-3' }, [])).toEqual({ ok: false, message: '请填写有效的金额和税率' })
  })
})
