import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { bufferedAhead, nudgeStuckPlayback } from './playNudge'

const ranges = (...r: [number, number][]) => ({ length: r.length, start: (i: number) => r[i][0], end: (i: number) => r[i][1] })

describe('a player held up with its data in hand', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it.each([
    [[[0, 7.5]], 0, 7.5],
    [[[0, 1.9], [31.9, 32]], 0.4, 1.5],
    [[[0.05, 10]], 0, 10], // starts a hair after the position
    [[[0, 1], [5, 9]], 3, 0], // in a gap
    [[], 0, 0],
  ] as [[number, number][], number, number][])('%j buffered at %d: %d s ahead', (r, at, want) => {
    expect(bufferedAhead(ranges(...r), at)).toBeCloseTo(want)
  })

  it('seeks in place only while it waits with enough buffered, and not after it is let go', () => {
    const seeks: number[] = []
    let time = 0.01
    const v = {
      paused: false, seeking: false, ended: false, readyState: 2, duration: 32, buffered: ranges([0, 1.5]),
      get currentTime() { return time },
      set currentTime(t: number) { seeks.push(t); time = t },
    } as unknown as HTMLVideoElement
    const stop = nudgeStuckPlayback(v)
    vi.advanceTimersByTime(2000)
    expect(seeks).toEqual([]) // still buffering for real
    ;(v as { buffered: unknown }).buffered = ranges([0, 32])
    vi.advanceTimersByTime(800)
    expect(seeks).toEqual([0.01])
    ;(v as { readyState: number }).readyState = 4 // playing again
    vi.advanceTimersByTime(2000)
    expect(seeks).toEqual([0.01])
    ;(v as { readyState: number }).readyState = 2
    stop()
    vi.advanceTimersByTime(2000)
    expect(seeks).toEqual([0.01])
  })
})
