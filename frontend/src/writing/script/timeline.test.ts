import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { signInForTests } from '../../testing/fakeBackend'
import { findItemIndex, updateChapterItem, versionContentOf } from './chapterApi'
import { formatScriptTime, parseScriptTime } from './scriptTime'
import { installChapterStore } from './testChapters'
import { allShotsHaveAudio, entriesFromChapters, renumber } from './timelineModel'

beforeEach(() => signInForTests())
afterEach(() => vi.unstubAllGlobals())

describe('time texts', () => {
  it.each([
    [0, '00:00:00.000'],
    [62.5, '00:01:02.500'],
    [3723.0456, '01:02:03.046'],
    [59.9996, '00:01:00.000'],
    [-3, '00:00:00.000'],
    [NaN, '00:00:00.000'],
    [Infinity, '00:00:00.000'],
  ])('%s seconds are written %s', (s, want) => {
    expect(formatScriptTime(s)).toBe(want)
  })

  it.each([
    ['01:02', 62],
    ['1:02:03.5', 3723.5],
    ['00:00:01.250', 1.25],
    ['12.5', 12.5],
    ['1500000', 1500],
    ['1000000', 1000000],
    ['', null],
    ['  ', null],
    ['ab', null],
    ['1:2:3:4', null],
    ['1::2', null],
  ])('%j reads %s', (t, want) => {
    expect(parseScriptTime(t)).toBe(want)
  })
})

describe('timeline entries from chapters', () => {
  let n = 0
  const makeId = () => `new-${++n}`
  beforeEach(() => (n = 0))

  it('broken chapters add nothing; the others load in answer order', () => {
    const entries = entriesFromChapters(
      [
        { chapter_index: 2, script: JSON.stringify([{ clip_id: 'c1', shot_id: 7, text: '甲', start: '00:01', end: '00:03.5', audio: 'a.mp3', extra: { k: 1 } }]) },
        { chapter_index: 0, script: '[]' },
        { chapter_index: 1, script: '' },
        { chapter_index: 3, script: 'not json' },
        { chapter_index: 4, script: '{"a":1}' },
        { chapter_index: 'x', script: JSON.stringify([{ shot_id: 'S9', clip_id: 42 }, { type: 'image', image_path: '/i.png' }, { type: 'image', duration: 4 }]) },
      ],
      makeId,
    )
    expect(entries.map((e) => [e.clip_id, e.chapter_index, e.local_index, e.startSec, e.endSec])).toEqual([
      ['c1', 2, 0, 1, 3.5],
      ['new-1', -1, 0, null, null],
      ['new-2', -1, 1, 0, 10],
      ['new-3', -1, 2, 0, 4],
    ])
    expect(entries[0]).toMatchObject({ shot_id: '7', text: '甲', start_time: '00:01', end_time: '00:03.5', extra: { k: 1 }, shots: null })
    expect(entries[1]).toMatchObject({ shot_id: 'S9', text: '', start_time: '', end_time: '' })
  })

  it('a merged entry gets sub-shots with their seconds and defaults', () => {
    const [e] = entriesFromChapters(
      [{ chapter_index: 0, script: JSON.stringify([{ clip_id: 'm', shots: [{ shot_id: 'S1', start: '1', end: '2', audio: 'x.mp3' }, { shot_id: 5 }] }]) }],
      makeId,
    )
    expect(e.shots).toEqual([
      { shot_id: 'S1', start: '1', end: '2', startSec: 1, endSec: 2, audio: 'x.mp3', text: '', highlight: 'false' },
      { shot_id: '5', start: '', end: '', startSec: null, endSec: null, audio: '', text: '', highlight: 'false' },
    ])
  })

  it('renumbering counts positions per chapter; audio of every spoken entry', () => {
    const entries = entriesFromChapters(
      [
        { chapter_index: 0, script: JSON.stringify([{ audio: 'a' }, { audio: 'b' }]) },
        { chapter_index: 1, script: JSON.stringify([{ type: 'bgm' }, { audio: 'c' }]) },
      ],
      makeId,
    )
    expect(allShotsHaveAudio(entries)).toBe(true)
    entries.splice(0, 1)
    entries.push({ ...entries[0], chapter_index: 1 })
    renumber(entries)
    expect(entries.map((e) => [e.chapter_index, e.local_index])).toEqual([[0, 0], [1, 0], [1, 1], [1, 2]])
    entries[3].audio = ''
    expect(allShotsHaveAudio(entries)).toBe(false)
    expect(allShotsHaveAudio(entries.filter((e) => e.type === 'bgm'))).toBe(false)
  })
})

describe('updateChapterItem', () => {
  it('finds a clip-less item of a shared shot at the entry position and keeps unknown keys', async () => {
    const items = [
      { shot_id: 'S1', text: '第一次', keep: 1 },
      { shot_id: 'S2', text: '别的' },
      { shot_id: 'S1', text: '第二次', keep: 2 },
    ]
    const store = installChapterStore([{ chapter_index: 0, title: '章', summary: '概要', script: JSON.stringify(items) }])
    const [, , second] = entriesFromChapters(store.chapters())
    expect(second.local_index).toBe(2)
    const r = await updateChapterItem('P1', second, (list, i) => {
      list[i] = { ...list[i], text: '改了' }
      return list
    })
    expect(r).toMatchObject({ ok: true, index: 2 })
    const saved = store.fetch.to('/desktop/chapter/save')[0].body as Record<string, unknown>
    expect(saved).toMatchObject({ project_code: 'P1', chapter_index: 0, title: '章', summary: '概要' })
    expect(saved.script).toBe(JSON.stringify([items[0], items[1], { ...items[2], text: '改了' }], null, 2))
  })

  it.each([
    ['by clip id first', [{ clip_id: 'x', shot_id: 'S1' }, { clip_id: 'y', shot_id: 'S1' }], { clip_id: 'y', shot_id: 'S1', local_index: 0 }, 1],
    ['the position holds another shot: the first of the shot', [{ shot_id: 'S1' }, { shot_id: 'S2' }, { shot_id: 'S1' }], { clip_id: 'gen', shot_id: 'S1', local_index: 1 }, 0],
    ['shot ids compare as texts', [{ shot_id: 3 }], { shot_id: '3' }, 0],
    ['nothing known', [{ shot_id: 'S1' }], { clip_id: 'z', shot_id: '' }, -1],
  ])('lookup %s', (_n, items, ref, want) => {
    expect(findItemIndex(items, { chapter_index: 0, ...ref })).toBe(want)
  })

  it('writes nothing without a chapter, a project code, or when the change declines', async () => {
    const store = installChapterStore([{ chapter_index: 0, script: '[]' }])
    expect((await updateChapterItem('P1', { chapter_index: -1 }, (l) => l)).ok).toBe(false)
    expect((await updateChapterItem('', { chapter_index: 0 }, (l) => l)).ok).toBe(false)
    expect((await updateChapterItem('P1', { chapter_index: 5 }, (l) => l)).ok).toBe(false)
    expect((await updateChapterItem('P1', { chapter_index: 0 }, () => null)).ok).toBe(false)
    expect(store.fetch.to('/desktop/chapter/save')).toEqual([])
    store.failNextSave(0)
    expect((await updateChapterItem('P1', { chapter_index: 0 }, (l) => [...l, { text: 'x' }])).ok).toBe(false)
  })
})

it('version content lists chapters by index with text defaults', () => {
  expect(JSON.parse(versionContentOf([{ chapter_index: 2, title: 't', script: '[1]' }, { chapter_index: 0, summary: 5 } as never]))).toEqual([
    { chapter_index: 0, title: '', summary: '', script: '' },
    { chapter_index: 2, title: 't', summary: '', script: '[1]' },
  ])
})
