// The preview's music: the play-all music of the nearest music entry with fades, ducking under
// the film's own sound, one music entry's own preview, and the film sound's fades.
import { ref } from 'vue'
import { musicTarget } from './subtitleCues'
import { isMusic, type TimelineEntry } from './timelineModel'

export const FADE_MS = 600
export const FADE_STEPS = 20

type Volumed = { volume: number }

// One fade of `el` to `to` in 20 steps over 600 ms; `done` after the last step.
function fade(el: Volumed, to: number, done?: () => void): ReturnType<typeof setInterval> {
  const from = el.volume
  let k = 0
  const timer = setInterval(
    () => {
      k++
      el.volume = Math.min(1, Math.max(0, from + ((to - from) * k) / FADE_STEPS))
      if (k >= FADE_STEPS) {
        clearInterval(timer)
        done?.()
      }
    },
    Math.max(20, FADE_MS / FADE_STEPS),
  )
  return timer
}

// The music entry whose own preview plays once the selection moves from the playing one (index
// `playing`) to `selected`. Up: the first music entry from the selection to the playing one
// (none: null, it stops). Down: the nearest music entry from the selection back to just below
// the playing one (none: it keeps playing). undefined: nothing changes.
export function previewAfterSelect(entries: readonly TimelineEntry[], playing: number, selected: number): TimelineEntry | null | undefined {
  if (playing < 0 || selected < 0 || selected >= entries.length || selected === playing) return undefined
  if (selected < playing) {
    for (let i = selected; i < playing; i++) if (isMusic(entries[i])) return entries[i]
    return null
  }
  for (let i = selected; i > playing; i--) if (isMusic(entries[i])) return entries[i]
  return undefined
}

export function usePreviewMusic(address: (entry: TimelineEntry) => Promise<string>, makeAudio: () => HTMLAudioElement = () => new Audio()) {
  const ducked = ref(false)
  const playingId = ref('') // music entry of the play-all music
  const previewId = ref('') // music entry of its own preview
  let main: HTMLAudioElement | null = null
  let target = 0.3
  let preview: HTMLAudioElement | null = null
  let duckTimer: ReturnType<typeof setInterval> | null = null
  let filmTimer: ReturnType<typeof setInterval> | null = null

  function stopDuckFade(): void {
    if (duckTimer) clearInterval(duckTimer)
    duckTimer = null
  }

  function fadeOutAndStop(el: HTMLAudioElement): void {
    fade(el, 0, () => {
      el.pause()
      el.currentTime = 0
    })
  }

  // The nearest music entry at or before `index`.
  function musicBefore(entries: readonly TimelineEntry[], index: number): TimelineEntry | null {
    for (let i = Math.min(index, entries.length - 1); i >= 0; i--) if (isMusic(entries[i])) return entries[i]
    return null
  }

  async function switchTo(entry: TimelineEntry | null): Promise<void> {
    if ((entry?.clip_id ?? '') === playingId.value && (entry === null || main)) return
    if (main) fadeOutAndStop(main)
    main = null
    playingId.value = entry?.clip_id ?? ''
    if (!entry) return
    const url = await address(entry)
    if (!url || playingId.value !== entry.clip_id) return
    const el = makeAudio()
    el.loop = true
    el.src = url
    el.volume = 0
    target = musicTarget(entry.volume)
    main = el
    try {
      await el.play()
    } catch {
      return
    }
    if (!ducked.value) duckTimer = fade(el, target)
  }

  function stop(): void {
    stopDuckFade()
    if (main) {
      main.pause()
      main.currentTime = 0
    }
    main = null
    playingId.value = ''
    stopPreview()
  }

  // Film sound comes in: every playing music fades to 0.
  function duck(): void {
    stopDuckFade()
    ducked.value = true
    const els = [main, preview].filter((e): e is HTMLAudioElement => !!e && !e.paused)
    for (const el of els) duckTimer = fade(el, 0)
  }

  function restore(): void {
    if (!ducked.value) return
    ducked.value = false
    stopDuckFade()
    if (main && !main.paused) duckTimer = fade(main, target)
    if (preview && !preview.paused) preview.volume = previewVolume
  }

  let previewVolume = 0.3
  async function togglePreview(entry: TimelineEntry, notice: (kind: 'warn' | 'error', t: string) => void): Promise<void> {
    if (previewId.value === entry.clip_id) return stopPreview()
    stopPreview()
    const url = await address(entry)
    if (!url) return notice('warn', '该 BGM 分镜缺少音频地址')
    const el = makeAudio()
    el.loop = true
    el.src = url
    previewVolume = musicTarget(entry.volume)
    el.volume = ducked.value ? 0 : previewVolume
    preview = el
    previewId.value = entry.clip_id
    el.onended = () => stopPreview()
    try {
      await el.play()
    } catch {
      stopPreview()
      notice('error', 'BGM 播放失败')
    }
  }

  // A selection made while a music entry's own preview plays moves the preview along.
  async function followSelection(entries: readonly TimelineEntry[], selected: number, notice: (kind: 'warn' | 'error', t: string) => void): Promise<void> {
    if (!previewId.value) return
    const next = previewAfterSelect(entries, entries.findIndex((e) => e.clip_id === previewId.value), selected)
    if (next === null) stopPreview()
    else if (next) await togglePreview(next, notice)
  }

  // A music entry's volume changed: its own preview and the play-all music take it at once,
  // unless ducked (the restore then fades to it).
  function volumeChanged(entry: TimelineEntry): void {
    const v = musicTarget(entry.volume)
    if (previewId.value === entry.clip_id) {
      previewVolume = v
      if (preview && !ducked.value) preview.volume = v
    }
    if (playingId.value === entry.clip_id) {
      target = v
      if (main && !ducked.value) {
        stopDuckFade()
        main.volume = v
      }
    }
  }

  function stopPreview(): void {
    if (preview) preview.pause()
    preview = null
    previewId.value = ''
  }

  function stopFilmFade(): void {
    if (filmTimer) clearInterval(filmTimer)
    filmTimer = null
  }

  // The film's own sound fades in (and the music ducks) or out.
  function filmSoundIn(video: HTMLVideoElement): void {
    stopFilmFade()
    video.muted = false
    video.volume = 0
    duck()
    filmTimer = fade(video, 1)
  }

  function filmSoundOut(video: HTMLVideoElement, done?: () => void): void {
    stopFilmFade()
    filmTimer = fade(video, 0, done)
  }

  function volumeNow(): number {
    return main?.volume ?? 0
  }

  return { ducked, playingId, previewId, musicBefore, switchTo, stop, duck, restore, togglePreview, followSelection, volumeChanged, stopPreview, filmSoundIn, filmSoundOut, stopFilmFade, volumeNow, fadingFilm: () => filmTimer !== null }
}

export type PreviewMusic = ReturnType<typeof usePreviewMusic>
