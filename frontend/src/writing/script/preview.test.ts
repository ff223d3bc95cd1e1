import { describe, expect, it } from 'vitest'
import { reuseDubbing, snapshotOf, type OldEntry } from './reuseDubbing'
import { centredBlackOffset, DEFAULT_SETTINGS, layoutOver, settingsFromRecord, settingsUpdate, textHeight } from './subtitleLayout'
import { continuationTarget, cueAt, filmSoundAfterNarration, musicTarget, narrationPath, subShotNeedsSeek, subtitleCues } from './subtitleCues'
import { entriesFromChapters } from './timelineModel'
import { changedCopies, changedKey, useCopyChanged } from './useCopyChanged'

const entries = (items: unknown[]) => entriesFromChapters([{ chapter_index: 0, script: JSON.stringify(items) }], () => 'x')

describe('cues', () => {
  it('cuts at the marks and times pieces by their characters', () => {
    expect(subtitleCues('你好，世界！再见', 8)).toEqual([
      { text: '你好', charCount: 2, startSec: 0, endSec: 8 * (2 / 6) },
      { text: '世界', charCount: 2, startSec: 8 * (2 / 6), endSec: 8 * (4 / 6) },
      { text: '再见', charCount: 2, startSec: 8 * (4 / 6), endSec: 8 },
    ])
  })
  it.each([
    ['no punctuation: one cue for the whole length', '一路向前不回头', 5, [{ text: '一路向前不回头', charCount: 7, startSec: 0, endSec: 5 }]],
    ['only punctuation: one cue with an empty text', '，。！', 5, [{ text: '', charCount: 0, startSec: 0, endSec: 5 }]],
    ['unknown length: all from 0 to 0', '甲，乙', 0, [{ text: '甲', charCount: 1, startSec: 0, endSec: 0 }, { text: '乙', charCount: 1, startSec: 0, endSec: 0 }]],
  ])('%s', (_n, text, len, want) => {
    expect(subtitleCues(text, len)).toEqual(want)
  })
  it('shows the last cue past the end, nothing when it ends at 0', () => {
    expect(cueAt(subtitleCues('甲，乙', 2), 5)?.text).toBe('乙')
    expect(cueAt(subtitleCues('甲', 0), 1)).toBeNull()
  })
})

describe('playing on', () => {
  it.each([
    [0, 4],
    [2.9, 6.9],
    [3, null],
    [-0.5, null],
  ])('a next start %s s after the end: target %s', (gap, want) => {
    const list = entries([
      { shot_id: 'S1', start: '00:00:01.000', end: '00:00:04.000' },
      { type: 'bgm' },
      { shot_id: 'S2', start: `${4 + gap}`, end: '00:00:20.000' },
    ])
    expect(continuationTarget(list, 0)).toBe(want)
  })
  it('an advert next never continues', () => {
    expect(continuationTarget(entries([{ start: '1', end: '4' }, { type: 'ad', start: '4' }]), 0)).toBeNull()
  })
  it.each([
    [2, false],
    [4, true],
  ])('sub-shots %s s apart: seek %s', (gap, seek) => {
    const [m] = entries([{ shots: [{ shot_id: 'a', start: '1', end: '3' }, { shot_id: 'b', start: `${3 + gap}`, end: '12' }] }])
    expect(subShotNeedsSeek(m, 0)).toBe(seek)
  })
})

describe('film sound after the narration', () => {
  const [high] = entries([{ highlight: 'true', text: '解说', start: '0', end: '10' }])
  it.each([
    [6, true],
    [7.5, false],
  ])('a 10 s highlight with a %s s narration: %s', (narration, want) => {
    expect(filmSoundAfterNarration(high, 10, narration)).toBe(want)
  })
  it('not for a plain entry or an image', () => {
    expect(filmSoundAfterNarration({ ...high, highlight: 'false' }, 10, 6)).toBe(false)
    expect(filmSoundAfterNarration({ ...high, type: 'image' }, 10, 6)).toBe(false)
  })
  it.each([
    [undefined, 0.3],
    [0, 0.3],
    [50, 0.5],
    [250, 1],
    ['abc', 0.3],
  ])('music volume %s plays at %s', (v, want) => {
    expect(musicTarget(v)).toBe(want)
  })
  it.each([
    ['a.mp3', '/p/audio/a.mp3'],
    ['../x.mp3', null],
    ['sub/a.mp3', null],
    ['C:x.mp3', null],
    ['..', null],
    ['', null],
  ])('narration %j becomes %s', (name, want) => {
    expect(narrationPath('/p', name)).toBe(want)
  })
})

describe('subtitle settings', () => {
  it('an empty record keeps every default', () => {
    expect(settingsFromRecord({})).toEqual(DEFAULT_SETTINGS)
  })
  it.each([
    ['font 20 shows 22', { subtitle_font_size: 20 }, { subtitle_font_size: 22 }],
    ['an older record: its offset is the black one, zoom 3', { subtitle_bottom_offset: 6 }, { subtitle_bottom_offset_black: 6, subtitle_bottom_offset_zoom: 3 }],
    ['explicit offsets win', { subtitle_bottom_offset: 6, subtitle_bottom_offset_black: 9, subtitle_bottom_offset_zoom: 5 }, { subtitle_bottom_offset_black: 9, subtitle_bottom_offset_zoom: 5 }],
    ['bad numbers: defaults, the band 0', { subtitle_mask_height: 'x', video_zoom_extra: 'y', audio_volume: 'z' }, { subtitle_mask_height: 0, video_zoom_extra: 35, audio_volume: 100 }],
    ['mode and auto', { subtitle_mode: 'other', subtitle_mask_auto: '0' }, { subtitle_mode: 'black_bar', subtitle_mask_auto: 0 }],
    ['volume clamped, empty colour ignored', { audio_volume: 140, subtitle_font_color: '' }, { audio_volume: 100, subtitle_font_color: '#FFFFFF' }],
  ])('%s', (_n, rec, want) => {
    expect(settingsFromRecord(rec)).toMatchObject(want)
  })
  it('the update carries the current mode offset and all twelve fields', () => {
    const u = settingsUpdate({ ...DEFAULT_SETTINGS, subtitle_mode: 'video_zoom' })
    expect(Object.keys(u)).toHaveLength(12)
    expect(u.subtitle_bottom_offset).toBe(3)
  })
  it('centring: a 20 % band of 400 px with one 22 px line gives 6', () => {
    expect(centredBlackOffset(20, 400, 711, 22, '你好')).toEqual({ offset: 6, block: 33 })
    expect(centredBlackOffset(5, 400, 711, 22, '')).toEqual({ offset: 0, block: 33 })
  })
  it('text wraps at 0.92 of the width, wide characters one font size', () => {
    expect(textHeight('一二三四五', 20, 100)).toBe(60) // wrap 92: four fit, the fifth wraps
    expect(textHeight('abcdefghij', 20, 100)).toBe(60)
    expect(textHeight('甲\n乙', 20, 1000)).toBe(60)
  })
  it('band and subtitle place in the black-band mode', () => {
    const l = layoutOver({ ...DEFAULT_SETTINGS, subtitle_mask_height: 10, subtitle_bottom_offset_black: 5 }, 500, { width: 711, height: 400 })
    expect(l).toEqual({ bandPx: 40, scale: 1, subtitleBottomPx: 50 + 20 })
  })
})

describe('reuse of dubbing', () => {
  const old = (o: Partial<OldEntry>): OldEntry => ({ type: 'video', shot_id: '', text: '', start_time: '', end_time: '', audio: '', highlight: 'false', subtitle: null, shots: null, ...o })
  it('same narration in order: two new items take two old files, a third none', () => {
    const olds = [old({ text: '他走了。', audio: 'a.mp3', shot_id: 'S1', start_time: '00:00:01.000' }), old({ text: '他走了', audio: 'b.mp3' })]
    const items = [{ text: '他 走了！' }, { text: '他走了' }, { text: '他走了' }] as Record<string, unknown>[]
    expect(reuseDubbing(items, olds)).toBe(2)
    expect(items.map((i) => i.audio)).toEqual(['a.mp3', 'b.mp3', undefined])
    expect([items[0].shot_id, items[0].start]).toEqual(['S1', '00:00:01.000'])
  })
  it('shapes differ: only the highlight mark comes over', () => {
    const olds = [old({ text: '甲', audio: 'a.mp3', highlight: 'true', subtitle: [{ content: 'x' }], shots: [{ shot_id: 'S1', start: '', end: '', audio: '', highlight: 'false' }] })]
    const items = [{ text: '甲', shot_id: 'S9' }] as Record<string, unknown>[]
    reuseDubbing(items, olds)
    expect(items[0]).toEqual({ text: '甲', shot_id: 'S9', audio: 'a.mp3', highlight: 'true' })
  })
  it('adverts are not candidates; snapshots copy sub-shots', () => {
    expect(reuseDubbing([{ text: '甲' }], [old({ type: 'ad', text: '甲', audio: 'a.mp3' })])).toBe(0)
    const [m] = entries([{ text: 't', shots: [{ shot_id: 'a', start: '1', end: '2', audio: 'x.mp3' }] }])
    expect(snapshotOf(m).shots).toEqual([{ shot_id: 'a', start: '1', end: '2', audio: 'x.mp3', highlight: 'false' }])
  })
})

describe('copy-changed warning', () => {
  const chapters = [
    { chapter_index: 0, title: ' 一 ', script: '[1]', script_source: '雨夜。他走了。', summary: '雨夜。 他走了。' },
    { chapter_index: 1, title: '', script: '[1]', script_source: '甲。', summary: '甲。乙。' },
    { chapter_index: 2, script: '', script_source: 'x', summary: 'y' },
  ]
  it('white space is no change; the key names chapter and copy', () => {
    const list = changedCopies(chapters)
    expect(list.map((c) => [c.chapter_index, c.title])).toEqual([[1, '第 2 段']])
    expect(changedKey(list)).toBe('1:甲。乙。')
  })
  it('after 忽略 the same difference stays silent until the copy changes again', () => {
    const w = useCopyChanged({ active: () => true, busy: () => false, regenerate: () => {} })
    w.check(chapters)
    expect(w.visible.value).toBe(true)
    w.ignore()
    w.check(chapters)
    expect(w.visible.value).toBe(false)
    w.check([{ ...chapters[1], summary: '甲。丙。' }])
    expect(w.visible.value).toBe(true)
  })
})
