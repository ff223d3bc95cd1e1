// The one-click run: six awaited steps (roles, recognition, copy, script, music beside the smart
// edit, smart edit) with a stop flag, stopping before export. Every wait and poll runs on one clock.
import { computed, reactive, ref, watch, type Ref } from 'vue'
import { callApp } from '../bridge'
import { apiConfig, authService, getStoredUser, projectService } from '../services/backendApi'
import { errorText, numberOf } from '../shell/answers'
import { addDebugLog } from '../ui/debugLog'
import { askWhileRunning, type DialogService } from '../ui/dialog'
import { realTimers, type Timers } from '../writing/ai/timers'
import type { AutoStepUpdate, StepStatus } from '../roles/roleHost'
import { analysisApi } from './analysisApi'
import { useOneClickMusic } from './oneClickMusic'
import { rejectedPieces, repairRejectedPieces, type RepairDeps } from './oneClickRepair'
import {
  clampLength,
  effectiveMode,
  filmTooShort,
  lengthLocked,
  newAutoSteps,
  overallProgress,
  SHORT_FILM_LOG,
  somethingDone,
  statusLine,
  summaryOf,
  type RunMode,
  type RunResult,
} from './oneClickSteps'
import { startClock, type StepName, type TaskLogEntry } from './pipelineProject'
import type { PipelineWriting } from './pipelineWriting'

type Rec = Record<string, unknown>

export const TICK_MS = 800
export const COPY_TICK_MS = 400
export const SECOND_MS = 1000
export const ROLE_WAIT_MS = 10 * 60 * 1000
export const WRITING_WAIT_MS = 30 * 60 * 1000
export const RECOGNITION_WAIT_MS = 60 * 60 * 1000
export const MUSIC_INSERT_WAIT_MS = 60 * 1000

export interface OneClickPipeline {
  project: { name: string; originalTitle: string; fileDir: string }
  step(name: StepName): { status: string }
  steps: { name: StepName; status: string }[]
  rec: { progress: number; paused: boolean }
  taskLog: Ref<TaskLogEntry[]>
  loadProjectData(): Promise<void>
  startRecognition(fresh: boolean, skipConfirm?: boolean): Promise<void>
  stopRecognition(): Promise<void>
  recognitionComplete(): boolean
  filmSeconds(): number
  importing: { busy: boolean }
}

export interface OneClickRoles {
  runAutoRoleStep(): Promise<void>
  resetRoleWorkForRestart(): Promise<void>
  cancelForStop(): Promise<void>
  pendingReconcile: Ref<Promise<void> | null>
  complete: { value: boolean }
}

type Call = (name: string, ...args: unknown[]) => Promise<unknown>

export interface OneClickApi {
  points(): Promise<number>
  status(code: string): Promise<{ success: boolean; data?: unknown }>
  selectAutoBgm(code: string): Promise<{ success: boolean; material?: unknown; message?: string }>
  updateProject(id: unknown, fields: Rec): Promise<{ success: boolean }>
  repair: Omit<RepairDeps, 'code' | 'log' | 'stopped'>
}

export interface OneClickHost {
  pipeline: OneClickPipeline
  writing: PipelineWriting
  roles: OneClickRoles
  roleStepStatus: Ref<StepStatus>
  projectId: () => unknown
  projectCode: () => string
  storeStyle: (id: number) => Promise<void>
  dialog: DialogService
  workspace: { autoSwitchTab: (tab: string) => Promise<void>; autoCallScriptPage: Call; autoCallPlotPage: Call }
  timers?: Timers
  api?: Partial<OneClickApi>
}

// The user record's points from the auth check, else the stored user's.
async function pointsNow(): Promise<number> {
  try {
    const r = await authService.checkAuth()
    if (r.success) return numberOf((r.user_info as Rec | null)?.points)
  } catch {
    /* the stored user's points below */
  }
  return numberOf((getStoredUser() as Rec | null)?.points)
}

const defaultApi = (): OneClickApi => ({
  points: pointsNow,
  status: (code) => analysisApi.status(code),
  async selectAutoBgm(code) {
    const r = await analysisApi.autoBgm(code)
    return { ...r, success: r.success && !!r.material }
  },
  updateProject: (id, fields) => projectService.update(id, fields),
  repair: {
    token: () => authService.getValidToken(),
    baseURL: apiConfig.baseURL,
    callApp,
    scenes: (code) => analysisApi.scenes(code),
    segments: (code) => analysisApi.segments(code),
    save: (body) => analysisApi.save(body),
  },
})

class StepFailure extends Error {}

// Errors the task log recorded after `marker` (the last entry before the wait began).
export function errorsSince(log: TaskLogEntry[], marker: TaskLogEntry | undefined): number {
  const at = marker ? log.indexOf(marker) : -1
  return log.slice(at + 1).filter((e) => e.level === 'error').length
}

export function useOneClick(host: OneClickHost) {
  const timers = () => host.timers ?? realTimers
  const api: OneClickApi = { ...defaultApi(), ...host.api }
  const p = host.pipeline
  const w = host.writing

  const steps = reactive(newAutoSteps())
  const run = reactive({
    open: false,
    running: false,
    stopped: false,
    result: 'none' as RunResult,
    message: '',
    semiAutoFinished: false,
    editFinished: false,
  })
  const inputs = reactive({ styleId: 0, title: '', minutes: '10', pickedMode: null as RunMode | null })
  // from the 开始 click until the run is under way (the credit check answers first)
  const starting = ref(false)
  // 终止任务 takes 开始's place in the dialog's footer
  const startedAt = startClock()

  let stopSignal: () => void = () => {}
  let stopPromise: Promise<void> = Promise.resolve()
  const intervals = new Set<unknown>()

  function every(ms: number, fn: () => void): unknown {
    const id = timers().setInterval(fn, ms)
    intervals.add(id)
    return id
  }
  function clear(id: unknown): void {
    timers().clearInterval(id)
    intervals.delete(id)
  }
  function clearAllTimers(): void {
    for (const id of intervals) timers().clearInterval(id)
    intervals.clear()
    musicCtl.clearTimers()
  }

  const musicCtl = useOneClickMusic(() => steps[4], {
    timers,
    selectAutoBgm: () => api.selectAutoBgm(host.projectCode()),
    insert: (m) => host.workspace.autoCallScriptPage('insertAutoBgmToFront', m),
    scriptStepDone: () => steps[3].status === 'done',
    stopped: () => run.stopped,
    settled: () => {
      if (musicCtl.music.waitingPrompt && !run.stopped) finishEdit()
    },
  })
  const music = musicCtl.music

  // --- what the dialog shows ---
  const done = computed(() =>
    somethingDone({
      rolesComplete: host.roles.complete.value,
      recognitionProgress: p.rec.progress,
      copyDone: p.step('撰写文案').status === 'done',
      scriptDone: p.step('生成剪辑脚本').status === 'done',
    }),
  )
  const mode = computed(() => effectiveMode(inputs.pickedMode, done.value, p.filmSeconds()))
  const locked = computed(() => lengthLocked(mode.value, p.step('撰写文案').status === 'done'))
  const progress = computed(() => overallProgress(steps))
  const line = computed(() => statusLine(steps, run))
  const summary = computed(() => summaryOf(steps))
  const canStart = computed(() => !!p.project.fileDir && inputs.styleId > 0 && !p.importing.busy && !starting.value)

  function resetSteps(): void {
    steps.splice(0, steps.length, ...newAutoSteps())
  }

  function openDialog(projectStyle: number, firstStyle: number): void {
    if (run.running) {
      run.open = true
      return
    }
    Object.assign(run, { open: true, stopped: false, result: 'none', message: '', semiAutoFinished: false, editFinished: false })
    musicCtl.reset()
    resetSteps()
    inputs.styleId = projectStyle > 0 ? projectStyle : firstStyle
    inputs.title = p.project.originalTitle
    inputs.minutes = '10'
    inputs.pickedMode = null
    filmKnown()
  }

  // A dialog opened before the project's details arrived takes their title once they do, unless
  // one has been typed meanwhile.
  watch(
    () => p.project.originalTitle,
    (title, before) => {
      if (run.open && !run.running && inputs.title === (before ?? '')) inputs.title = title
    },
    { flush: 'sync' },
  )

  function closeDialog(): void {
    if (run.running) return
    run.open = false
    Object.assign(run, { result: 'none', message: '', semiAutoFinished: false, editFinished: false })
    music.waitingPrompt = false
  }

  // The film's duration is known (on opening, after an import): the length and mode follow it.
  function filmKnown(): void {
    const secs = p.filmSeconds()
    inputs.minutes = clampLength(inputs.minutes, secs)
    if (filmTooShort(secs) && inputs.pickedMode !== 'semi-auto') {
      inputs.pickedMode = 'semi-auto'
      addDebugLog('info', SHORT_FILM_LOG)
    }
  }

  function pickMode(m: RunMode): void {
    if (m === 'incomplete' && !done.value) return
    if (m === 'all' && filmTooShort(p.filmSeconds())) return
    inputs.pickedMode = m
  }

  // --- waits ---
  type WaitEnd = 'ok' | 'stopped' | 'timeout'
  function waitFor(cond: () => boolean, tick: number, limit: number): Promise<WaitEnd> {
    return new Promise((resolve) => {
      if (run.stopped) return resolve('stopped')
      if (cond()) return resolve('ok')
      let elapsed = 0
      const id = every(tick, () => {
        elapsed += tick
        const end: WaitEnd | null = run.stopped ? 'stopped' : cond() ? 'ok' : elapsed >= limit ? 'timeout' : null
        if (end) {
          clear(id)
          resolve(end)
        }
      })
      // a stop clears every timer, this one included
      void stopPromise.then(() => {
        clear(id)
        resolve('stopped')
      })
    })
  }

  // A step's own promise, ended early by a stop.
  async function untilStopped<T>(work: Promise<T>): Promise<T | undefined> {
    return Promise.race([work, stopPromise.then(() => undefined)])
  }

  function checkStop(): void {
    if (run.stopped) throw new StepFailure('')
  }

  function fail(index: number, detail: string, message: string): never {
    Object.assign(steps[index], { status: 'error', detail })
    throw new StepFailure(message)
  }

  function setAutoStep(u: AutoStepUpdate): void {
    Object.assign(steps[0], { status: u.status, progress: u.progress, detail: u.text, skipped: !!u.skipped })
  }

  // --- the steps ---
  async function roleStep(): Promise<void> {
    await untilStopped(host.roles.runAutoRoleStep())
  }

  function recognitionDone(): boolean {
    return p.recognitionComplete() || p.step('视频识别').status === 'done'
  }

  async function repairStep(): Promise<void> {
    const s = steps[1]
    let pieces: number[] = []
    try {
      const env = await api.status(host.projectCode())
      const d = env.success && env.data && typeof env.data === 'object' ? (env.data as Rec).status : null
      pieces = rejectedPieces(d)
    } catch {
      pieces = []
    }
    if (pieces.length === 0) return
    s.detail = `正在处理 ${pieces.length} 个违规段落…`
    const ok = await repairRejectedPieces(
      { ...api.repair, code: host.projectCode(), log: (level, text) => addDebugLog(level, text), stopped: () => run.stopped },
      pieces,
    )
    checkStop()
    if (!ok) fail(1, '部分违规段落处理失败', '部分违规段落处理失败，请前往识别结果页面手动处理')
  }

  async function recognitionStep(mode: RunMode): Promise<void> {
    const s = steps[1]
    if (recognitionDone()) {
      await repairStep()
      Object.assign(s, { status: 'done', skipped: true, progress: 100, detail: '已完成，跳过' })
      return
    }
    Object.assign(s, { status: 'active', progress: 0, detail: '正在识别场景…' })
    await host.workspace.autoSwitchTab('Project Home')
    const ticker = every(TICK_MS, () => (s.progress = Math.min(99, p.rec.progress)))
    try {
      const log = p.taskLog.value
      const marker = log[log.length - 1]
      await untilStopped(p.startRecognition(mode !== 'incomplete', true))
      checkStop()
      if (!recognitionDone() && p.step('视频识别').status !== 'active') fail(1, '视频识别失败', '视频识别失败：API 返回错误')
      // only entries logged after the start: an error state left from an earlier run is stale
      const failed = () => errorsSince(p.taskLog.value, marker) > 0
      const end = await waitFor(() => failed() || recognitionDone(), SECOND_MS, RECOGNITION_WAIT_MS)
      checkStop()
      if (end === 'timeout') fail(1, '视频识别超时', '视频识别超时未完成')
      if (failed() && !recognitionDone()) fail(1, '视频识别失败', '视频识别失败：API 返回错误')
    } finally {
      clear(ticker)
    }
    Object.assign(s, { progress: 100, detail: '视频识别完成' })
    await repairStep()
    Object.assign(s, { status: 'done', progress: 100, detail: '视频识别完成' })
  }

  async function writingStep(index: 2 | 3, mode: RunMode): Promise<boolean> {
    const s = steps[index]
    const pipelineName: StepName = index === 2 ? '撰写文案' : '生成剪辑脚本'
    if (p.step(pipelineName).status === 'done' && mode !== 'all') {
      Object.assign(s, { status: 'done', skipped: true, progress: 100, detail: '已完成，跳过' })
      return true
    }
    const state = index === 2 ? w.copy : w.script
    Object.assign(s, { status: 'active', progress: 0, detail: index === 2 ? '正在生成解说文案…' : '正在生成剪辑脚本…' })
    await host.workspace.autoSwitchTab('Project Home')
    p.step(pipelineName).status = 'pending'
    const ticker = every(COPY_TICK_MS, () => (s.progress = Math.min(99, state.progress)))
    try {
      const before = index === 3 ? await w.readStoredScript() : ''
      await untilStopped(index === 2 ? w.generateCopy({ oneClick: true }) : w.generateScript({ oneClick: true }))
      await waitFor(() => !state.busy, TICK_MS, WRITING_WAIT_MS)
      checkStop()
      let ok = p.step(pipelineName).status === 'done'
      // a failed request still counts when the back end holds a script newer than the one before
      if (!ok && index === 3) ok = await w.backendScriptValid(before)
      checkStop()
      if (!ok) {
        if (index === 2) fail(2, '解说文案生成失败', '解说文案生成失败：步骤未完成')
        fail(3, '剪辑脚本生成失败', '剪辑脚本生成失败：步骤未完成')
      }
    } finally {
      clear(ticker)
    }
    Object.assign(s, { status: 'done', progress: 100, detail: index === 2 ? '解说文案生成完成' : '剪辑脚本已生成' })
    return false
  }

  async function smartEditStep(mode: RunMode): Promise<void> {
    const s = steps[5]
    if (p.step('智能剪辑').status === 'done' && mode !== 'all') {
      Object.assign(s, { status: 'done', skipped: true, progress: 100, detail: '已完成，跳过' })
      return
    }
    Object.assign(s, { status: 'active', progress: 0, detail: '准备中…' })
    try {
      await untilStopped(
        w.runSmartEdit({
          silent: true,
          forceRegenerate: mode === 'all',
          onProgress: (pct, text) => {
            if (s.status !== 'active') return
            s.progress = Math.min(99, Math.round(pct))
            if (text) s.detail = text
          },
        }),
      )
    } catch (e) {
      checkStop()
      fail(5, '智能剪辑未完成', errorText(e) || '智能剪辑未完成：部分分镜未生成语音')
    }
    checkStop()
    if (p.step('智能剪辑').status !== 'done') fail(5, '智能剪辑未完成', '智能剪辑未完成：部分分镜未生成语音')
    Object.assign(s, { status: 'done', progress: 100, detail: '智能剪辑完成' })
  }

  // --- the run ---
  async function clearProjectData(): Promise<void> {
    await host.roles.resetRoleWorkForRestart()
    p.rec.progress = 0
    p.rec.paused = false
    if (p.project.fileDir) p.step('导入项目').status = 'done'
  }

  async function storeTitle(): Promise<void> {
    const title = inputs.title.trim()
    if (!title) return
    const fields: Rec = { original_title: title }
    if (!p.project.name || p.project.name === '电影解说') fields.project_name = title
    const r = await api.updateProject(host.projectId(), fields).catch(() => ({ success: false }))
    if (r.success) {
      p.project.originalTitle = title
      if (fields.project_name) p.project.name = title
    }
  }

  function finishEdit(): void {
    music.waitingPrompt = false
    run.running = false
    run.result = 'success'
    run.editFinished = true
  }

  function abortActive(): void {
    for (const s of steps) {
      if (s.status === 'active') Object.assign(s, { status: 'aborted', detail: '任务已终止' })
    }
  }

  async function credit(): Promise<boolean> {
    const points = await api.points().catch(() => 0)
    if (points <= 0) {
      await host.dialog.alert('您的积分不足，无法开始任务', '积分不足')
      return false
    }
    if (points < 100) return host.dialog.confirm(`您的积分剩余 ${points}，可能不足以完成整个任务，是否要确认开始？`, '积分余额不足')
    return true
  }

  async function sequence(m: RunMode): Promise<void> {
    await p.loadProjectData()
    checkStop()
    const satisfied = m === 'semi-auto' && host.roleStepStatus.value === 'done' && host.roles.complete.value && recognitionDone()
    if (m === 'all' || (m === 'semi-auto' && !satisfied)) await clearProjectData()
    checkStop()
    await host.storeStyle(inputs.styleId)
    await storeTitle()
    w.targetMinutes.value = inputs.minutes
    checkStop()
    await roleStep()
    checkStop()
    await recognitionStep(m)
    checkStop()
    if (m === 'semi-auto') {
      run.result = 'success'
      run.semiAutoFinished = true
      return
    }
    const reconcile = host.roles.pendingReconcile.value
    if (reconcile) await untilStopped(reconcile.catch(() => undefined))
    checkStop()
    await writingStep(2, m)
    checkStop()
    const scriptSkipped = await writingStep(3, m)
    checkStop()
    void musicCtl.run(scriptSkipped)
    await smartEditStep(m)
    checkStop()
    if (music.phase === 'done' && !music.insertEnded) {
      await waitFor(() => music.insertEnded, SECOND_MS, MUSIC_INSERT_WAIT_MS)
      checkStop()
    }
    if (music.phase === 'selecting') {
      music.waitingPrompt = true
      run.running = false
      return
    }
    finishEdit()
  }

  async function start(): Promise<void> {
    if (run.running || !canStart.value) return
    starting.value = true
    startedAt.started()
    let go = false
    try {
      go = await credit()
    } finally {
      starting.value = false
    }
    if (!go || run.running) return
    const m = mode.value
    Object.assign(run, { running: true, stopped: false, result: 'none', message: '', semiAutoFinished: false, editFinished: false })
    resetSteps()
    musicCtl.reset()
    stopPromise = new Promise<void>((resolve) => (stopSignal = resolve))
    try {
      await sequence(m)
    } catch (e) {
      if (!run.stopped) {
        run.result = 'failure'
        run.message = e instanceof StepFailure ? e.message : errorText(e)
        abortActive()
        addDebugLog('error', '[全自动] 任务失败: ' + run.message)
      }
    } finally {
      clearAllTimersExceptMusic()
      if (run.stopped) {
        abortActive()
        musicCtl.clearTimers()
        run.running = false
      } else if (!music.waitingPrompt) {
        run.running = false
      }
    }
  }

  function clearAllTimersExceptMusic(): void {
    for (const id of intervals) timers().clearInterval(id)
    intervals.clear()
  }

  // Leaving the screen or another project: the run ends as stopped without a question, and
  // nothing more starts for a screen that is gone.
  function halt(): void {
    const active = run.running || music.waitingPrompt
    clearAllTimers()
    music.waitingPrompt = false
    run.open = false
    if (!active) return
    run.stopped = true
    w.cancelGenerators()
    abortActive()
    run.running = false
    stopSignal()
  }

  async function stop(): Promise<void> {
    if (!run.running && !music.waitingPrompt) return
    if (startedAt.tooSoon()) return
    if (!(await askWhileRunning(host.dialog, () => run.running || music.waitingPrompt, '确定要终止全自动任务吗？当前进行中的步骤将被取消。'))) return
    const recognitionActive = steps[1].status === 'active'
    run.stopped = true
    w.cancelGenerators()
    void host.workspace.autoCallScriptPage('stopBatchAudio')
    await host.roles.cancelForStop()
    clearAllTimers()
    music.waitingPrompt = false
    music.userWaits = false
    addDebugLog('warn', '【全自动】用户已终止任务')
    if (recognitionActive) await p.stopRecognition()
    abortActive()
    run.running = false
    stopSignal()
  }

  function waitMusic(): void {
    music.userWaits = true
  }

  async function preview(): Promise<void> {
    run.open = false
    music.waitingPrompt = false
    await host.workspace.autoSwitchTab('Narrative Script')
    await host.workspace.autoCallScriptPage('startPreviewPlayback')
  }

  async function goPlot(): Promise<void> {
    run.open = false
    await host.workspace.autoSwitchTab('Plot Outline')
  }

  return {
    steps,
    run,
    inputs,
    music,
    mode,
    somethingDone: done,
    lengthLocked: locked,
    progress,
    statusLine: line,
    summary,
    canStart,
    openDialog,
    closeDialog,
    filmKnown,
    pickMode,
    start,
    stop,
    halt,
    waitMusic,
    preview,
    goPlot,
    setAutoStep,
    autoRunStopped: () => run.stopped,
  }
}

export type OneClick = ReturnType<typeof useOneClick>
