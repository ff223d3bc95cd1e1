// Keeping the script's "audio" names in step with the project audio folder: setting an entry's
// narration (one chapter read-modify-write through the page's queue) and the missing-file check.
import { callApp } from '../../bridge'
import { parseJson } from '../../shell/answers'
import { updateChapterItem } from '../../writing/script/chapterApi'
import type { ScriptScreenContext } from '../../writing/script/screenContext'
import { isMusic, type TimelineEntry } from '../../writing/script/timelineModel'

export function audioOf(e: { audio?: unknown }): string {
  return typeof e.audio === 'string' ? e.audio : ''
}

export async function setEntryAudio(ctx: ScriptScreenContext, entry: TimelineEntry, name: string): Promise<boolean> {
  const code = ctx.projectCode()
  if (!code || typeof entry.chapter_index !== 'number' || entry.chapter_index < 0) return false
  const r = await updateChapterItem(code, entry, (items, index) => {
    if (index >= 0) {
      items[index] = { ...items[index], clip_id: entry.clip_id, audio: name }
      return items
    }
    items.push({ clip_id: entry.clip_id, shot_id: entry.shot_id, text: '', audio: name })
    return items
  })
  if (!r.ok) return false
  entry.audio = name
  const at = r.index >= 0 ? r.index : r.items.length - 1
  entry.local_index = at
  return true
}

export interface MissingCheck {
  // the audio names the folder does not hold, from the last check
  missing: Set<string>
}

// The missing names among `names`; null when the check did not say it looked (a refused
// folder, a rejected call): such an answer must never read as "missing".
export async function missingAudio(projectDir: string, names: string[]): Promise<Set<string> | null> {
  try {
    const r = parseJson<{ success?: boolean; missing?: unknown }>(await callApp('CheckAudioFilesExist', projectDir, names))
    if (!r || r.success !== true || !Array.isArray(r.missing)) return null
    return new Set(r.missing.filter((m): m is string => typeof m === 'string'))
  } catch {
    return null
  }
}

export function voicedNames(entries: readonly TimelineEntry[]): string[] {
  return entries.filter((e) => !isMusic(e) && audioOf(e) !== '').map(audioOf)
}

export function needsDubbing(e: TimelineEntry, missing: ReadonlySet<string>): boolean {
  if (isMusic(e)) return false
  const a = audioOf(e)
  return a === '' || missing.has(a)
}
