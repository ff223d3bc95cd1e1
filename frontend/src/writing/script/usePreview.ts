// The preview of the selected entry: film span (or advert video, or still image), narration with
// its cues, the film's own sound after a highlight's narration, dialogue lines, and play-all.
import { computed, reactive, ref, shallowRef } from 'vue'
import { callApp } from '../../bridge'
import { errorText } from '../../shell/answers'
import { isAdvert, isImage, isMerged, isTimed } from './entryEditing'
import { readFilmPath } from './filmPath'
import { appearSeconds, type DialogueSource, type TimedLine } from './highlightLines'
import type { ScriptScreenContext } from './screenContext'
import { formatScriptTime } from './scriptTime'
import { narrationOffset, scrubSpan, subShotAt, type ScrubSpan } from './scrubTrack'
import { continuationTarget, cueAt, filmSoundAfterNarration, isSilentHighlight, narrationPath, subShotNeedsSeek, subtitleCues, withStamp, type Cue } from './subtitleCues'
import { isMusic, type TimelineEntry } from './timelineModel'
import type { EntryEditing } from './useEntryEditing'
import type { PreviewMusic } from './usePreviewMusic'

export interface PreviewDeps {
  ctx: ScriptScreenContext
  editing: EntryEditing
  music: PreviewMusic
  dialogue: DialogueSource
  scrollIntoView?: (index: number) => void
}

const FADE_LEAD_SEC = 0.6
const HAVE_METADATA = 1 // HTMLMediaElement.HAVE_METADATA

async function address(path: string): Promise<string> {
  const url = await callApp('GetOriginalVideoURL', path)
  return typeof url === 'string' ? url : ''
}

export function usePreview(d: PreviewDeps) {
  const { ctx, editing, music } = d
  const video = shallowRef<HTMLVideoElement | null>(null)
  const narration = new Audio()
  const s = reactive({
    filmPath: '',
    filmUrl: '',
    filmLoading: false,
    advertUrl: '', // shown in place of the film for an advert entry
    imageUrl: '',
    musicName: '',
    untimed: false,
    narrationUrl: '',
    narrationFor: '',
    narrationLen: 0,
    narrationPlaying: false,
    cuesActive: false,
    cueText: '',
    dialogueText: '',
    filmSoundAfter: false,
    playAll: false,
    resume: -1,
    imageProgress: 0,
    filmTime: 0,
  })
  const filmLength = ref<number | null>(null)
  let cues: Cue[] = []
  let lines: TimedLine[] = []
  let request = 0
  let suppressUntil = 0
  let imageTimer: ReturnType<typeof setInterval> | null = null
  let imageStarted = 0
  let imageLength = 10

  const entry = (): TimelineEntry | null => ctx.timeline.value[ctx.selectedIndex.value] ?? null
  const v = () => video.value

  async function reloadVideoPath(): Promise<void> {
    s.filmLoading = true
    try {
      s.filmPath = await readFilmPath(ctx.projectCode(), ctx.projectId())
      const url = s.filmPath ? await address(s.filmPath).catch(() => '') : ''
      if (url) s.filmUrl = url
    } finally {
      s.filmLoading = false
    }
  }

  function clearCues(): void {
    cues = []
    s.cuesActive = false
    s.cueText = ''
  }

  function clearDialogue(): void {
    lines = []
    s.dialogueText = ''
  }

  function setCues(text: string, length: number): void {
    cues = subtitleCues(text, length)
    s.cuesActive = true
    s.cueText = cueAt(cues, 0)?.text ?? ''
  }

  // The entry's own lines, else the scenes' lines, from `from` to the entry's end.
  async function showDialogue(e: TimelineEntry, offset: number): Promise<void> {
    const start = (e.startSec ?? 0) + offset
    const end = e.endSec ?? Infinity
    let all: TimedLine[] = []
    if (Array.isArray(e.subtitle) && e.subtitle.length > 0) {
      for (const l of e.subtitle as Record<string, unknown>[]) {
        const at = appearSeconds(l?.appear_time)
        if (at !== null) all.push({ appearSec: at, content: String(l.content ?? '') })
      }
      all.sort((a, b) => a.appearSec - b.appearSec)
    } else all = (await d.dialogue.all()) ?? []
    lines = all.filter((l, i) => (l.appearSec >= start && l.appearSec < end) || (l.appearSec < start && (all[i + 1]?.appearSec ?? -1) > start))
  }

  function stopNarration(): void {
    narration.pause()
    s.narrationPlaying = false
  }

  function clearNarration(): void {
    stopNarration()
    s.narrationUrl = ''
    s.narrationFor = ''
    s.narrationLen = 0
  }

  function stopImageTimer(): void {
    if (imageTimer) clearInterval(imageTimer)
    imageTimer = null
  }

  function pictureLength(e: TimelineEntry): number {
    return typeof e.startSec === 'number' && typeof e.endSec === 'number' ? e.endSec - e.startSec : 0
  }

  function startImageTimer(e: TimelineEntry): void {
    stopImageTimer()
    const dur = Number(e.duration)
    imageLength = dur > 0 ? dur : 10
    imageStarted = performance.now()
    s.imageProgress = 0
    if (!s.narrationUrl) setCues(e.text, imageLength)
    imageTimer = setInterval(() => {
      const t = (performance.now() - imageStarted) / 1000
      s.imageProgress = Math.min(100, (t / imageLength) * 100)
      if (!s.narrationPlaying && s.cuesActive) s.cueText = cueAt(cues, t)?.text ?? ''
      if (s.imageProgress >= 100) {
        stopImageTimer()
        stopNarration()
        clearCues()
        if (s.playAll) void next()
      }
    }, 50)
  }

  async function resolveNarration(e: TimelineEntry): Promise<boolean> {
    const dir = await ctx.projectDir()
    const path = narrationPath(dir, e.audio)
    if (!path) return false
    const mine = ++request
    const url = await address(path).catch(() => '')
    if (mine !== request || entry() !== e || !url) return false
    s.narrationUrl = withStamp(url, Date.now())
    s.narrationFor = e.clip_id
    return true
  }

  // WebKitGTK's player takes a position set before the film's metadata, then stays on that frame
  // while it reports playing; such a position waits for the metadata (onVideoMeta).
  let pendingPosition: number | null = null
  function setPosition(el: HTMLVideoElement, t: number): void {
    if (el.readyState < HAVE_METADATA) {
      pendingPosition = t
      return
    }
    pendingPosition = null
    el.currentTime = t
  }

  function seek(t: number): void {
    const el = v()
    if (!el) return
    if (performance.now() < suppressUntil && Math.abs(el.currentTime - t) < 1) return
    setPosition(el, t)
    s.filmTime = t
  }

  function lineAt(t: number): string {
    for (let i = lines.length - 1; i >= 0; i--) if (lines[i].appearSec <= t) return lines[i].content
    return ''
  }

  async function playNarration(e: TimelineEntry): Promise<void> {
    if (!s.narrationUrl) return
    if (narration.src !== s.narrationUrl) narration.src = s.narrationUrl
    narration.currentTime = 0
    const el = v()
    if (el) {
      el.muted = true
      el.volume = 1
    }
    music.restore()
    if (el && isTimed(e) && !isImage(e) && typeof e.startSec === 'number') {
      seek(isMerged(e) ? e.shots![0].startSec ?? e.startSec : e.startSec)
      el.play().catch(() => {})
    }
    s.filmSoundAfter = !isImage(e) && (e.highlight === 'true' || isAdvert(e)) && filmSoundAfterNarration(e, pictureLength(e), s.narrationLen)
    setCues(e.text, s.narrationLen)
    try {
      await narration.play()
      s.narrationPlaying = true
      if (narration.currentTime > 0.05) narration.currentTime = 0
    } catch {
      s.narrationPlaying = false
    }
  }

  narration.addEventListener('loadedmetadata', () => {
    const len = Number.isFinite(narration.duration) ? narration.duration : 0
    s.narrationLen = len
    const e = entry()
    if (!e) return
    if (s.cuesActive && cues.every((c) => c.endSec === 0)) setCues(e.text, len)
    s.filmSoundAfter = filmSoundAfterNarration(e, isImage(e) ? 0 : pictureLength(e), len)
  })
  narration.addEventListener('timeupdate', () => {
    if (s.cuesActive) s.cueText = cueAt(cues, narration.currentTime)?.text ?? ''
  })
  narration.addEventListener('ended', () => {
    s.narrationPlaying = false
    const e = entry()
    clearCues()
    if (!e || isImage(e)) return
    const el = v()
    if (s.filmSoundAfter && el) {
      music.filmSoundIn(el)
      void showDialogue(e, s.narrationLen)
    }
  })
  narration.addEventListener('error', () => {
    s.narrationPlaying = false
    stopImageTimer()
    clearCues()
    clearDialogue()
  })

  async function loadAdvert(e: TimelineEntry): Promise<boolean> {
    const path = typeof e.video_path === 'string' ? e.video_path : ''
    if (!path) {
      ctx.showNotice('warn', '该 AD 分镜缺少视频素材路径')
      return false
    }
    try {
      const url = await address(path)
      if (!url) {
        ctx.showNotice('error', '无法获取视频素材 URL')
        return false
      }
      s.advertUrl = url
      return true
    } catch (err) {
      ctx.showNotice('error', `加载视频素材失败：${errorText(err)}`)
      return false
    }
  }

  function untimedEntry(e: TimelineEntry): boolean {
    const start = isMerged(e) ? e.shots![0].startSec : e.startSec
    return !isAdvert(e) && !isImage(e) && (typeof start !== 'number' || start < 0)
  }

  // The panel follows a selection; `silent` (loading, after a regeneration) starts nothing.
  async function show(index: number, silent: boolean): Promise<void> {
    const e = ctx.timeline.value[index]
    stopImageTimer()
    s.untimed = false
    s.imageUrl = ''
    if (!e) return
    if (s.playAll && !silent) void music.switchTo(music.musicBefore(ctx.timeline.value, index))
    if (isMusic(e)) {
      s.musicName = typeof e.name === 'string' && e.name ? e.name : 'BGM 预览'
      clearNarration()
      clearCues()
      clearDialogue()
      return
    }
    s.musicName = ''
    stopNarration()
    const el = v()
    if (el) {
      el.muted = true
      el.volume = 1
    }
    if (!isSilentHighlight(e)) music.restore()
    if (s.narrationFor !== e.clip_id) clearNarration()
    if (!isAdvert(e)) s.advertUrl = ''
    if (isImage(e)) s.imageUrl = typeof e.image_path === 'string' && e.image_path ? await address(e.image_path).catch(() => '') : ''
    if (isAdvert(e) && !silent) {
      if (!(await loadAdvert(e))) return
    }
    if (untimedEntry(e)) {
      s.untimed = true
      return
    }
    if (silent) return
    if (typeof e.audio === 'string' && e.audio) {
      if (!(await resolveNarration(e))) return
      if (isImage(e)) startImageTimer(e)
      else if (typeof e.startSec === 'number' || isAdvert(e)) await playNarration(e)
      return
    }
    if (isImage(e)) return startImageTimer(e)
    if (el && typeof e.startSec === 'number') {
      seek(isMerged(e) ? e.shots![0].startSec ?? e.startSec : e.startSec)
      if (isSilentHighlight(e)) {
        music.filmSoundIn(el)
        await showDialogue(e, 0)
      } else setCues(e.text, pictureLength(e))
      el.play().catch(() => {})
    }
  }

  function onVideoMeta(): void {
    const el = v()
    if (!el) return
    if (pendingPosition !== null) setPosition(el, pendingPosition)
    const e = entry()
    if (s.advertUrl && e && isAdvert(e) && Number.isFinite(el.duration)) {
      e.startSec = 0
      e.endSec = el.duration
      e.start_time = formatScriptTime(0)
      e.end_time = formatScriptTime(el.duration)
    } else if (!s.advertUrl && Number.isFinite(el.duration)) filmLength.value = el.duration
  }

  function endOfEntry(cont: number | null): void {
    const el = v()
    if (s.playAll) {
      if (cont === null) el?.pause()
      else suppressUntil = performance.now() + 1000
      stopNarration()
      clearDialogue()
      void next()
      return
    }
    el?.pause()
    clearDialogue()
    music.restore()
    if (!s.narrationUrl) clearCues()
  }

  function onFilmTime(): void {
    const el = v()
    const e = entry()
    if (!el || !e || el.paused || isImage(e) || isMusic(e)) return
    const t = el.currentTime
    s.filmTime = t
    if (lines.length > 0) s.dialogueText = lineAt(t)
    if (s.dialogueText) s.cueText = ''
    else if (!s.narrationUrl && s.cuesActive) s.cueText = cueAt(cues, t - (e.startSec ?? 0))?.text ?? ''
    if (isAdvert(e)) return
    if (isMerged(e)) {
      const sub = editing.panel.sub
      const cur = e.shots![sub]
      if (!cur || typeof cur.endSec !== 'number' || t < cur.endSec) return
      if (sub + 1 < e.shots!.length) {
        const seekNeeded = subShotNeedsSeek(e, sub)
        editing.followSub(sub + 1)
        if (seekNeeded) seek(e.shots![sub + 1].startSec ?? t)
      } else if (s.playAll) endOfEntry(continuationTarget(ctx.timeline.value, ctx.selectedIndex.value))
      else {
        editing.followSub(0)
        seek(e.shots![0].startSec ?? 0)
      }
      return
    }
    if (typeof e.endSec !== 'number') return
    const cont = s.playAll ? continuationTarget(ctx.timeline.value, ctx.selectedIndex.value) : null
    const fadeAt = (cont ?? e.endSec) - FADE_LEAD_SEC
    if (!el.muted && !s.narrationPlaying && !music.fadingFilm() && t >= fadeAt && t < (cont ?? e.endSec)) music.filmSoundOut(el)
    if (t < e.endSec) return
    if (cont !== null && t < cont) return
    endOfEntry(cont)
  }

  // ---- scrubbing on the trim track ----------------------------------------------------------
  const track = computed<ScrubSpan | null>(() => {
    const e = entry()
    const p = editing.panel
    if (!e || !isTimed(e) || isImage(e) || s.untimed || (p.start === null && p.end === null)) return null
    return scrubSpan(p.rangeLo, p.rangeHi, p.start)
  })
  // what played when the track was pressed; null while not pressed
  let scrubbing: { film: boolean; narration: boolean; inside: boolean } | null = null
  let scrubLines = 0 // lines read for a seek past the narration count only while still there

  function entryStart(e: TimelineEntry): number | null {
    return isMerged(e) ? e.shots![0].startSec ?? e.startSec : e.startSec
  }

  function scrubPress(t: number): void {
    const el = v()
    if (!el || !entry()) return
    scrubbing = { film: !el.paused, narration: s.narrationPlaying, inside: false }
    el.pause()
    stopNarration()
    scrubTo(t)
  }

  // A seek from the track: the sub-shot, the narration, the cue and the dialogue line follow.
  function scrubTo(t: number): void {
    const el = v()
    const e = entry()
    if (!el || !e) return
    setPosition(el, t)
    s.filmTime = t
    if (isMerged(e)) editing.followSub(subShotAt(e, t))
    const off = s.narrationUrl ? narrationOffset(entryStart(e), t, s.narrationLen) : null
    if (scrubbing) scrubbing.inside = off !== null
    if (off !== null) {
      scrubLines++
      music.stopFilmFade()
      el.muted = true
      clearDialogue()
      cues = subtitleCues(e.text, s.narrationLen)
      s.cuesActive = true
      narration.currentTime = off
      s.cueText = cueAt(cues, off)?.text ?? ''
      return
    }
    if (s.narrationUrl) {
      // past the narration: what its end brings, the film's own sound of a highlight
      clearCues()
      if (s.filmSoundAfter && el.muted && t >= (entryStart(e) ?? 0) + s.narrationLen) {
        music.filmSoundIn(el)
        const mine = ++scrubLines
        void showDialogue(e, s.narrationLen).then(() => {
          if (mine === scrubLines) s.dialogueText = lineAt(el.currentTime)
          else if (el.muted) lines = []
        })
      }
    } else if (s.cuesActive) s.cueText = cueAt(cues, t - (e.startSec ?? 0))?.text ?? ''
    if (lines.length > 0) s.dialogueText = lineAt(t)
    if (s.dialogueText) s.cueText = ''
  }

  // Releasing resumes what played; the narration only where the position lies within it.
  function scrubRelease(): void {
    const was = scrubbing
    scrubbing = null
    const el = v()
    if (!was || !el) return
    if (was.film) el.play().catch(() => {})
    if (was.inside && (was.narration || was.film)) {
      music.restore()
      narration
        .play()
        .then(() => (s.narrationPlaying = true))
        .catch(() => {})
    }
  }

  // ---- play-all -----------------------------------------------------------------------------
  async function goTo(i: number): Promise<void> {
    const e = ctx.timeline.value[i]
    if (!e) return stopPlayAll()
    await editing.selectEntry(i, true)
    d.scrollIntoView?.(i)
    if (isAdvert(e) && !(await loadAdvert(e))) return next()
    if (untimedEntry(e)) return next()
    await show(i, false)
  }

  async function next(): Promise<void> {
    const list = ctx.timeline.value
    for (let i = ctx.selectedIndex.value + 1; i < list.length; i++) {
      if (isMusic(list[i])) {
        void music.switchTo(list[i])
        continue
      }
      return goTo(i)
    }
    s.playAll = false
    s.resume = -1
    music.stop()
  }

  async function startPlayAll(): Promise<void> {
    const list = ctx.timeline.value
    let i = s.resume >= 0 && s.resume < list.length ? s.resume : 0
    s.playAll = true
    void music.switchTo(music.musicBefore(list, i))
    while (i < list.length && isMusic(list[i])) {
      void music.switchTo(list[i])
      i++
    }
    if (i >= list.length) {
      s.playAll = false
      return
    }
    await goTo(i)
  }

  function stopPlayAll(): void {
    s.resume = ctx.selectedIndex.value
    s.playAll = false
    v()?.pause()
    stopNarration()
    stopImageTimer()
    music.stop()
  }

  function togglePlayAll(): Promise<void> | void {
    return s.playAll ? stopPlayAll() : startPlayAll()
  }

  async function startPreviewPlayback(): Promise<boolean> {
    for (let k = 0; k < 50 && ctx.timeline.value.length === 0; k++) await new Promise((r) => setTimeout(r, 300))
    if (ctx.timeline.value.length === 0) return false
    if (!s.playAll) {
      s.resume = -1
      await startPlayAll()
    }
    return true
  }

  // The panel's play button.
  function togglePlay(): void {
    const e = entry()
    const el = v()
    if (!e) return
    if (isImage(e)) {
      if (imageTimer) {
        stopImageTimer()
        stopNarration()
        if (s.playAll) stopPlayAll()
        music.stop()
      } else {
        startImageTimer(e)
        if (s.narrationUrl) void playNarration(e)
      }
      return
    }
    if (!el || !(s.filmUrl || s.advertUrl)) return
    if (el.paused) {
      if (s.narrationUrl) {
        if (s.cuesActive) {
          el.play().catch(() => {})
          narration.play().then(() => (s.narrationPlaying = true)).catch(() => {})
        } else void playNarration(e)
        return
      }
      if (el.duration - el.currentTime < 0.05) seek(e.startSec ?? 0)
      if (isSilentHighlight(e)) {
        music.filmSoundIn(el)
        void showDialogue(e, 0)
      } else setCues(e.text, pictureLength(e))
      el.play().catch(() => {})
    } else {
      el.pause()
      stopNarration()
      if (s.playAll) stopPlayAll()
      music.stop()
    }
  }

  // The screen hides.
  function hide(): void {
    scrubbing = null
    const el = v()
    if (el) {
      el.pause()
      el.muted = true
    }
    stopNarration()
    stopImageTimer()
    if (s.playAll) stopPlayAll()
    music.stop()
    music.stopFilmFade()
    clearCues()
    clearDialogue()
  }

  function forgetResume(): void {
    s.resume = -1
  }

  function dispose(): void {
    hide()
    narration.removeAttribute('src')
  }

  return {
    state: s,
    video,
    filmLength,
    narration,
    reloadVideoPath,
    show,
    onVideoMeta,
    onFilmTime,
    playNarration,
    stopNarration,
    clearNarration,
    togglePlay,
    togglePlayAll,
    startPlayAll,
    stopPlayAll,
    startPreviewPlayback,
    forgetResume,
    seek,
    track,
    scrubPress,
    scrubTo,
    scrubRelease,
    hide,
    dispose,
  }
}

export type Preview = ReturnType<typeof usePreview>
