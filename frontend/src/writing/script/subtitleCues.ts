// What the preview shows and hears: narration cut into timed cues, when the film plays on into
// the next entry or sub-shot, when the film's own sound follows the narration, music volumes,
// and narration addresses built from bare file names only.
import { isAdvert, isImage, isTimed } from './entryEditing'
import { isMusic, type TimelineEntry } from './timelineModel'

export interface Cue {
  text: string
  charCount: number
  startSec: number
  endSec: number
}

const MARKS = '，。！？；、,.!?;:：'
const PIECE = new RegExp(`[^${MARKS}]+[${MARKS}]?|[${MARKS}]`, 'gu')
// U+3001–U+303F, U+FF00–U+FFEF and every punctuation character
const STRIP = /[\u3001-\u303f\uff00-\uffef]|\p{P}/gu

function cleaned(t: string): string {
  return t.replace(STRIP, '')
}

export function subtitleCues(text: string, length: number): Cue[] {
  const raw = (text.match(PIECE) ?? []).map((p) => p.trim()).filter((p) => p !== '')
  const pieces = raw.length > 0 ? raw : [text]
  const shown = pieces.map(cleaned)
  const counts = shown.map((s) => [...s].length)
  const total = counts.reduce((a, b) => a + b, 0)
  const len = typeof length === 'number' && Number.isFinite(length) && length > 0 ? length : 0
  if (total === 0) return [{ text: cleaned(text), charCount: 0, startSec: 0, endSec: len }]
  if (len === 0) return shown.map((s, i) => ({ text: s, charCount: counts[i], startSec: 0, endSec: 0 }))
  const out: Cue[] = []
  let before = 0
  shown.forEach((s, i) => {
    const after = before + counts[i]
    out.push({ text: s, charCount: counts[i], startSec: (before / total) * len, endSec: i === shown.length - 1 ? len : (after / total) * len })
    before = after
  })
  return out
}

// The cue to show at time t: the one holding it, else the last one when it ends above 0.
export function cueAt(cues: readonly Cue[], t: number): Cue | null {
  const hit = cues.find((c) => t >= c.startSec && t < c.endSec)
  if (hit) return hit
  const last = cues[cues.length - 1]
  return last && last.endSec > 0 ? last : null
}

export const CONTINUE_GAP_SEC = 3

// A next start 0 to 3 s after the current end plays on (3 excluded).
export function playsOn(currentEnd: number, nextStart: number): boolean {
  const gap = nextStart - currentEnd
  return gap >= 0 && gap < CONTINUE_GAP_SEC
}

// The start the film keeps playing to in play-all, or null when the next entry needs a seek.
export function continuationTarget(entries: readonly TimelineEntry[], index: number): number | null {
  const cur = entries[index]
  if (!cur || !isTimed(cur) || isImage(cur) || typeof cur.endSec !== 'number') return null
  let next: TimelineEntry | undefined
  for (let i = index + 1; i < entries.length; i++) {
    if (!isMusic(entries[i])) {
      next = entries[i]
      break
    }
  }
  if (!next || isAdvert(next) || isImage(next) || typeof next.startSec !== 'number') return null
  return playsOn(cur.endSec, next.startSec) ? next.startSec : null
}

// Within a merged entry: the next sub-shot plays on when it starts 0 to 3 s later, else seeks.
export function subShotNeedsSeek(entry: TimelineEntry, sub: number): boolean {
  const a = entry.shots?.[sub]
  const b = entry.shots?.[sub + 1]
  if (!a || !b || typeof a.endSec !== 'number' || typeof b.startSec !== 'number') return true
  return !playsOn(a.endSec, b.startSec)
}

// The film's own sound after the narration: highlights (and adverts) whose picture outlasts the
// narration by more than 3 s.
export function filmSoundAfterNarration(entry: TimelineEntry, pictureSec: number, narrationSec: number): boolean {
  if (isImage(entry)) return false
  if (entry.highlight !== 'true' && !isAdvert(entry)) return false
  return pictureSec > 0 && narrationSec > 0 && pictureSec > narrationSec + CONTINUE_GAP_SEC
}

export function isSilentHighlight(entry: TimelineEntry): boolean {
  return entry.highlight === 'true' && isTimed(entry) && entry.text.trim() === ''
}

// Play-all music volume: the entry's "volume" (default 30) / 100 within 0..1, 0 counting as 0.3.
export function musicTarget(volume: unknown): number {
  const n = volume === undefined || volume === null || volume === '' ? 30 : Number(volume)
  const v = Math.min(1, Math.max(0, Number.isFinite(n) ? n / 100 : 0.3))
  return v === 0 ? 0.3 : v
}

// Only a bare file name becomes a path inside the project's audio folder.
export function isBareAudioName(name: unknown): name is string {
  return typeof name === 'string' && name !== '' && name !== '.' && name !== '..' && !/[\\/]/.test(name) && !name.includes('\0') && !/^[A-Za-z]:/.test(name)
}

export function narrationPath(projectDir: string, audio: unknown): string | null {
  if (!projectDir || !isBareAudioName(audio)) return null
  return `${projectDir}/audio/${audio}`.replace(/\\/g, '/')
}

export function withStamp(address: string, now: number): string {
  return `${address}${address.includes('?') ? '&' : '?'}_t=${now}`
}
