import { describe, expect, it } from 'vitest'
import {
  DEFAULT_SUBTITLE,
  buildClipRequest,
  dialoguesOf,
  flattenChapters,
  joinNearShots,
  musicTracks,
  narrationVolumeOf,
  sliceSharedNarration,
  sortRows,
  splitTextByShares,
  subtitleSettingsOf,
  timeTextSeconds,
  type ScriptRow,
} from './clipRequest'
import { createJobFollower, type JobEvent } from './jobEvents'

const chapter = (...clips: object[]) => ({ script: JSON.stringify(clips) })
const rows = (...clips: object[]) => flattenChapters([chapter(...clips)])
const v = (id: string, start: string, end: string, more: object = {}) => ({ clip_id: id, start, end, ...more })

function request(list: ScriptRow[], more: Partial<Parameters<typeof buildClipRequest>[0]> = {}) {
  const sorted = sortRows(list)
  joinNearShots(sorted.exported)
  sliceSharedNarration(sorted.exported)
  return buildClipRequest({
    inputPath: '/f.mp4',
    outputPath: '/o.mp4',
    rows: sorted.exported,
    tracks: musicTracks(sorted),
    subtitle: DEFAULT_SUBTITLE,
    narrationVolume: 100,
    output: { resolution: 'source', bitrate: 'auto', fps: 0, encoder: 'h264' },
    dialogues: [],
    ...more,
  }) as { shots: Record<string, unknown>[]; bgmTracks: Record<string, unknown>[]; subtitle: Record<string, unknown>; audioVolume: number; outputParams: Record<string, unknown> }
}

describe('time texts', () => {
  it.each([
    ['01:02:03.5', 3723.5],
    ['02:03', 123],
    ['12.25', 12.25],
    ['00:00:01,500', 1.5],
    ['1500000', 1500],
    [2_000_000, 2000],
    [999_999, 999_999],
    ['', NaN],
    ['abc', NaN],
    [null, NaN],
  ])('%j', (t, sec) => expect(timeTextSeconds(t)).toBe(sec))
})

describe('rows and the clip request', () => {
  it('joins shots less than 3 s apart, never at exactly 3 s or next to an ad', () => {
    const r = request(rows(v('a', '10', '20'), v('b', '21.5', '30'), v('c', '33', '40'), v('e', '41', '45', { type: 'ad', video_path: '/ad.mp4' })))
    expect(r.shots.map((s) => [s.clip_id, s.endSec, s.baseEndSec])).toEqual([
      ['a', 21.5, 20],
      ['b', 30, 0],
      ['c', 40, 0],
      ['e', 45, 0],
    ])
  })

  it('slices shared narration of a merged clip by the sub-shots before it', () => {
    const merged = {
      clip_id: 'm',
      text: '一，二，三，四，五。',
      audio: 'm.mp3',
      shots: [
        { shot_id: 's1', start: '0', end: '4' },
        { shot_id: 's2', start: '4', end: '9' },
        { shot_id: 's3', start: '9', end: '15' },
      ],
    }
    const r = request(rows(merged))
    expect(r.shots.map((s) => s.audioStartSec)).toEqual([0, 4, 9])
    expect(r.shots.map((s) => s.audio)).toEqual(['m.mp3', 'm.mp3', 'm.mp3'])
    expect(r.shots.map((s) => s.shot_id)).toEqual(['s1', 's2', 's3'])
  })

  it("a sub-shot's own narration is not offset", () => {
    const r = request(rows({ clip_id: 'm', audio: 'm.mp3', shots: [{ start: '0', end: '4' }, { start: '4', end: '8', audio: 'own.mp3' }, { start: '8', end: '12' }] }))
    expect(r.shots.map((s) => [s.audio, s.audioStartSec])).toEqual([['m.mp3', 0], ['own.mp3', 0], ['m.mp3', 8]])
  })

  it.each([
    ['一，二，三，四，五。', [4, 5, 6], ['一，', '二，三，', '四，五。']],
    ['一，二，三。', [0, 0, 0], ['一，', '二，', '三。']],
    ['没有标点', [1, 9], ['没有标点', '']],
    ['一，二。', [9, 1, 1], ['一，二。', '', '']],
  ])('text %s shared by %j', (text, lengths, parts) => expect(splitTextByShares(text, lengths)).toEqual(parts))

  it('places music markers over the rows up to the next marker', () => {
    const list = rows(
      { clip_id: 'b1', type: 'bgm', audio: 'bgm1.mp3' },
      v('a', '0', '10'),
      v('b', '20', '25'),
      { clip_id: 'b2', type: 'bgm', audio: 'bgm2.mp3', volume: 55.6 },
      { clip_id: 'b3', type: 'bgm', audio: 'bgm3.mp3' },
      v('c', '40', '42'),
      { clip_id: 'b4', type: 'bgm' },
    )
    const r = request(list)
    expect(r.bgmTracks).toEqual([
      { clip_id: 'b1', audio: 'bgm1.mp3', volume: 30, startSec: 0, endSec: 15 },
      { clip_id: 'b3', audio: 'bgm3.mp3', volume: 30, startSec: 15, endSec: 17 },
    ])
    expect(sortRows(list).skipped).toBe(1)
  })

  it('skips rows without valid times or sources and sizes image shots', () => {
    const list = rows(v('bad', '5', '5'), { clip_id: 'ad', type: 'ad', start: '0', end: '3' }, { clip_id: 'img', type: 'image', image_path: '/p.png' }, v('ok', '1', '2'))
    // The screen gives image rows their length before sorting.
    for (const r of list) if (r.type === 'image' && r.image_path) Object.assign(r, { startSec: 0, endSec: r.duration > 0 ? r.duration : 10 })
    const s = sortRows(list)
    expect(s.exported.map((r) => [r.clip_id, r.startSec, r.endSec])).toEqual([['img', 0, 10], ['ok', 1, 2]])
    expect(s.skipped).toBe(2)
  })

  it('sends whole numbers in every integer key and the mode\'s bottom offset', () => {
    const subtitle = subtitleSettingsOf({ subtitle_font_size: 23.6, subtitle_mode: 'video_zoom', subtitle_bottom_offset_zoom: 2.4, subtitle_mask_height: '7.5' })
    const r = request(rows(v('a', '0', '1')), { subtitle, narrationVolume: 55.5, output: { resolution: '720p', bitrate: 'auto', fps: 29.97, encoder: 'hevc' } })
    expect(r.subtitle).toMatchObject({ fontSize: 24, bottomOffset: 2, maskHeight: 8, subtitleMode: 'video_zoom', previewRefHeight: 360 })
    expect(r.audioVolume).toBe(56)
    expect(r.outputParams).toEqual({ resolution: '720p', bitrate: 'auto', fps: 30, encoder: 'hevc' })
    expect(r.outputParams).not.toHaveProperty('crf')
  })

  it('keeps the dialogue lines inside each shot, own lines first', () => {
    const film = dialoguesOf([{ subtitles: [{ appear_time: '00:00:12.000', content: '后' }, { appear_time: '00:00:03', content: '前' }, { appear_time: '5', content: '不算' }] }])
    expect(film).toEqual([{ appearSec: 3, content: '前' }, { appearSec: 12, content: '后' }])
    const r = request(rows(v('a', '0', '10'), v('b', '11', '20', { subtitle: [{ appear_time: '00:00:15', content: '自己的' }] })), { dialogues: film })
    // a is joined to b (gap 1 s) but its lines end at its own end.
    expect(r.shots.map((s) => s.dialogues)).toEqual([[{ appearSec: 3, content: '前' }], [{ appearSec: 15, content: '自己的' }]])
  })
})

describe('project settings', () => {
  it.each([
    [{}, { fontSize: 22, maskHeight: 0, videoZoomExtra: 35, bottomOffsetBlack: 4, bottomOffsetZoom: 3, previewRefHeight: 360, subtitleMode: 'black_bar', maskAuto: 1 }],
    [{ subtitle_font_size: 20 }, { fontSize: 22 }],
    [{ subtitle_font_size: 14 }, { fontSize: 22 }],
    [{ subtitle_font_size: '30' }, { fontSize: 30 }],
    [{ subtitle_bottom_offset: 6 }, { bottomOffsetBlack: 6 }],
    [{ subtitle_bottom_offset_black: 7, subtitle_bottom_offset: 6 }, { bottomOffsetBlack: 7 }],
    [{ subtitle_mask_auto: 0, subtitle_preview_ref_height: 0 }, { maskAuto: 0, previewRefHeight: 360 }],
  ])('%j', (p, expected) => expect(subtitleSettingsOf(p)).toMatchObject(expected))

  it.each([
    [0, 100],
    [null, 100],
    ['abc', 100],
    [150, 100],
    [-5, 100],
    [40, 40],
  ])('audio_volume %j gives %d', (vol, out) => expect(narrationVolumeOf(vol)).toBe(out))
})

describe('following one export job', () => {
  it('replays only the started id and ignores others afterwards', () => {
    const seen: JobEvent[] = []
    const f = createJobFollower((e) => seen.push(e))
    f.handle({ jobId: 'old', stage: 'done' })
    f.begin()
    f.handle({ jobId: 'old', done: true })
    f.handle({ jobId: 'new', done: true, failed: true })
    f.started('new')
    f.handle({ jobId: 'old', stage: 'segment' })
    f.handle({ jobId: 'new', stage: 'segment' })
    expect(seen).toEqual([{ jobId: 'new', done: true, failed: true }, { jobId: 'new', stage: 'segment' }])
  })
})
