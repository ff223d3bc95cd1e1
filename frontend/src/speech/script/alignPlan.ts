// The alignment's decision for one entry, given its picture times and its narration length.
export const TAIL = 0.3

export type AlignDecision =
  | { kind: 'shorten'; start: number; end: number }
  | { kind: 'extend'; end: number }
  | { kind: 'merge'; target: number }
  | { kind: 'keep' } // a highlight entry keeps its picture
  | { kind: 'align'; end: number }

export interface AlignInput {
  start: number
  end: number
  voice: number // > 0
  highlight: boolean
  // the next entry is a video entry like this one and starts at nextStart (null: none or untimed)
  nextVideoStart: number | null
  isVideo: boolean
}

export function decideAlignment(a: AlignInput): AlignDecision {
  const len = a.end - a.start
  if (a.voice + TAIL < len && !a.highlight) {
    const excess = len - (a.voice + TAIL)
    return { kind: 'shorten', start: a.start + excess / 2, end: a.end - excess / 2 }
  }
  if (len < a.voice) {
    const target = a.start + a.voice
    if (a.isVideo && a.nextVideoStart !== null && target > a.nextVideoStart) return { kind: 'merge', target }
    return { kind: 'extend', end: target }
  }
  if (a.highlight) return { kind: 'keep' }
  return { kind: 'align', end: a.start + a.voice + TAIL }
}

export function isHighlight(v: unknown): boolean {
  return v === true || v === 'true'
}

export function isVideoEntry(e: { type?: unknown }): boolean {
  return e.type !== 'bgm' && e.type !== 'ad' && e.type !== 'image'
}
