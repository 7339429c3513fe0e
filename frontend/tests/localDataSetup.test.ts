// @vitest-environment jsdom
// The administrator's choices when the company has no data on this computer:
// the databases found here are listed and can be linked, a backup file can be
// restored, and a refusal shows the server's own message.
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { errorFromResponse } from '../src/api/errors'
import LocalDataSetup from '../src/components/LocalDataSetup.vue'

const api = vi.hoisted(() => ({ candidates: vi.fn(), link: vi.fn(), restore: vi.fn() }))
vi.mock('../src/api/localWorkspace', () => ({
  localCandidates: api.candidates,
  linkLocalCandidate: api.link,
  restoreLocalDatabase: api.restore,
}))

afterEach(() => {
  for (const f of Object.values(api)) f.mockReset()
})

async function setup() {
  const wrapper = mount(LocalDataSetup, { props: { identityToken: 'tok' } })
  await flushPromises()
  return wrapper
}

function chooseFile(wrapper: Awaited<ReturnType<typeof setup>>, file: File) {
  const input = wrapper.get('[data-test="restore-file"]').element as HTMLInputElement
  Object.defineProperty(input, 'files', { value: [file], configurable: true })
  return wrapper.get('[data-test="restore-file"]').trigger('change')
}

describe('LocalDataSetup', () => {
  it('lists the databases found here and links the chosen one', async () => {
    api.candidates.mockResolvedValue([
      { candidate_code: 'OLD-A', company_name: '甲公司', file_size: 3 * 1024 * 1024, updated_at: 1765800000 },
      { candidate_code: 'OLD-B', company_name: '甲公司', file_size: 2048, updated_at: 1765800000 },
    ])
    api.link.mockResolvedValue({ success: true, message: '已连接检测到的本地数据' })
    const wrapper = await setup()
    expect(api.candidates).toHaveBeenCalledWith('tok')
    expect(wrapper.text()).toContain('检测到本机已有数据')
    expect(wrapper.get('[data-test="candidate-OLD-A"]').text()).toContain('3.0 MB')
    expect(wrapper.get('[data-test="candidate-OLD-B"]').text()).toContain('2 KB')
    await wrapper.get('[data-test="candidate-OLD-B"] [data-test="link-candidate"]').trigger('click')
    await flushPromises()
    expect(api.link).toHaveBeenCalledWith('tok', 'OLD-B')
    expect(wrapper.emitted('done')).toEqual([['已连接检测到的本地数据']])
  })

  it('shows no list when nothing was found', async () => {
    api.candidates.mockResolvedValue([])
    const wrapper = await setup()
    expect(wrapper.text()).not.toContain('检测到本机已有数据')
    expect(wrapper.find('[data-test="restore-backup"]').exists()).toBe(true)
  })

  it('restores the chosen file and reports the server message of a refusal', async () => {
    api.candidates.mockResolvedValue([])
    api.restore.mockRejectedValueOnce(errorFromResponse(409, { detail: '不能恢复其他公司的备份' }))
    api.restore.mockResolvedValueOnce({ success: true, message: '备份已恢复到本机' })
    const wrapper = await setup()
    const file = new File(['SQLite format 3'], '备份.db')
    await chooseFile(wrapper, file)
    await flushPromises()
    expect(api.restore.mock.calls[0][0]).toBe('tok')
    expect(api.restore.mock.calls[0][1]).toBe(file)
    expect(wrapper.get('[data-test="local-setup-error"]').text()).toContain('不能恢复其他公司的备份')
    expect(wrapper.emitted('done')).toBeUndefined()
    await chooseFile(wrapper, file)
    await flushPromises()
    expect(wrapper.find('[data-test="local-setup-error"]').exists()).toBe(false)
    expect(wrapper.emitted('done')).toEqual([['备份已恢复到本机']])
    expect(wrapper.emitted('busy')).toEqual([[true], [false], [true], [false]])
  })
})
