// A regenerated chapter keeps the dubbing, picture times and highlight marks of entries whose
// narration did not change.
import type { ScriptItem, TimelineEntry } from './timelineModel'

export interface OldEntry {
  type: unknown
  shot_id: string
  text: string
  start_time: string
  end_time: string
  audio: string
  highlight: unknown
  subtitle: unknown[] | null
  shots: { shot_id: string; start: string; end: string; audio: string; highlight: string }[] | null
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

export function snapshotOf(e: TimelineEntry): OldEntry {
  return {
    type: e.type,
    shot_id: e.shot_id,
    text: e.text,
    start_time: e.start_time,
    end_time: e.end_time,
    audio: str(e.audio),
    highlight: e.highlight,
    subtitle: Array.isArray(e.subtitle) ? [...e.subtitle] : null,
    shots: Array.isArray(e.shots) && e.shots.length > 0 ? e.shots.map((s) => ({ shot_id: s.shot_id, start: s.start, end: s.end, audio: s.audio, highlight: s.highlight || 'false' })) : null,
  }
}

// Per chapter index, in timeline order; entries without a chapter are left out.
export function snapshotByChapter(entries: readonly TimelineEntry[]): Map<number, OldEntry[]> {
  const out = new Map<number, OldEntry[]>()
  for (const e of entries) {
    if (e.chapter_index < 0) continue
    const list = out.get(e.chapter_index) ?? []
    list.push(snapshotOf(e))
    out.set(e.chapter_index, list)
  }
  return out
}

// White space, punctuation and symbols do not make a narration different.
export function normalisedText(t: unknown): string {
  return str(t).replace(/[\s\p{P}\p{S}]/gu, '')
}

function isVideo(type: unknown): boolean {
  return type === undefined || type === null || type === '' || type === 'video'
}

function isMergedItem(x: { shots?: unknown }): boolean {
  return Array.isArray(x.shots) && x.shots.length > 0
}

export function reuseDubbing(newItems: ScriptItem[], oldEntries: readonly OldEntry[]): number {
  const candidates = oldEntries.filter((o) => isVideo(o.type))
  const used = new Set<OldEntry>()
  let reused = 0
  for (const item of newItems) {
    if (!isVideo(item.type)) continue
    const key = normalisedText(item.text)
    if (key === '') continue
    const old = candidates.find((o) => !used.has(o) && normalisedText(o.text) === key)
    if (!old) continue
    used.add(old)
    if (old.audio) {
      item.audio = old.audio
      reused++
    }
    const newMerged = isMergedItem(item)
    const oldMerged = old.shots !== null
    const sameShape = newMerged === oldMerged && (!newMerged || (item.shots as unknown[]).length === old.shots!.length)
    const highlight = old.highlight === 'true'
    if (sameShape) {
      if (old.shot_id) item.shot_id = old.shot_id
      if (old.start_time) item.start = old.start_time
      if (old.end_time) item.end = old.end_time
      if (oldMerged) item.shots = old.shots!.map((s) => ({ ...s }))
      if (highlight) {
        item.highlight = 'true'
        if (old.subtitle && old.subtitle.length > 0) item.subtitle = old.subtitle
      }
    } else if (highlight) item.highlight = 'true'
  }
  return reused
}

// Every narration file named by items and their sub-shots.
export function audioNames(items: readonly ScriptItem[]): Set<string> {
  const out = new Set<string>()
  for (const it of items) {
    if (typeof it.audio === 'string' && it.audio) out.add(it.audio)
    if (Array.isArray(it.shots)) for (const s of it.shots as Record<string, unknown>[]) if (typeof s?.audio === 'string' && s.audio) out.add(s.audio)
  }
  return out
}

// Audio of a chapter's old entries (video entries and their sub-shots).
export function oldAudioNames(old: readonly OldEntry[]): string[] {
  const out: string[] = []
  for (const o of old) {
    if (!isVideo(o.type)) continue
    if (o.audio) out.push(o.audio)
    for (const s of o.shots ?? []) if (s.audio) out.push(s.audio)
  }
  return out
}
