import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, reactive, ref } from 'vue'
import { authService } from '../services/backendApi'
import { envelope, installFakeFetch, refusal, signInForTests } from '../testing/fakeBackend'
import { installFakeNative, removeFakeNative } from '../testing/fakeNative'
import type { DialogService } from '../ui/dialog'
import type { StepStatus } from '../roles/roleHost'
import { STEP_NAMES, type StepName, type TaskLogEntry } from './pipelineProject'
import type { PipelineWriting, SmartEditOptions } from './pipelineWriting'
import { useOneClick } from './useOneClick'

type Rec = Record<string, unknown>

interface Opts {
  filmSeconds?: number
  done?: Partial<Record<'roles' | 'rec' | 'copy' | 'script' | 'smart', boolean>>
  points?: number
  confirms?: boolean[]
  recognition?: 'complete' | 'error' | 'never'
  scriptRun?: 'ok' | 'fail-new' | 'fail-old'
  insert?: Rec[]
  selectMs?: number
  select?: { success: boolean; material?: unknown; message?: string }
  rejected?: number[]
  repairOk?: boolean
  // the auth check through the page's request layer
  realPoints?: boolean
}

function world(o: Opts = {}) {
  const d = o.done ?? {}
  const calls: string[] = []
  const pipeSteps = reactive(STEP_NAMES.map((name) => ({ name, status: 'pending' })))
  const step = (n: StepName) => pipeSteps.find((s) => s.name === n)!
  for (const [k, n] of [['copy', '撰写文案'], ['script', '生成剪辑脚本'], ['smart', '智能剪辑'], ['rec', '视频识别']] as const) if (d[k]) step(n).status = 'done'
  const rec = reactive({ progress: d.rec ? 100 : 0, paused: false })
  const taskLog = ref<TaskLogEntry[]>([])
  const logError = (text: string) => taskLog.value.push({ time: '', level: 'error', text })
  const pipeline = {
    project: reactive({ name: '电影解说', originalTitle: '雨夜', fileDir: '/films/rain.mp4' }),
    steps: pipeSteps,
    step,
    rec,
    taskLog,
    importing: reactive({ busy: false }),
    loadProjectData: async () => void calls.push('loadProjectData'),
    startRecognition: vi.fn(async (fresh: boolean, skip?: boolean) => {
      calls.push(`startRecognition(${fresh},${skip})`)
      step('视频识别').status = 'active'
      if (o.recognition === 'error') setTimeout(() => logError('分段 2 分析失败'), 3000)
      else if (o.recognition !== 'never') setTimeout(() => ((rec.progress = 100), (step('视频识别').status = 'done')), 5000)
    }),
    stopRecognition: vi.fn(async () => {
      if (await dialog.confirm('确定要终止视频识别吗？未完成的任务将被取消。')) calls.push('PauseChunkedAnalysis')
    }),
    recognitionComplete: () => rec.progress >= 100,
    filmSeconds: () => o.filmSeconds ?? 5400,
  }
  const complete = ref(!!d.roles)
  const roleStepStatus = ref<StepStatus>(d.roles ? 'done' : 'pending')
  const roles = {
    complete,
    pendingReconcile: ref<Promise<void> | null>(null),
    runAutoRoleStep: vi.fn(async () => {
      if (roleStepStatus.value === 'done' && complete.value) return oc.setAutoStep({ status: 'done', progress: 100, text: '已完成，跳过', skipped: true })
      calls.push('roles')
      oc.setAutoStep({ status: 'done', progress: 100, text: '角色库提取部分完成' })
    }),
    resetRoleWorkForRestart: vi.fn(async () => {
      calls.push('reset')
      for (const s of pipeSteps) s.status = 'pending'
      roleStepStatus.value = 'pending'
      complete.value = false
    }),
    cancelForStop: vi.fn(async () => void calls.push('CancelRoleExtraction')),
  }
  let stored = d.script ? 'old' : ''
  const smartOpts: SmartEditOptions[] = []
  const writing: PipelineWriting = {
    copy: reactive({ busy: false, progress: 0, text: '' }),
    script: reactive({ busy: false, progress: 0, text: '' }),
    smart: reactive({ busy: false, text: '', error: '' }),
    targetMinutes: { value: '10' },
    generateCopy: vi.fn(async () => {
      calls.push('copy')
      step('撰写文案').status = 'done'
    }),
    generateScript: vi.fn(async (g) => {
      calls.push(`script(${g?.oneClick})`)
      if (o.scriptRun === 'fail-old') return
      stored = 'new'
      if (o.scriptRun !== 'fail-new') step('生成剪辑脚本').status = 'done'
    }),
    stopCopy: async () => {},
    stopScript: async () => {},
    cancelGenerators: vi.fn(() => void calls.push('cancelGenerators')),
    readStoredScript: async () => stored,
    backendScriptValid: async (before) => stored !== '' && stored !== before,
    runSmartEdit: vi.fn(async (s?: SmartEditOptions) => {
      calls.push('smart')
      smartOpts.push(s ?? {})
      s?.onProgress?.(32, '一键配音中…')
      progressSeen.push(oc.progress.value)
      await new Promise((r) => setTimeout(r, 2000))
      step('智能剪辑').status = 'done'
    }),
    deleteCopy: async () => {},
    deleteScript: async () => {},
  }
  const inserts = [...(o.insert ?? [{ done: true, inserted: true }])]
  const scriptPage = vi.fn(async (name: string) => {
    calls.push(name)
    if (name === 'insertAutoBgmToFront') return inserts.length > 1 ? inserts.shift() : inserts[0]
    return undefined
  })
  const confirms = [...(o.confirms ?? [])]
  const alerts: string[] = []
  const questions: string[] = []
  const dialog: DialogService = {
    alert: async (m) => (alerts.push(m), true),
    confirm: async (m) => (questions.push(m), confirms.length ? confirms.shift()! : true),
    alertInsufficient: async () => {},
  }
  const progressSeen: number[] = []
  const saved: Rec[] = []
  const oc = useOneClick({
    pipeline,
    writing,
    roles,
    roleStepStatus,
    projectId: () => 7,
    projectCode: () => 'P7',
    storeStyle: async (id) => void calls.push(`style(${id})`),
    dialog,
    workspace: { autoSwitchTab: async () => {}, autoCallScriptPage: scriptPage, autoCallPlotPage: async () => undefined },
    api: {
      ...(o.realPoints ? {} : { points: async () => o.points ?? 500 }),
      status: async () => ({ success: true, data: { status: Object.fromEntries((o.rejected ?? []).map((i) => [String(i), { violation: true }])) } }),
      selectAutoBgm: async () => {
        await new Promise((r) => setTimeout(r, o.selectMs ?? 100))
        calls.push('selectAutoBgm')
        return o.select ?? { success: true, material: { id: 3, name: '雨' } }
      },
      updateProject: async (_id, f) => (saved.push(f), { success: true }),
      repair: {
        token: async () => 'tok',
        baseURL: 'http://api',
        callApp: async (name: string) => {
          calls.push(name)
          if (name === 'DetectScenesInSegment') return JSON.stringify({ success: true, scenes: [{ start: '0', end: '5' }] })
          return JSON.stringify(o.repairOk === false ? { success: false, error: 'x' } : { success: true, data: { scenes: [{ start_time: '0', end_time: '5' }] } })
        },
        scenes: async () => [],
        segments: async () => ({ success: true, data: { segments: [] } }),
        save: async () => ({ success: true }),
      },
    },
  })
  oc.openDialog(4, 1)
  return { oc, calls, pipeline, writing, roles, alerts, questions, saved, smartOpts, progressSeen, logError, scriptPage }
}

async function runAll(oc: ReturnType<typeof world>['oc'], ms = 2 * 60 * 60 * 1000): Promise<void> {
  const started = oc.start()
  for (let t = 0; t < ms && (oc.run.running || oc.run.result === 'none') && !oc.run.stopped; t += 1000) await vi.advanceTimersByTimeAsync(1000)
  await started
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  removeFakeNative()
})

describe('the dialog', () => {
  it("takes the project's title when it arrives after the opening, but not over a typed one", async () => {
    const w = world()
    w.pipeline.project.originalTitle = ''
    w.oc.closeDialog()
    w.oc.openDialog(4, 1)
    w.pipeline.project.originalTitle = '雨夜'
    await nextTick()
    const arrived = w.oc.inputs.title
    w.oc.inputs.title = '夜雨'
    w.pipeline.project.originalTitle = '雨夜（重映）'
    await nextTick()
    expect([arrived, w.oc.inputs.title]).toEqual(['雨夜', '夜雨'])
  })
})

describe('a full run', () => {
  it('"all" clears, runs the six steps in order with music first, and ends before export', async () => {
    const w = world({ done: { roles: true, rec: true, copy: true } })
    w.oc.pickMode('all')
    w.oc.inputs.minutes = '15'
    await runAll(w.oc)
    expect(w.calls.filter((c) => !['stopBatchAudio'].includes(c))).toEqual([
      'loadProjectData',
      'reset',
      'style(4)',
      'roles',
      'startRecognition(true,true)',
      'copy',
      'script(true)',
      'smart',
      'selectAutoBgm',
      'insertAutoBgmToFront',
    ])
    expect(w.writing.targetMinutes.value).toBe('15')
    expect(w.smartOpts[0]).toMatchObject({ silent: true, forceRegenerate: true })
    expect(w.saved).toEqual([{ original_title: '雨夜', project_name: '雨夜' }])
    expect(w.oc.steps.map((s) => s.status)).toEqual(Array(6).fill('done'))
    expect([w.oc.statusLine.value, w.oc.progress.value, w.oc.run.editFinished, w.oc.summary.value]).toEqual(['剪辑成功 — 可预览成片', 100, true, { executed: 6, skipped: 0, failed: 0 }])
    // dubbing at 60 % shows as 32 on the sixth step: five done steps and 32/6
    expect(w.progressSeen[0]).toBe(Math.round((4 * 100) / 6 + 10 / 6 + 32 / 6))
  })

  it('"incomplete" with roles, recognition and copy done runs only script, music and smart edit; the length is locked', async () => {
    const w = world({ done: { roles: true, rec: true, copy: true } })
    expect([w.oc.mode.value, w.oc.lengthLocked.value]).toEqual(['incomplete', true])
    await runAll(w.oc)
    expect(w.calls).not.toContain('reset')
    expect(w.pipeline.startRecognition).not.toHaveBeenCalled()
    expect(w.oc.steps.map((s) => [s.status, s.skipped])).toEqual([
      ['done', true],
      ['done', true],
      ['done', true],
      ['done', false],
      ['done', false],
      ['done', false],
    ])
    expect(w.smartOpts[0].forceRegenerate).toBe(false)
    expect(w.oc.summary.value).toEqual({ executed: 3, skipped: 3, failed: 0 })
  })

  it('a 540-s film runs semi-auto and ends after the recognition', async () => {
    const w = world({ filmSeconds: 540 })
    expect([w.oc.mode.value, w.oc.inputs.minutes]).toEqual(['semi-auto', '5'])
    await runAll(w.oc)
    expect(w.calls).toEqual(['loadProjectData', 'reset', 'style(4)', 'roles', 'startRecognition(true,true)'])
    expect([w.oc.run.semiAutoFinished, w.oc.statusLine.value]).toEqual([true, '半自动模式已停止 — 请前往解说文案页'])
  })
})

describe('credit', () => {
  it.each([
    ['0 points refuse to start', 0, [], ['您的积分不足，无法开始任务'], [], false],
    ['50 points ask, and a no keeps it from starting', 50, [false], [], ['您的积分剩余 50，可能不足以完成整个任务，是否要确认开始？'], false],
    ['50 points ask, and a yes starts', 50, [true], [], ['您的积分剩余 50，可能不足以完成整个任务，是否要确认开始？'], true],
  ])('%s', async (_n, points, confirms, alerts, questions, started) => {
    const w = world({ points, confirms, filmSeconds: 540 })
    await runAll(w.oc)
    expect([w.alerts, w.questions, w.calls.includes('loadProjectData')]).toEqual([alerts, questions, started])
  })

  it('a failed check falls back to the stored user', async () => {
    signInForTests()
    installFakeNative({})
    installFakeFetch({ 'GET /desktop/auth/check': () => refusal('bad gateway', 502) })
    authService.saveUserInfo({ points: 0 })
    const w = world({ realPoints: true, confirms: [false] })
    await w.oc.start()
    expect(w.alerts).toEqual(['您的积分不足，无法开始任务'])
    installFakeFetch({ 'GET /desktop/auth/check': () => envelope({ userInfo: { points: 40 } }) })
    await w.oc.start()
    expect(w.questions).toEqual(['您的积分剩余 40，可能不足以完成整个任务，是否要确认开始？'])
  })
})

describe('the recognition step', () => {
  it('an error logged after the start fails the run; one from before it does not', async () => {
    const w = world({ recognition: 'error' })
    await runAll(w.oc)
    expect([w.oc.run.result, w.oc.run.message, w.oc.steps[1].status, w.oc.steps[1].detail]).toEqual(['failure', '视频识别失败：API 返回错误', 'error', '视频识别失败'])
    expect(w.calls).not.toContain('copy')

    const stale = world({ done: { roles: true }, filmSeconds: 5400 })
    stale.pipeline.rec.progress = 40
    stale.logError('分段 1 分析失败')
    expect(stale.oc.mode.value).toBe('incomplete')
    await runAll(stale.oc)
    expect(stale.calls).toContain('startRecognition(false,true)')
    expect(stale.oc.run.result).toBe('success')
  })

  it('times out after 60 minutes', async () => {
    const w = world({ recognition: 'never' })
    await runAll(w.oc)
    expect([w.oc.run.message, w.oc.steps[1].detail]).toEqual(['视频识别超时未完成', '视频识别超时'])
  })

  it.each([
    ['repairs rejected pieces of a done recognition before skipping it', true, 'success', ['DetectScenesInSegment', 'ApplyMosaicAndAnalyzeScenes']],
    ['a failed repair fails the run', false, 'failure', ['DetectScenesInSegment', 'ApplyMosaicAndAnalyzeScenes']],
  ])('%s', async (_n, repairOk, result, native) => {
    const w = world({ done: { roles: true, rec: true }, rejected: [2], repairOk })
    await runAll(w.oc)
    expect(w.calls.filter((c) => c.includes('Scenes'))).toEqual(native)
    expect(w.oc.run.result).toBe(result)
    if (repairOk) expect([w.oc.steps[1].skipped, w.oc.steps[1].detail]).toEqual([true, '已完成，跳过'])
    else expect([w.oc.run.message, w.oc.steps[1].detail]).toEqual(['部分违规段落处理失败，请前往识别结果页面手动处理', '部分违规段落处理失败'])
  })
})

describe('the script step', () => {
  it.each([
    ['a failed request with a new script on the back end counts as done', 'fail-new', 'success', ''],
    ['a failed request with the old script is a failure', 'fail-old', 'failure', '剪辑脚本生成失败：步骤未完成'],
  ] as const)('%s', async (_n, scriptRun, result, message) => {
    const w = world({ done: { roles: true, rec: true, copy: true, script: true }, scriptRun })
    w.oc.pickMode('all')
    await runAll(w.oc)
    expect([w.oc.run.result, w.oc.run.message]).toEqual([result, message])
    expect(w.writing.generateScript).toHaveBeenCalledWith({ oneClick: true })
  })
})

describe('music', () => {
  it('is skipped when the script step was', async () => {
    const w = world({ done: { roles: true, rec: true, copy: true, script: true } })
    await runAll(w.oc)
    expect([w.oc.steps[4].skipped, w.oc.steps[4].detail]).toEqual([true, '生成剪辑脚本已跳过，配乐不重复挑选'])
    expect(w.calls).not.toContain('selectAutoBgm')
  })

  it('retries while the script screen is busy or has no script, then inserts', async () => {
    const w = world({ done: { roles: true, rec: true, copy: true }, insert: [{ done: false, reason: 'busy' }, { done: false, reason: 'no_script' }, { done: false, reason: 'busy' }, { done: true, inserted: true }] })
    await runAll(w.oc)
    expect(w.calls.filter((c) => c === 'insertAutoBgmToFront').length).toBe(4)
    expect([w.oc.music.inserted, w.oc.run.result]).toEqual([true, 'success'])
  })

  it('gives up after 10 failed insertions without failing the run', async () => {
    const w = world({ done: { roles: true, rec: true, copy: true }, insert: [{ done: false, reason: 'list_fail' }] })
    await runAll(w.oc)
    await vi.advanceTimersByTimeAsync(120_000)
    expect(w.calls.filter((c) => c === 'insertAutoBgmToFront').length).toBe(10)
    expect([w.oc.music.inserted, w.oc.music.insertEnded, w.oc.run.result, w.oc.steps[4].status]).toEqual([false, true, 'success', 'done'])
  })

  it('a failed choice marks the step and the run still succeeds', async () => {
    const w = world({ done: { roles: true, rec: true, copy: true }, select: { success: false, message: '无可用素材' } })
    await runAll(w.oc)
    expect([w.oc.steps[4].status, w.oc.steps[4].detail, w.oc.run.result, w.oc.statusLine.value]).toEqual(['error', '配乐挑选失败：无可用素材', 'success', '剪辑成功 — 请前往智能剪辑页预览'])
  })

  it('a choice that outlasts the smart edit shows the waiting prompt; waiting finishes once inserted', async () => {
    const w = world({ done: { roles: true, rec: true, copy: true }, selectMs: 30_000 })
    const started = w.oc.start()
    await vi.advanceTimersByTimeAsync(10_000)
    await started
    expect([w.oc.music.waitingPrompt, w.oc.run.running, w.oc.run.result, w.oc.steps[4].progress]).toEqual([true, false, 'none', 20])
    w.oc.waitMusic()
    await vi.advanceTimersByTimeAsync(25_000)
    expect([w.oc.music.waitingPrompt, w.oc.music.inserted, w.oc.run.result, w.oc.run.editFinished]).toEqual([false, true, 'success', true])
  })
})

describe('a double click on 开始', () => {
  it('starts one run, and its second click on 终止任务 asks nothing', async () => {
    const w = world({ recognition: 'never' })
    const first = w.oc.start()
    expect(w.oc.canStart.value).toBe(false)
    const second = w.oc.start()
    await vi.advanceTimersByTimeAsync(50)
    await w.oc.stop()
    await vi.advanceTimersByTimeAsync(3000)
    expect(w.calls.filter((c) => c === 'loadProjectData')).toHaveLength(1)
    expect([w.questions, w.oc.run.running, w.oc.run.stopped]).toEqual([[], true, false])
    w.oc.halt()
    await vi.advanceTimersByTimeAsync(1000)
    await Promise.all([first, second])
  })
})

describe('stopping', () => {
  it('during the recognition asks twice, pauses it and ends as stopped', async () => {
    const w = world({ recognition: 'never' })
    const started = w.oc.start()
    await vi.advanceTimersByTimeAsync(3000)
    expect(w.oc.steps[1].status).toBe('active')
    await w.oc.stop()
    await vi.advanceTimersByTimeAsync(2000)
    await started
    expect(w.questions).toEqual(['确定要终止全自动任务吗？当前进行中的步骤将被取消。', '确定要终止视频识别吗？未完成的任务将被取消。'])
    expect(w.calls).toEqual(expect.arrayContaining(['cancelGenerators', 'stopBatchAudio', 'CancelRoleExtraction', 'PauseChunkedAnalysis']))
    expect([w.oc.run.stopped, w.oc.run.running, w.oc.steps[1].status, w.oc.steps[1].detail, w.oc.statusLine.value]).toEqual([true, false, 'aborted', '任务已终止', '任务已终止'])
    expect(w.calls).not.toContain('copy')
  })

  it('leaving the screen ends the run as stopped without a question and starts no paid step', async () => {
    const w = world({ recognition: 'never' })
    const started = w.oc.start()
    await vi.advanceTimersByTimeAsync(3000)
    w.oc.halt()
    await vi.advanceTimersByTimeAsync(60_000)
    await started
    expect(w.questions).toEqual([])
    expect([w.oc.run.stopped, w.oc.run.open]).toEqual([true, false])
    expect(w.calls.filter((c) => ['copy', 'smart', 'selectAutoBgm'].includes(c))).toEqual([])
  })
})
