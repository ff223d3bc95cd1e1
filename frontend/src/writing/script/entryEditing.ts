// The editing rules of single timeline entries: trim bounds, image durations, the item a panel
// save writes, and the selection count the menus use.
import { formatScriptTime } from './scriptTime'
import type { ScriptItem, SubShot, TimelineEntry } from './timelineModel'

export const TRIM_STEP = 0.5
export const MIN_SPAN = 0.1

export function isAdvert(e: { type?: unknown }): boolean {
  return e.type === 'ad'
}

export function isImage(e: { type?: unknown }): boolean {
  return e.type === 'image'
}

// Entries that carry film times: neither music nor advert.
export function isTimed(e: { type?: unknown }): boolean {
  return e.type !== 'bgm' && e.type !== 'ad'
}

export function isMerged(e: TimelineEntry): boolean {
  return Array.isArray(e.shots) && e.shots.length > 0
}

// Milliseconds are the stored precision; keeps 0.5 steps free of float crumbs.
function ms(s: number): number {
  return Math.round(s * 1000) / 1000
}

function finite(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v)
}

export interface TrimResult {
  value: number
  bound: number // the lower (start) or upper (end) limit that applied
}

// The nearest earlier (dir -1) or later (dir 1) entry with film times and the wanted end.
// Only the neighbours are looked at in the common case, so a press stays cheap on long lists.
function neighbourTime(entries: readonly TimelineEntry[], index: number, dir: -1 | 1): number | null {
  for (let i = index + dir; i >= 0 && i < entries.length; i += dir) {
    const e = entries[i]
    if (!isTimed(e)) continue
    const t = dir < 0 ? e.endSec : e.startSec
    if (finite(t)) return t
  }
  return null
}

export function trimStart(entries: readonly TimelineEntry[], index: number, sub: number, start: number, end: number, d: number): TrimResult {
  const e = entries[index]
  let bound: number | null = null
  if (e && isMerged(e) && sub > 0) bound = e.shots![sub - 1].endSec
  if (!finite(bound)) bound = neighbourTime(entries, index, -1)
  if (!finite(bound) || bound > end - MIN_SPAN) bound = 0
  return { value: ms(Math.min(Math.max(bound, start + d), end - MIN_SPAN)), bound }
}

// filmLength null: the film's length is not known, the end is unbounded there.
export function trimEnd(entries: readonly TimelineEntry[], index: number, sub: number, start: number, end: number, d: number, filmLength: number | null): TrimResult {
  const e = entries[index]
  const film = finite(filmLength) && filmLength > 0 ? filmLength : Infinity
  let bound: number | null = null
  if (e && isMerged(e) && sub < e.shots!.length - 1) bound = e.shots![sub + 1].startSec
  if (!finite(bound)) bound = neighbourTime(entries, index, 1)
  if (!finite(bound) || bound < start + MIN_SPAN) bound = film
  return { value: ms(Math.max(Math.min(bound, end + d), start + MIN_SPAN)), bound }
}

// Writes trimmed seconds into the entry: a merged entry's sub-shot, then its outer span.
export function applyTrim(e: TimelineEntry, sub: number, start: number, end: number): void {
  if (isMerged(e)) {
    const shots = e.shots!
    const s = shots[Math.min(Math.max(sub, 0), shots.length - 1)]
    s.startSec = start
    s.endSec = end
    s.start = formatScriptTime(start)
    s.end = formatScriptTime(end)
    e.startSec = shots[0].startSec
    e.endSec = shots[shots.length - 1].endSec
    e.start_time = shots[0].start
    e.end_time = shots[shots.length - 1].end
  } else {
    e.startSec = start
    e.endSec = end
    e.start_time = formatScriptTime(start)
    e.end_time = formatScriptTime(end)
  }
}

export const IMAGE_DEFAULT_SECONDS = 10

export function nextImageDuration(duration: unknown, d: number): number {
  const n = Number(duration)
  const base = Number.isFinite(n) && n > 0 ? n : IMAGE_DEFAULT_SECONDS
  return Math.min(60, Math.max(1, base + d))
}

// What the panel shows for an entry: the selected sub-shot's times, or the entry's own; null
// where no time is known (the panel tells that from 0).
export function panelTimes(e: TimelineEntry, sub: number): { start: number | null; end: number | null } {
  if (isMerged(e)) {
    const s = e.shots![Math.min(Math.max(sub, 0), e.shots!.length - 1)]
    return { start: finite(s.startSec) ? s.startSec : null, end: finite(s.endSec) ? s.endSec : null }
  }
  return { start: finite(e.startSec) ? e.startSec : null, end: finite(e.endSec) ? e.endSec : null }
}

const HAN = /[\u4e00-\u9fff]/

export function hasHan(text: unknown): boolean {
  return typeof text === 'string' && HAN.test(text)
}

export interface PanelEdit {
  text: string
  start: number | null
  end: number | null
  sub: number
}

// The stored item after a panel save. A start trimmed to 0 is a real time and is written as
// such; only an unknown time falls back to what the entry had. `lines`: the dialogue lines of
// the entry's span before this save, null when they could not be read (the stored "subtitle"
// then stays as it is).
export function savedItem(stored: ScriptItem | null, e: TimelineEntry, edit: PanelEdit, lines: DialogueLine[] | null): ScriptItem {
  const startText = edit.start !== null ? formatScriptTime(edit.start) : e.start_time
  const endText = edit.end !== null ? formatScriptTime(edit.end) : e.end_time
  if (!stored) return { clip_id: e.clip_id, shot_id: e.shot_id, text: edit.text, start: startText, end: endText }
  const next: ScriptItem = { ...stored, clip_id: e.clip_id, shot_id: e.shot_id, text: edit.text }
  const merged = isMerged(e)
  if (!merged && !isAdvert(e)) {
    next.start = startText
    next.end = endText
  }
  if (merged && Array.isArray(stored.shots) && stored.shots.length > 0) {
    const shots = (stored.shots as Record<string, unknown>[]).map((s) => ({ ...s }))
    const k = Math.min(Math.max(edit.sub, 0), shots.length - 1)
    const mine: SubShot | undefined = e.shots![Math.min(k, e.shots!.length - 1)]
    shots[k].start = mine?.start || shots[k].start || ''
    shots[k].end = mine?.end || shots[k].end || ''
    next.shots = shots
  }
  const highlight = stored.highlight === 'true' || e.highlight === 'true'
  const narrationBefore = e.text || (typeof stored.text === 'string' ? stored.text : '')
  if (highlight && !merged && hasHan(narrationBefore) && lines !== null) {
    if (lines.length > 0) next.subtitle = lines
    else delete next.subtitle
  }
  return next
}

export interface DialogueLine {
  appear_time: string
  content: string
}

// Merged entries, highlights and music entries are told apart by id, not index: indices move
// under inserts, deletes and drags.
export function selectionCount(entries: readonly TimelineEntry[], selected: number, multi: ReadonlySet<string>): number {
  const ids = new Set<string>()
  for (const e of entries) if (multi.has(e.clip_id) && isTimed(e)) ids.add(e.clip_id)
  const s = entries[selected]
  if (s && isTimed(s)) ids.add(s.clip_id)
  return ids.size
}

// The box the context menu keeps inside the window.
export function menuPosition(x: number, y: number, width: number, height: number): { x: number; y: number } {
  const W = 220
  const H = 260
  const M = 8
  return { x: Math.max(M, Math.min(x, width - W - M)), y: Math.max(M, Math.min(y, height - H - M)) }
}
