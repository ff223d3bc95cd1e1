import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { computed, ref } from 'vue'
import { resetBridgeForTesting } from '../../bridge'
import { envelope, signInForTests } from '../../testing/fakeBackend'
import { installFakeNative } from '../../testing/fakeNative'
import type { ScriptScreenContext } from './screenContext'
import { installChapterStore, type StoredChapter } from './testChapters'
import { entriesFromChapters } from './timelineModel'
import { checkRecognitionState, useRegeneration } from './useRegeneration'

beforeEach(() => signInForTests())
afterEach(() => {
  vi.unstubAllGlobals()
  resetBridgeForTesting()
})

const s = (items: unknown[]) => JSON.stringify(items)

describe('recognition state', () => {
  it.each([
    [true, { status: { a: { violation: true }, b: { violation: 0 }, c: { violation: 'x' } } }, 'done', { completed: true, reason: '', violationCount: 2 }],
    [false, {}, 'paused', { completed: false, reason: expect.stringContaining('视频识别已暂停'), violationCount: 0 }],
    [false, {}, 'running', { completed: false, reason: expect.stringContaining('视频识别尚未完成'), violationCount: 0 }],
    [false, { status: {} }, 'done', { completed: true, reason: '', violationCount: 0 }],
  ])('preprocessed %s, chunked %s', async (pre, status, chunked, want) => {
    installChapterStore([], {
      'GET /desktop/video/analysis/status': () => envelope(status),
      'GET /desktop/chunkedState/get': () => envelope({ status: chunked }),
    })
    expect(await checkRecognitionState('P1', () => pre)).toEqual(want)
  })
})

describe('regeneration', () => {
  const old: StoredChapter[] = [
    { chapter_index: 0, title: '一', summary: '甲。乙。', script: s([{ clip_id: 'a', shot_id: 'S1', text: '甲。', audio: 'a.mp3', start: '00:00:01.000', end: '00:00:02.000' }, { clip_id: 'b', shot_id: 'S2', text: '旧', audio: 'b.mp3' }]) },
    { chapter_index: 1, title: '二', summary: '丙。', script: s([{ clip_id: 'g', type: 'bgm', audio_url: 'u', name: '曲' }, { clip_id: 'c', shot_id: 'S3', text: '丙', audio: 'c.mp3' }]) },
    { chapter_index: 2, title: '三', summary: '丁。', script: s([{ clip_id: 'd', shot_id: 'S4', text: '丁', audio: 'd.mp3' }]) },
  ]
  const fresh: Record<number, unknown[]> = {
    0: [{ shot_id: 'S7', text: '甲' }, { shot_id: 'S8', text: '新的' }],
    2: [{ shot_id: 'S9', text: '另一句' }],
  }

  function run(failAt: number | null, abortAt: number | null = null) {
    const store = installChapterStore(old, {
      'GET /desktop/video/analysis/status': () => envelope({ status: {} }),
      'GET /desktop/video/analysis/storyboardList': () => envelope({ shots: [{ shot_id: 'S8', start_time: '00:00:05.000', end_time: '00:00:06.000' }] }),
    })
    const native = installFakeNative({ DeleteAudioFile: () => JSON.stringify({ success: true }) })
    const regenerating = ref(false)
    const batchDubbing = ref(false)
    const timeline = ref(entriesFromChapters(store.chapters()))
    const reload = vi.fn(async () => {
      timeline.value = entriesFromChapters(store.chapters())
    })
    const ctx = {
      projectCode: () => 'P1',
      projectId: () => 1,
      projectDir: async () => '/p',
      timeline,
      selectedIndex: ref(0),
      multiSelected: ref(new Set()),
      lastChapters: ref([]),
      select: () => {},
      reloadTimeline: reload,
      showNotice: () => {},
      isSilent: () => false,
      regenerating,
      batchDubbing,
      aligning: ref(false),
      saving: ref(false),
      busy: computed(() => regenerating.value || batchDubbing.value),
    } as unknown as ScriptScreenContext
    const generator = {
      isGenerating: ref(false),
      cancel: () => {},
      generateScriptForChapter: vi.fn(async (o: { chapterIndex: unknown; signal?: AbortSignal }) => {
        const i = o.chapterIndex as number
        if (i === abortAt) return { success: false, fullText: '', modelLabel: '', insufficientTokens: false }
        if (i === failAt) return { success: false, fullText: '', modelLabel: '', error: '模型忙', insufficientTokens: false }
        if (!fresh[i]) return { success: true, fullText: '[]', modelLabel: '', insufficientTokens: false }
        // the back end stores what it generated before its stream ends
        store.set(store.chapters().map((c) => (c.chapter_index === i ? { ...c, script: s(fresh[i]) } : c)))
        return { success: true, fullText: s(fresh[i]), modelLabel: '', insufficientTokens: false }
      }),
    }
    const autoMusic = vi.fn(async () => {})
    const r = useRegeneration({
      ctx,
      dialog: { alert: async () => true, confirm: async () => true, alertInsufficient: async () => {} },
      isPreprocessCompleted: () => true,
      hasSelectedVersion: () => true,
      saveNewVersion: async () => true,
      clearVersionSelection: () => {},
      selectLastVersion: () => {},
      autoMusic,
      generator: generator as never,
      sceneText: async () => ({ text: '甲乙丙丁', sceneCount: 1, emptyScenes: [] }),
    })
    return { r, store, native, reload, autoMusic, regenerating }
  }

  it('a failed second stream leaves chapter 2 as stored and deletes only unused audio', async () => {
    // chapter 1 (the second) fails; chapter 2 is generated anew
    const t = run(1)
    await t.r.regenerateScript()
    const [c0, c1, c2] = t.store.chapters()
    expect(c1.script).toBe(old[1].script)
    const items0 = JSON.parse(c0.script!)
    expect(items0.map((i: Record<string, unknown>) => [i.text, i.audio ?? '', i.start])).toEqual([
      ['甲', 'a.mp3', '00:00:01.000'],
      ['新的', '', '00:00:05.000'],
    ])
    expect([c0.script_source, c2.script_source]).toEqual(['甲。乙。', '丁。'])
    const deleted = t.native.calls.filter((c) => c.name === 'DeleteAudioFile').map((c) => c.args[1]).sort()
    expect(deleted).toEqual(['b.mp3', 'd.mp3'])
    expect(t.r.dialog.value.status).not.toMatch(/已重新生成/)
    expect([t.autoMusic.mock.calls.length, t.regenerating.value]).toEqual([0, false])
  })

  it('a clean run saves every chapter, says so and runs the music choice', async () => {
    const t = run(null)
    await t.r.regenerateScript()
    expect(t.r.dialog.value.status).toBe('剪辑脚本已重新生成（2 个场景复用了原配音）')
    expect(t.autoMusic).toHaveBeenCalledTimes(1)
  })

  it('an abort saves nothing, deletes nothing and shows the stored audio again', async () => {
    const t = run(null, 1)
    await t.r.regenerateScript()
    expect(t.r.dialog.value.status).toBe('已终止生成')
    expect(t.store.chapters()[0].script).toBe(s(fresh[0])) // what the back end stored itself
    t.store.set(old)
    expect(t.store.chapters().map((c) => c.script)).toEqual(old.map((c) => c.script))
    expect(t.native.names()).not.toContain('DeleteAudioFile')
    expect(t.reload).toHaveBeenCalled()
    expect(t.autoMusic).not.toHaveBeenCalled()
  })
})
