import { describe, expect, it } from 'vitest'
import type { MaskDeps } from '../../analysis/subtitleMask'
import { subtitleMaskDetection } from './maskDetection'
import { narrationOffset, scrubSpan, subShotAt, timeAtPointer, trackFraction } from './scrubTrack'
import { draggedBandHeight } from './subtitleLayout'
import { entriesFromChapters } from './timelineModel'
import { previewAfterSelect, usePreviewMusic } from './usePreviewMusic'

const entries = (items: unknown[]) => entriesFromChapters([{ chapter_index: 0, script: JSON.stringify(items) }], () => 'x')

describe('the trim track', () => {
  it.each([
    ['the range as loaded', 5, 8, 5, { lo: 5, hi: 8 }],
    ['a start trimmed below the range widens it', 5, 8, 4.5, { lo: 4.5, hi: 8 }],
    ['no start: the range', 5, 8, null, { lo: 5, hi: 8 }],
    ['an empty range is 0.1 s long', 0, 0, null, { lo: 0, hi: 0.1 }],
    ['a start past the range end still spans 0.1 s', 3, 3, 3, { lo: 3, hi: 3.1 }],
  ])('%s', (_n, lo, hi, start, want) => {
    const span = scrubSpan(lo, hi, start)
    expect(span.lo).toBe(want.lo)
    expect(span.hi).toBeCloseTo(want.hi, 9)
  })

  // a track from x=100, 200 px wide, over 2..12 s
  const span = { lo: 2, hi: 12 }
  it.each([
    [100, 2],
    [200, 7],
    [300, 12],
    [150.2, 4.51],
    [40, 2],
    [900, 12],
  ])('pointer at x=%s is %s s', (x, t) => {
    expect(timeAtPointer(x, 100, 200, span)).toBe(t)
  })

  it('time and position agree both ways; a track without width gives its start', () => {
    for (const t of [2, 3.25, 7, 11.9, 12]) expect(timeAtPointer(100 + trackFraction(t, span) * 200, 100, 200, span)).toBeCloseTo(t, 3)
    expect([trackFraction(0, span), trackFraction(20, span), trackFraction(null, span)]).toEqual([0, 1, 0])
    expect(timeAtPointer(150, 100, 0, span)).toBe(2)
  })

  const merged = entries([
    {
      shots: [
        { shot_id: 'S1', start: '00:00:02.000', end: '00:00:04.000' },
        { shot_id: 'S2', start: '00:00:06.000', end: '00:00:09.000' },
        { shot_id: 'S3', start: '00:00:20.000', end: '00:00:21.000' },
      ],
    },
  ])[0]
  it.each([
    [3, 0],
    [4, 0], // S1's end: none holds it, S1 is nearest
    [6, 1],
    [8.99, 1],
    [14, 1], // in the gap, 5 s after S2 and 6 s before S3
    [16, 2],
    [0, 0],
    [30, 2],
  ])('a seek to %s s selects sub-shot %s', (t, k) => {
    expect(subShotAt(merged, t)).toBe(k)
  })

  it.each([
    ['inside the narration', 2, 5, 6, 3],
    ['at its start', 2, 2, 6, 0],
    ['at its end: past it', 2, 8, 6, null],
    ['before the entry', 2, 1, 6, null],
    ['narration length unknown', 2, 3, 0, null],
    ['entry without a start', null, 3, 6, null],
  ])('%s', (_n, start, t, len, want) => {
    expect(narrationOffset(start, t, len)).toBe(want)
  })
})

describe('dragging the band edge', () => {
  it.each([
    ['up by a tenth of the picture adds 10', 20, 26, 260, 30],
    ['down lowers it', 20, -13, 260, 15],
    ['rounded', 8, 1, 260, 8],
    ['never above 100', 90, 200, 260, 100],
    ['never below 0', 5, -100, 260, 0],
    ['no picture height: unchanged', 12, 40, 0, 12],
  ])('%s', (_n, atPress, up, picture, want) => {
    expect(draggedBandHeight(atPress, up, picture)).toBe(want)
  })
})

describe('a music preview following the selection', () => {
  // 0 music, 1 shot, 2 music, 3 shot, 4 shot, 5 music, 6 shot
  const list = entries([{ clip_id: 'g0', type: 'bgm' }, { clip_id: 'a' }, { clip_id: 'g2', type: 'bgm' }, { clip_id: 'b' }, { clip_id: 'c' }, { clip_id: 'g5', type: 'bgm' }, { clip_id: 'd' }])
  it.each([
    ['down past a music entry starts it', 0, 3, 'g2'],
    ['down onto a music entry starts that one', 0, 5, 'g5'],
    ['down to the nearest of two', 0, 6, 'g5'],
    ['down without music in between keeps playing', 2, 4, undefined],
    ['up to a music entry starts it', 5, 2, 'g2'],
    ['up: the first music entry from the selection', 5, 0, 'g0'],
    ['up without music in between stops', 5, 3, null],
    ['the playing entry itself changes nothing', 2, 2, undefined],
    ['a playing entry gone from the list changes nothing', -1, 3, undefined],
  ])('%s', (_n, playing, selected, want) => {
    const r = previewAfterSelect(list, playing, selected)
    expect(r === null || r === undefined ? r : r.clip_id).toBe(want)
  })
})

class FakeAudio {
  volume = 1
  paused = true
  loop = false
  src = ''
  currentTime = 0
  onended: (() => void) | null = null
  async play() {
    this.paused = false
  }
  pause() {
    this.paused = true
  }
}

describe("a music entry's own preview", () => {
  const list = () => entries([{ clip_id: 'g0', type: 'bgm', volume: 50 }, { clip_id: 'a' }, { clip_id: 'g2', type: 'bgm', volume: 20 }, { clip_id: 'b' }])
  function setup(addresses: Record<string, string> = { g0: 'u0', g2: 'u2' }) {
    const made: FakeAudio[] = []
    const notices: string[] = []
    const m = usePreviewMusic(
      async (e) => addresses[e.clip_id] ?? '',
      () => {
        const a = new FakeAudio()
        made.push(a)
        return a as unknown as HTMLAudioElement
      },
    )
    return { m, made, notices, notice: (_k: string, t: string) => void notices.push(t) }
  }

  it('moves to the music entry a selection passes and plays it at its volume', async () => {
    const t = setup()
    const l = list()
    await t.m.togglePreview(l[0], t.notice)
    await t.m.followSelection(l, 3, t.notice)
    expect([t.m.previewId.value, t.made.map((a) => [a.src, a.paused, a.volume])]).toEqual([
      'g2',
      [
        ['u0', true, 0.5],
        ['u2', false, 0.2],
      ],
    ])
    // the volume changed in the panel reaches the playing preview at once
    l[2].volume = 70
    t.m.volumeChanged(l[2])
    expect(t.made[1].volume).toBe(0.7)
    await t.m.togglePreview(l[2], t.notice)
    expect([t.m.previewId.value, t.made[1].paused]).toEqual(['', true])
  })

  it('warns without an address and stops on a failed start', async () => {
    const none = setup({})
    await none.m.togglePreview(list()[0], none.notice)
    const failing = setup()
    const refuse = async () => {
      throw new Error('NotAllowedError')
    }
    const m = usePreviewMusic(
      async () => 'u0',
      () => Object.assign(new FakeAudio(), { play: refuse }) as unknown as HTMLAudioElement,
    )
    await m.togglePreview(list()[0], failing.notice)
    expect([none.notices, failing.notices, m.previewId.value]).toEqual([['该 BGM 分镜缺少音频地址'], ['BGM 播放失败'], ''])
  })
})

describe('the subtitle mask detection of the regeneration', () => {
  function deps(answer: unknown, updated = true, times = ['0:10', '0:20', '0:30']): MaskDeps {
    return {
      projectDetail: async () => ({ success: true, project: { file_info: JSON.stringify({ path: '/f.mp4' }) } }),
      fetchScenes: async () => [{ subtitles: times.map((t) => ({ appear_time: t })) }],
      token: async () => 'tok',
      apiBase: 'http://b',
      callApp: async () => JSON.stringify(answer),
      updateProject: async () => ({ success: updated }),
      random: () => 0,
    }
  }
  const hit = { success: true, position: 85, maskPercent: 15, frames: 1, positions: [85] }
  it.each([
    ['a hit that is stored', deps(hit), true],
    ['a hit the back end refuses', deps(hit, false), false],
    ['a miss', deps({ success: false, log: '无' }), false],
    ['too few dialogue times', deps(hit, true, ['0:10']), false],
  ])('%s: wrote = %s', async (_n, d, want) => {
    const logs: [string, string][] = []
    const wrote = await subtitleMaskDetection(() => d)({ projectCode: 'P', projectId: 1, log: (level, text) => logs.push([level, text]) })
    expect(wrote).toBe(want)
    expect(logs[0]).toEqual(['info', '【字幕检测】开始基于识别结果时间戳识别字幕位置'])
  })
})
