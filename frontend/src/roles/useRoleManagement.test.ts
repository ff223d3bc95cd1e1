import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { envelope, installFakeFetch, signInForTests } from '../testing/fakeBackend'
import { flush, installFakeNative, removeFakeNative } from '../testing/fakeNative'
import type { DialogService } from '../ui/dialog'
import type { ToastService } from '../ui/toast'
import { useRecognition } from './useCastRecognition'
import { useRoleManagement } from './useRoleManagement'

const json = (v: unknown) => JSON.stringify(v)
const SHOTS = '/desktop/video/analysis/storyboardList'
const toast: ToastService = { success: () => {}, error: () => {}, warn: () => {}, info: () => {} }
const dialog: DialogService = { alert: async () => true, confirm: async () => true, alertInsufficient: async () => {} }
const ids = { projectDir: () => '/projects/p', projectCode: () => 'C 1', projectId: () => 1 }

beforeEach(() => signInForTests())
afterEach(() => {
  removeFakeNative()
  vi.unstubAllGlobals()
})

describe('profile card', () => {
  it('shots: a body that is no JSON asks again, a decoded answer never', async () => {
    installFakeNative({ GetRoles: () => json({ success: true, roles: [{ id: 1, faces: [], roleCode: 'AB12' }] }) })
    const f = installFakeFetch({
      [`GET ${SHOTS}`]: [
        () => new Response('<html>', { status: 502 }),
        () => envelope(null, { success: false, message: 'no' }),
        () => envelope({ shots: [{ visual_description: 'AB12' }] }),
      ],
    })
    const m = useRoleManagement(ids, toast, dialog)
    await m.loadRoles()
    const role = m.roles.value[0]
    for (let i = 0; i < 3; i++) {
      m.toggleProfile(role)
      await flush(5)
      m.toggleProfile(role)
    }
    expect(f.to(SHOTS)).toHaveLength(2)
    expect(f.to(SHOTS)[0].query.get('project_code')).toBe('C 1')
    expect(m.shotsLoaded.value).toBe(true)
    expect(m.shots.value).toEqual([])
  })

  it('faces still arriving after a reload are dropped', async () => {
    let release: () => void = () => {}
    const gate = new Promise<void>((r) => (release = r))
    installFakeNative({
      GetRoles: () => json({ success: true, roles: [{ id: 1, faces: ['a.jpg', 'b.jpg'] }] }),
      GetRoleFaceImage: async (_d: unknown, f: unknown) => {
        await gate
        return `data:image/jpeg;base64,${String(f)}`
      },
    })
    installFakeFetch({ [`GET ${SHOTS}`]: () => envelope({ shots: [] }) })
    const m = useRoleManagement(ids, toast, dialog)
    await m.loadRoles()
    m.toggleProfile(m.roles.value[0])
    await flush()
    await m.loadRoles()
    release()
    await flush(10)
    expect(m.facePics[1]).toBeUndefined()
  })

  it('a re-read from elsewhere keeps the grid and the open profile, with its new faces; a role gone closes it', async () => {
    const lists = [
      [{ id: 1, faces: ['a.jpg'] }, { id: 2, faces: [] }],
      [{ id: 1, name: '王五', faces: ['a.jpg', 'c.jpg'] }, { id: 2, faces: [] }],
      [{ id: 2, faces: [] }],
    ]
    installFakeNative({
      GetRoles: () => json({ success: true, roles: lists.shift() }),
      GetRoleFaceImage: (_d: unknown, f: unknown) => `data:image/jpeg;base64,${String(f)}`,
    })
    installFakeFetch({ [`GET ${SHOTS}`]: () => envelope({ shots: [] }) })
    const m = useRoleManagement(ids, toast, dialog)
    await m.loadRoles()
    m.toggleProfile(m.roles.value[0])
    await flush(5)
    const seenLoading: boolean[] = []
    const reread = m.rereadRoles()
    seenLoading.push(m.loading.value)
    await reread
    await flush(5)
    expect(seenLoading).toEqual([false])
    expect([m.expandedId.value, m.roles.value[0].name]).toEqual([1, '王五'])
    expect(m.facePics[1].map((f) => f.fileName)).toEqual(['a.jpg', 'c.jpg'])
    await m.rereadRoles()
    expect(m.expandedId.value).toBeNull()
  })
})

describe('a library that could not be read', () => {
  it('is said, never shown as one without roles; a re-read that fails keeps the grid', async () => {
    const answers = [json({ success: false, message: 'database disk image is malformed' }), json({ success: true, roles: [{ id: 1, faces: [] }] })]
    installFakeNative({ GetRoles: () => answers.shift() ?? Promise.reject(new Error('EIO')) })
    const errors: string[] = []
    const m = useRoleManagement(ids, { ...toast, error: (e) => errors.push(e) }, dialog)
    await m.loadRoles()
    expect([m.roles.value, m.loadError.value, m.loading.value]).toEqual([[], '读取角色库失败：database disk image is malformed', false])
    await m.loadRoles()
    expect([m.roles.value.length, m.loadError.value]).toEqual([1, ''])
    await m.rereadRoles()
    expect([m.roles.value.length, m.loadError.value]).toEqual([1, '读取角色库失败：EIO'])
    expect(errors).toEqual(['读取角色库失败：database disk image is malformed', '读取角色库失败：EIO'])
  })
})

describe('recognition', () => {
  it('the dialog cannot close while a run is under way; its answer fills the rows', async () => {
    const answers: ((r: Response) => void)[] = []
    installFakeNative({})
    installFakeFetch({ 'POST /desktop/video/analysis/reconcile': () => new Promise<Response>((r) => answers.push(r)) })
    const m = useRoleManagement(ids, toast, dialog)
    const rec = useRecognition(ids, m, toast)
    void rec.openFor({ id: 1, name: '甲', roleCode: 'AB12' })
    await flush()
    // closing is refused while a run is under way
    rec.close()
    expect(rec.rec.open).toBe(true)
    answers[0](envelope({ results: [{ code: 'AB12', apply_name: '乙', status: 'diff' }] }))
    await flush(5)
    expect(rec.rec.results.map((r) => r.apply_name)).toEqual(['乙'])
    expect(rec.applyName()).toBe('乙')
  })
})
