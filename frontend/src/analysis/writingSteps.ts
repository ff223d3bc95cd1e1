// What the pipeline's writing steps decide without the screen: chapter 0 and whether its script
// is a new one, the storyboard's shot times, the waits of the smart edit, and the loop that puts
// the chosen music first on the script screen.
import { numberOf, textOf } from '../shell/answers'
import { sleep, type Timers } from '../writing/ai/timers'
import type { ShotTimes } from '../writing/ai/scriptItems'

type Rec = Record<string, unknown>

export function chapterZero(chapters: readonly unknown[] | null): Rec | null {
  const c = (chapters ?? []).find((c) => !!c && typeof c === 'object' && numberOf((c as Rec).chapter_index) === 0)
  return (c as Rec | undefined) ?? null
}

// A chapter's script as text: the back end answers it as text, older ones as the array itself.
export function scriptTextOf(chapter: Rec | null): string {
  const s = chapter?.script
  if (typeof s === 'string') return s
  return Array.isArray(s) ? JSON.stringify(s) : ''
}

function scriptItemCount(text: string): number {
  try {
    const v: unknown = JSON.parse(text)
    return Array.isArray(v) ? v.length : 0
  } catch {
    return 0
  }
}

// Chapter 0 holds a copy and a non-empty script that is not the one read before the request: an
// old script left from an earlier run does not count as this run's result.
export function holdsNewScript(chapter: Rec | null, before: string): boolean {
  if (!chapter || textOf(chapter.summary).trim() === '') return false
  const now = scriptTextOf(chapter)
  return scriptItemCount(now) > 0 && now !== before
}

export function shotTimesOf(shots: unknown): ShotTimes {
  const out: ShotTimes = {}
  if (!Array.isArray(shots)) return out
  for (const s of shots) {
    if (!s || typeof s !== 'object') continue
    const r = s as Rec
    const id = textOf(r.shot_id)
    if (id !== '') out[id] = { start: r.start_time, end: r.end_time }
  }
  return out
}

// ---- waits ----------------------------------------------------------------------------------

export type Settled<T> = { done: false } | { done: true; value: T; failed: boolean; error?: unknown }

// Watches a promise so that polls can ask whether it has ended yet.
export interface CallWatch<T> {
  state: () => Settled<T>
  // the call's end, or no end within `ms`
  wait: (ms: number, timers: Timers) => Promise<Settled<T>>
}

export function watchCall<T>(call: Promise<T>): CallWatch<T> {
  let state: Settled<T> = { done: false }
  const ended = call.then(
    (value) => (state = { done: true, value, failed: false }),
    (error) => (state = { done: true, value: undefined as T, failed: true, error }),
  )
  return {
    state: () => state,
    wait: async (ms, timers) => {
      if (state.done) return state
      await Promise.race([ended, sleep(ms, timers)])
      return state
    },
  }
}

export type StartOutcome = 'running' | 'ended' | 'timeout'

// Polls `running` until it answers true or the watched call ends, within `limitMs`; each poll
// also gives the call `callWaitMs` to end.
export async function waitForStart(
  call: CallWatch<unknown>,
  running: () => Promise<unknown>,
  timers: Timers,
  { limitMs = 30_000, pollMs = 300, callWaitMs = 200 } = {},
): Promise<StartOutcome> {
  const started = timers.now()
  for (;;) {
    if ((await call.wait(callWaitMs, timers)).done) return 'ended'
    if ((await running()) === true) return 'running'
    if (timers.now() - started >= limitMs) return 'timeout'
    await sleep(pollMs, timers)
  }
}

// Polls `running` every `pollMs` while it answers true, at most `limitMs`; `tick` runs after each
// poll with the seconds waited so far.
export async function waitWhileRunning(
  running: () => Promise<unknown>,
  timers: Timers,
  { limitMs, pollMs }: { limitMs: number; pollMs: number },
  tick: (seconds: number) => Promise<void> | void = () => {},
): Promise<void> {
  const started = timers.now()
  while ((await running()) === true && timers.now() - started < limitMs) {
    await sleep(pollMs, timers)
    await tick((timers.now() - started) / 1000)
  }
}

// The one-click progress of the smart edit: 5-50 % while dubbing, 55-95 % while aligning.
export const dubbingProgress = (batchPercent: unknown) => Math.min(50, 5 + numberOf(batchPercent) * 0.45)
export const alignProgress = (seconds: number) => Math.min(95, 55 + 0.5 * seconds)

// ---- the chosen music, first on the script screen --------------------------------------------

export const MUSIC_TRIES = 10
export const MUSIC_RETRY_MS = 5_000

export interface MusicInsertDeps {
  insert: (material: unknown) => Promise<unknown>
  timers: Timers
  log: (level: 'info' | 'warn', text: string) => void
  // a stopped run or a screen that is gone ends the loop without a word
  cancelled?: () => boolean
}

export type MusicInsertOutcome = 'inserted' | 'present' | 'failed' | 'timeout' | 'cancelled'

// Tries again while the script screen is busy or has no script yet; any other refusal ends it.
export async function insertMusicFirst(material: unknown, d: MusicInsertDeps): Promise<MusicInsertOutcome> {
  for (let i = 0; i < MUSIC_TRIES; i++) {
    if (d.cancelled?.()) return 'cancelled'
    let reason: string
    try {
      const a = (await d.insert(material)) as Rec | undefined
      if (a && a.done === true) {
        d.log('info', a.inserted === false ? '场景列表已有配乐，无需重复插入' : '配乐已插入场景列表最前')
        return a.inserted === false ? 'present' : 'inserted'
      }
      reason = textOf(a?.reason) || (a === undefined ? '智能剪辑页面未打开' : '未知')
    } catch (e) {
      reason = e instanceof Error ? e.message : String(e)
    }
    if (reason !== 'busy' && reason !== 'no_script') {
      d.log('warn', `【自动配乐】插入失败（${reason}），素材可在素材页手动插入`)
      return 'failed'
    }
    if (i < MUSIC_TRIES - 1) await sleep(MUSIC_RETRY_MS, d.timers)
  }
  d.log('warn', '【自动配乐】插入超时，素材可在素材页手动插入')
  return 'timeout'
}
