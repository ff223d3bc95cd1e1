import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { computed, ref } from 'vue'
import { resetBridgeForTesting } from '../../bridge'
import { envelope, refusal, signInForTests, sse, streamResponse } from '../../testing/fakeBackend'
import { installFakeNative } from '../../testing/fakeNative'
import { STREAM_CUT_TEXT } from '../ai/stream'
import { createDialogueSource, fillHighlightSubtitles, linesInSpan, linesOfScenes, translatedLinesOf, translateSubtitles } from './highlightLines'
import { collectMerge, mergeWrites, reorderWrites } from './mergeModel'
import type { ScriptScreenContext } from './screenContext'
import { installChapterStore } from './testChapters'
import { entriesFromChapters, type TimelineEntry } from './timelineModel'
import { useEntryEditing } from './useEntryEditing'
import { useMergeDelete } from './useMergeDelete'

beforeEach(() => signInForTests())
afterEach(() => {
  vi.unstubAllGlobals()
  resetBridgeForTesting()
})

let n = 0
const makeId = () => `id${++n}`
const s = (items: unknown[]) => JSON.stringify(items)

describe('merge collection', () => {
  it('a merged entry of three and a plain one give four sub-shots, each narration once', () => {
    const [m, p] = entriesFromChapters(
      [
        {
          chapter_index: 0,
          script: s([
            {
              clip_id: 'm',
              text: '甲乙丙',
              audio: 'merged_m.mp3',
              shots: [
                { shot_id: 'S1', start: '00:00:01', end: '00:00:02', audio: 'a.mp3' },
                { shot_id: 'S2', start: '00:00:02', end: '00:00:03', audio: '', highlight: 'true' },
                { shot_id: 'S3', start: '00:00:03', end: '00:00:04', audio: 'c.mp3' },
              ],
            },
            { clip_id: 'p', shot_id: 'S4', text: '丁', start: '00:00:05', end: '00:00:06', audio: 'd.mp3' },
          ]),
        },
      ],
      makeId,
    )
    const c = collectMerge([m, p])
    expect(c.shots.map((x) => x.shot_id)).toEqual(['S1', 'S2', 'S3', 'S4'])
    expect([c.text, c.highlight, c.audios]).toEqual(['甲乙丙丁', 'true', ['a.mp3', 'c.mp3', 'd.mp3']])
  })

  it('merging across chapters: the merged item stands where the first one stood; other chapters lose theirs', () => {
    const chapters = [
      { chapter_index: 0, script: s([{ clip_id: 'k' }, { clip_id: 'a' }, { clip_id: 'z' }]) },
      { chapter_index: 1, script: s([{ clip_id: 'b' }, { clip_id: 'q' }]) },
      { chapter_index: 2, script: s([{ clip_id: 'r' }]) },
    ]
    const w = mergeWrites(chapters, new Set(['a', 'b']), 0, { clip_id: 'NEW' })!
    expect(w.map((x) => [x.chapter.chapter_index, x.items.map((i) => i.clip_id)])).toEqual([
      [0, ['k', 'NEW', 'z']],
      [1, ['q']],
    ])
    expect(mergeWrites(chapters, new Set(['a']), 9, { clip_id: 'NEW' })).toBeNull()
  })

  it('a reorder moves the stored items with every key and writes only changed chapters', () => {
    const image = { clip_id: 'i', type: 'image', image_path: '/m/p.png', name: 'p', duration: 7, custom: { x: 1 } }
    const high = { clip_id: 'h', shot_id: 'S1', highlight: 'true', subtitle: [{ appear_time: '00:00:01.000', content: '嗯' }], start: '00:00:01', end: '00:00:02' }
    const bgm = { clip_id: 'g', type: 'bgm', audio_url: 'u' } // no volume: must not become 0
    const chapters = [
      { chapter_index: 0, script: s([image, high, bgm]) },
      { chapter_index: 1, script: s([{ clip_id: 'o' }]) },
    ]
    const entries = entriesFromChapters(chapters, makeId)
    const order = [entries[1], entries[2], entries[0], entries[3]]
    const w = reorderWrites(chapters, order)
    expect(w).toHaveLength(1)
    expect(w[0].items).toEqual([high, bgm, image])
  })
})

describe('dialogue lines', () => {
  const scenes = [
    { subtitles: [{ appear_time: '00:00:05.9999', content: 'b' }, { appear_time: '5.0', content: 'no' }] },
    { subtitles: [{ appear_time: '00:00:01.250', content: 'a' }, { appear_time: '00:00:10.000', content: 'c' }] },
  ]
  it('reads only three-part times, sorts them, cuts milliseconds and keeps [start, end)', () => {
    const lines = linesOfScenes(scenes)
    expect(lines.map((l) => l.content)).toEqual(['a', 'b', 'c'])
    expect(linesInSpan(lines, 1.25, 10)).toEqual([
      { appear_time: '00:00:01.250', content: 'a' },
      { appear_time: '00:00:05.999', content: 'b' },
    ])
    expect(linesInSpan(lines, null, 10)).toEqual([])
  })

  it('a failed scenes read is not kept, and leaves a highlight item as stored', async () => {
    let calls = 0
    installChapterStore([], {
      'GET /desktop/video/analysis/scenes': () => (++calls === 1 ? refusal('down') : envelope({ scenes })),
    })
    const source = createDialogueSource(() => 'P1')
    const item = { text: '中文', subtitle: [{ appear_time: '00:00:09.000', content: 'kept' }] }
    expect(await fillHighlightSubtitles(item, { start: 0, end: 6 }, '', source)).toBe(false)
    expect(item.subtitle[0].content).toBe('kept')
    expect(await fillHighlightSubtitles(item, { start: 0, end: 6 }, '', source)).toBe(true)
    expect(item.subtitle.map((l) => l.content)).toEqual(['a', 'b'])
    await source.span(0, 1)
    expect(calls).toBe(2)
  })

  it.each([
    ['中文', 'hello', false],
    ['', 'hello', false],
    ['英语', 'hello', true],
    ['英语', '中文解说', false],
  ])('language %j, narration %j: translated %s', async (language, text, translated) => {
    installChapterStore([], { 'GET /desktop/video/analysis/scenes': () => envelope({ scenes }) })
    const translate = vi.fn(async () => ({ ok: true as const, subtitle: [{ appear_time: '00:00:01.250', content: 'A' }] }))
    const item: Record<string, unknown> = { text }
    await fillHighlightSubtitles(item, { start: 0, end: 2 }, language, createDialogueSource(() => 'P1'), translate)
    expect(translate.mock.calls.length > 0).toBe(translated)
    expect((item.subtitle as { content: string }[])[0].content).toBe(translated ? 'A' : 'a')
  })
})

describe('translateSubtitles', () => {
  it.each([
    ['{"subtitle":[{"content":"x"}]}', { ok: true, subtitle: [{ content: 'x' }] }],
    ['[{"content":"x"}]', { ok: true, subtitle: [{ content: 'x' }] }],
    ['{"other":1}', { ok: false, error: '字幕翻译结果格式不符' }],
    ['好的：\n"subtitle" : [{"content":"x"}] 完毕]', { ok: false, error: '字幕翻译结果解析失败' }],
    ['好的：\n"subtitle" : [{"content":"x"}]。', { ok: true, subtitle: [{ content: 'x' }] }],
    ['nothing here', { ok: false, error: '字幕翻译结果解析失败' }],
    ['  ', { ok: false, error: '字幕翻译返回为空' }],
  ])('answer %j', (text, want) => {
    expect(translatedLinesOf(text)).toEqual(want)
  })

  it('streams deltas; an error frame, an HTTP failure, a cut and a JSON refusal fail it', async () => {
    const frames = (f: object[]) => () => streamResponse([sse(f)])
    const cases: [() => Response, unknown][] = [
      [frames([{ delta: '[{"con' }, { delta: 'tent":"y"}]' }, { done: true }]), { ok: true, subtitle: [{ content: 'y' }] }],
      [frames([{ delta: '[]' }, { error: '模型忙' }, { done: true }]), { ok: false, error: '模型忙' }],
      [() => new Response('x', { status: 502 }), { ok: false, error: '字幕翻译请求失败：HTTP 502：x' }],
      [frames([{ delta: '[{"content":"y"}]' }]), { ok: false, error: STREAM_CUT_TEXT }],
      [() => refusal('', 400), { ok: false, error: '字幕翻译请求失败' }],
    ]
    for (const [route, want] of cases) {
      let body: unknown = null
      installChapterStore([], {
        'POST /desktop/chapter/subtitleTranslation': (req) => {
          body = req.body
          return route()
        },
      })
      expect(await translateSubtitles([{ appear_time: '00:00:01.000', content: 'a' }], '英语')).toEqual(want)
      expect(body).toEqual({ subtitle: [{ appear_time: '00:00:01.000', content: 'a' }], language: '英语' })
    }
  })
})

function context(entries: TimelineEntry[], reload: () => Promise<void> = async () => {}): ScriptScreenContext & { notices: string[] } {
  const regenerating = ref(false)
  const batchDubbing = ref(false)
  const selectedIndex = ref(-1)
  const notices: string[] = []
  return {
    notices,
    projectCode: () => 'P1',
    projectId: () => 1,
    projectDir: async () => '/p',
    timeline: ref(entries),
    selectedIndex,
    multiSelected: ref(new Set<string>()),
    lastChapters: ref([]),
    select: (i: number) => (selectedIndex.value = i),
    reloadTimeline: reload,
    showNotice: (_k, t) => notices.push(t),
    isSilent: () => false,
    regenerating,
    batchDubbing,
    aligning: ref(false),
    saving: ref(false),
    busy: computed(() => regenerating.value || batchDubbing.value),
  }
}

function screen(script: unknown[], more: Record<string, () => Response> = {}) {
  const store = installChapterStore([{ chapter_index: 0, title: 't', summary: 's', script: s(script) }], more)
  const native = installFakeNative({
    DeleteAudioFile: () => JSON.stringify({ success: true }),
    ConcatAudioFiles: (_d: unknown, _a: unknown, _b: unknown, out: unknown) => JSON.stringify({ success: true, filename: out }),
  })
  const reload = vi.fn(async () => {
    ctx.timeline.value = entriesFromChapters(store.chapters(), makeId)
  })
  const ctx = context(entriesFromChapters(store.chapters(), makeId), reload)
  const editing = useEntryEditing({ ctx, dialog: { confirm: async () => true }, dialogue: createDialogueSource(() => 'P1'), saveVersionNow: async () => {} })
  const md = useMergeDelete({ ctx, editing, confirm: async () => true, dialogue: createDialogueSource(() => 'P1') })
  return { store, native, ctx, editing, md, reload, items: () => JSON.parse(store.chapters()[0].script!) as Record<string, unknown>[] }
}

const voiced = [
  { clip_id: 'a', shot_id: 'S1', text: '一', audio: 'a.mp3', start: '00:00:01.000', end: '00:00:02.000' },
  { clip_id: 'b', shot_id: 'S2', text: '二', audio: 'b.mp3', start: '00:00:02.000', end: '00:00:03.000' },
  { clip_id: 'c', shot_id: 'S3', text: '三', audio: 'c.mp3', start: '00:00:03.000', end: '00:00:04.000' },
]

describe('reordering on the screen', () => {
  it('a drop moves the entry and saves; a refused or empty drop says why or saves nothing', async () => {
    const t = screen(voiced)
    await t.md.dropEntry(2, 0, false)
    expect([t.items().map((i) => i.clip_id), t.ctx.notices.at(-1)]).toEqual([['c', 'a', 'b'], '分镜顺序已保存'])
    const cases: { name: string; busy?: boolean; from: number; target: number; below: boolean; notice: string | undefined }[] = [
      { name: 'busy', busy: true, from: 0, target: 2, below: true, notice: '生成流程进行中，请等待完成后再调整顺序' },
      { name: 'the dragged entry left the list', from: -1, target: 0, below: false, notice: '拖动的分镜已不在时间线中，顺序未改变' },
      { name: 'on its own row', from: 1, target: 1, below: true, notice: undefined },
      { name: 'below the row above it', from: 1, target: 0, below: true, notice: undefined },
    ]
    for (const c of cases) {
      t.ctx.notices.length = 0
      t.ctx.batchDubbing.value = c.busy ?? false
      const saves = t.store.fetch.to('/desktop/chapter/save').length
      await t.md.dropEntry(c.from, c.target, c.below)
      expect([c.name, t.ctx.notices.at(-1), t.store.fetch.to('/desktop/chapter/save').length, t.items().map((i) => i.clip_id)]).toEqual([c.name, c.notice, saves, ['c', 'a', 'b']])
    }
  })
})

describe('deleting and merging on the screen', () => {
  it('a delete whose save is refused deletes no audio; a confirmed one deletes it afterwards', async () => {
    const t = screen(voiced)
    await t.editing.selectEntry(2)
    t.store.failNextSave(0)
    expect(await t.md.deleteEntry(1)).toBe(false)
    expect(t.native.names()).not.toContain('DeleteAudioFile')
    expect(t.ctx.timeline.value).toHaveLength(3)
    expect(await t.md.deleteEntry(1)).toBe(true)
    expect(t.native.calls.filter((c) => c.name === 'DeleteAudioFile').map((c) => c.args)).toEqual([['/p', 'b.mp3']])
    expect([t.items().map((i) => i.clip_id), t.ctx.selectedIndex.value, t.ctx.timeline.value[1].local_index]).toEqual([['a', 'c'], 1, 1])
  })

  it('batch delete goes by clip id after the indices moved', async () => {
    const t = screen(voiced)
    t.ctx.multiSelected.value = new Set(['a', 'c'])
    await t.md.deleteBatch()
    expect(t.items().map((i) => i.clip_id)).toEqual(['b'])
    expect(t.ctx.multiSelected.value.size).toBe(0)
  })

  it('merge chains the narration into merged_{id}.mp3 and stores the merged item in place', async () => {
    const t = screen([{ clip_id: 'k', shot_id: 'S0', text: '零' }, ...voiced])
    await t.editing.selectEntry(1)
    t.ctx.multiSelected.value = new Set(['b'])
    await t.md.mergeSelected()
    const items = t.items()
    const m = items[1]
    expect(items.map((i) => i.clip_id)).toEqual(['k', m.clip_id, 'c'])
    expect(t.native.calls.filter((c) => c.name === 'ConcatAudioFiles').map((c) => c.args.slice(1))).toEqual([['a.mp3', 'b.mp3', `merged_${m.clip_id}.mp3`]])
    expect([m.text, m.shot_id, (m.shots as unknown[]).length, String(m.audio)]).toEqual(['一二', '', 2, `merged_${m.clip_id}.mp3`])
    expect(t.ctx.timeline.value.map((e) => e.clip_id)).toEqual(['k', m.clip_id, 'c'])
    expect(t.ctx.notices.at(-1)).toBe('已合并 2 个分镜为一个场景')
  })

  it('a merge whose save is refused reports it and reloads', async () => {
    const t = screen(voiced)
    await t.editing.selectEntry(0)
    t.ctx.multiSelected.value = new Set(['b'])
    t.store.failNextSave(0)
    await t.md.mergeSelected()
    expect(t.ctx.notices.at(-1)).toBe('合并失败：保存章节失败')
    expect(t.reload).toHaveBeenCalled()
    expect(t.items().map((i) => i.clip_id)).toEqual(['a', 'b', 'c'])
  })

  it('deleting the middle sub-shot of three re-chains; deleting one of two makes a plain entry', async () => {
    const t = screen([
      {
        clip_id: 'm',
        text: '合',
        audio: 'merged_m.mp3',
        shots: [
          { shot_id: 'S1', start: '00:00:01.000', end: '00:00:02.000', audio: 'a.mp3' },
          { shot_id: 'S2', start: '00:00:02.000', end: '00:00:03.000', audio: 'b.mp3' },
          { shot_id: 'S3', start: '00:00:03.000', end: '00:00:04.000', audio: 'c.mp3' },
        ],
      },
    ])
    await t.editing.selectEntry(0)
    await t.md.deleteSubShot(1)
    let m = t.items()[0]
    expect([(m.shots as { shot_id: string }[]).map((x) => x.shot_id), m.audio]).toEqual([['S1', 'S3'], 'merged_m.mp3'])
    expect(t.native.calls.filter((c) => c.name === 'DeleteAudioFile').map((c) => c.args[1])).toEqual(['b.mp3'])
    await t.md.deleteSubShot(0)
    m = t.items()[0]
    expect([m.shots, m.shot_id, m.audio, m.start, m.text]).toEqual([undefined, 'S3', 'c.mp3', '00:00:03.000', '合'])
    expect(t.ctx.timeline.value[0].shots).toBeNull()
  })

  it('replacing a plain entry with its own shot and one more makes two sub-shots', async () => {
    const t = screen([voiced[0]])
    await t.editing.selectEntry(0)
    const pick = (id: string, a: string, b: string) => ({ shot_id: id, scene_index: 1, start_time: a, end_time: b }) as never
    await t.md.replaceWithShots(t.ctx.timeline.value[0], [pick('S1', '00:00:01.000', '00:00:02.000'), pick('S9', '00:00:09.000', '00:00:10.000')])
    const m = t.items()[0]
    expect([(m.shots as { shot_id: string }[]).map((x) => x.shot_id), m.audio, m.text]).toEqual([['S1', 'S9'], 'a.mp3', '一'])
    expect(t.ctx.notices.at(-1)).toBe('已合并 2 个分镜')
  })
})
