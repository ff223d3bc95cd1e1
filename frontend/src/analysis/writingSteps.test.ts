import { describe, expect, it } from 'vitest'
import { alignProgress, dubbingProgress } from './writingSteps'

describe('the smart edit as the one-click run shows it', () => {
  it.each([
    [0, 5],
    [60, 32],
    [100, 50],
    [150, 50],
    ['abc', 5],
  ])('dubbing at %s %% shows %s', (batch, shown) => expect(dubbingProgress(batch)).toBe(shown))

  it.each([
    [0, 55],
    [30, 70],
    [80, 95],
    [500, 95],
  ])('aligning for %s s shows %s', (seconds, shown) => expect(alignProgress(seconds)).toBe(shown))
})
