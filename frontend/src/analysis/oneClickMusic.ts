// The one-click run's music step: the AI picks a material beside the smart edit, then the material
// is put in front of the narrative script's entries, retried every 5 s while that screen is busy.
import { reactive } from 'vue'
import { errorText, textOf } from '../shell/answers'
import { addDebugLog } from '../ui/debugLog'
import type { Timers } from '../writing/ai/timers'
import type { AutoStep } from './oneClickSteps'

type Rec = Record<string, unknown>

export const MUSIC_TICK_MS = 5000
export const MUSIC_FAILURE_LIMIT = 10

export type MusicPhase = 'none' | 'selecting' | 'done' | 'fail'

export interface MusicDeps {
  timers: () => Timers
  selectAutoBgm: () => Promise<{ success: boolean; material?: unknown; message?: string }>
  insert: (material: unknown) => Promise<unknown>
  scriptStepDone: () => boolean
  stopped: () => boolean
  // the insertion ended (inserted or given up) or the choice failed
  settled: () => void
}

export function useOneClickMusic(step: () => AutoStep, deps: MusicDeps) {
  const music = reactive({
    phase: 'none' as MusicPhase,
    material: null as unknown,
    inserted: false,
    insertEnded: false,
    failures: 0,
    // the edit finished while the music was still being chosen, and the user chose to wait
    waitingPrompt: false,
    userWaits: false,
  })
  let progressTimer: unknown = null
  let insertTimer: unknown = null

  function clearTimers(): void {
    if (progressTimer !== null) deps.timers().clearInterval(progressTimer)
    if (insertTimer !== null) deps.timers().clearInterval(insertTimer)
    progressTimer = null
    insertTimer = null
  }

  function reset(): void {
    clearTimers()
    Object.assign(music, { phase: 'none', material: null, inserted: false, insertEnded: false, failures: 0, waitingPrompt: false, userWaits: false })
  }

  function endInsertion(): void {
    if (insertTimer !== null) deps.timers().clearInterval(insertTimer)
    insertTimer = null
    music.insertEnded = true
    deps.settled()
  }

  let attempting = false
  async function attempt(): Promise<void> {
    if (attempting || music.insertEnded || deps.stopped() || !deps.scriptStepDone()) return
    attempting = true
    try {
      let a: Rec | null = null
      try {
        const r = await deps.insert(music.material)
        a = r && typeof r === 'object' ? (r as Rec) : null
      } catch (e) {
        addDebugLog('warn', '[全自动] 配乐插入异常: ' + errorText(e))
      }
      if (music.insertEnded || deps.stopped()) return
      if (a?.done === true) {
        music.inserted = true
        addDebugLog('info', a.inserted === false ? '[全自动] 场景列表已有配乐，无需重复插入' : '[全自动] 配乐已插入场景列表最前')
        endInsertion()
        return
      }
      const reason = textOf(a?.reason)
      if (a && (reason === 'busy' || reason === 'no_script')) return
      music.failures += 1
      if (music.failures >= MUSIC_FAILURE_LIMIT) {
        addDebugLog('warn', '[全自动] 配乐插入多次失败，素材可在素材页手动插入')
        endInsertion()
      }
    } finally {
      attempting = false
    }
  }

  function startInsertion(): void {
    void attempt()
    insertTimer = deps.timers().setInterval(() => void attempt(), MUSIC_TICK_MS)
  }

  async function run(scriptSkipped: boolean): Promise<void> {
    const s = step()
    if (scriptSkipped) {
      Object.assign(s, { status: 'done', skipped: true, progress: 100, detail: '生成剪辑脚本已跳过，配乐不重复挑选' })
      return
    }
    music.phase = 'selecting'
    Object.assign(s, { status: 'active', progress: 10, detail: 'AI 正在挑选配乐…' })
    progressTimer = deps.timers().setInterval(() => (s.progress = Math.min(80, s.progress + 5)), MUSIC_TICK_MS)
    let r: { success: boolean; material?: unknown; message?: string }
    try {
      r = await deps.selectAutoBgm()
    } catch (e) {
      r = { success: false, message: errorText(e) }
    }
    if (progressTimer !== null) deps.timers().clearInterval(progressTimer)
    progressTimer = null
    if (deps.stopped()) return
    if (!r.success || !r.material) {
      music.phase = 'fail'
      Object.assign(s, { status: 'error', detail: '配乐挑选失败：' + (r.message || '配乐挑选失败') })
      deps.settled()
      return
    }
    music.material = r.material
    music.phase = 'done'
    Object.assign(s, { status: 'done', progress: 100, detail: '配乐已设置完毕' })
    startInsertion()
  }

  return { music, run, reset, clearTimers }
}
