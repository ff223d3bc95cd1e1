import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetBridgeForTesting } from '../../bridge'
import { envelope } from '../../testing/fakeBackend'
import { signInForTests } from '../../testing/fakeBackend'
import { installFakeNative } from '../../testing/fakeNative'
import { installChapterStore } from '../../writing/script/testChapters'
import { scriptItemsOf } from '../../writing/script/timelineModel'
import { useAlignment } from './align'
import { decideAlignment } from './alignPlan'
import { backendStyle, chapter, item, testContext } from './testVoice'

beforeEach(() => signInForTests())
afterEach(() => {
  vi.unstubAllGlobals()
  resetBridgeForTesting()
})

describe('alignment decisions', () => {
  const base = { highlight: false, nextVideoStart: null, isVideo: true }
  it.each([
    ['10 s picture, 6 s narration: both ends trimmed by 1.85 s', { start: 10, end: 20, voice: 6 }, { kind: 'shorten', start: 11.85, end: 18.15 }],
    ['5 s picture, 5.2 s narration: extended, no tail', { start: 0, end: 5, voice: 5.2 }, { kind: 'extend', end: 5.2 }],
    ['5 s picture, 4.9 s narration: aligned with the tail', { start: 0, end: 5, voice: 4.9 }, { kind: 'align', end: 5.2 }],
    ['highlight of 10 s, 6 s narration: kept', { start: 0, end: 10, voice: 6, highlight: true }, { kind: 'keep' }],
    ['runs past the next video entry: merged', { start: 0, end: 4, voice: 6, nextVideoStart: 4.5 }, { kind: 'merge', target: 6 }],
    ['ends before the next video entry: extended', { start: 0, end: 4, voice: 6, nextVideoStart: 7 }, { kind: 'extend', end: 6 }],
    ['followed by an image (no video start): extended', { start: 0, end: 4, voice: 6, nextVideoStart: null }, { kind: 'extend', end: 6 }],
  ])('%s', (_name, input, want) => {
    const got = decideAlignment({ ...base, ...input })
    expect(Object.keys(got).sort()).toEqual(Object.keys(want).sort())
    for (const [k, v] of Object.entries(want)) {
      if (typeof v === 'number') expect((got as unknown as Record<string, number>)[k]).toBeCloseTo(v, 9)
      else expect((got as unknown as Record<string, unknown>)[k]).toBe(v)
    }
  })
})

describe('smartAlign', () => {
  function setup(items: object[], lengths: Record<string, number>, native: Record<string, unknown> = {}) {
    const store = installChapterStore([chapter(0, items)], {
      'GET /desktop/video/analysis/storyboardList': () => envelope({ shots: [] }),
      'POST /desktop/style/synthesize': () => envelope({ audio_data: btoa('mp3'), audio_format: 'mp3' }),
    })
    const fake = installFakeNative({
      ConcatAudioFiles: (_d: unknown, _a: unknown, _b: unknown, out: unknown) => JSON.stringify({ success: true, filename: out }),
      SaveAudioFile: () => JSON.stringify({ success: true, url: 'http://media/x.mp3' }),
      ...native,
    })
    const { ctx } = testContext(store.chapters())
    const measured: string[] = []
    const measure = async (name: string) => {
      measured.push(name)
      return name.startsWith('merged_') ? lengths.merged ?? 0 : lengths[name] ?? 0
    }
    const a = useAlignment({ ctx, measure, projectStyle: async () => backendStyle, versionVoice: () => '', localIds: async () => new Set(), alertInsufficient: async () => undefined, now: () => 1000 })
    const saved = () => scriptItemsOf(store.chapters()[0].script)
    return { store, fake, ctx, a, saved, measured }
  }

  it('trims, extends, aligns, skips unreadable ones and writes the chapter once', async () => {
    const s = setup(
      [
        item('a', '00:00:10.000', '00:00:20.000', { audio: 'a.mp3' }),
        item('b', '00:00:20.000', '00:00:25.000', { audio: 'b.mp3' }),
        item('c', '00:00:30.000', '00:00:35.000', { audio: 'c.mp3' }),
        item('d', '00:00:40.000', '00:00:45.000', { audio: 'broken.mp3' }),
        item('e', '00:00:50.000', '00:00:60.000', { audio: 'e.mp3', highlight: 'true' }),
      ],
      { 'a.mp3': 6, 'b.mp3': 5.2, 'c.mp3': 4.9, 'e.mp3': 6 },
    )
    await s.a.smartAlign()
    expect(s.store.fetch.to('/desktop/chapter/save')).toHaveLength(1)
    expect(s.saved().map((i) => [i.clip_id, i.start, i.end])).toEqual([
      ['a', '00:00:11.850', '00:00:18.150'],
      ['b', '00:00:20.000', '00:00:25.200'],
      ['c', '00:00:30.000', '00:00:35.200'],
      ['d', '00:00:40.000', '00:00:45.000'],
      ['e', '00:00:50.000', '00:00:60.000'],
    ])
    expect(s.ctx.timeline.value[0].startSec).toBeCloseTo(11.85, 9)
    expect(s.ctx.aligning.value).toBe(false)
  })

  it('merges into one narration when it would run into the next video entry, never into an image', async () => {
    const s = setup(
      [
        item('a', '00:00:00.000', '00:00:04.000', { audio: 'a.mp3' }),
        item('b', '00:00:04.500', '00:00:08.000', { audio: 'b.mp3', highlight: 'true' }),
        item('c', '00:00:10.000', '00:00:12.000', { audio: 'c.mp3' }),
        { clip_id: 'img', type: 'image', text: '图', duration: 3 },
      ],
      { 'a.mp3': 6, merged: 9.5, 'c.mp3': 5 },
    )
    await s.a.smartAlign()
    const items = s.saved()
    expect(items.map((i) => i.clip_id)).toEqual(['a', 'c', 'img'])
    expect(items[0]).toMatchObject({ end: '00:00:09.500', text: '文a文b', audio: 'merged_a_1000.mp3', highlight: 'true' })
    expect(items[1]).toMatchObject({ end: '00:00:15.000' })
    expect(s.fake.calls.find((c) => c.name === 'ConcatAudioFiles')?.args).toEqual(['/p', 'a.mp3', 'b.mp3', 'merged_a_1000.mp3'])
    expect(s.ctx.timeline.value.map((e) => e.clip_id)).toEqual(['a', 'c', 'img'])
  })

  it('keeps narration made for the next entry when the merge is then skipped', async () => {
    const s = setup(
      [item('a', '00:00:00.000', '00:00:04.000', { audio: 'a.mp3' }), item('b', '00:00:04.500', '00:00:08.000')],
      { 'a.mp3': 6 },
      { ConcatAudioFiles: () => JSON.stringify({ success: false, error: '坏文件' }) },
    )
    await s.a.smartAlign()
    expect(s.saved().map((i) => [i.clip_id, i.audio ?? ''])).toEqual([
      ['a', 'a.mp3'],
      ['b', 'shot_b.mp3'],
    ])
    expect(s.ctx.timeline.value).toHaveLength(2)
  })

  it('ends without saving anything when the credit runs out during a merge', async () => {
    const s = setup([item('a', '00:00:00.000', '00:00:04.000', { audio: 'a.mp3' }), item('b', '00:00:04.500', '00:00:08.000')], { 'a.mp3': 6 })
    s.store.fetch.set('POST /desktop/style/synthesize', () => envelope(null, { success: false, code: 4023, message: '没钱了' }))
    await s.a.smartAlign()
    expect(s.store.fetch.to('/desktop/chapter/save')).toHaveLength(0)
    expect(s.ctx.aligning.value).toBe(false)
  })
})
