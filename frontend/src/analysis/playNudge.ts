// WebKit may pause a film "for buffering" and, when the rest of the file arrives before the pause
// ends, never resume: the element waits with the data in hand. A player that waits while what
// it needs next is buffered is nudged with a seek to where it stands.

interface Ranges {
  readonly length: number
  start(i: number): number
  end(i: number): number
}

// Seconds buffered without a gap from `at` on.
export function bufferedAhead(ranges: Ranges, at: number): number {
  for (let i = 0; i < ranges.length; i++) {
    // a range that starts a hair after the position still holds it (frame and packet rounding)
    if (ranges.start(i) <= at + 0.1 && ranges.end(i) > at) return ranges.end(i) - at
  }
  return 0
}

const AHEAD = 3 // seconds that let any engine play on
const CHECK_MS = 250
const CHECKS = 3 // consecutive looks at a held-up player before the nudge
const HAVE_FUTURE_DATA = 3 // the media element's ready state

// Watches `v` until the returned function is called.
export function nudgeStuckPlayback(v: HTMLVideoElement): () => void {
  let held = 0
  const timer = setInterval(() => {
    const want = Math.min(AHEAD, (Number.isFinite(v.duration) ? v.duration : Infinity) - v.currentTime) - 0.05
    const stuck = !v.paused && !v.seeking && !v.ended && v.readyState < HAVE_FUTURE_DATA && bufferedAhead(v.buffered, v.currentTime) >= want
    held = stuck ? held + 1 : 0
    if (held >= CHECKS) {
      held = 0
      v.currentTime = v.currentTime
    }
  }, CHECK_MS)
  return () => clearInterval(timer)
}
