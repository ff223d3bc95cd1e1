// The timeline: one list of entries over every chapter's script items, each remembering its
// chapter and its position there.
import { newClipId } from '../ai/scriptItems'
import { parseScriptTime } from './scriptTime'

export type ScriptItem = Record<string, unknown>

export interface SubShot {
  shot_id: string
  start: string
  end: string
  startSec: number | null
  endSec: number | null
  audio: string
  text: string
  highlight: string
  [key: string]: unknown
}

export interface TimelineEntry {
  clip_id: string
  shot_id: string
  text: string
  chapter_index: number
  local_index: number
  start_time: string
  end_time: string
  startSec: number | null
  endSec: number | null
  shots: SubShot[] | null
  type?: unknown
  audio?: unknown
  [key: string]: unknown
}

export interface ChapterRecord {
  chapter_index: number
  title?: unknown
  summary?: unknown
  script?: unknown
  [key: string]: unknown
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v)
}

export function chapterIndexOf(chapter: unknown): number {
  const v = chapter && typeof chapter === 'object' ? (chapter as Record<string, unknown>).chapter_index : undefined
  return typeof v === 'number' && Number.isFinite(v) ? v : -1
}

// The items of a chapter's "script"; empty when it is blank, unreadable or not an array.
export function scriptItemsOf(script: unknown): ScriptItem[] {
  if (typeof script !== 'string' || script.trim() === '') return []
  try {
    const v: unknown = JSON.parse(script)
    return Array.isArray(v) ? (v as ScriptItem[]) : []
  } catch {
    return []
  }
}

function subShot(raw: unknown): SubShot {
  const s = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {}
  const start = text(s.start)
  const end = text(s.end)
  return {
    ...s,
    shot_id: text(s.shot_id),
    start,
    end,
    startSec: parseScriptTime(start),
    endSec: parseScriptTime(end),
    audio: typeof s.audio === 'string' ? s.audio : '',
    text: typeof s.text === 'string' ? s.text : '',
    highlight: typeof s.highlight === 'string' ? s.highlight : 'false',
  }
}

export function entryOf(raw: unknown, chapterIndex: number, position: number, makeId: () => string = newClipId): TimelineEntry {
  const item = raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as ScriptItem) : {}
  const start = text(item.start)
  const end = text(item.end)
  let startSec: number | null
  let endSec: number | null
  if (item.type === 'image') {
    const d = Number(item.duration)
    startSec = 0
    endSec = d > 0 ? d : 10
  } else {
    startSec = parseScriptTime(start)
    endSec = parseScriptTime(end)
  }
  const shots = Array.isArray(item.shots) && item.shots.length > 0 ? item.shots.map(subShot) : null
  return {
    ...item,
    clip_id: typeof item.clip_id === 'string' && item.clip_id !== '' ? item.clip_id : makeId(),
    shot_id: text(item.shot_id),
    text: text(item.text),
    chapter_index: chapterIndex,
    local_index: position,
    start_time: start,
    end_time: end,
    startSec,
    endSec,
    shots,
  }
}

// Entries of every chapter in the order of the answer; broken chapters add nothing.
export function entriesFromChapters(chapters: unknown, makeId: () => string = newClipId): TimelineEntry[] {
  if (!Array.isArray(chapters)) return []
  const out: TimelineEntry[] = []
  for (const ch of chapters) {
    const index = chapterIndexOf(ch)
    const items = scriptItemsOf(ch && typeof ch === 'object' ? (ch as ChapterRecord).script : undefined)
    items.forEach((item, p) => out.push(entryOf(item, index, p, makeId)))
  }
  return out
}

export function isMusic(entry: { type?: unknown }): boolean {
  return entry.type === 'bgm'
}

// The first entry that is not music, or -1.
export function firstSelectable(entries: readonly TimelineEntry[]): number {
  return entries.findIndex((e) => !isMusic(e))
}

// After an insert, delete or move: each entry's position within its own chapter again.
export function renumber(entries: TimelineEntry[]): void {
  const next = new Map<number, number>()
  for (const e of entries) {
    const n = next.get(e.chapter_index) ?? 0
    e.local_index = n
    next.set(e.chapter_index, n + 1)
  }
}

export function allShotsHaveAudio(entries: readonly TimelineEntry[]): boolean {
  const voiced = entries.filter((e) => !isMusic(e))
  return voiced.length > 0 && voiced.every((e) => typeof e.audio === 'string' && e.audio !== '')
}
