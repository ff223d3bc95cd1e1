// Editing rules of the montage time line and the crop tool: zoom, reordering by drag, trimming,
// mosaic box windows, frame-rate snapping and the time texts.
import type { MosaicBox, MosaicTrack, Shot } from './montageDoc'

export const MIN_SCALE = 0.05
export const MAX_SCALE = 300
export const MIN_LEN = 0.1

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))
export const round1 = (v: number) => Math.round(v * 10) / 10

// Pixels per second that fit the montage into the visible width.
export function fittedScale(width: number, length: number): number {
  if (!(length > 0) || !(width > 0)) return MAX_SCALE
  return clamp(width / length, MIN_SCALE, MAX_SCALE)
}

// One wheel step: the factor e^(−0.001·dy) limited to 0.7 … 1.4, the scale kept between the
// fitted one and 300; `fits` says the view went back to fitting.
export function wheelZoom(scale: number, deltaY: number, lineMode: boolean, fitted: number): { scale: number; fits: boolean } {
  const dy = lineMode ? deltaY * 33 : deltaY
  const factor = clamp(Math.exp(-0.001 * dy), 0.7, 1.4)
  const next = clamp(scale * factor, fitted, MAX_SCALE)
  return { scale: next, fits: next <= fitted }
}

// The scroll position that keeps the time under the pointer in place after a zoom.
export function scrollKeepingTime(scrollLeft: number, pointerX: number, oldScale: number, newScale: number): number {
  const t = (scrollLeft + pointerX) / oldScale
  return Math.max(0, t * newScale - pointerX)
}

// The dragged shot's new index: how many other shots have their centre before its centre.
export function dragIndex(centres: number[], dragged: number, draggedCentre: number): number {
  let n = 0
  centres.forEach((c, i) => {
    if (i !== dragged && c < draggedCentre) n++
  })
  return n
}

// The start handle: shortens from the start, at least 0.1 s long, never before the old start.
export function trimShotStart(s: Shot, pointerTime: number): void {
  const end = s.start + s.dur
  let newStart = clamp(pointerTime, s.start, end - MIN_LEN)
  if (newStart > s.start && newStart < s.start + MIN_LEN) newStart = Math.min(s.start + MIN_LEN, end - MIN_LEN)
  const cut = newStart - s.start
  if (s.type === 'video') {
    const srcStart = Math.max(0, s.srcStart + cut)
    s.dur = s.srcEnd - srcStart
    s.srcStart = srcStart
  } else s.dur -= cut
}

// The end handle: dur = pointer − start (at least 0.1 s); a video shot's source end follows,
// clamped to the source's known length.
export function trimShotEnd(s: Shot, pointerTime: number, sourceDuration = 0): void {
  let dur = Math.max(MIN_LEN, pointerTime - s.start)
  if (s.type === 'video') {
    if (sourceDuration > 0) dur = Math.max(MIN_LEN, Math.min(dur, sourceDuration - s.srcStart))
    s.srcEnd = s.srcStart + dur
  }
  s.dur = dur
}

export interface Bar { start: number; dur: number }

export function trimBarStart(b: Bar, pointerTime: number): void {
  const end = b.start + b.dur
  const start = clamp(pointerTime, 0, Math.max(0, end - MIN_LEN))
  b.start = start
  b.dur = end - start
}

export function trimBarEnd(b: Bar, pointerTime: number): void {
  b.dur = Math.max(MIN_LEN, pointerTime - b.start)
}

// A box added from the canvas, as the track stores it; the track grows to its last box end.
export function addBoxToTrack(track: MosaicTrack, box: Omit<MosaicBox, 'mode'>, mode: string): MosaicBox {
  const start = round1(Math.max(0, box.start_sec))
  const end = round1(Math.max(start + MIN_LEN, box.end_sec))
  const stored = { x: box.x, y: box.y, w: box.w, h: box.h, start_sec: start, end_sec: end, mode }
  track.regions.push(stored)
  growTrack(track)
  return stored
}

export function growTrack(track: MosaicTrack): void {
  const last = track.regions.reduce((a, r) => Math.max(a, r.end_sec), 0)
  track.dur = Math.max(track.dur, Math.max(MIN_LEN, last))
}

// The window the crop tool gives a box drawn at the play head: up to 10 s, else 0.5 s, inside
// the track; null for a box under 2 % of the canvas.
export function drawnBoxWindow(
  playHead: number,
  track: { start: number; dur: number },
  w: number,
  h: number,
): { start_sec: number; end_sec: number } | null {
  if (w < 0.02 || h < 0.02) return null
  const dur = Math.max(MIN_LEN, track.dur)
  const start = clamp(playHead - track.start, 0, dur)
  let end = Math.min(start + 10, dur)
  if (!(end > start)) end = Math.min(start + 0.5, dur)
  return { start_sec: round1(start), end_sec: round1(end) }
}

const SNAP = [24, 25, 30, 50, 60]

// The nearest common rate (the earlier on a tie) within 5 fps, else the raw rate rounded.
export function snapFrameRate(raw: unknown): number {
  const r = typeof raw === 'number' ? raw : Number(raw)
  if (!Number.isFinite(r) || r <= 0) return 0
  let best = SNAP[0]
  for (const c of SNAP) if (Math.abs(c - r) < Math.abs(best - r)) best = c
  return Math.abs(best - r) > 5 ? Math.round(r) : best
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0')

// 01:05.25: minutes, seconds and hundredths.
export function clockText(sec: number): string {
  const cs = Math.max(0, Math.round((Number.isFinite(sec) ? sec : 0) * 100))
  return `${pad(Math.floor(cs / 6000))}:${pad(Math.floor(cs / 100) % 60)}.${pad(cs % 100)}`
}

// The export card's total: hours:minutes:seconds.hundredths, or without hours under an hour.
export function totalText(sec: number): string {
  const cs = Math.max(0, Math.round((Number.isFinite(sec) ? sec : 0) * 100))
  const h = Math.floor(cs / 360000)
  const rest = `${pad(Math.floor(cs / 6000) % 60)}:${pad(Math.floor(cs / 100) % 60)}.${pad(cs % 100)}`
  return h > 0 ? `${pad(h)}:${rest}` : rest
}
