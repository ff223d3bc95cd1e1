// The pipeline screen's state and step operations: the project record, the step list, the task
// log, the film import and the video recognition with its progress events. Every answer that
// arrives after the screen moved to another project is dropped.
import { markRaw, reactive, ref, shallowRef } from 'vue'
import { callApp, emitEvent, onEvent } from '../bridge'
import { apiConfig, authService, projectService } from '../services/backendApi'
import { errorText, numberOf, parseJson, readFailedText, readStore, textOf } from '../shell/answers'
import { addDebugLog, updateLastDebugLog } from '../ui/debugLog'
import { askWhileRunning, type DialogService } from '../ui/dialog'
import { forgetSharedReads, scenesKey } from '../services/sharedReads'
import { jobEnded, runningJobs } from '../shell/runningJobs'
import { analysisApi } from './analysisApi'
import { importFilmIntoProject, type ImportState } from './filmImport'
import {
  chapterSteps,
  durationSeconds,
  emptyRecord,
  newSteps,
  pushTaskLog,
  startClock,
  recordFromProject,
  type StepName,
  type TaskLogEntry,
} from './pipelineProject'
import {
  applyChunkedProgress,
  changesScenes,
  freshSubSteps,
  latestFromState,
  latestSceneEnd,
  newRecognition,
  progressFromLatest,
  showRunningRun,
  type Effects,
  type Recognition,
  type StoredProgress,
} from './recognition'
import { autoDetectSubtitleMask, pageMaskDeps } from './subtitleMask'
import { formatTimeText } from './times'

type Rec = Record<string, unknown>
type Call = (name: string, ...args: unknown[]) => Promise<unknown>

export interface PipelineProps {
  projectId?: unknown
  projectCode?: string
  projectDir?: string
}

export interface PipelineOptions {
  dialog: DialogService
  workspace: {
    autoSwitchTab: (key: string) => Promise<void>
    autoCallScriptPage: Call
    autoCallExportPage: Call
    autoCallPlotPage: Call
    autoCallDetailsPage: Call
  }
  now?: () => Date
  random?: () => number
  // the role step's part of loadProjectData and of the run's end
  roleState?: () => Promise<void>
  onRecognitionDone?: () => void
  // the film's file name after an import (the one-click dialog names the film from it)
  onFilmImported?: (fileName: string) => void
}

const pad2 = (n: number) => String(n).padStart(2, '0')

const ALREADY_RUNNING = '已有识别任务正在运行'

// Runs that go on while no screen shows their project: their progress events are still applied,
// so that a screen opening the project again shows the run where it is, not where the stored
// scenes say it was.
interface KeptRun {
  rec: Recognition
  off: () => void
}
const keptRuns = new Map<string, KeptRun>()

function keepRun(code: string, rec: Recognition, filmSeconds: number): void {
  keptRuns.get(code)?.off()
  const kept: Recognition = { ...rec, starting: false, pieces: markRaw(new Map(rec.pieces)), subSteps: rec.subSteps.map((s) => ({ ...s })) }
  const quiet: Effects = { filmDuration: () => filmSeconds, log: () => {}, debug: () => {}, streamLine: () => {} }
  const off = onEvent('chunked-analysis-progress', (payload) => {
    const d = parseJson<Rec>(payload)
    if (!d || typeof d !== 'object' || textOf(d.code) !== code) return
    applyChunkedProgress(kept, d, quiet)
    // once the run has ended its stored state tells the rest
    if (kept.status !== 'active') dropKeptRun(code)
  })
  keptRuns.set(code, { rec: kept, off })
}

function dropKeptRun(code: string): KeptRun | undefined {
  const k = keptRuns.get(code)
  k?.off()
  keptRuns.delete(code)
  return k
}

export function usePipeline(props: PipelineProps, opts: PipelineOptions) {
  const now = opts.now ?? (() => new Date())
  const project = reactive(emptyRecord())
  const steps = reactive(newSteps())
  const rec = reactive(newRecognition()) as Recognition
  const taskLog = ref<TaskLogEntry[]>([])
  const importing = reactive<ImportState>({ busy: false, stage: '', error: '', detail: '' })
  const panelOpen = ref(false)
  const syncing = ref(false)
  const projectDirResolved = ref('')
  const storedProgress = shallowRef<StoredProgress | null>(null)
  const recClock = startClock()
  let generation = 0
  // the project the screen opened last: a project switch has changed the props by the time the
  // screen hears of it
  let openedCode = ''
  // settles once the record of the project opened last has been read (or could not be)
  let recordRead: Promise<void> = Promise.resolve()

  const code = () => props.projectCode ?? ''
  const step = (name: StepName) => steps.find((s) => s.name === name)!
  const filmSeconds = () => durationSeconds(project.duration)

  // Moves on with each project switch; an answer for an older generation is stale.
  function bump(): number {
    return ++generation
  }
  const stale = (g: number) => g !== generation

  function log(level: TaskLogEntry['level'], text: string): void {
    const t = now()
    pushTaskLog(taskLog.value, { time: `${pad2(t.getHours())}:${pad2(t.getMinutes())}:${pad2(t.getSeconds())}`, level, text })
    addDebugLog(level === 'success' ? 'info' : level, text)
  }

  // The recognition's own log: its errors mark the step.
  function recLog(level: TaskLogEntry['level'], text: string): void {
    log(level, text)
    if (level === 'error') {
      panelOpen.value = true
      rec.error = true
    }
  }

  const recRunning = () => step('视频识别').status === 'active'

  async function resolveProjectDir(g: number): Promise<string> {
    if (props.projectDir) return props.projectDir
    if (!code()) return ''
    try {
      const r = parseJson<Rec>(await callApp('GetProjectDir', code()))
      if (!stale(g) && r?.success === true) return textOf(r.dir)
    } catch {
      /* the folder stays unknown */
    }
    return ''
  }

  // The project's detail into the record, nothing else: the step states stay as they are.
  async function reloadProjectRecord(g: number): Promise<void> {
    try {
      const d = await projectService.sharedDetail(props.projectId)
      if (stale(g)) return
      if (d.success) {
        const dir = project.dir
        Object.assign(project, recordFromProject(d.project as Rec, code()), dir ? { dir } : {})
        step('导入项目').status = project.fileDir ? 'done' : 'pending'
        if (project.fileDir && code()) void analysisApi.saveVideoPathSetting(code(), project.fileDir)
      }
    } catch (e) {
      addDebugLog('warn', 'loadProjectData 读取项目失败: ' + errorText(e))
    }
  }

  // `onRecord`: told once the project's record is in, before the rest is read.
  async function loadProjectData(onRecord?: () => void): Promise<void> {
    const id = props.projectId
    if (id === undefined || id === null || id === '') {
      addDebugLog('warn', 'loadProjectData 跳过：props.projectId 为空')
      return
    }
    const g = generation
    await reloadProjectRecord(g)
    onRecord?.()
    const dir = await resolveProjectDir(g)
    if (stale(g)) return
    project.dir = dir
    projectDirResolved.value = dir
    try {
      await opts.roleState?.()
    } catch (e) {
      addDebugLog('warn', '角色库状态读取失败: ' + errorText(e))
    }
    await readWritingSteps(g, dir, true)
  }

  // The copy and script steps from the chapters and the stored script versions; `withScript`:
  // also the smart edit step, from the script screen's reloaded timeline.
  async function readWritingSteps(g: number, dir: string, withScript: boolean): Promise<void> {
    try {
      const chapters = await analysisApi.chapters(code())
      if (stale(g)) return
      const c = chapterSteps(chapters)
      step('撰写文案').status = c.copyDone ? 'done' : 'pending'
      let scriptDone = false
      if (c.scriptStored) {
        const read = await readStore('LoadScriptVersions', dir)
        if (stale(g)) return
        const v = read.ok ? read.answer : null
        scriptDone = v?.success === true && Array.isArray(v.versions) && v.versions.length > 0
        if (!read.ok) addDebugLog('warn', `【loadProjectData】${readFailedText('读取脚本版本失败', read.error)}，生成剪辑脚本步骤不判定为完成`)
        else if (!scriptDone) {
          addDebugLog('warn', '【loadProjectData】DB 有 script 但本地无脚本版本，生成剪辑脚本步骤不判定为完成（可能用户已删除所有版本但 clear 失败）')
        }
      }
      step('生成剪辑脚本').status = scriptDone ? 'done' : 'pending'
      if (scriptDone && withScript) {
        await opts.workspace.autoCallScriptPage('reloadTimeline')
        const all = await opts.workspace.autoCallScriptPage('allShotsHaveAudio')
        if (stale(g)) return
        step('智能剪辑').status = all === true ? 'done' : 'pending'
      }
    } catch (e) {
      addDebugLog('warn', 'loadProjectData 章节状态读取失败: ' + errorText(e))
    }
  }

  // Another tab wrote the chapters (the copy tab keeps chapter 0's copy equal to its current
  // version): the copy and script steps read them again, unless one of them is running.
  async function reloadWritingSteps(): Promise<void> {
    if (step('撰写文案').status === 'active' || step('生成剪辑脚本').status === 'active') return
    const dir = project.dir || (await resolveProjectDir(generation))
    await readWritingSteps(generation, dir, false)
  }

  function applyStored(p: StoredProgress | null): void {
    storedProgress.value = p
    // a run going on shows its own progress; the stored state lags behind it
    if (recRunning()) return
    const s = step('视频识别')
    if (!p) {
      rec.progress = 0
      rec.paused = false
      s.status = 'pending'
      return
    }
    rec.paused = p.paused
    rec.position = p.position
    rec.progress = p.progress
    s.status = p.complete ? 'done' : 'pending'
    if (p.toleratedRemainder !== undefined) addDebugLog('info', `长视频尾部容忍：剩余 ${p.toleratedRemainder.toFixed(1)}s < 5min，视为已完成`)
  }

  // The recognition's state from the stored scenes, else the back end's resume point.
  async function syncRecognition(refresh: boolean): Promise<void> {
    const g = generation
    const total = filmSeconds()
    let scenes: unknown[] = []
    try {
      scenes = await analysisApi.scenes(code(), true)
    } catch {
      scenes = []
    }
    if (stale(g)) return
    let latest = latestSceneEnd(scenes, total)
    if (!latest) {
      latest = latestFromState(refresh ? await analysisApi.recalibrate(code()) : await analysisApi.chunkedState(code()))
      if (stale(g)) return
    }
    if (!latest) {
      if (refresh) {
        applyStored(null)
        addDebugLog('info', '【progress】所有数据源为空，状态→未开始')
      }
      return
    }
    applyStored(progressFromLatest(latest, total))
  }

  async function open(): Promise<void> {
    const g = bump()
    openedCode = code()
    const kept = openedCode ? dropKeptRun(openedCode) : undefined
    if (kept) {
      Object.assign(rec, kept.rec)
      step('视频识别').status = 'active'
    }
    syncing.value = true
    let read = () => {}
    recordRead = new Promise<void>((r) => (read = r))
    try {
      await loadProjectData(read)
      if (stale(g)) return
      await followRunningRun(g)
      if (stale(g)) return
      const scenes = await analysisApi.scenes(code(), true).catch(() => [] as unknown[])
      if (stale(g)) return
      if (scenes.length > 0 && !recRunning()) {
        for (const s of rec.subSteps) s.status = 'done'
        step('视频识别').status = 'done'
      }
      await syncRecognition(false)
      await syncRecognition(true)
    } finally {
      read()
      if (!stale(g)) syncing.value = false
    }
  }

  // Settings changed notice: the script and export screens reload their subtitle settings.
  async function settingsChanged(reason: string): Promise<void> {
    for (const [page, method, call] of [
      ['智能剪辑页面', 'reloadPlayerSettings', opts.workspace.autoCallScriptPage],
      ['导出页面', 'reloadSubtitleSettings', opts.workspace.autoCallExportPage],
    ] as const) {
      try {
        const r = await call(method)
        addDebugLog('info', `${reason} 通知${page} ${method} 完成: ${r === undefined ? '页面未挂载' : 'ok'}`)
      } catch (e) {
        addDebugLog('warn', `${reason} 通知${page} ${method} 异常: ` + errorText(e))
      }
    }
  }

  async function notifyFilmChanged(): Promise<void> {
    for (const [page, call] of [
      ['智能剪辑页面', opts.workspace.autoCallScriptPage],
      ['导出页面', opts.workspace.autoCallExportPage],
    ] as const) {
      try {
        await call('reloadVideoPath')
        addDebugLog('info', `已通知${page} reloadVideoPath`)
      } catch (e) {
        addDebugLog('warn', `通知${page} reloadVideoPath 异常: ` + errorText(e))
      }
    }
    // The details form holds "file_info" as loaded: its next save would bring the old film back.
    try {
      await opts.workspace.autoCallDetailsPage('loadProject')
    } catch (e) {
      addDebugLog('warn', '通知项目设置页面 loadProject 异常: ' + errorText(e))
    }
  }

  // The film import fails on its own row (importing.error); its log lines leave the recognition
  // as it is.
  async function importFilm(): Promise<void> {
    await importFilmIntoProject(
      {
        projectId: () => props.projectId,
        projectCode: code,
        callApp,
        updateProject: (id, fields) => projectService.update(id, fields),
        saveVideoPathSetting: (c, p) => analysisApi.saveVideoPathSetting(c, p),
        log: (level, text) => (level === 'error' || level === 'warn' ? log(level, text) : addDebugLog('info', text)),
        alert: (m) => opts.dialog.alert(m),
        settingsChanged,
        loadProjectData,
        notifyFilmChanged,
        afterImport: (name) => opts.onFilmImported?.(name),
      },
      importing,
    )
  }

  function subtitleMaskAfterScript(): void {
    const g = generation
    void autoDetectSubtitleMask(
      {
        projectCode: code(),
        projectId: props.projectId,
        log: (level, text) => addDebugLog(level, text),
        // Only the record and the settings: a full reload would reload the script screen's
        // timeline under a dubbing that may be running by now.
        onApplied: async () => {
          if (stale(g)) return
          await reloadProjectRecord(g)
          if (stale(g)) return
          await settingsChanged('识别时间戳字幕检测')
        },
      },
      pageMaskDeps(opts.random),
    ).catch((e) => addDebugLog('warn', '【字幕检测】执行异常: ' + errorText(e)))
  }

  // --- video recognition ---

  // One start at a time, from the click until the start call has answered; the row says 启动中
  // (rec.starting) only once its questions are answered.
  let launching = false
  async function launch(run: () => Promise<void>): Promise<void> {
    if (launching || rec.starting || rec.stopping || recRunning()) return
    launching = true
    try {
      await run()
    } finally {
      launching = false
      rec.starting = false
    }
  }

  // A run the page did not start (one from before a reload) is shown and followed, never
  // started again: true when there is one.
  async function followRunningRun(g: number): Promise<boolean> {
    const job = (await runningJobs(code())).find((j) => j.kind === 'analysis')
    if (!job || stale(g)) return false
    if (!recRunning()) {
      showRunningRun(rec, job.progress['chunked-analysis-progress'] ?? null, filmSeconds())
      step('视频识别').status = 'active'
      recLog('info', '识别任务已在运行，继续显示其进度')
    }
    // its end event is applied first; a row still running then missed it: the stored state tells
    void jobEnded(job.id).then(async () => {
      if (stale(g) || !recRunning()) return
      step('视频识别').status = 'pending'
      rec.stage = ''
      await syncRecognition(false)
      await syncRecognition(true)
    })
    return true
  }

  async function startRecognition(fresh: boolean, skipConfirm = false): Promise<void> {
    await launch(() => startRecognitionOnce(fresh, skipConfirm))
  }

  async function startRecognitionOnce(fresh: boolean, skipConfirm: boolean): Promise<void> {
    if (!project.fileDir) {
      await opts.dialog.alert('请先在项目设置中导入视频')
      return
    }
    const g = generation
    if (await followRunningRun(g)) return
    if (stale(g)) return
    if (fresh && !skipConfirm) {
      const count = (await analysisApi.scenes(code()).catch(() => [] as unknown[])).length
      if (stale(g)) return
      if (count > 0) {
        const ok = await opts.dialog.confirm(`MySQL 中已存在 ${count} 个场景记录，重新开始将覆盖现有分析结果。确定重新开始吗？`, '重新开始识别')
        if (!ok || stale(g)) return
      }
    }
    rec.starting = true
    recClock.started()
    step('视频识别').status = 'active'
    rec.paused = false
    rec.stopping = false
    rec.error = false
    rec.stage = '正在启动识别…'
    if (fresh) {
      Object.assign(rec, { position: '', progress: 0, current: 0, total: 0, sceneCount: 0, base: 0, milestone: 0, error: false })
      rec.pieces.clear()
      rec.subSteps = freshSubSteps()
      taskLog.value = []
      storedProgress.value = null
      recLog('info', '▶ 开始视频识别（10分钟分段）')
      emitEvent('scenes-updated', JSON.stringify({ code: code(), scenes: [] }))
      emitEvent('segments-updated', JSON.stringify({ code: code(), segments: [] }))
    } else {
      recLog('info', '▶ 继续视频识别（从上次位置恢复，已识别分段保留）')
    }
    try {
      const token = await authService.getValidToken().catch(() => '')
      const r = parseJson<Rec>(await callApp(fresh ? 'StartChunkedAnalysis' : 'ResumeChunkedAnalysis', project.fileDir, code(), token, apiConfig.baseURL))
      if (stale(g)) return
      if (!r || r.success !== true) throw new Error(textOf(r?.error) || '未知错误')
    } catch (e) {
      if (stale(g)) return
      if (errorText(e).includes(ALREADY_RUNNING)) {
        // the run that refused this start goes on: the row keeps showing it
        step('视频识别').status = 'active'
        rec.error = false
        recLog('info', '识别任务已在运行，继续显示其进度')
        return
      }
      step('视频识别').status = 'pending'
      Object.assign(rec, { progress: 0, error: true, paused: true, stage: '' })
      await opts.dialog.alert('启动识别失败: ' + errorText(e))
    }
  }

  // `fromButton`: the row's 终止, which takes the start button's place under the pointer.
  async function stopRecognition(fromButton = false): Promise<void> {
    if (fromButton && recClock.tooSoon()) return
    if (!(await askWhileRunning(opts.dialog, recRunning, '确定要终止视频识别吗？未完成的任务将被取消。'))) return
    rec.stopping = true
    try {
      await callApp('PauseChunkedAnalysis', code())
    } catch (e) {
      rec.stopping = false
      recLog('warn', '终止失败: ' + errorText(e))
    }
  }

  async function rerunRecognition(): Promise<void> {
    await launch(rerunOnce)
  }

  async function rerunOnce(): Promise<void> {
    const g = generation
    // a run going on keeps its results: it is shown, never cleared under it
    if (await followRunningRun(g)) return
    const before = step('视频识别').status
    const scenes = (await analysisApi.scenes(code()).catch(() => [] as unknown[])).length
    const shotsEnv = await analysisApi.shots(code()).catch(() => null)
    if (stale(g)) return
    const shots = shotsEnv?.success && Array.isArray(shotsEnv.data?.shots) ? shotsEnv.data.shots.length : 0
    if (scenes + shots > 0) {
      const parts = [scenes ? `${scenes} 条场景记录` : '', shots ? `${shots} 条分镜记录` : ''].filter(Boolean).join('、')
      const ok = await opts.dialog.confirm(`重跑将清空 ${parts}（包括识别结果、分镜内容、scenedetect场景），从头开始重新识别。确定重跑吗？`)
      if (!ok || stale(g)) {
        step('视频识别').status = before
        return
      }
    }
    rec.starting = true
    await analysisApi.clear(code()).catch(() => undefined)
    await analysisApi.clearScenes(code()).catch(() => undefined)
    await analysisApi.resetChunkedState(code()).catch(() => undefined)
    if (stale(g)) return
    await startRecognitionOnce(true, true)
  }

  const effects: Effects = {
    filmDuration: filmSeconds,
    log: recLog,
    debug: (level, text) => addDebugLog(level, text),
    streamLine: (text) => {
      updateLastDebugLog('info', text)
    },
    onChunkDone: (d) => {
      const g = generation
      emitEvent(
        'analysis-chunk-done',
        JSON.stringify({
          code: code(),
          segmentIndex: d.segmentIndex,
          sceneCount: numberOf(d.sceneCount),
          scenes: d.scenes,
          violation: d.violation === true,
          ...(d.violation_context !== undefined ? { violation_context: d.violation_context } : {}),
        }),
      )
      void analysisApi
        .scenes(code(), true)
        .then((scenes) => {
          if (!stale(g) && scenes.length > 0) emitEvent('scenes-updated', JSON.stringify({ code: code(), scenes }))
        })
        .catch(() => undefined)
    },
    onError: (error, insufficient, d) => {
      if (d.raw !== undefined) addDebugLog('info', typeof d.raw === 'string' ? d.raw : JSON.stringify(d.raw, null, 2))
      if (insufficient) void opts.dialog.alertInsufficient(textOf(d.message) || undefined)
      else void opts.dialog.alert('视频识别失败: ' + error, '识别失败')
    },
    onDone: () => {
      for (const s of rec.subSteps) s.status = 'done'
      step('视频识别').status = 'done'
      opts.onRecognitionDone?.()
    },
  }

  function sameProject(payload: unknown): Rec | null {
    const d = parseJson<Rec>(payload)
    return d && typeof d === 'object' && textOf(d.code) === code() && code() !== '' ? d : null
  }

  function onChunkedProgress(payload: unknown): void {
    const d = sameProject(payload)
    if (!d) return
    // the run has cleared or stored scenes: the screens' next read of them asks the back end
    if (changesScenes(d)) forgetSharedReads(scenesKey(code()))
    applyChunkedProgress(rec, d, effects)
    const s = step('视频识别')
    if (rec.status === 'done') s.status = 'done'
    else if (rec.status === 'pending') s.status = 'pending'
    else s.status = 'active'
  }

  const offs: (() => void)[] = []
  function attach(): void {
    offs.push(onEvent('chunked-analysis-progress', onChunkedProgress))
    offs.push(
      onEvent('detect-scenes-progress', (p) => {
        const d = sameProject(p)
        if (!d) return
        if (d.cancelled === true) {
          step('视频识别').status = 'pending'
          recLog('warn', '场景分割已被后端取消')
          return
        }
        const scene = rec.subSteps.find((s) => s.key === 'scene')
        if (scene && scene.status !== 'done') rec.progress = Math.ceil(numberOf(d.progress) * 0.3)
      }),
    )
    offs.push(
      onEvent('detect-scenes-log', (p) => {
        const d = sameProject(p)
        const scene = rec.subSteps.find((s) => s.key === 'scene')
        if (d && scene?.status === 'active') recLog('info', '[scenedetect] ' + textOf(d.message ?? d.log))
      }),
    )
    offs.push(
      onEvent('chunk-export-progress', (p) => {
        const d = sameProject(p)
        if (!d) return
        if (d.cancelled === true || d.error) {
          step('视频识别').status = 'pending'
          return
        }
        rec.progress = 60 + Math.ceil(numberOf(d.progress) * 0.4)
        if (textOf(d.file)) recLog('info', '已导出: ' + textOf(d.file))
        if (d.done === true) {
          step('视频识别').status = 'done'
          recLog('success', `视频识别完成，共 ${numberOf(d.total)} 个文件 → chunk/`)
        }
      }),
    )
    offs.push(
      onEvent('segment-deleted', (p) => {
        const d = parseJson<Rec>(p)
        const c = d && typeof d === 'object' ? textOf(d.projectCode) : ''
        if (c && c !== code()) return
        void syncRecognition(false).then(() => syncRecognition(true))
      }),
    )
  }
  // A run of the project the screen leaves keeps being followed.
  function handOverRun(): void {
    if (openedCode && recRunning()) keepRun(openedCode, rec, filmSeconds())
  }

  function detach(): void {
    handOverRun()
    for (const off of offs.splice(0)) off()
  }

  function projectChanged(): void {
    handOverRun()
    openedCode = ''
    bump()
    Object.assign(project, emptyRecord())
    steps.splice(0, steps.length, ...newSteps())
    Object.assign(rec, newRecognition())
    taskLog.value = []
    storedProgress.value = null
  }

  const recognitionComplete = () => rec.progress >= 100

  return {
    projectCode: code,
    project,
    steps,
    step,
    rec,
    taskLog,
    importing,
    panelOpen,
    syncing,
    storedProgress,
    projectDirResolved,
    filmSeconds,
    // the film's length as its duration text reads ("01:30:00"), with its seconds
    filmTotal: () => ({ text: project.duration.trim() || formatTimeText(filmSeconds()), seconds: filmSeconds() }),
    log,
    recLog,
    open,
    loadProjectData,
    reloadWritingSteps,
    syncRecognition,
    importFilm,
    settingsChanged,
    subtitleMaskAfterScript,
    startRecognition,
    stopRecognition,
    rerunRecognition,
    onChunkedProgress,
    attach,
    detach,
    projectChanged,
    recognitionComplete,
    currentGeneration: () => generation,
    recordRead: () => recordRead,
  }
}

export type Pipeline = ReturnType<typeof usePipeline>
