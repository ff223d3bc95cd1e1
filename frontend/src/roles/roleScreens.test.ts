import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { flush, installFakeNative, removeFakeNative } from '../testing/fakeNative'
import { DIALOG_KEY, type DialogService } from '../ui/dialog'
import { TOAST_KEY, type ToastService } from '../ui/toast'
import FaceImageSelector from './FaceImageSelector.vue'
import RoleManagementPage from './RoleManagementPage.vue'

const json = (v: unknown) => JSON.stringify(v)
const CROP = (name: string) => `data:image/jpeg;base64,${btoa(name)}`

afterEach(() => {
  removeFakeNative()
  vi.unstubAllGlobals()
})

function services() {
  const toasts: string[] = []
  const toast: ToastService = {
    success: (m) => toasts.push(`success:${m}`),
    error: (m) => toasts.push(`error:${m}`),
    warn: (m) => toasts.push(`warn:${m}`),
    info: (m) => toasts.push(`info:${m}`),
  }
  const dialog: DialogService = { alert: async () => true, confirm: async () => true, alertInsufficient: async () => {} }
  return { toasts, global: { provide: { [TOAST_KEY as symbol]: toast, [DIALOG_KEY as symbol]: dialog } } }
}

describe('role management renaming', () => {
  it('a failed save shows an error and puts the stored name back', async () => {
    const native = installFakeNative({
      GetRoles: () => json({ success: true, roles: [{ id: 1, name: '旧名', faceCount: 1, faces: ['a.jpg'], roleCode: 'AB12' }] }),
      SaveRoles: () => json({ success: false, message: '磁盘已满' }),
    })
    const { toasts, global } = services()
    const w = mount(RoleManagementPage, { props: { projectDir: '/projects/p', projectCode: 'C1', projectId: 1 }, global })
    await flush(10)
    const input = w.find('[data-role-name-input]')
    await input.setValue('  新名  ')
    await flush(10)
    expect(native.calls.filter((c) => c.name === 'SaveRoles').map((c) => JSON.parse(c.args[1] as string)[0].name)).toEqual(['新名'])
    expect(toasts).toEqual(['error:保存角色名失败：磁盘已满'])
    expect((input.element as HTMLInputElement).value).toBe('旧名')
    // blanks only: nothing saved
    await input.setValue('   ')
    await flush(10)
    expect(native.calls.filter((c) => c.name === 'SaveRoles')).toHaveLength(1)
    w.unmount()
  })
})

describe('role management without roles', () => {
  it.each([
    ['a role step that found no faces', '1', '影片中未检测到人脸，暂无角色数据（可在项目主页重跑「角色库提取」）'],
    ['no role step yet', null, '暂无角色数据，请先在项目主页执行「角色库提取」'],
  ])('%s', async (_n, stored, text) => {
    localStorage.clear()
    if (stored) localStorage.setItem('quimbrel.roles.noFaces.C1', stored)
    installFakeNative({ GetRoles: () => json({ success: true, roles: [] }) })
    const w = mount(RoleManagementPage, { props: { projectDir: '/projects/p', projectCode: 'C1', projectId: 1 }, global: services().global })
    await flush(10)
    expect(w.find('[data-roles-empty]').text()).toContain(text)
    w.unmount()
  })
})

describe('face image picker', () => {
  const ROLES = [
    { id: 1, name: '甲', faces: ['r_frame_00-00-58.500_0.jpg', 'plain.jpg'] },
    { id: 2, name: '', roleCode: 'CD34', faces: ['b_frame_00-01-00.000_0.jpg'] },
  ]

  async function shown(props: Record<string, unknown>, table: Record<string, unknown>) {
    const native = installFakeNative({ GetRoleFaceImage: (_d: unknown, f: unknown) => CROP(String(f)), ...table })
    const w = mount(FaceImageSelector, { props: { visible: true, roles: ROLES, projectDir: '/projects/p', ...props } })
    await flush(10)
    return { w, native }
  }

  it('no film path hands back the crop without a grab', async () => {
    const { w, native } = await shown({ videoPath: '' }, {})
    await w.find('[data-fis-face="r_frame_00-00-58.500_0.jpg"]').trigger('click')
    expect(w.emitted('select')).toEqual([[{ dataUrl: CROP('r_frame_00-00-58.500_0.jpg'), fileName: 'r_frame_00-00-58.500_0.jpg', roleName: '甲' }]])
    expect(native.names()).not.toContain('ExtractVideoFrame')
    expect(native.calls[0].args[0]).toBe('/projects/p/role_faces')
  })

  it('two quick picks send one select, for the last; none after cancel', async () => {
    const waits: ((v: string) => void)[] = []
    const { w, native } = await shown({ videoPath: '/films/a.mp4' }, { ExtractVideoFrame: () => new Promise((r) => waits.push(r)) })
    await w.find('[data-fis-face="r_frame_00-00-58.500_0.jpg"]').trigger('click')
    await w.find('[data-fis-face="plain.jpg"]').trigger('click')
    // the crop without a time is handed back at once and makes the grab under way late
    expect(w.emitted('select')).toHaveLength(1)
    waits[0]('data:image/png;base64,AAAA')
    await flush(5)
    expect(w.emitted('select')).toHaveLength(1)
    expect(native.calls.find((c) => c.name === 'ExtractVideoFrame')?.args).toEqual(['/films/a.mp4', '00:01:00.500'])

    await w.find('[data-fis-face="r_frame_00-00-58.500_0.jpg"]').trigger('click')
    await w.find('[data-fis-close]').trigger('click')
    waits[1]('data:image/png;base64,BBBB')
    await flush(5)
    expect(w.emitted('select')).toHaveLength(1)
    expect(w.emitted('cancel')).toHaveLength(1)
  })

  it('roles arriving later select the first; a role title falls back to its code', async () => {
    installFakeNative({ GetRoleFaceImage: (_d: unknown, f: unknown) => CROP(String(f)) })
    const w = mount(FaceImageSelector, { props: { visible: true, roles: [], projectDir: '/projects/p' } })
    await flush()
    expect(w.text()).toContain('暂无角色')
    await w.setProps({ roles: [ROLES[1]] })
    await flush(10)
    expect(w.find('[data-fis-title]').text()).toBe('CD34')
    expect(w.findAll('[data-fis-face]')).toHaveLength(1)
    await nextTick()
  })
})
