import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { dispatch } from '../bridge/events'
import { envelope, installFakeFetch, refusal, signInForTests } from '../testing/fakeBackend'
import { flush, installFakeNative, removeFakeNative, type FakeNative } from '../testing/fakeNative'
import { clearDebugLogs, useDebugLog } from '../ui/debugLog'
import type { DialogService } from '../ui/dialog'
import type { AutoStepUpdate, RoleStepHost, StepStatus } from './roleHost'
import { renameStoredRole } from './roleStore'
import { AUTO_NAMING_WAIT_MS, noFacesFound, useRoleStep } from './useRoleStep'

const RECONCILE = '/desktop/video/analysis/reconcileRoleCharacter'
const SCENES = '/desktop/video/analysis/scenes'

function makeHost(more: Partial<RoleStepHost> = {}) {
  const auto: AutoStepUpdate[] = []
  const taskLog: string[] = []
  let stopped = false
  const host: RoleStepHost = {
    projectCode: () => 'PC1',
    projectId: () => 9,
    projectDir: async () => '/projects/p1',
    filmPath: () => '/films/a.mp4',
    originalTitle: () => ' Film ',
    stepStatus: ref<StepStatus>('pending'),
    taskLog: (_l, t) => taskLog.push(t),
    loadProjectData: async () => {},
    autoSwitchTab: () => {},
    setAutoStep: (u) => auto.push(u),
    resetAllSteps: () => {},
    autoRunStopped: () => stopped,
    ...more,
  }
  return { host, auto, taskLog, stop: () => (stopped = true) }
}

function makeDialog() {
  const alerts: string[] = []
  const dialog: DialogService = {
    alert: async (m) => {
      alerts.push(m)
      return true
    },
    confirm: async () => true,
    alertInsufficient: async (m) => {
      alerts.push(`insufficient:${m}`)
    },
  }
  return { dialog, alerts }
}

const logs = () => useDebugLog().debugLogs.value.map((e) => `${e.level}:${e.msg}`)
const json = (v: unknown) => JSON.stringify(v)

let native: FakeNative
beforeEach(() => {
  signInForTests()
  clearDebugLogs()
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  removeFakeNative()
})

describe('batch reconcile', () => {
  const ROLES = [
    { id: 1, name: '角色1', faceCount: 5, faces: ['a.jpg'], roleCode: 'CD34' },
    { id: 2, name: '角色2', faceCount: 10, faces: ['b.jpg'], representative: 'b.jpg', roleCode: 'AB12' },
    { id: 3, name: '角色3', faceCount: 8, faces: [], roleCode: ' EF56 ' },
    { id: 4, name: '角色4', faceCount: 50, faces: [], roleCode: '' },
  ]

  it('renames at 80.0, keeps invalid names, goes on after a failed save and a failed request', async () => {
    let saves = 0
    native = installFakeNative({
      GetRoles: () => json({ success: true, roles: ROLES }),
      SaveRoles: (_d: unknown, list: unknown) => {
        saves++
        // the first save fails; the reconcile still goes on
        return json(saves === 1 ? { success: false, message: 'disk full' } : { success: true, list })
      },
    })
    const emitted: unknown[] = []
    window.__quimbrelNative!.emit = async (name: string, args: unknown) => {
      emitted.push([name, args])
      return json({ ok: true })
    }
    const f = installFakeFetch({
      [`POST ${RECONCILE}`]: (req) => {
        const code = (req.body as { role_code: string }).role_code
        if (code === 'AB12') return envelope({ name: ' 李四 ', accuracy: 80.0 })
        if (code === 'EF56') return envelope({ name: 'Unknown', accuracy: 95 })
        return refusal('busy')
      },
      [`GET ${SCENES}`]: () => envelope({ scenes: [{ id: 1 }] }),
    })
    const { host, taskLog } = makeHost()
    const step = useRoleStep(host, makeDialog().dialog)
    await step.startReconcile()
    const sent = f.to(RECONCILE).map((r) => r.body)
    expect(sent).toEqual([
      { project_code: 'PC1', role_code: 'AB12', exclude_list: [] },
      { project_code: 'PC1', role_code: 'EF56', exclude_list: ['李四'] },
      { project_code: 'PC1', role_code: 'CD34', exclude_list: ['李四'] },
    ])
    expect(f.to(RECONCILE)[0].headers.get('Authorization')).toMatch(/^Bearer /)
    expect(step.reconcileResult.value).toBe('人物对账完成：1 个角色更名，1 个准确率<80 保持原名，1 个失败')
    expect(taskLog.at(-1)).toBe('✓ 人物对账完成: 更名 1 个, 低准确率保持 1 个, 失败 1 个')
    expect(logs()).toContain('warn:[人物对账] 保存角色库失败: disk full')
    expect(logs()).toContain('info:[人物对账] AB12 → 「李四」(准确率 80.0%)')
    expect(logs()).toContain('warn:[人物对账] EF56 不更名(准确率 95.0%，名称无效)：Unknown')
    expect(logs()).toContain('warn:[人物对账] CD34 识别失败: busy')
    expect(step.reconcileRunning.value).toBe(false)
    expect(emitted).toHaveLength(1)
    const [name, args] = emitted[0] as [string, unknown[]]
    expect(name).toBe('scenes-updated')
    expect(JSON.parse((args as string[])[0])).toEqual({ code: 'PC1', scenes: [{ id: 1 }] })
  })

  it('a stored rename tells the role screens before the scene list hears of the scenes', async () => {
    installFakeNative({
      GetRoles: () => json({ success: true, roles: [ROLES[1]] }),
      SaveRoles: () => json({ success: true }),
    })
    const emitted: [string, unknown[]][] = []
    window.__quimbrelNative!.emit = async (name: string, args: unknown[]) => {
      emitted.push([name, args])
      return json({ ok: true })
    }
    installFakeFetch({
      [`POST ${RECONCILE}`]: () => envelope({ name: '李四', accuracy: 90 }),
      [`GET ${SCENES}`]: () => envelope({ scenes: [{ id: 1 }] }),
    })
    await useRoleStep(makeHost().host, makeDialog().dialog).startReconcile()
    expect(emitted.map(([n, a]) => [n, JSON.parse(String(a[0])).code])).toEqual([
      ['roles-changed', 'PC1'],
      ['scenes-updated', 'PC1'],
    ])
  })

  it('without role codes ends at once', async () => {
    installFakeNative({ GetRoles: () => json({ success: true, roles: [{ id: 1, name: 'x', roleCode: '  ' }] }) })
    const f = installFakeFetch({ [`GET ${SCENES}`]: () => envelope({ scenes: [] }) })
    const step = useRoleStep(makeHost().host, makeDialog().dialog)
    await step.startReconcile()
    expect(step.reconcileResult.value).toBe('角色库为空，无法对账')
    expect(f.to(RECONCILE)).toHaveLength(0)
  })
})

describe('role step answers', () => {
  it('a cancelled answer logs without alert and leaves the step pending', async () => {
    installFakeNative({ ExtractAndDetectRoleFrames: () => json({ success: false, cancelled: true, error: '用户取消了任务' }) })
    const { host } = makeHost()
    const { dialog, alerts } = makeDialog()
    const step = useRoleStep(host, dialog)
    await step.runRoleLibraryStep()
    expect(alerts).toEqual([])
    expect(logs()).toContain('warn:角色库提取已终止')
    expect(host.stepStatus.value).toBe('pending')
    expect(step.busy.value).toBe(false)
  })

  it('no film alerts and calls nothing', async () => {
    native = installFakeNative({})
    const { host } = makeHost({ filmPath: () => '' })
    const { dialog, alerts } = makeDialog()
    await useRoleStep(host, dialog).runRoleLibraryStep()
    expect(alerts).toEqual(['请先在项目设置中导入视频'])
    expect(native.calls).toEqual([])
  })

  it('sub-steps refuse to start while another one runs', async () => {
    let finish: (v: string) => void = () => {}
    native = installFakeNative({ DetectRoleFaces: () => new Promise((r) => (finish = r)), ClusterRoleFaces: () => json({ success: true }) })
    const step = useRoleStep(makeHost().host, makeDialog().dialog)
    const running = step.runFaceExtractionSubstep()
    await flush()
    await step.runFaceGroupingSubstep()
    await step.runFrameSamplingSubstep()
    // a start first asks whether a step of the project runs already
    expect(native.names()).toEqual(['GetRunningJobs', 'DetectRoleFaces'])
    finish(json({ success: false, error: 'x' }))
    await running
  })
})

describe('a double click', () => {
  it.each([
    ['the face sub-step', 'runFaceExtractionSubstep', 'DetectRoleFaces'],
    ['the grouping sub-step', 'runFaceGroupingSubstep', 'ClusterRoleFaces'],
    ['继续', 'resumeRoleLibraryStep', 'CheckRoleFramesStatus'],
  ] as const)('on %s starts it once', async (_n, op, call) => {
    native = installFakeNative({
      DetectRoleFaces: () => json({ success: false, error: 'x' }),
      ClusterRoleFaces: () => json({ success: false, error: 'x' }),
      CheckRoleFramesStatus: () => json({ facesDone: false }),
    })
    const step = useRoleStep(makeHost().host, makeDialog().dialog)
    const first = step[op]()
    const second = step[op]()
    await Promise.all([first, second])
    expect(native.names().filter((n) => n === call)).toHaveLength(1)
  })
})

describe('a film without faces', () => {
  beforeEach(() => localStorage.clear())

  it('says so in a dialog, offers only 重跑, and is still said after the state is read back', async () => {
    native = installFakeNative({
      ExtractAndDetectRoleFrames: () => json({ success: true, frameCount: 4, faceCount: 0 }),
      CheckRoleFramesStatus: () => json({ framesDone: true, facesDone: false, rolesDone: false, frameCount: 4, faceCount: 0 }),
    })
    const { host } = makeHost()
    const { dialog, alerts } = makeDialog()
    const step = useRoleStep(host, dialog)
    await step.runRoleLibraryStep()
    expect(alerts).toEqual(['角色库提取已完成，但视频中未检测到人脸，未生成任何角色'])
    const shown = () => [step.view.value.badge, step.state.noFaces, step.untouched.value, step.busy.value]
    expect(shown()).toEqual(['未检测到人脸', true, false, false])
    expect(noFacesFound('PC1')).toBe(true)
    const again = useRoleStep(host, dialog)
    await again.loadRoleStepState()
    expect([again.view.value.badge, again.state.noFaces]).toEqual(['未检测到人脸', true])
  })

  it('a later step that finds faces forgets it', async () => {
    native = installFakeNative({ ExtractAndDetectRoleFrames: () => json({ success: true, frameCount: 4, faceCount: 0 }) })
    const step = useRoleStep(makeHost().host, makeDialog().dialog)
    await step.runRoleLibraryStep()
    native.set('DetectRoleFaces', () => json({ success: true, faceCount: 3 }))
    native.set('GetRoles', () => json({ success: true, roles: [] }))
    await step.runFaceExtractionSubstep()
    expect([noFacesFound('PC1'), step.state.noFaces]).toEqual([false, false])
  })
})

describe('the row while a step with faces runs', () => {
  // Every answer of the step finished by hand, so each phase can be looked at.
  function handAnswers() {
    const finish: Record<string, (v: unknown) => void> = {}
    const held = (name: string) => () => new Promise((r) => (finish[name] = r))
    native = installFakeNative({
      ExtractAndDetectRoleFrames: held('ExtractAndDetectRoleFrames'),
      ClusterRoleFaces: held('ClusterRoleFaces'),
      GetRoles: () => json({ success: true, roles: [{ id: 1, name: '角色1', faceCount: 9, roleCode: 'AB12' }] }),
      AnchorRoleNames: held('AnchorRoleNames'),
      SaveRoles: () => json({ success: true }),
      CancelRoleExtraction: () => json({ success: true }),
    })
    installFakeFetch({
      'GET /desktop/video/analysis/scenes': () => new Promise<Response>((r) => (finish.scenes = () => r(envelope({ scenes: [] })))),
      'GET /desktop/project/detail': () => envelope({ project: {} }),
    })
    return finish
  }
  const row = (step: ReturnType<typeof useRoleStep>) => ({
    busy: step.busy.value,
    badge: step.view.value.badge,
    line: step.view.value.busyLine,
    disabled: step.view.value.substeps.filter((x) => x.disabled).map((x) => x.key),
    labels: step.view.value.substeps.map((x) => x.label).join(' '),
  })

  it('stays busy from the start to the end of naming; sub-steps wait only for what they collide with', async () => {
    const finish = handAnswers()
    const { host } = makeHost()
    const step = useRoleStep(host, makeDialog().dialog)
    step.attach()
    void step.runRoleLibraryStep()
    await flush()
    expect(row(step)).toEqual({ busy: true, badge: '0%', line: '正在视频分析. . .', disabled: ['frames', 'faces', 'grouping'], labels: '截帧中… 检测中… 执行 执行' })

    finish.ExtractAndDetectRoleFrames(json({ success: true, frameCount: 10, faceCount: 9 }))
    await flush()
    // the grouping after frames and faces: no running flag of its own, yet the step runs
    expect(native.names().at(-1)).toBe('ClusterRoleFaces')
    expect(row(step)).toEqual({ busy: true, badge: '50%', line: '角色智能区分中. . .', disabled: ['frames', 'faces', 'grouping'], labels: '重跑 重跑 聚类中… 执行' })
    dispatch('role-cluster-progress', [json({ code: 'PC1', progress: 40 })])
    expect(row(step).badge).toBe('60%')
    // a stop of the automatic run cancels it
    await step.cancelForStop()
    expect(native.names().at(-1)).toBe('CancelRoleExtraction')

    finish.ClusterRoleFaces(json({ success: true, faceCount: 9, roleCount: 1 }))
    await flush()
    // the naming pass gathers its evidence before it counts as naming proper
    expect(step.state.namingRunning).toBe(false)
    expect(row(step)).toEqual({ busy: true, badge: '75%', line: '', disabled: ['naming'], labels: '重跑 重跑 重聚类 识别中…' })

    finish.scenes(undefined)
    await flush()
    expect(native.names().at(-1)).toBe('AnchorRoleNames')
    expect(row(step)).toEqual({ busy: true, badge: '75%', line: '', disabled: ['naming'], labels: '重跑 重跑 重聚类 识别中…' })

    finish.AnchorRoleNames(json({ success: true, renamed: [], anchored: 1, total: 1 }))
    await flush()
    expect(row(step)).toEqual({ busy: false, badge: '已完成', line: '', disabled: [], labels: '重跑 重跑 重聚类 重识别' })
    expect(step.complete.value).toBe(true)
    step.detach()
  })

  it('a second naming pass is refused while the first one gathers its evidence', async () => {
    const finish = handAnswers()
    const step = useRoleStep(makeHost().host, makeDialog().dialog)
    step.state.rolesDone = true
    const first = step.runAiRoleNaming()
    await flush()
    await step.runRoleNamingSubstep()
    await step.runAiRoleNaming()
    finish.scenes(undefined)
    await flush()
    finish.AnchorRoleNames(json({ success: true }))
    await first
    expect(native.names().filter((n) => n === 'AnchorRoleNames')).toHaveLength(1)
  })

  it('reading the state back shows no half-read state on the way', async () => {
    let answer: (v: string) => void = () => {}
    installFakeNative({
      CheckRoleFramesStatus: () => json({ success: true, framesDone: true, facesDone: true, rolesDone: true }),
      GetRoles: () => new Promise((r) => (answer = r)),
    })
    const { host } = makeHost()
    const step = useRoleStep(host, makeDialog().dialog)
    host.stepStatus.value = 'done'
    Object.assign(step.state, { framesProgress: 100, facesProgress: 100, rolesDone: true, namingDone: true })
    const load = step.loadRoleStepState()
    await flush()
    // the roles are still on their way: the row still reads complete, not "继续" and "重跑"
    expect(step.complete.value).toBe(true)
    answer(json({ success: true, roles: [{ id: 1, name: '张三' }] }))
    await load
    expect([step.complete.value, host.stepStatus.value]).toEqual([true, 'done'])
  })

  it('a face step that grouped its faces leaves nothing running behind', async () => {
    const finish: Record<string, (v: unknown) => void> = {}
    native = installFakeNative({
      CheckRoleFramesStatus: () => json({ success: true, framesDone: true, facesDone: false }),
      DetectRoleFaces: () => new Promise((r) => (finish.faces = r)),
      GetRoles: () => json({ success: true, roles: [] }),
    })
    const step = useRoleStep(makeHost().host, makeDialog().dialog)
    step.attach()
    void step.resumeRoleLibraryStep()
    await flush()
    dispatch('role-cluster-progress', [json({ code: 'PC1', progress: 70 })])
    expect(row(step)).toMatchObject({ busy: true, line: '角色智能区分中. . .', disabled: ['frames', 'faces', 'grouping'] })
    finish.faces(json({ success: true, faceCount: 5, roleCount: 2 }))
    await flush()
    expect(step.state.groupingInPipeline).toBe(false)
    expect(step.busy.value).toBe(false)
    step.detach()
  })
})

describe('the automatic run', () => {
  it('nothing to name: partial at once, no ten-minute wait', async () => {
    vi.useFakeTimers()
    installFakeNative({ ExtractAndDetectRoleFrames: () => json({ success: true, frameCount: 4, faceCount: 0 }) })
    const { host, auto } = makeHost()
    const step = useRoleStep(host, makeDialog().dialog)
    let ended = false
    const run = step.runAutoRoleStep().then(() => (ended = true))
    await vi.advanceTimersByTimeAsync(100)
    expect(ended).toBe(true)
    await run
    expect(auto.map((u) => u.text)).toEqual(['正在提取角色帧…', '角色库提取部分完成', '角色库提取部分完成'])
    expect(auto.at(-1)).toMatchObject({ status: 'done', progress: 100 })
  })

  it('waits for the naming pass it started and ends complete', async () => {
    vi.useFakeTimers()
    let answer: (v: string) => void = () => {}
    installFakeNative({
      ExtractAndDetectRoleFrames: () => json({ success: true, frameCount: 4, faceCount: 9 }),
      ClusterRoleFaces: () => json({ success: true, roleCount: 1 }),
      GetRoles: () => json({ success: true, roles: [{ id: 1, name: '角色1', faceCount: 9, roleCode: 'AB12' }] }),
      AnchorRoleNames: (...args: unknown[]) => {
        expect(args[2]).toBe('Film')
        return new Promise((r) => (answer = r))
      },
    })
    installFakeFetch({
      'GET /desktop/video/analysis/scenes': () => envelope({ scenes: [] }),
      'GET /desktop/project/detail': () => envelope({ project: {} }),
    })
    const told: string[] = []
    window.__quimbrelNative!.emit = async (name: string, args: unknown[]) => {
      if (name === 'roles-changed') told.push(JSON.parse(String(args[0])).code)
      return json({ ok: true })
    }
    const { host, auto } = makeHost()
    const step = useRoleStep(host, makeDialog().dialog)
    let ended = false
    const run = step.runAutoRoleStep().then(() => (ended = true))
    await vi.advanceTimersByTimeAsync(5 * 60 * 1000)
    expect(ended).toBe(false)
    expect(auto.at(-1)?.progress).toBe(85)
    // the role screens hear of the grouped roles while the naming still runs, and again after it
    expect(told).toEqual(['PC1'])
    answer(json({ success: true, renamed: [], anchored: 1, total: 1 }))
    await vi.advanceTimersByTimeAsync(10)
    await run
    expect(told).toEqual(['PC1', 'PC1'])
    expect(auto.at(-1)).toEqual({ status: 'done', progress: 100, text: '角色库提取完成' })
    expect(host.stepStatus.value).toBe('done')
  })

  it('gives up after ten minutes', async () => {
    vi.useFakeTimers()
    installFakeNative({
      ExtractAndDetectRoleFrames: () => json({ success: true, frameCount: 4, faceCount: 9 }),
      ClusterRoleFaces: () => json({ success: true, roleCount: 1 }),
      GetRoles: () => json({ success: true, roles: [{ id: 1, name: '角色1', faceCount: 9 }] }),
      AnchorRoleNames: () => new Promise(() => {}),
    })
    installFakeFetch({})
    const { host, auto } = makeHost()
    const run = useRoleStep(host, makeDialog().dialog).runAutoRoleStep()
    await vi.advanceTimersByTimeAsync(AUTO_NAMING_WAIT_MS + 1000)
    await run
    expect(auto.at(-1)?.text).toBe('角色库提取部分完成')
  })

  it('stop cancels the native work only while a role step runs', async () => {
    native = installFakeNative({ CancelRoleExtraction: () => json({ success: true }), ExtractAndDetectRoleFrames: () => new Promise(() => {}) })
    const step = useRoleStep(makeHost().host, makeDialog().dialog)
    await step.cancelForStop()
    expect(native.names()).toEqual([])
    void step.runRoleLibraryStep()
    await flush()
    await step.cancelForStop()
    expect(native.names()).toEqual(['GetRunningJobs', 'ExtractAndDetectRoleFrames', 'CancelRoleExtraction'])
  })
})

describe('naming', () => {
  it('out of credit: the alert, and naming still done and de-duplicated', async () => {
    const roles = [
      { id: 1, name: '张三', faceCount: 5 },
      { id: 2, name: '张三', faceCount: 4 },
    ]
    native = installFakeNative({
      GetRoles: () => json({ success: true, roles }),
      AnchorRoleNames: () => json({ success: false, insufficient_tokens: true, error: '余额不足' }),
      SaveRoles: (_d: unknown, list: unknown) => {
        roles.splice(0, roles.length, ...JSON.parse(list as string))
        return json({ success: true })
      },
    })
    installFakeFetch({ 'GET /desktop/video/analysis/scenes': () => envelope({ scenes: [] }), 'GET /desktop/project/detail': () => envelope({ project: {} }) })
    const notices: string[] = []
    window.addEventListener('app:insufficient-tokens', (e) => notices.push((e as CustomEvent).detail.message))
    const { dialog, alerts } = makeDialog()
    const step = useRoleStep(makeHost().host, dialog)
    await step.runAiRoleNaming()
    // one notice, which the shell turns into the credit alert; no second alert of our own
    expect(notices).toEqual(['余额不足'])
    expect(alerts).toEqual([])
    expect(step.state.namingDone).toBe(true)
    expect(roles.map((r) => r.name)).toEqual(['张三', '未知人物1'])
  })

  it('only small roles: nothing called, naming not done', async () => {
    native = installFakeNative({ GetRoles: () => json({ success: true, roles: [{ id: 1, name: 'a', faceCount: 2 }] }) })
    const step = useRoleStep(makeHost().host, makeDialog().dialog)
    await step.runAiRoleNaming()
    expect(native.names()).toEqual(['GetRoles'])
    expect(step.state.namingDone).toBe(false)
    expect(logs()).toContain('info:【AI识别角色名】过滤后无可识别角色')
  })
})

describe('renaming one stored role', () => {
  it('re-reads the list and changes only that name; a failed save is reported', async () => {
    const stored = [
      { id: 1, name: 'A', faces: ['x.jpg', 'y.jpg'], faceCount: 2, representative: 'y.jpg', roleCode: 'AB12' },
      { id: 2, name: 'renamed elsewhere', faces: ['z.jpg', 'moved.jpg'], faceCount: 2, roleCode: 'CD34' },
    ]
    let saved: unknown = null
    native = installFakeNative({
      GetRoles: () => json({ success: true, roles: stored }),
      SaveRoles: (_d: unknown, list: unknown) => {
        saved = JSON.parse(list as string)
        return json({ success: false, message: '写入失败' })
      },
    })
    const r = await renameStoredRole('/projects/p1', 1, '新名')
    expect(r).toEqual({ ok: false, message: '写入失败' })
    expect(saved).toEqual([
      { id: 1, name: '新名', faces: ['x.jpg', 'y.jpg'], faceCount: 2, representative: 'y.jpg', roleCode: 'AB12' },
      { id: 2, name: 'renamed elsewhere', faces: ['z.jpg', 'moved.jpg'], faceCount: 2, representative: 'z.jpg', roleCode: 'CD34' },
    ])
  })
})
