import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetBridgeForTesting } from '../../bridge'
import { envelope, signInForTests } from '../../testing/fakeBackend'
import { flush, installFakeNative, NativeError } from '../../testing/fakeNative'
import { installChapterStore } from '../../writing/script/testChapters'
import { scriptItemsOf } from '../../writing/script/timelineModel'
import { useDubbing } from './dubbing'
import { useEntryVoice } from './entryVoice'
import { useMusic } from './music'
import { parseVolume, passesTags } from './musicModel'
import { narrationName } from './narration'
import { backendStyle, chapter, item, localStyle, testContext } from './testVoice'

beforeEach(() => signInForTests())
afterEach(() => {
  vi.unstubAllGlobals()
  vi.useRealTimers()
  resetBridgeForTesting()
})

const seven = () => Array.from({ length: 7 }, (_, i) => item(`k${i}`, `00:00:0${i}.000`, `00:00:0${i + 1}.000`))

function gauge() {
  let now = 0
  let most = 0
  return {
    async run<T>(ms: number, f: () => T): Promise<T> {
      most = Math.max(most, ++now)
      await flush(ms)
      now--
      return f()
    },
    most: () => most,
  }
}

function dubbing(ctx: ReturnType<typeof testContext>['ctx'], style = backendStyle, more: Partial<Parameters<typeof useDubbing>[0]> = {}) {
  return useDubbing({
    ctx,
    projectStyle: async () => style,
    versionVoice: () => '',
    localIds: async () => new Set(['vits:0']),
    alertInsufficient: async () => undefined,
    askMode: async () => 'all',
    align: async () => undefined,
    refreshSelected: () => undefined,
    ...more,
  })
}

describe('batch dubbing', () => {
  it('keeps at most 3 back-end requests in flight and writes every audio name', async () => {
    const g = gauge()
    const store = installChapterStore([chapter(0, seven())], {
      'POST /desktop/style/synthesize': () => g.run(15, () => envelope({ audio_data: btoa('x'), audio_format: 'mp3' })),
    })
    installFakeNative({ SaveAudioFile: () => JSON.stringify({ success: true, url: 'u' }) })
    const { ctx } = testContext(store.chapters())
    const d = dubbing(ctx)
    expect(await d.batchGenerateAudio(true)).toBe(true)
    expect(g.most()).toBe(3)
    expect(scriptItemsOf(store.chapters()[0].script).map((i) => i.audio)).toEqual(seven().map((i) => `shot_${i.clip_id}.mp3`))
    expect(d.state.status).toBe('配音生成完成：成功 7 个')
    // each synthesis took its own token
    expect(store.fetch.to('/desktop/style/synthesize').every((r) => r.headers.get('Authorization')?.startsWith('Bearer '))).toBe(true)
  })

  it('keeps at most 2 local syntheses in flight with the style speed', async () => {
    const g = gauge()
    const store = installChapterStore([chapter(0, seven())])
    const fake = installFakeNative({
      LocalTtsSynthesize: () => g.run(15, () => JSON.stringify({ success: true, audio_data: btoa('w'), audio_format: 'wav' })),
      SaveAudioFile: () => JSON.stringify({ success: true, url: 'u' }),
    })
    const { ctx } = testContext(store.chapters())
    await dubbing(ctx, localStyle).batchGenerateAudio(true)
    expect(g.most()).toBe(2)
    expect(fake.calls.filter((c) => c.name === 'LocalTtsSynthesize').map((c) => c.args.slice(1))).toEqual(Array(7).fill(['vits:0', 20]))
    expect(fake.calls.filter((c) => c.name === 'SaveAudioFile').map((c) => c.args[1]).sort()).toEqual(seven().map((i) => `shot_${i.clip_id}.wav`))
  })

  it('a stop leaves the saved files and their entries in place and starts nothing more', async () => {
    const store = installChapterStore([chapter(0, seven())], {
      'POST /desktop/style/synthesize': async () => {
        await flush(10)
        return envelope({ audio_data: btoa('x'), audio_format: 'mp3' })
      },
    })
    let saves = 0
    let stop = () => {}
    installFakeNative({
      SaveAudioFile: () => {
        if (++saves === 1) stop()
        return JSON.stringify({ success: true, url: 'u' })
      },
    })
    const { ctx } = testContext(store.chapters())
    const d = dubbing(ctx)
    stop = () => d.stopBatchAudio()
    await d.batchGenerateAudio(true)
    // the first three were in flight; only the one already saving is kept
    expect(scriptItemsOf(store.chapters()[0].script).filter((i) => i.audio).map((i) => i.clip_id)).toEqual(['k0'])
    expect(store.fetch.to('/desktop/style/synthesize')).toHaveLength(3)
    expect(d.state.status).toBe('已终止生成')
    // the count says what was written, the save under way at the stop included
    expect(d.state.count).toBe('1 / 7')
    expect(ctx.batchDubbing.value).toBe(false)
  })

  it('summarises failures with the first message; the credit running out stops the run', async () => {
    let n = 0
    const store = installChapterStore([chapter(0, seven())], {
      'POST /desktop/style/synthesize': () =>
        ++n === 2 ? envelope(null, { success: false, message: '文案违规' }) : envelope({ audio_data: btoa('x'), audio_format: 'mp3' }),
    })
    installFakeNative({ SaveAudioFile: () => JSON.stringify({ success: true, url: 'u' }) })
    const { ctx } = testContext(store.chapters())
    const d = dubbing(ctx)
    await d.batchGenerateAudio(true)
    expect(d.state.status).toBe('配音生成完成：成功 6 个，失败 1 个；原因：文案违规')

    const alerts: string[] = []
    store.fetch.set('POST /desktop/style/synthesize', () => envelope(null, { success: false, code: 4023, message: '积分没了' }))
    const d2 = dubbing(ctx, backendStyle, { alertInsufficient: async (m) => void alerts.push(m) })
    await d2.batchGenerateAudio(true)
    expect(alerts).toEqual(['积分没了'])
    expect(d2.state.status).toBe('积分余额不足，已终止')
  })

  it('a volume save between two audio writes of one chapter loses neither', async () => {
    // the back end keeps the last write: unqueued, the volume save would put back the old script
    const store = installChapterStore([chapter(0, [{ clip_id: 'm', type: 'bgm', name: '乐', audio: 'bgm_m.mp3', volume: 30 }, ...seven().slice(0, 2)])], {
      'POST /desktop/style/synthesize': async () => {
        await flush(5)
        return envelope({ audio_data: btoa('x'), audio_format: 'mp3' })
      },
    })
    installFakeNative({ SaveAudioFile: () => JSON.stringify({ success: true, url: 'u' }) })
    const { ctx } = testContext(store.chapters())
    const music = useMusic(ctx)
    const run = dubbing(ctx).batchGenerateAudio(true)
    await flush(6)
    music.setVolume(ctx.timeline.value[0], '150')
    await Promise.all(music.flushVolume())
    await run
    const items = scriptItemsOf(store.chapters()[0].script)
    expect(items.map((i) => [i.clip_id, i.audio, i.volume])).toEqual([
      ['m', 'bgm_m.mp3', 100],
      ['k0', 'shot_k0.mp3', undefined],
      ['k1', 'shot_k1.mp3', undefined],
    ])
  })
})

describe('missing narration files', () => {
  const voiced = () => [chapter(0, [item('a', '1', '2', { audio: 'a.mp3' }), item('b', '2', '3', { audio: 'gone.mp3' })])]

  it('clears the names the folder does not hold', async () => {
    const store = installChapterStore(voiced())
    installFakeNative({ CheckAudioFilesExist: () => JSON.stringify({ success: true, missing: ['gone.mp3'], missingCount: 1 }) })
    const { ctx } = testContext(store.chapters())
    const d = dubbing(ctx)
    await d.afterLoad(ctx.timeline.value)
    expect(scriptItemsOf(store.chapters()[0].script).map((i) => i.audio)).toEqual(['a.mp3', ''])
    expect(await d.checkAudioFilesExist()).toEqual({ allExist: false, missingCount: 1, loaded: true })
  })

  // A check that could not look: refused ("success" false, with or without names), an answer
  // that does not say it looked, and a call that rejected.
  it.each([
    ['refused', () => JSON.stringify({ success: false, error: '非法的项目目录路径', missing: [], missingCount: 0 })],
    ['refused, names listed all the same', () => JSON.stringify({ success: false, error: 'x', missing: ['a.mp3', 'gone.mp3'], missingCount: 2 })],
    ['no "success"', () => JSON.stringify({ missing: ['a.mp3', 'gone.mp3'], missingCount: 2 })],
    ['rejected', () => {
      throw new NativeError('bridge gone')
    }],
  ])('a check that could not look (%s) clears and saves nothing, and the batch finds nothing missing', async (_, answer) => {
    const store = installChapterStore(voiced())
    const fake = installFakeNative({ CheckAudioFilesExist: answer })
    const { ctx, notices } = testContext(store.chapters())
    const d = dubbing(ctx)
    await d.afterLoad(ctx.timeline.value)
    expect(fake.names()).toContain('CheckAudioFilesExist')
    expect(ctx.timeline.value.map((e) => e.audio)).toEqual(['a.mp3', 'gone.mp3'])
    expect(store.fetch.to('/desktop/chapter/save')).toHaveLength(0)
    expect(scriptItemsOf(store.chapters()[0].script).map((i) => i.audio)).toEqual(['a.mp3', 'gone.mp3'])
    // the batch's own look-up: no narration is redone over a check that failed
    expect(await d.batchGenerateAudio('missing')).toBe(true)
    expect(notices).toEqual([['warn', '没有需要生成分镜语音的分镜']])
    expect(store.fetch.to('/desktop/style/synthesize')).toHaveLength(0)
  })

  it('does nothing until the project folder is known', async () => {
    const store = installChapterStore(voiced())
    const fake = installFakeNative({ CheckAudioFilesExist: () => JSON.stringify({ success: true, missing: ['a.mp3', 'gone.mp3'] }) })
    const { ctx } = testContext(store.chapters(), '')
    await dubbing(ctx).afterLoad(ctx.timeline.value)
    expect(fake.names()).not.toContain('CheckAudioFilesExist')
    expect(store.fetch.to('/desktop/chapter/save')).toHaveLength(0)
  })

  it('an empty timeline reads as not loaded', async () => {
    installChapterStore([])
    const { ctx } = testContext([])
    expect(await dubbing(ctx).checkAudioFilesExist()).toEqual({ allExist: false, missingCount: 0, loaded: false })
  })
})

describe('music entries', () => {
  it.each([
    [{ style: [], emotion: [], instrument: [] }, ['a', 'b', 'c']],
    [{ style: ['抒情'], emotion: [], instrument: [] }, ['a', 'c']],
    [{ style: ['抒情'], emotion: [], instrument: ['钢琴'] }, ['a']],
    [{ style: ['抒情', '摇滚'], emotion: [], instrument: [] }, ['a', 'b', 'c']],
    [{ style: [], emotion: ['悲伤'], instrument: [] }, []],
  ])('tags %j list %j', (chosen, want) => {
    const lib = [
      { name: 'a', style: '抒情,古典', instrument: '钢琴' },
      { name: 'b', style: '摇滚', instrument: '吉他' },
      { name: 'c', style: '抒情', instrument: '' },
    ]
    expect(lib.filter((m) => passesTags(m, chosen)).map((m) => m.name)).toEqual(want)
  })

  it.each([
    ['abc', 0],
    ['', 0],
    [null, 0],
    ['150', 100],
    [-4, 0],
    ['42.7', 42],
    [30, 30],
  ])('volume %j reads %d', (v, want) => {
    expect(parseVolume(v)).toBe(want)
  })

  it('inserts first in the first chapter with a script, once; answers busy during a batch', async () => {
    const store = installChapterStore([{ chapter_index: 0, script: '' }, chapter(1, [item('a', '1', '2')])])
    const fake = installFakeNative({ EnsureBgmInProject: (_d: unknown, _u: unknown, _i: unknown, ext: unknown, clip: unknown) => JSON.stringify({ success: true, audio: `bgm_${clip}.${ext}` }) })
    const { ctx } = testContext(store.chapters())
    const music = useMusic(ctx)
    ctx.batchDubbing.value = true
    expect(await music.insertAutoBgmToFront({ id: 3, name: '晨曲', audio_url: 'http://x/a.ogg', ext: 'ogg' })).toEqual({ done: false, reason: 'busy' })
    ctx.batchDubbing.value = false
    expect(await music.insertAutoBgmToFront({ id: 3, name: '晨曲', audio_url: 'http://x/a.ogg', ext: 'ogg' })).toEqual({ done: true, inserted: true })
    const items = scriptItemsOf(store.chapters()[1].script)
    expect(items[0]).toMatchObject({ type: 'bgm', name: '晨曲', volume: 30 })
    expect(items[0].audio).toBe(`bgm_${items[0].clip_id}.ogg`)
    expect(ctx.timeline.value[0]).toMatchObject({ type: 'bgm', chapter_index: 1, local_index: 0 })
    expect(ctx.timeline.value[1].local_index).toBe(1)
    expect(await music.insertAutoBgmToFront({ id: 4, name: '又一首' })).toEqual({ done: true, inserted: false })
    expect(fake.calls.filter((c) => c.name === 'EnsureBgmInProject')).toHaveLength(1)
  })

  it('after a regeneration the picked material goes first; a music entry already first skips the pick', async () => {
    const store = installChapterStore([chapter(0, [item('a', '1', '2')])], {
      'POST /desktop/voice-material/selectAutoBgm': () => envelope({ material: { id: 5, name: '自选', audio_url: 'http://x/5.mp3', ext: 'mp3' } }),
    })
    installFakeNative({ EnsureBgmInProject: (_d: unknown, _u: unknown, _i: unknown, ext: unknown, clip: unknown) => JSON.stringify({ success: true, audio: `bgm_${clip}.${ext}` }) })
    const { ctx, notices } = testContext(store.chapters())
    const music = useMusic(ctx)
    await music.autoBgmAfterRegeneration()
    expect(scriptItemsOf(store.chapters()[0].script).map((i) => i.name ?? i.clip_id)).toEqual(['自选', 'a'])
    expect(notices.at(-1)).toEqual(['success', '已自动设置配乐'])
    await music.autoBgmAfterRegeneration()
    expect(store.fetch.to('/desktop/voice-material/selectAutoBgm')).toHaveLength(1)
  })

  it('a refused pick changes nothing', async () => {
    const store = installChapterStore([chapter(0, [item('a', '1', '2')])], {
      'POST /desktop/voice-material/selectAutoBgm': () => envelope(null, { success: false, msg: '没有合适的配乐' }),
    })
    const { ctx } = testContext(store.chapters())
    await useMusic(ctx).autoBgmAfterRegeneration()
    expect(store.fetch.to('/desktop/chapter/save')).toHaveLength(0)
  })

  it('inserts before the anchor of its chapter and selects it', async () => {
    const store = installChapterStore([chapter(0, [item('a', '1', '2'), item('b', '2', '3')])])
    installFakeNative({ EnsureBgmInProject: (_d: unknown, _u: unknown, _i: unknown, ext: unknown, clip: unknown) => JSON.stringify({ success: true, audio: `bgm_${clip}.${ext}` }) })
    const { ctx, notices } = testContext(store.chapters())
    await useMusic(ctx).insertBgmBefore(1, { id: 1, name: '夜' })
    expect(scriptItemsOf(store.chapters()[0].script).map((i) => i.type ?? i.clip_id)).toEqual(['a', 'bgm', 'b'])
    expect(ctx.selectedIndex.value).toBe(1)
    expect(ctx.timeline.value.map((e) => e.local_index)).toEqual([0, 1, 2])
    expect(notices.at(-1)).toEqual(['success', 'BGM 分镜已插入'])
  })
})

describe('narration names', () => {
  it.each([
    ['c1', 'mp3', 'shot_c1.mp3'],
    ['a/b:c 1', 'wav', 'shot_a_b_c_1.wav'],
    ['', 'mp3', 'shot_unknown.mp3'],
    ['x.y-z_中', 'mp3', 'shot_x.y-z__.mp3'],
  ])('%j -> %s', (id, f, want) => expect(narrationName(id, f)).toBe(want))
})

describe('deleting a narration', () => {
  it('a refused chapter save keeps the file; a saved one deletes it after', async () => {
    const store = installChapterStore([chapter(0, [item('a', '00:00:01.000', '00:00:02.000', { audio: 'shot_a.mp3' })])])
    const fake = installFakeNative({ DeleteAudioFile: () => JSON.stringify({ success: true }) })
    const { ctx, notices } = testContext(store.chapters())
    const v = useEntryVoice({ ctx, projectStyle: async () => backendStyle, versionVoice: () => '', localIds: async () => new Set(), alertInsufficient: async () => undefined, confirm: async () => true })
    const e = ctx.timeline.value[0]
    store.failNextSave(0)
    expect(await v.deleteNarration(e)).toBe(false)
    expect(fake.names()).not.toContain('DeleteAudioFile')
    expect(notices.at(-1)).toEqual(['error', '删除失败，请重试'])
    expect(e.audio).toBe('shot_a.mp3')
    expect(await v.deleteNarration(e, { text: '新文案' })).toBe(true)
    expect(fake.calls.filter((c) => c.name === 'DeleteAudioFile').map((c) => c.args)).toEqual([['/p', 'shot_a.mp3']])
    expect(scriptItemsOf(store.chapters()[0].script)[0]).toEqual({ clip_id: 'a', shot_id: 'S-a', text: '新文案', start: '00:00:01.000', end: '00:00:02.000' })
  })
})
