import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ref, computed } from 'vue'
import { signInForTests } from '../../testing/fakeBackend'
import { applyTrim, nextImageDuration, savedItem, selectionCount, trimEnd, trimStart } from './entryEditing'
import { createDialogueSource } from './highlightLines'
import type { ScriptScreenContext } from './screenContext'
import { installChapterStore } from './testChapters'
import { entriesFromChapters, type TimelineEntry } from './timelineModel'
import { useEntryEditing } from './useEntryEditing'

beforeEach(() => signInForTests())
afterEach(() => vi.unstubAllGlobals())

let n = 0
const makeId = () => `id${++n}`

function timeline(items: Record<string, unknown>[]): TimelineEntry[] {
  return entriesFromChapters([{ chapter_index: 0, script: JSON.stringify(items) }], makeId)
}

// entries: [0] 1-4 s, [1] music, [2] the edited one 5-8 s, [3] advert, [4] 9.5-12 s
const around = timeline([
  { clip_id: 'a', shot_id: 'S1', start: '00:00:01.000', end: '00:00:04.000' },
  { clip_id: 'm', type: 'bgm' },
  { clip_id: 'x', shot_id: 'S2', start: '00:00:05.000', end: '00:00:08.000' },
  { clip_id: 'ad', type: 'ad' },
  { clip_id: 'b', shot_id: 'S3', start: '00:00:09.500', end: '00:00:12.000' },
])
const merged = timeline([
  {
    clip_id: 'mg',
    shot_id: '',
    shots: [
      { shot_id: 'S1', start: '00:00:02.000', end: '00:00:03.000' },
      { shot_id: 'S2', start: '00:00:03.200', end: '00:00:06.000' },
      { shot_id: 'S3', start: '00:00:07.000', end: '00:00:09.000' },
    ],
  },
])
const alone = timeline([{ clip_id: 'o', shot_id: 'S1', start: '00:00:00.300', end: '00:00:29.800' }])

describe('trim steps', () => {
  it.each([
    ['start back to the earlier end, skipping music', around, 2, 0, 5, 8, -0.5, 4.5],
    ['start never below the earlier end', around, 2, 0, 4.2, 8, -0.5, 4],
    ['start stops 0.1 s before the end', around, 2, 0, 7.8, 8, 0.5, 7.9],
    ['first entry: start down to 0', alone, 0, 0, 0.3, 29.8, -0.5, 0],
    ['sub-shot 1: bound is sub-shot 0 end', merged, 0, 1, 3.2, 6, -0.5, 3],
    ['sub-shot 0: no earlier entry, bound 0', merged, 0, 0, 0.3, 3, -0.5, 0],
  ])('%s', (_name, list, i, sub, start, end, d, want) => {
    expect(trimStart(list, i, sub, start, end, d).value).toBe(want)
  })

  it.each([
    ['end up to the later start, skipping the advert', around, 2, 0, 5, 8, 0.5, null, 8.5],
    ['end never beyond the later start', around, 2, 0, 5, 9.3, 0.5, null, 9.5],
    ['end stops 0.1 s after the start', around, 2, 0, 5, 5.2, -0.5, null, 5.1],
    ['last entry: bounded by the film length', alone, 0, 0, 0.3, 29.8, 0.5, 30, 30],
    ['last entry, film length unknown: unbounded', alone, 0, 0, 0.3, 29.8, 0.5, null, 30.3],
    ['sub-shot 1: bound is sub-shot 2 start', merged, 0, 1, 3.2, 6.8, 0.5, null, 7],
    ['last sub-shot: film length', merged, 0, 2, 7, 9, 0.5, 9.2, 9.2],
  ])('%s', (_name, list, i, sub, start, end, d, film, want) => {
    expect(trimEnd(list, i, sub, start, end, d, film).value).toBe(want)
  })

  it('a bound past the other end counts as none', () => {
    // the earlier entry ends after this one's end: its end is no bound
    const odd = timeline([
      { clip_id: 'a', shot_id: 'S1', start: '00:00:01.000', end: '00:00:09.000' },
      { clip_id: 'x', shot_id: 'S2', start: '00:00:05.000', end: '00:00:08.000' },
    ])
    expect(trimStart(odd, 1, 0, 5, 8, -0.5).value).toBe(4.5)
  })

  it('a merged sub-shot trim moves the sub-shot and the outer span', () => {
    const e = structuredClone(merged[0])
    applyTrim(e, 2, 7, 9.5)
    expect([e.shots![2].end, e.startSec, e.endSec, e.end_time]).toEqual(['00:00:09.500', 2, 9.5, '00:00:09.500'])
    applyTrim(e, 0, 1.5, 3)
    expect([e.start_time, e.startSec]).toEqual(['00:00:01.500', 1.5])
  })
})

describe('image duration and selection count', () => {
  it.each([
    [10, 1, 11],
    [0, 1, 11],
    [undefined, -1, 9],
    [1, -1, 1],
    [60, 1, 60],
    ['abc', 1, 11],
  ])('%s + %s = %s', (from, d, want) => {
    expect(nextImageDuration(from, d as 1 | -1)).toBe(want)
  })

  it('counts selected ids without music and adverts, the selected entry once', () => {
    expect(selectionCount(around, 2, new Set(['a', 'm', 'ad', 'x']))).toBe(2)
    expect(selectionCount(around, 1, new Set(['a']))).toBe(1)
    expect(selectionCount(around, 4, new Set())).toBe(1)
  })
})

describe('the saved item', () => {
  const e = () => structuredClone(around[2])
  it('a start trimmed to 0 is written as 00:00:00.000; an unknown one keeps the entry text', () => {
    expect(savedItem({ clip_id: 'x', shot_id: 'S2', k: 1 }, e(), { text: 't', start: 0, end: 3, sub: 0 }, []).start).toBe('00:00:00.000')
    const kept = savedItem({ clip_id: 'x' }, e(), { text: 't', start: null, end: 3, sub: 0 }, [])
    expect([kept.start, kept.end]).toEqual(['00:00:05.000', '00:00:03.000'])
  })

  it('highlight lines: replaced by the span lines, removed with none, kept when unreadable', () => {
    const h = { ...e(), highlight: 'true', text: '他回头' }
    const stored = { clip_id: 'x', highlight: 'true', subtitle: [{ appear_time: '00:00:06.000', content: 'old' }] }
    const lines = [{ appear_time: '00:00:05.500', content: '你好' }]
    const edit = { text: '新的', start: 5, end: 8, sub: 0 }
    expect(savedItem(stored, h, edit, lines).subtitle).toEqual(lines)
    expect('subtitle' in savedItem(stored, h, edit, [])).toBe(false)
    expect(savedItem(stored, h, edit, null).subtitle).toEqual(stored.subtitle)
    // English narration: no lines are written either way
    expect(savedItem(stored, { ...h, text: 'hello' }, edit, lines).subtitle).toEqual(stored.subtitle)
  })
})

function context(entries: TimelineEntry[]): ScriptScreenContext {
  const regenerating = ref(false)
  const batchDubbing = ref(false)
  const timelineRef = ref(entries)
  const selectedIndex = ref(-1)
  return {
    projectCode: () => 'P1',
    projectId: () => 1,
    projectDir: async () => '/p',
    timeline: timelineRef,
    selectedIndex,
    multiSelected: ref(new Set<string>()),
    lastChapters: ref([]),
    select: (i: number) => (selectedIndex.value = i),
    reloadTimeline: async () => {},
    showNotice: () => {},
    isSilent: () => false,
    regenerating,
    batchDubbing,
    aligning: ref(false),
    saving: ref(false),
    busy: computed(() => regenerating.value || batchDubbing.value),
  }
}

describe('the editing panel', () => {
  it('trims the first entry to 0, saves 00:00:00.000 and tells 0 from no time', async () => {
    const store = installChapterStore([{ chapter_index: 0, title: 't', summary: 's', script: JSON.stringify([{ clip_id: 'o', shot_id: 'S1', start: '00:00:00.300', end: '00:00:02.000', extra: 1 }]) }])
    const ctx = context(entriesFromChapters(store.chapters(), makeId))
    const saved = vi.fn(async () => {})
    const ed = useEntryEditing({ ctx, dialog: { confirm: async () => true }, dialogue: createDialogueSource(() => 'P1'), saveVersionNow: saved })
    await ed.selectEntry(0)
    ed.trim('start', -1)
    expect([ed.panel.start, ed.panel.dirty, ctx.timeline.value[0].start_time]).toEqual([0, true, '00:00:00.000'])
    expect(await ed.saveEntryEdits()).toBe(true)
    const item = JSON.parse(store.chapters()[0].script!)[0]
    expect([item.start, item.end, item.extra]).toEqual(['00:00:00.000', '00:00:02.000', 1])
    expect([ed.panel.dirty, saved.mock.calls.length]).toEqual([false, 1])
  })

  it('discarding on a switch puts the saved text and times back; a failed save keeps the panel dirty', async () => {
    const script = JSON.stringify([
      { clip_id: 'a', shot_id: 'S1', text: '原文', start: '00:00:01.000', end: '00:00:02.000' },
      { clip_id: 'b', shot_id: 'S2', text: '二', start: '00:00:03.000', end: '00:00:04.000' },
    ])
    const store = installChapterStore([{ chapter_index: 0, title: 't', summary: 's', script }])
    const ctx = context(entriesFromChapters(store.chapters(), makeId))
    let answer = false
    const ed = useEntryEditing({ ctx, dialog: { confirm: async () => answer }, dialogue: createDialogueSource(() => 'P1'), saveVersionNow: async () => {} })
    await ed.selectEntry(0)
    ed.typeText('改过')
    ed.trim('end', 1)
    await ed.selectEntry(1)
    expect([ctx.timeline.value[0].text, ctx.timeline.value[0].endSec, ctx.selectedIndex.value]).toEqual(['原文', 2, 1])
    ed.typeText('再改')
    store.failNextSave(0)
    expect(await ed.saveEntryEdits()).toBe(false)
    expect(ed.panel.dirty).toBe(true)
    answer = true
    await ed.selectEntry(0)
    expect(JSON.parse(store.chapters()[0].script!)[1].text).toBe('再改')
  })
})

describe('the panel following the played sub-shot', () => {
  it('shows the reached sub-shot, keeps the typed text, and a trim then moves that sub-shot only', async () => {
    const ctx = context(structuredClone(merged))
    const ed = useEntryEditing({ ctx, dialog: { confirm: async () => true }, dialogue: createDialogueSource(() => 'P1'), saveVersionNow: async () => {} })
    await ed.selectEntry(0)
    ed.typeText('改过')
    ed.followSub(1)
    expect([ed.panel.sub, ed.panel.start, ed.panel.end, ed.panel.rangeLo, ed.panel.rangeHi, ed.panel.text, ed.panel.dirty]).toEqual([1, 3.2, 6, 3.2, 6, '改过', true])
    ed.trim('end', 1)
    const shots = ctx.timeline.value[0].shots!
    expect(shots.map((s) => [s.startSec, s.endSec])).toEqual([
      [2, 3],
      [3.2, 6.5],
      [7, 9],
    ])
    ed.followSub(7)
    expect(ed.panel.sub).toBe(1)
  })
})
