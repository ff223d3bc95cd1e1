// Plays the montage in the host's player: video shots from their sources, image shots over the
// player on a timer, the subtitle, dubbing clip and music under the play head beside them.
import type { DubTrack, MontageDoc, Shot, SubtitleStyle } from './montageDoc'
import { montageLength } from './montageDoc'
import { playableUrl } from './montageNative'

export interface MontageShared {
  active: boolean
  imgSrc: string
  imgVisible: boolean
  sub: string
  subStyle: SubtitleStyle
  hasPlayerContent: boolean
  previewSrc: string
  activeMosaicId: string
  activeMosaicMode: string
  mosaicDrawEnabled: boolean
  previewPos: number
  materialVersion: number
}

export interface PlayerRefs {
  video?: HTMLVideoElement | null
  audio?: HTMLAudioElement | null
  img?: HTMLImageElement | null
}

export function useMontagePreview(doc: MontageDoc, shared: MontageShared, players: () => PlayerRefs, onStep: () => void) {
  let playing = false
  let index = -1
  let imageTimer: ReturnType<typeof setInterval> | null = null
  let dubId = ''
  let bgmId = ''
  const bgm = typeof Audio !== 'undefined' ? new Audio() : null
  if (bgm) bgm.loop = true

  function shotAt(t: number): number {
    return doc.segments.findIndex((s) => t >= s.start && t < s.start + Math.max(0, s.dur))
  }

  function stopImage(): void {
    if (imageTimer) clearInterval(imageTimer)
    imageTimer = null
  }

  async function syncTracks(t: number): Promise<void> {
    const sub = doc.subtitles.find((s) => t >= s.start && t < s.start + s.dur)
    shared.sub = sub?.text ?? ''
    if (sub) shared.subStyle = { fontSize: sub.fontSize, fontColor: sub.fontColor, bottomMargin: sub.bottomMargin }
    const p = players()
    const dub = doc.audios.find((a) => a.path && t >= a.start && t < a.start + a.dur)
    if (p.video) p.video.muted = !!dub?.muteOriginal
    if (p.audio) {
      if (!dub) {
        if (dubId) p.audio.pause()
        dubId = ''
      } else if (dub.id !== dubId && playing) {
        dubId = dub.id
        p.audio.src = await playableUrl(dub.path)
        p.audio.currentTime = Math.max(0, t - dub.start)
        void p.audio.play().catch(() => {})
      }
    }
    if (bgm) {
      const total = montageLength(doc.segments)
      const track = doc.bgms.find((b) => b.path && t >= b.start && t < b.start + (b.dur > 0 ? b.dur : total - b.start))
      if (!track) {
        if (bgmId) bgm.pause()
        bgmId = ''
      } else if (track.id !== bgmId && playing) {
        bgmId = track.id
        bgm.src = await playableUrl(track.path)
        bgm.currentTime = Math.max(0, t - track.start)
        bgm.volume = Math.min(1, Math.max(0, (track.volume ?? 80) / 100))
        void bgm.play().catch(() => {})
      }
    }
    onStep()
  }

  // A clip that just got its file goes into the player's audio element at once, from the play
  // head's offset into it (else its start): a replaced file is never what the preview plays.
  async function takeDub(track: DubTrack): Promise<void> {
    const a = players().audio
    if (!a || !track.path) return
    const path = track.path
    dubId = track.id
    const src = await playableUrl(path)
    if (dubId !== track.id || track.path !== path) return
    const t = shared.previewPos
    const inside = t >= track.start && t < track.start + track.dur
    a.src = src
    a.currentTime = inside ? t - track.start : 0
    if (playing && inside) void a.play().catch(() => {})
    else a.pause()
  }

  async function show(i: number, offset = 0): Promise<void> {
    const s: Shot | undefined = doc.segments[i]
    index = i
    stopImage()
    const v = players().video
    if (!s) return
    shared.hasPlayerContent = true
    if (s.type === 'image') {
      shared.imgSrc = await playableUrl(s.imagePath)
      shared.imgVisible = true
      v?.pause()
      shared.previewPos = s.start + offset
      if (playing) {
        imageTimer = setInterval(() => {
          shared.previewPos += 0.05
          void syncTracks(shared.previewPos)
          if (shared.previewPos >= s.start + s.dur) next()
        }, 50)
      }
      return
    }
    shared.imgVisible = false
    const src = await playableUrl(s.inputPath)
    if (shared.previewSrc !== src) shared.previewSrc = src
    if (!v) return
    const seek = () => {
      v.currentTime = s.srcStart + offset
      if (playing) void v.play().catch(() => {})
    }
    if (v.readyState >= 1 && v.currentSrc === src) seek()
    else v.addEventListener('loadedmetadata', seek, { once: true })
  }

  function next(): void {
    if (index + 1 < doc.segments.length) void show(index + 1)
    else stop()
  }

  function onTime(): void {
    const v = players().video
    const s = doc.segments[index]
    if (!shared.active || !v || !s || s.type !== 'video') return
    shared.previewPos = s.start + v.currentTime - s.srcStart
    void syncTracks(shared.previewPos)
    if (playing && v.currentTime >= s.srcEnd) next()
  }

  function onEnded(): void {
    if (shared.active && playing) next()
  }

  function attach(): () => void {
    const v = players().video
    if (!v) return () => {}
    v.addEventListener('timeupdate', onTime)
    v.addEventListener('ended', onEnded)
    return () => {
      v.removeEventListener('timeupdate', onTime)
      v.removeEventListener('ended', onEnded)
    }
  }

  function start(): void {
    if (doc.segments.length === 0) return
    if (!shared.active) {
      shared.active = true
      playing = true
      void show(0)
      return
    }
    playing = !playing
    const s = doc.segments[index]
    if (playing) {
      if (s?.type === 'image') void show(index, shared.previewPos - s.start)
      else void players().video?.play().catch(() => {})
    } else {
      stopImage()
      players().video?.pause()
      players().audio?.pause()
      bgm?.pause()
      dubId = bgmId = ''
    }
  }

  function seek(t: number): void {
    const i = shotAt(t)
    shared.previewPos = Math.max(0, t)
    if (i < 0) return
    if (!shared.active) shared.active = true
    void show(i, t - doc.segments[i].start)
    void syncTracks(t)
  }

  function stop(): void {
    playing = false
    stopImage()
    players().video?.pause()
    players().audio?.pause()
    bgm?.pause()
    dubId = bgmId = ''
    shared.active = false
    shared.imgVisible = false
    shared.sub = ''
  }

  function showFirst(): void {
    const i = Math.max(doc.segments.findIndex((s) => s.type === 'video'), doc.segments.length > 0 ? 0 : -1)
    if (i >= 0) void show(i)
  }

  return { start, seek, stop, attach, showFirst, isPlaying: () => playing, syncTracks, takeDub }
}
