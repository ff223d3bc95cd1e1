import { afterEach, describe, expect, it } from 'vitest'
import { resetBridgeForTesting } from '../../bridge'
import { installFakeNative } from '../../testing/fakeNative'
import { chainAudioFiles } from './chainAudio'
import { withChapterQueue } from '../../writing/script/chapterQueue'

afterEach(() => resetBridgeForTesting())

describe('chainAudioFiles', () => {
  it('joins pairwise, names the last step merged_{id}.mp3 and deletes only its temporaries', async () => {
    const fake = installFakeNative({
      ConcatAudioFiles: (_dir: unknown, _a: unknown, _b: unknown, out: unknown) => JSON.stringify({ success: true, filename: out }),
      DeleteAudioFile: () => JSON.stringify({ success: true }),
    })
    const r = await chainAudioFiles('/p', ['a.mp3', 'b.mp3', 'c.mp3'], 'x1', 'step')
    expect(r).toEqual({ ok: true, name: 'merged_x1.mp3' })
    expect(fake.calls.map((c) => [c.name, ...c.args.slice(1)])).toEqual([
      ['ConcatAudioFiles', 'a.mp3', 'b.mp3', 'merged_x1_step1.mp3'],
      ['ConcatAudioFiles', 'merged_x1_step1.mp3', 'c.mp3', 'merged_x1.mp3'],
      ['DeleteAudioFile', 'merged_x1_step1.mp3'],
    ])
  })

  it('stops at the failing step with its error and deletes nothing', async () => {
    let n = 0
    const fake = installFakeNative({
      ConcatAudioFiles: (_d: unknown, _a: unknown, _b: unknown, out: unknown) =>
        JSON.stringify(++n === 2 ? { success: false, error: 'bad input' } : { success: true, filename: out }),
      DeleteAudioFile: () => JSON.stringify({ success: true }),
    })
    const r = await chainAudioFiles('/p', ['a.mp3', 'b.mp3', 'c.mp3'], 'x2', 'tmp')
    expect(r).toEqual({ ok: false, step: 2, error: 'bad input' })
    expect(fake.names()).not.toContain('DeleteAudioFile')
  })
})

describe('withChapterQueue', () => {
  it('runs jobs one after another in call order, a failure not blocking the next', async () => {
    const order: string[] = []
    const slow = withChapterQueue(async () => {
      order.push('a start')
      await new Promise((r) => setTimeout(r, 20))
      order.push('a end')
      throw new Error('a failed')
    })
    const fast = withChapterQueue(async () => {
      order.push('b')
      return 2
    })
    await expect(slow).rejects.toThrow('a failed')
    await expect(fast).resolves.toBe(2)
    expect(order).toEqual(['a start', 'a end', 'b'])
  })
})
