// The trim track under the preview: the span it covers, pointer positions turned into film
// times and back, and the sub-shot a time falls in.
import { MIN_SPAN } from './entryEditing'
import type { TimelineEntry } from './timelineModel'

export interface ScrubSpan {
  lo: number
  hi: number
}

function finite(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v)
}

// From the lower of the range start and the edited start to the range end, at least 0.1 s long.
export function scrubSpan(rangeLo: number, rangeHi: number, start: number | null): ScrubSpan {
  const lo = finite(start) ? Math.min(rangeLo, start) : rangeLo
  return { lo, hi: Math.max(rangeHi, lo + MIN_SPAN) }
}

// The film time under a pointer at clientX over a track drawn from `left` with `width` pixels.
export function timeAtPointer(clientX: number, left: number, width: number, span: ScrubSpan): number {
  if (!(width > 0)) return span.lo
  const f = Math.min(1, Math.max(0, (clientX - left) / width))
  return Math.round((span.lo + f * (span.hi - span.lo)) * 1000) / 1000
}

// Where a time sits on the track, 0 to 1.
export function trackFraction(t: number | null, span: ScrubSpan): number {
  if (!finite(t) || span.hi <= span.lo) return 0
  return Math.min(1, Math.max(0, (t - span.lo) / (span.hi - span.lo)))
}

// The sub-shot holding t, else the nearest one (by its distance to t); -1 without sub-shots.
export function subShotAt(e: TimelineEntry, t: number): number {
  const shots = e.shots ?? []
  let best = -1
  let bestGap = Infinity
  for (let k = 0; k < shots.length; k++) {
    const a = shots[k].startSec
    const b = shots[k].endSec
    if (!finite(a) || !finite(b)) continue
    if (t >= a && t < b) return k
    const gap = t < a ? a - t : t - b
    if (gap < bestGap) {
      best = k
      bestGap = gap
    }
  }
  return best
}

// Where a seek lands relative to the narration: inside it (with the narration's offset) or not.
export function narrationOffset(entryStart: number | null, t: number, narrationLength: number): number | null {
  if (!finite(entryStart) || !(narrationLength > 0)) return null
  const off = t - entryStart
  return off >= 0 && off < narrationLength ? off : null
}
