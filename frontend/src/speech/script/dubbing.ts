// Batch dubbing of the script screen and the missing-narration bookkeeping it relies on.
import { reactive } from 'vue'
import { callApp } from '../../bridge'
import { notifyInsufficientTokens } from '../../services/backendApi'
import { errorText, parseJson } from '../../shell/answers'
import type { ScriptScreenContext } from '../../writing/script/screenContext'
import { isMusic, type TimelineEntry } from '../../writing/script/timelineModel'
import { audioOf, missingAudio, needsDubbing, setEntryAudio, voicedNames } from './entryAudio'
import { narrationName, synthesizeNarration, usesLocal, type ProjectStyle } from './narration'
import { Semaphore } from './semaphore'

export const LOCAL_PERMITS = 2
export const BACKEND_PERMITS = 3

export interface DubbingDeps {
  ctx: ScriptScreenContext
  projectStyle: () => Promise<ProjectStyle>
  versionVoice: () => string
  localIds: () => Promise<Set<string>>
  alertInsufficient: (message: string) => Promise<void>
  // "all", "missing" or null (cancelled), asked with the voiced and unvoiced counts
  askMode: (voiced: number, unvoiced: number) => Promise<'all' | 'missing' | null>
  align: () => Promise<void>
  // the selected entry's narration address is out of date
  refreshSelected: () => void
}

export interface AudioFilesCheck {
  allExist: boolean
  missingCount: number
  loaded: boolean
}

export function useDubbing(d: DubbingDeps) {
  const { ctx } = d
  const missing = new Set<string>()
  const state = reactive({ visible: false, running: false, progress: 0, status: '', count: '' })
  let abort: AbortController | null = null
  let stopped = false
  // narration files the batch has written, of how many: a stopped batch's count says what it
  // wrote, also the files whose save was under way at the stop
  let written = 0
  let batchTotal = 0
  const countWritten = () => void (state.count = `${written} / ${batchTotal}`)

  // The number of missing narrations (-1 for an empty timeline); refreshes the missing set.
  async function refreshMissing(): Promise<number> {
    const entries = ctx.timeline.value
    if (entries.length === 0) {
      missing.clear()
      return -1
    }
    const names = voicedNames(entries)
    if (names.length === 0) {
      missing.clear()
      return 0
    }
    const dir = await ctx.projectDir()
    const found = dir ? await missingAudio(dir, names) : null
    missing.clear()
    if (!found) return 0
    for (const n of found) missing.add(n)
    return found.size
  }

  // After a load: narrations whose files are gone are cleared from the script, one at a time.
  // Only with the folder known: without it every name would read as missing.
  async function afterLoad(entries: TimelineEntry[]): Promise<void> {
    const dir = await ctx.projectDir()
    if (!dir) return
    const names = voicedNames(entries)
    if (names.length === 0) return
    const found = await missingAudio(dir, names)
    if (!found) return
    missing.clear()
    for (const n of found) missing.add(n)
    for (const e of entries) {
      if (!isMusic(e) && audioOf(e) !== '' && found.has(audioOf(e))) await setEntryAudio(ctx, e, '')
    }
  }

  async function checkAudioFilesExist(): Promise<AudioFilesCheck> {
    if (ctx.timeline.value.length === 0) {
      missing.clear()
      return { allExist: false, missingCount: 0, loaded: false }
    }
    const n = await refreshMissing()
    return { allExist: n === 0, missingCount: Math.max(0, n), loaded: true }
  }

  function stopBatchAudio(): void {
    if (!state.running) return
    stopped = true
    abort?.abort()
    state.running = false
    ctx.batchDubbing.value = false
    state.status = '已终止生成'
    countWritten()
  }

  async function batchGenerateAudio(mode?: unknown): Promise<boolean> {
    if (ctx.batchDubbing.value || ctx.regenerating.value || ctx.timeline.value.length === 0) return false
    let choice: 'all' | 'missing'
    if (mode === true) choice = 'all'
    else {
      await refreshMissing()
      if (mode === 'missing') choice = 'missing'
      else {
        const voiceable = ctx.timeline.value.filter((e) => !isMusic(e))
        const unvoiced = voiceable.filter((e) => needsDubbing(e, missing)).length
        const picked = await d.askMode(voiceable.length - unvoiced, unvoiced)
        if (!picked) return false
        choice = picked
      }
    }
    return runBatch(choice)
  }

  async function runBatch(choice: 'all' | 'missing'): Promise<boolean> {
    if (ctx.batchDubbing.value) return false
    const style = await d.projectStyle()
    if (!style.styleId) {
      ctx.showNotice('warn', '请先在项目主页选择解说风格')
      return true
    }
    const targets = ctx.timeline.value.filter(
      (e) => !isMusic(e) && e.text.trim() !== '' && (choice === 'all' || needsDubbing(e, missing)),
    )
    if (targets.length === 0) {
      ctx.showNotice('warn', '没有需要生成分镜语音的分镜')
      return true
    }
    const silent = ctx.isSilent()
    const total = targets.length
    written = 0
    batchTotal = total
    Object.assign(state, { visible: !silent, running: true, progress: 0, status: '准备生成配音…', count: `0 / ${total}` })
    ctx.batchDubbing.value = true
    stopped = false
    const signal = (abort = new AbortController()).signal
    const dir = await ctx.projectDir()
    const localIds = await d.localIds()
    const voice = d.versionVoice()
    const local = usesLocal(voice, style, localIds)
    state.status = '正在多线程生成配音，请稍候'
    const permits = { local: new Semaphore(LOCAL_PERMITS), backend: new Semaphore(BACKEND_PERMITS) }
    let next = 0
    let done = 0
    let ok = 0
    let failed = 0
    let firstError = ''
    let insufficient = false
    // audio settings run strictly one after another, in completion order
    let settings: Promise<unknown> = Promise.resolve()
    const halted = () => stopped || signal.aborted || ctx.regenerating.value

    async function one(entry: TimelineEntry): Promise<void> {
      const sem = local ? permits.local : permits.backend
      await sem.acquire()
      try {
        if (halted()) return
        const r = await synthesizeNarration(style, entry.text.trim(), voice, local, signal)
        if (r.aborted || halted()) return
        if (r.insufficient) {
          insufficient = true
          stopped = true
          abort?.abort()
          notifyInsufficientTokens(r.error)
          void d.alertInsufficient(r.error)
          state.status = '积分余额不足，已终止'
          return
        }
        if (!r.ok) {
          failed += 1
          if (!firstError) firstError = r.error
          return
        }
        const name = narrationName(entry.clip_id, r.format)
        const saved = dir ? await saveAudio(dir, name, r.audio) : false
        if (!saved) {
          failed += 1
          return
        }
        written += 1
        if (stopped && !insufficient) countWritten()
        // queued, not awaited: the worker takes its next entry while the chapter is written
        settings = settings
          .then(() => setEntryAudio(ctx, entry, name))
          .then(() => void (ok += 1))
          .catch(() => undefined)
      } finally {
        sem.release()
        done += 1
        if (!insufficient && state.running) {
          state.progress = (done / total) * 100
          state.count = `${done} / ${total}`
        }
      }
    }

    async function worker(): Promise<void> {
      while (!halted() && next < targets.length) await one(targets[next++])
    }

    try {
      await Promise.all(Array.from({ length: LOCAL_PERMITS + BACKEND_PERMITS }, worker))
      await settings
    } catch (e) {
      firstError ||= errorText(e)
    }
    const aborted = signal.aborted
    if (!aborted) {
      state.progress = 100
      let summary = `配音生成完成：成功 ${ok} 个`
      if (failed > 0) summary += `，失败 ${failed} 个` + (firstError ? `；原因：${firstError}` : '')
      state.status = summary
      state.count = `${total} / ${total}`
      d.refreshSelected()
      state.running = false
      ctx.batchDubbing.value = false
      if (!silent && ok > 0) {
        state.status = '配音完成，正在自动对齐画面...'
        await d.align()
        state.status = summary
        ctx.showNotice('success', '配音完成，已自动对齐画面')
      }
    } else if (!insufficient) {
      state.status = '已终止生成'
      countWritten()
    }
    state.running = false
    ctx.batchDubbing.value = false
    return true
  }

  return {
    state,
    missing,
    refreshMissing,
    afterLoad,
    checkAudioFilesExist,
    batchGenerateAudio,
    stopBatchAudio,
    isBatchAudioGenerating: () => state.running,
    getBatchAudioProgress: () => state.progress,
    dispose: () => stopBatchAudio(),
  }
}

export async function saveAudio(dir: string, name: string, base64: string): Promise<string> {
  try {
    const r = parseJson<{ success?: boolean; url?: string }>(await callApp('SaveAudioFile', dir, name, base64))
    return r?.success ? (typeof r.url === 'string' && r.url ? r.url : name) : ''
  } catch {
    return ''
  }
}
