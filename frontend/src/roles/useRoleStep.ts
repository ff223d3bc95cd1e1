// The role library step of the pipeline screen: its state, sub-steps, naming, reconcile and its
// share of the fully automatic run.
import { computed, reactive, ref } from 'vue'
import { onEvent } from '../bridge'
import { jobEnded, runningJobs } from '../shell/runningJobs'
import { analysisApi } from '../analysis/analysisApi'
import { addDebugLog } from '../ui/debugLog'
import { useDialog, type DialogService } from '../ui/dialog'
import type { RoleStepHost } from './roleHost'
import { dedupeRoleNames, reconcileRoleCharacters, runAiRoleNaming, type NamingContext } from './roleNaming'
import { callJson, decodeAnswer, readRoles } from './roleStore'
import { announceRolesChanged } from './rolesChanged'
import {
  NO_FACES_FOUND,
  autoRunPercent,
  busyLine,
  clampPercent,
  errorText,
  facesDone,
  framesDone,
  freshFlags,
  isGivenName,
  roleStepBusy,
  roleStepComplete,
  roleStepUntouched,
  statusText,
  stepBadge,
  stepPercent,
  substepDisabled,
  substeps,
  type Rec,
  type StepFlags,
} from './roleText'

export const AUTO_TICK_MS = 800
// the running jobs that are role steps (GetRunningJobs)
const ROLE_STEP_KINDS = ['frames-faces', 'frames', 'faces', 'grouping']
export const AUTO_NAMING_WAIT_MS = 10 * 60 * 1000


// That a project's film has no faces is known only from the step's answer (the stored folders
// read the same as a step that never looked for faces): it is kept per project.
const NO_FACES_KEY = (code: string) => `quimbrel.roles.noFaces.${code}`

export function noFacesFound(code: string): boolean {
  try {
    return !!code && localStorage.getItem(NO_FACES_KEY(code)) === '1'
  } catch {
    return false
  }
}

function markNoFaces(code: string, none: boolean): void {
  if (!code) return
  try {
    if (none) localStorage.setItem(NO_FACES_KEY(code), '1')
    else localStorage.removeItem(NO_FACES_KEY(code))
  } catch {
    // the row still says it until the screen is left
  }
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

function payloadOf(data: unknown[]): Rec {
  return decodeAnswer(data[0])
}

export function useRoleStep(host: RoleStepHost, dialog: DialogService = useDialog()) {
  const state = reactive<StepFlags>(freshFlags())
  const reconcile = reactive({ reconcileRunning: false, reconcileResult: '' })
  const reconcileRunning = computed({ get: () => reconcile.reconcileRunning, set: (v) => (reconcile.reconcileRunning = v) })
  const reconcileResult = computed({ get: () => reconcile.reconcileResult, set: (v) => (reconcile.reconcileResult = v) })
  const pendingReconcile = ref<Promise<void> | null>(null)
  // The naming pass the last role step started; the automatic run waits for it.
  let namingPass: Promise<void> | null = null
  // the running job of another page's start that the row follows, and its project
  let following: { id: number; code: string } | null = null
  const followingHere = () => following !== null && following.code === host.projectCode()
  const status = host.stepStatus

  const ctx: NamingContext = { host, state, dialog, projectDir: () => host.projectDir() }
  // after every native call that may have rewritten the stored roles, whatever its answer
  const rolesMayHaveChanged = () => announceRolesChanged(host.projectCode())

  // from a start button's click until its work is under way: a double click starts it once
  const starting = reactive<Record<string, boolean>>({})
  const busy = computed(() => roleStepBusy(state))
  const complete = computed(() => roleStepComplete(state, status.value))
  const untouched = computed(() => roleStepUntouched(state, status.value))
  const view = computed(() => ({
    badge: stepBadge(state, status.value),
    percent: stepPercent(state, status.value),
    busyLine: busyLine(state),
    statusText: status.value === 'active' ? '' : statusText(state),
    showBar: status.value === 'active' || roleStepBusy(state),
    substeps: substeps(state, status.value).map((v) => (starting[v.key] ? { ...v, disabled: true } : v)),
  }))

  function once<A extends unknown[]>(key: string, fn: (...a: A) => Promise<void>): (...a: A) => Promise<void> {
    return async (...a) => {
      if (starting[key]) return
      starting[key] = true
      try {
        await fn(...a)
      } finally {
        starting[key] = false
      }
    }
  }

  function resetFlags(): void {
    Object.assign(state, freshFlags())
  }

  function startNaming(): void {
    namingPass = runAiRoleNaming(ctx)
  }

  // `quiet`: the automatic run's, which goes on without a question
  async function runRoleLibraryStep(quiet = false): Promise<void> {
    if (state.framesRunning) return
    const film = host.filmPath()
    if (!film) {
      await dialog.alert('请先在项目设置中导入视频')
      return
    }
    if (await followRunningStep()) return
    if (status.value === 'done') {
      const ok = await dialog.confirm('角色库帧文件已存在，重新开始将覆盖已有文件。确定重跑吗？', '重跑确认', { variant: 'danger' })
      if (!ok) return
    }
    Object.assign(state, {
      framesRunning: true,
      facesRunning: true,
      framesProgress: 0,
      facesProgress: 0,
      groupingProgress: 0,
      rolesDone: false,
      namingDone: false,
      noFaces: false,
      groupingInPipeline: false,
      namingProgress: { current: 0, total: 0 },
    })
    namingPass = null
    status.value = 'active'
    addDebugLog('info', '【角色库提取】开始 → 并行截帧+人脸检测（节省 30-40% 时间）')
    try {
      const dir = await host.projectDir()
      const code = host.projectCode()
      const a = await callJson('ExtractAndDetectRoleFrames', film, dir, code)
      state.framesRunning = false
      state.facesRunning = false
      if (a.success !== true) {
        status.value = 'pending'
        state.framesProgress = 0
        state.facesProgress = 0
        if (a.cancelled) {
          addDebugLog('warn', '角色库提取已终止')
          return
        }
        const err = String(a.error || '未知错误')
        addDebugLog('error', `角色库提取失败: ${err}`)
        await dialog.alert(`角色库提取失败: ${err}`)
        return
      }
      const faceCount = num(a.faceCount)
      addDebugLog('info', `并行截帧+检测完成: ${num(a.frameCount)} 帧, ${faceCount} 个人脸`)
      await afterFramesAndFaces(dir, code, faceCount > 0, quiet, faceCount)
    } catch (e) {
      Object.assign(state, { framesRunning: false, facesRunning: false, groupingRunning: false, groupingInPipeline: false, framesProgress: 0, facesProgress: 0 })
      status.value = 'pending'
      addDebugLog('error', `角色库提取异常: ${errorText(e)}`)
      await dialog.alert(`角色库提取失败: ${errorText(e)}`)
    }
  }

  // What follows the frames and faces of a start: the grouping and the naming, or the note that
  // the film has no faces. `faceCount` only for the log.
  async function afterFramesAndFaces(dir: string, code: string, anyFaces: boolean, quiet: boolean, faceCount?: number): Promise<void> {
    state.framesProgress = 100
    state.facesProgress = 100
    markNoFaces(code, !anyFaces)
    if (!anyFaces) {
      addDebugLog('warn', '未检测到人脸，跳过 ArcFace 聚类')
      state.rolesDone = true
      state.noFaces = true
      status.value = 'done'
      rolesMayHaveChanged()
      if (!quiet) await dialog.alert(NO_FACES_FOUND, '角色库提取')
      return
    }
    state.groupingInPipeline = true
    let c: Rec
    try {
      c = await callJson('ClusterRoleFaces', dir, code)
    } finally {
      // cleared in the same turn as what follows, so no render sees the step idle between
      state.groupingInPipeline = false
      rolesMayHaveChanged()
    }
    if (c.success !== true) {
      state.rolesDone = false
      status.value = 'pending'
      if (c.cancelled) {
        addDebugLog('warn', 'ArcFace 聚类已终止')
        return
      }
      addDebugLog('error', `ArcFace 聚类失败: ${String(c.error || '未知错误')}`)
      await dialog.alert(String(c.error || 'ArcFace 聚类失败'))
      return
    }
    state.rolesDone = true
    addDebugLog('info', `ArcFace 聚类完成: ${faceCount ?? num(c.faceCount)} 个人脸 → ${num(c.roleCount)} 个角色`)
    status.value = 'done'
    startNaming()
  }

  // A role step of the project that runs although this page did not start it (one started before
  // a reload): the row shows it from its last reports at once, and what the start would have done
  // after it follows its end. True when there is one; a start then starts nothing.
  async function followRunningStep(): Promise<boolean> {
    const code = host.projectCode()
    const job = (await runningJobs(code)).find((j) => ROLE_STEP_KINDS.includes(j.kind))
    if (!job) return false
    if (following?.id === job.id) return true
    following = { id: job.id, code }
    const last = (event: string) => clampPercent(job.progress[event]?.progress ?? 0)
    resetFlags()
    status.value = 'active'
    if (job.kind === 'frames-faces' || job.kind === 'frames') Object.assign(state, { framesRunning: true, framesProgress: last('role-frames-progress') })
    if (job.kind === 'frames-faces' || job.kind === 'faces') Object.assign(state, { facesRunning: true, facesProgress: last('role-faces-progress') })
    if (job.kind === 'grouping') Object.assign(state, { groupingRunning: true, groupingProgress: last('role-cluster-progress') })
    addDebugLog('info', '【角色库提取】步骤正在运行，继续显示其进度')
    void jobEnded(job.id).then(async () => {
      if (following?.id !== job.id || host.projectCode() !== code) return
      following = null
      Object.assign(state, { framesRunning: false, facesRunning: false, groupingRunning: false, groupingInPipeline: false })
      const dir = await host.projectDir()
      const st = dir ? await callJson('CheckRoleFramesStatus', dir).catch(() => ({}) as Rec) : ({} as Rec)
      if (job.kind === 'frames-faces' && st.framesDone === true) return afterFramesAndFaces(dir, code, st.facesDone === true, false)
      await loadRoleStepState()
      if (job.kind !== 'frames' && st.rolesDone === true) startNaming()
    })
    return true
  }

  // The face step shared by "继续" and sub-step 2.
  async function detectFaces(dir: string, doneLog: string): Promise<void> {
    Object.assign(state, { facesRunning: true, facesProgress: 0, groupingProgress: 0, groupingInPipeline: false })
    try {
      let a: Rec
      try {
        a = await callJson('DetectRoleFaces', dir, host.projectCode())
      } finally {
        rolesMayHaveChanged()
      }
      // its grouping phase (set by the grouping events) ends with it
      Object.assign(state, { facesRunning: false, groupingInPipeline: false })
      if (a.success !== true) {
        state.facesProgress = 0
        const err = String(a.error || '未知错误')
        addDebugLog('error', `人脸检测失败: ${err}`)
        await dialog.alert(`人脸检测失败: ${err}`)
        return
      }
      state.facesProgress = 100
      state.rolesDone = true
      if (num(a.faceCount) > 0) {
        state.noFaces = false
        markNoFaces(host.projectCode(), false)
      }
      addDebugLog('info', `${doneLog}: ${num(a.faceCount)} 个人脸`)
      startNaming()
    } catch (e) {
      Object.assign(state, { facesRunning: false, groupingInPipeline: false, facesProgress: 0 })
      addDebugLog('error', `人脸检测异常: ${errorText(e)}`)
      await dialog.alert(`人脸检测失败: ${errorText(e)}`)
    }
  }

  async function resumeRoleLibraryStep(): Promise<void> {
    if (state.facesRunning || busy.value) return
    if (await followRunningStep()) return
    const dir = await host.projectDir()
    if (!dir) {
      await dialog.alert('项目目录不存在')
      return
    }
    try {
      const st = await callJson('CheckRoleFramesStatus', dir)
      if (st.facesDone === true) {
        addDebugLog('info', '【角色库提取】role_faces 已有文件 → 跳过人脸提取，直接进入下一步')
        state.rolesDone = true
        state.facesProgress = 100
        startNaming()
        return
      }
    } catch {
      // a failed check only means the faces are made again
    }
    addDebugLog('info', '【角色库提取】继续 → 跳过截帧，直接人脸检测+聚类')
    await detectFaces(dir, '人脸检测+聚类完成')
  }

  async function runFrameSamplingSubstep(): Promise<void> {
    if (substepDisabled(state, 'frames')) return
    if (await followRunningStep()) return
    const film = host.filmPath()
    if (!film) {
      await dialog.alert('请先在项目设置中导入视频')
      return
    }
    if (framesDone(state, status.value)) {
      const ok = await dialog.confirm('role_frames 已有帧文件，重新执行将覆盖。确定重跑吗？', '重跑确认', { variant: 'danger' })
      if (!ok) return
    }
    state.framesRunning = true
    state.framesProgress = 0
    status.value = 'active'
    addDebugLog('info', '【角色库提取】单独执行：截帧 → role_frames/')
    const fail = async (log: string, alert: string) => {
      state.framesRunning = false
      status.value = 'pending'
      state.framesProgress = 0
      addDebugLog('error', log)
      await dialog.alert(alert)
    }
    try {
      const a = await callJson('ExtractRoleFrames', film, await host.projectDir(), host.projectCode())
      if (a.success !== true) {
        const err = String(a.error || '未知错误')
        await fail(`截帧失败: ${err}`, `截帧失败: ${err}`)
        return
      }
      status.value = 'done'
      state.framesRunning = false
      state.framesProgress = 100
      addDebugLog('info', `截帧完成: ${num(a.frameCount)} 帧 → ${String(a.frameDir ?? '')}`)
    } catch (e) {
      await fail(`截帧异常: ${errorText(e)}`, `截帧失败: ${errorText(e)}`)
    }
  }

  async function runFaceExtractionSubstep(): Promise<void> {
    if (substepDisabled(state, 'faces')) return
    if (await followRunningStep()) return
    const dir = await host.projectDir()
    if (!dir) {
      await dialog.alert('项目目录不存在')
      return
    }
    if (facesDone(state)) {
      const ok = await dialog.confirm('role_faces 已有人脸图片，重新执行将覆盖。确定重跑吗？', '重跑确认', { variant: 'danger' })
      if (!ok) return
    }
    addDebugLog('info', '【角色库提取】单独执行：人脸检测 → role_faces/')
    await detectFaces(dir, '人脸检测完成')
  }

  async function runFaceGroupingSubstep(): Promise<void> {
    if (substepDisabled(state, 'grouping')) return
    if (await followRunningStep()) return
    const dir = await host.projectDir()
    if (!dir) {
      await dialog.alert('项目目录不存在')
      return
    }
    Object.assign(state, { groupingRunning: true, groupingProgress: 0, namingDone: false, namingProgress: { current: 0, total: 0 } })
    addDebugLog('info', '【角色库提取】单独执行：人物聚簇 → roles.json')
    try {
      const a = await callJson('ClusterRoleFaces', dir, host.projectCode()).finally(rolesMayHaveChanged)
      state.groupingRunning = false
      if (a.success !== true) {
        const err = String(a.error || '未知错误')
        addDebugLog('error', `人物聚类失败: ${err}`)
        // said without waiting: the grouping has ended, its button takes clicks while this is open
        void dialog.alert(`人物聚类失败: ${err}`)
        return
      }
      state.rolesDone = true
      addDebugLog('info', `人物聚类完成: ${num(a.faceCount)} 个人脸 → ${num(a.roleCount)} 个角色`)
      startNaming()
    } catch (e) {
      state.groupingRunning = false
      addDebugLog('error', `人物聚类异常: ${errorText(e)}`)
      void dialog.alert(`人物聚类失败: ${errorText(e)}`)
    }
  }

  async function runRoleNamingSubstep(): Promise<void> {
    if (substepDisabled(state, 'naming')) return
    const dir = await host.projectDir()
    if (!dir) {
      await dialog.alert('请先完成人物聚簇，生成角色库后再进行AI识别')
      return
    }
    if (!state.rolesDone) {
      await dialog.alert('请先完成「人物聚簇」步骤后再执行AI识别')
      return
    }
    state.namingDone = false
    addDebugLog('info', '【角色库提取】手动执行：人物AI识别')
    await runAiRoleNaming(ctx)
  }

  async function loadRoleStepState(): Promise<void> {
    const dir = await host.projectDir()
    if (!dir) return
    if (followingHere() || (!busy.value && (await followRunningStep()))) return
    try {
      const st = await callJson('CheckRoleFramesStatus', dir)
      if (busy.value) return
      // Everything is read before anything is set: a row reset first and finished after the
      // roles arrive would flash "继续" and "重跑" in between.
      const named = st.rolesDone === true && (await readRoles(dir).catch(() => null))?.some((r) => isGivenName(r.name)) === true
      if (busy.value) return
      resetFlags()
      status.value = st.framesDone === true ? 'done' : 'pending'
      if (st.framesDone === true) state.framesProgress = 100
      if (st.rolesDone === true) {
        Object.assign(state, { rolesDone: true, facesProgress: 100, namingDone: named })
      } else if (st.facesDone === true) {
        state.facesProgress = 100
      } else if (st.framesDone === true && noFacesFound(host.projectCode())) {
        Object.assign(state, { rolesDone: true, noFaces: true, facesProgress: 100 })
      }
    } catch {
      // the row keeps what it shows
    }
  }

  async function resetRoleWorkForRestart(): Promise<void> {
    const dir = await host.projectDir()
    if (dir) {
      try {
        const a = await callJson('ResetProjectWorkflow', dir).finally(rolesMayHaveChanged)
        if (a.success === true) {
          const cleared = Array.isArray(a.cleared) ? a.cleared.map(String) : []
          addDebugLog('info', `[全自动] 已清空角色库本地数据: ${cleared.length ? cleared.join(', ') : '(无)'}`)
        } else {
          addDebugLog('warn', `[全自动] 清空角色库本地数据失败: ${String(a.error || '未知错误')}`)
        }
      } catch (e) {
        addDebugLog('warn', `[全自动] 调用 ResetProjectWorkflow 异常: ${errorText(e)}`)
      }
    }
    try {
      const code = host.projectCode()
      await analysisApi.clear(code)
      await analysisApi.clearScenes(code)
      await analysisApi.resetChunkedState(code)
      addDebugLog('info', '[全自动] 已清空视频识别后端数据（scenes + shots + chunkedState）')
    } catch (e) {
      addDebugLog('warn', `[全自动] 清空视频识别数据异常: ${errorText(e)}`)
    }
    host.resetAllSteps()
    resetFlags()
    markNoFaces(host.projectCode(), false)
    namingPass = null
    addDebugLog('info', '[全自动] 所有步骤状态已重置为 pending，准备从头执行')
  }

  // Ends when the naming pass ends, the run is stopped, or the wait runs out.
  function waitNaming(pass: Promise<void>): Promise<void> {
    return new Promise<void>((resolve) => {
      const timer = setTimeout(done, AUTO_NAMING_WAIT_MS)
      const poll = setInterval(() => host.autoRunStopped() && done(), AUTO_TICK_MS)
      function done() {
        clearTimeout(timer)
        clearInterval(poll)
        resolve()
      }
      pass.then(done, done)
    })
  }

  async function runAutoRoleStep(): Promise<void> {
    if (status.value === 'done' && complete.value) {
      addDebugLog('info', '[全自动] 角色库提取已完成，跳过')
      host.setAutoStep({ status: 'done', progress: 100, text: '已完成，跳过', skipped: true })
      return
    }
    host.setAutoStep({ status: 'active', progress: 0, text: '正在提取角色帧…' })
    host.autoSwitchTab('Project Home')
    status.value = 'pending'
    const ticker = setInterval(() => {
      host.setAutoStep({ status: 'active', progress: autoRunPercent(state, status.value), text: '正在提取角色帧…' })
    }, AUTO_TICK_MS)
    try {
      namingPass = null
      await runRoleLibraryStep(true)
      const pass = namingPass as Promise<void> | null
      if (pass && !host.autoRunStopped()) await waitNaming(pass)
      if (complete.value) {
        status.value = 'done'
        host.setAutoStep({ status: 'done', progress: 100, text: '角色库提取完成' })
      } else if (!host.autoRunStopped()) {
        host.setAutoStep({ status: 'active', progress: 100, text: '角色库提取部分完成' })
        host.setAutoStep({ status: 'done', progress: 100, text: '角色库提取部分完成' })
      }
    } catch (e) {
      addDebugLog('error', `[全自动] 角色库提取失败: ${errorText(e)}`)
      throw e
    } finally {
      clearInterval(ticker)
    }
  }

  async function cancelForStop(): Promise<void> {
    if (!(state.framesRunning || state.facesRunning || state.groupingRunning || state.groupingInPipeline)) return
    try {
      await callJson('CancelRoleExtraction')
    } catch (e) {
      addDebugLog('warn', `取消角色库提取失败: ${errorText(e)}`)
    }
  }

  function startReconcile(): Promise<void> {
    const p = reconcileRoleCharacters(ctx, reconcile)
    pendingReconcile.value = p
    return p
  }

  const mine = (p: Rec) => String(p.code ?? '') === host.projectCode()
  const handlers: Record<string, (p: Rec) => void> = {
    'role-frames-progress': (p) => {
      if (!mine(p)) return
      if (p.cancelled) {
        state.framesRunning = false
        state.framesProgress = 0
        status.value = 'pending'
        return
      }
      state.framesProgress = clampPercent(p.progress ?? 0)
      if (p.done) {
        state.framesRunning = false
        state.framesProgress = 100
      }
    },
    'role-faces-progress': (p) => {
      if (mine(p)) state.facesProgress = clampPercent(p.progress ?? 0)
    },
    'role-cluster-progress': (p) => {
      if (typeof p.log === 'string') {
        addDebugLog(p.log.startsWith('⚠') ? 'warn' : 'info', `【聚类】${p.log}`)
      }
      // debug lines carry no progress of their own
      if (!mine(p) || p.stage === 'cluster-debug' || num(p.progress) < 0) return
      const v = clampPercent(p.progress ?? 0)
      if (state.groupingRunning || state.groupingInPipeline) state.groupingProgress = v
      else if (state.facesRunning) {
        state.groupingInPipeline = true
        state.groupingProgress = v
      }
    },
    'role-anchor-progress': (p) => {
      if (!state.namingRunning) return
      if (num(p.rolesTotal) > 0) state.namingProgress = { current: num(p.rolesDone), total: num(p.rolesTotal) }
      if (typeof p.message === 'string' && p.message) addDebugLog('info', `【AI识别角色名】${p.message}`)
    },
  }
  let offs: (() => void)[] = []

  function attach(): void {
    if (offs.length) return
    offs = Object.entries(handlers).map(([name, h]) => onEvent(name, (...data) => h(payloadOf(data))))
  }

  function detach(): void {
    for (const off of offs) off()
    offs = []
  }

  return {
    state,
    view,
    busy,
    starting,
    complete,
    untouched,
    reconcileRunning,
    reconcileResult,
    pendingReconcile,
    // part of the screen's loadProjectData
    loadRoleStepState,
    resetRoleWorkForRestart,
    runAutoRoleStep,
    // the run's stop, after its confirmation
    cancelForStop,
    // started by the pipeline screen when the chunked analysis reports "done"
    startReconcile,
    // listeners on while the screen is shown
    attach,
    detach,
    runRoleLibraryStep: once('step', () => runRoleLibraryStep()),
    resumeRoleLibraryStep: once('step', resumeRoleLibraryStep),
    runFrameSamplingSubstep: once('frames', runFrameSamplingSubstep),
    runFaceExtractionSubstep: once('faces', runFaceExtractionSubstep),
    runFaceGroupingSubstep: once('grouping', runFaceGroupingSubstep),
    runRoleNamingSubstep: once('naming', runRoleNamingSubstep),
    runAiRoleNaming: () => runAiRoleNaming(ctx),
    dedupeRoleNames: () => dedupeRoleNames(ctx),
    // the naming pass the last step started, for tests and the host
    namingPass: () => namingPass,
  }
}

export type RoleStep = ReturnType<typeof useRoleStep>

