// Merged entries and whole-chapter rewrites: collecting the sub-shots of a merge, the merged
// item, and the chapters a merge or a reorder changes.
import { findItemIndex } from './chapterApi'
import { isMerged, isTimed } from './entryEditing'
import { parseScriptTime } from './scriptTime'
import { chapterIndexOf, scriptItemsOf, type ChapterRecord, type ScriptItem, type SubShot, type TimelineEntry } from './timelineModel'

export interface StoredSubShot {
  shot_id: string
  start: string
  end: string
  audio: string
  highlight: string
}

function flag(v: unknown): string {
  return v === 'true' || v === true ? 'true' : 'false'
}

// The sub-shots an entry brings into a merge: its own, or one from its shot.
export function subShotsOf(e: TimelineEntry): SubShot[] {
  if (isMerged(e)) return e.shots!.map((s) => ({ ...s, highlight: flag(s.highlight) }))
  if (!e.shot_id) return []
  return [
    {
      shot_id: e.shot_id,
      start: e.start_time,
      end: e.end_time,
      startSec: e.startSec,
      endSec: e.endSec,
      audio: typeof e.audio === 'string' ? e.audio : '',
      text: e.text,
      highlight: flag(e.highlight),
    },
  ]
}

export function storedSubShot(s: SubShot): StoredSubShot {
  return { shot_id: s.shot_id, start: s.start, end: s.end, audio: s.audio, highlight: flag(s.highlight) }
}

export interface MergeCollection {
  shots: SubShot[]
  text: string
  highlight: string
  audios: string[]
}

// Entries in timeline order; each narration once, the audio of every sub-shot that has one.
export function collectMerge(entries: readonly TimelineEntry[]): MergeCollection {
  const shots: SubShot[] = []
  let text = ''
  for (const e of entries) {
    shots.push(...subShotsOf(e))
    text += e.text
  }
  return {
    shots,
    text,
    highlight: shots.some((s) => s.highlight === 'true') ? 'true' : 'false',
    audios: shots.map((s) => s.audio).filter((a) => a !== ''),
  }
}

export function mergedItem(clipId: string, shots: readonly SubShot[], text: string, audio: string, highlight: string): ScriptItem {
  return {
    clip_id: clipId,
    shot_id: '',
    shots: shots.map(storedSubShot),
    text,
    audio,
    start: shots[0]?.start ?? '',
    end: shots[shots.length - 1]?.end ?? '',
    highlight,
    warning: false,
    type: 'video',
  }
}

// The timeline entry of a merged item.
export function mergedEntry(item: ScriptItem, chapterIndex: number, localIndex: number, shots: readonly SubShot[]): TimelineEntry {
  const secs = (v: number | null | undefined) => (typeof v === 'number' && Number.isFinite(v) ? v : null)
  return {
    ...item,
    clip_id: String(item.clip_id),
    shot_id: '',
    text: String(item.text ?? ''),
    chapter_index: chapterIndex,
    local_index: localIndex,
    start_time: String(item.start ?? ''),
    end_time: String(item.end ?? ''),
    startSec: secs(shots[0]?.startSec ?? parseScriptTime(item.start)),
    endSec: secs(shots[shots.length - 1]?.endSec ?? parseScriptTime(item.end)),
    shots: shots.map((s) => ({ ...s })),
  }
}

export interface ChapterWrite {
  chapter: ChapterRecord
  items: ScriptItem[]
}

function sameItems(a: readonly ScriptItem[], b: readonly ScriptItem[]): boolean {
  return JSON.stringify(a) === JSON.stringify(b)
}

// The chapters a merge rewrites: every item of a merged entry leaves its chapter; the merged
// item takes the place of the first one that stood in the target chapter. Target first, then
// only the chapters that changed. null: the target chapter is not in the list.
export function mergeWrites(chapters: readonly ChapterRecord[], mergedIds: ReadonlySet<string>, target: number, item: ScriptItem): ChapterWrite[] | null {
  const writes: ChapterWrite[] = []
  let targetWrite: ChapterWrite | null = null
  for (const ch of chapters) {
    const before = scriptItemsOf(ch.script)
    const kept: ScriptItem[] = []
    let at = -1
    for (const it of before) {
      if (it && mergedIds.has(String(it.clip_id ?? ''))) {
        if (at < 0) at = kept.length
      } else kept.push(it)
    }
    if (chapterIndexOf(ch) === target) {
      kept.splice(at < 0 ? kept.length : at, 0, item)
      targetWrite = { chapter: ch, items: kept }
    } else if (!sameItems(before, kept)) writes.push({ chapter: ch, items: kept })
  }
  return targetWrite ? [targetWrite, ...writes] : null
}

// The item an entry stands for when nothing is stored for it (the same shape the timeline reads).
export function itemFromEntry(e: TimelineEntry): ScriptItem {
  const type = e.type === 'bgm' || e.type === 'ad' || e.type === 'image' ? e.type : 'video'
  const item: ScriptItem = {
    clip_id: e.clip_id,
    shot_id: e.shot_id,
    text: e.text,
    start: type === 'ad' ? '' : e.start_time,
    end: type === 'ad' ? '' : e.end_time,
    audio: typeof e.audio === 'string' ? e.audio : '',
    highlight: flag(e.highlight),
    warning: e.warning === true,
    type,
  }
  if (isMerged(e)) item.shots = e.shots!.map(storedSubShot)
  if (type === 'bgm') Object.assign(item, { audio_url: e.audio_url ?? '', name: e.name ?? '', volume: e.volume ?? 0 })
  if (type === 'ad') Object.assign(item, { video_path: e.video_path ?? '', name: e.name ?? '' })
  if (type === 'image') Object.assign(item, { image_path: e.image_path ?? '', name: e.name ?? '', duration: e.duration })
  if (Array.isArray(e.subtitle) && e.subtitle.length > 0) item.subtitle = e.subtitle
  return item
}

// The chapters a reorder rewrites: each chapter's stored items moved, keys and all, into the
// order of its entries on the timeline; an entry without a stored item is written from the
// entry; stored items no entry stands for stay at the end. Only changed chapters.
export function reorderWrites(chapters: readonly ChapterRecord[], entries: readonly TimelineEntry[]): ChapterWrite[] {
  const groups = new Map<number, TimelineEntry[]>()
  for (const e of entries) {
    if (e.chapter_index < 0) continue
    const g = groups.get(e.chapter_index) ?? []
    g.push(e)
    groups.set(e.chapter_index, g)
  }
  const writes: ChapterWrite[] = []
  for (const ch of chapters) {
    const group = groups.get(chapterIndexOf(ch))
    if (!group) continue
    const before = scriptItemsOf(ch.script)
    const left = [...before]
    const taken = new Set<ScriptItem>()
    const items: ScriptItem[] = []
    for (const e of group) {
      const at = findItemIndex(left, e)
      if (at >= 0 && !taken.has(left[at])) {
        taken.add(left[at])
        items.push(left[at])
      } else items.push(itemFromEntry(e))
    }
    for (const it of before) if (!taken.has(it)) items.push(it)
    if (!sameItems(before, items)) writes.push({ chapter: ch, items })
  }
  return writes
}

// Where a dragged entry lands: above the target in its upper half, else below.
export function moveIndex(list: readonly unknown[], from: number, target: number, below: boolean): number {
  let to = below ? target + 1 : target
  if (from < to) to -= 1
  return Math.max(0, Math.min(to, list.length - 1))
}

export function mergeSet(entries: readonly TimelineEntry[], selected: number, multi: ReadonlySet<string>): TimelineEntry[] {
  const sel = entries[selected]
  return entries.filter((e) => isTimed(e) && (multi.has(e.clip_id) || e === sel))
}
