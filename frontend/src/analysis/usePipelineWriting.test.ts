import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { envelope, installFakeFetch, refusal, signInForTests, sse, streamResponse, type SeenRequest } from '../testing/fakeBackend'
import { installFakeNative, removeFakeNative, type FakeNative } from '../testing/fakeNative'
import type { DialogService } from '../ui/dialog'
import { newSteps, type StepName } from './pipelineProject'
import type { Pipeline } from './usePipeline'
import { usePipelineWriting } from './usePipelineWriting'
import { realTimers } from '../writing/ai/timers'
import { insertMusicFirst } from './writingSteps'

type Rec = Record<string, unknown>

const OLD_SCRIPT = JSON.stringify([{ shot_id: 'S0', text: '旧的解说' }])
const NEW_ITEMS = [
  { shot_id: 'S1', text: '第一句' },
  { shot_id: 'S1', text: '接着说' },
  { shot_id: 'S2', text: '第二句' },
]

// The back end: a chapter store, the stored analysis, the two streams and the music choice.
function backend(chapter0: Rec, streams: { outline?: () => Response; script?: () => Response; storesScript?: string } = {}) {
  const chapters = new Map<number, Rec>([[0, { chapter_index: 0, ...chapter0 }]])
  let listFails = false
  const fetch = installFakeFetch({
    'GET /desktop/chapter/list': () => (listFails ? refusal('列表失败') : envelope({ chapters: [...chapters.values()] })),
    'POST /desktop/chapter/save': (r: SeenRequest) => {
      const b = r.body as Rec
      chapters.set(Number(b.chapter_index), { ...chapters.get(Number(b.chapter_index)), ...b })
      return envelope(null)
    },
    'POST /desktop/chapter/detectLanguage': () => envelope({ language: '中文' }),
    'POST /desktop/chapter/clear': () => envelope(null),
    'GET /desktop/video/analysis/scenes': () => envelope({ scenes: [{ scene_index: 1, plot: '雨夜相遇', start_time: '00:00:00.000', end_time: '00:00:09.000' }] }),
    'GET /desktop/video/analysis/storyboardList': () =>
      envelope({ shots: [{ scene_index: 1, shot_id: 'S1', start_time: '00:00:01.000', end_time: '00:00:03.000' }, { scene_index: 1, shot_id: 'S2', start_time: '00:00:03.000', end_time: '00:00:05.000' }] }),
    'POST /desktop/chapter/generateOutline': streams.outline ?? (() => streamResponse([sse([{ ready: true }, { delta: JSON.stringify({ outline: '新的解说文案' }) }, { done: true }])])),
    'POST /desktop/chapter/generateScript': () => {
      if (streams.storesScript !== undefined) chapters.set(0, { ...chapters.get(0), script: streams.storesScript })
      return streams.script ? streams.script() : streamResponse([sse([{ ready: true }, { delta: JSON.stringify(NEW_ITEMS) }, { done: true }])])
    },
    'POST /desktop/chapter/copywritingTitle': () => streamResponse([sse([{ delta: JSON.stringify({ json: ['标题一'] }) }, { done: true }])]),
    'POST /desktop/project/saveTitles': () => envelope(null),
    'POST /desktop/voice-material/selectAutoBgm': () => envelope({ material: { id: 5, name: '钢琴', audio_url: 'http://x/a.mp3' } }),
  })
  return { fetch, chapters, failList: () => (listFails = true) }
}

function pipelineDouble(done: StepName[] = ['视频识别']) {
  const steps = newSteps()
  for (const n of done) steps.find((s) => s.name === n)!.status = 'done'
  const p = {
    projectCode: () => 'P9',
    projectDirResolved: { value: '/dir' },
    project: { dir: '/dir' },
    step: (n: StepName) => steps.find((s) => s.name === n)!,
    recognitionComplete: () => done.includes('视频识别'),
    subtitleMaskAfterScript: vi.fn(),
    syncRecognition: vi.fn(async () => {}),
    log: vi.fn(),
    generation: 1,
    currentGeneration: () => p.generation,
  }
  return { p, status: (n: StepName) => p.step(n).status }
}

// The narrative script screen as the bridge reaches it: dubbing and alignment run on the clock.
function scriptScreen(o: { voiced?: boolean[]; batch?: 'ok' | false; batchMs?: number; alignMs?: number; insert?: Rec[] } = {}) {
  const calls: unknown[][] = []
  const voiced = [...(o.voiced ?? [false, true])]
  const inserts = [...(o.insert ?? [{ done: true, inserted: true }])]
  let generating = false
  let aligning = false
  let percent = 0
  const methods: Record<string, (...a: unknown[]) => unknown> = {
    setSilentMode: () => undefined,
    reloadTimeline: () => undefined,
    allShotsHaveAudio: () => (voiced.length > 1 ? voiced.shift() : voiced[0]),
    batchGenerateAudio: () => {
      if (o.batch === false) return false
      generating = true
      const ms = o.batchMs ?? 4000
      const tick = setInterval(() => (percent = Math.min(100, percent + 25)), ms / 4)
      return new Promise((r) =>
        setTimeout(() => {
          clearInterval(tick)
          generating = false
          r(true)
        }, ms),
      )
    },
    isBatchAudioGenerating: () => generating,
    getBatchAudioProgress: () => percent,
    smartAlign: () => {
      aligning = true
      return new Promise((r) =>
        setTimeout(() => {
          aligning = false
          r(undefined)
        }, o.alignMs ?? 3000),
      )
    },
    isSmartAligning: () => aligning,
    insertAutoBgmToFront: () => (inserts.length > 1 ? inserts.shift() : inserts[0]),
  }
  const autoCallScriptPage = async (name: string, ...args: unknown[]) => {
    calls.push([name, ...args])
    return methods[name]?.(...args)
  }
  return { autoCallScriptPage, calls, names: () => calls.map((c) => c[0]) }
}

function dialogDouble(answer = true) {
  const alerts: string[] = []
  const confirms: string[] = []
  const dialog: DialogService = {
    alert: async (m) => (alerts.push(m), true),
    confirm: async (m) => (confirms.push(m), answer),
    alertInsufficient: async () => {},
  }
  return { dialog, alerts, confirms }
}

let native: FakeNative
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
  signInForTests()
  native = installFakeNative({
    GetRoles: JSON.stringify({ success: true, roles: [] }),
    SaveCopywritingVersion: JSON.stringify({ success: true, version: {} }),
    SaveScriptVersion: JSON.stringify({ success: true, version: {} }),
  })
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  removeFakeNative()
})

const args = (name: string) => native.calls.filter((c) => c.name === name).map((c) => c.args)
const bodies = (b: ReturnType<typeof backend>, path: string) => b.fetch.to(path).map((r) => r.body as Rec)

describe('copy step', () => {
  it('writes the copy, its version with the language, and keeps the title and script it had', async () => {
    const b = backend({ title: '第一章', summary: '', script: OLD_SCRIPT })
    const { p, status } = pipelineDouble()
    const w = usePipelineWriting(p as unknown as Pipeline, { ...dialogDouble(), workspace: scriptScreen() })
    w.targetMinutes.value = '40'
    await w.generateCopy()
    expect(bodies(b, '/desktop/chapter/generateOutline')[0]).toMatchObject({ chapter_index: 0, title: '第一章', word_count: '40' })
    expect(bodies(b, '/desktop/chapter/save')).toEqual([{ project_code: 'P9', chapter_index: 0, summary: '新的解说文案', title: '第一章', script: OLD_SCRIPT }])
    expect(args('SaveCopywritingVersion')).toEqual([['/dir', '新的解说文案', '', '中文']])
    expect([status('撰写文案'), w.copy.text, w.copy.progress, w.copy.busy]).toEqual(['done', '解说文案已生成', 100, false])
  })

  it.each([
    ['an error frame: the copy stays on the chapter but no version', () => streamResponse([sse([{ ready: true }, { delta: JSON.stringify({ outline: '半截文案' }) }, { error: '模型过载' }, { done: true }])]), '生成失败，请查看日志', 1, []],
    ['a refused request: nothing saved, an alert', () => refusal('模型不可用'), '生成失败：模型不可用', 0, ['解说文案生成失败：模型不可用']],
    // the stream itself raises the page's credit notice, which is the credit alert
    ['no credit: no alert of its own', () => refusal('积分不足', 4023), '积分余额不足', 0, []],
  ])('%s', async (_n, outline, text, saves, alerts) => {
    const b = backend({ summary: '' }, { outline })
    const { p, status } = pipelineDouble()
    const d = dialogDouble()
    const w = usePipelineWriting(p as unknown as Pipeline, { ...d, workspace: scriptScreen() })
    await w.generateCopy()
    expect([status('撰写文案'), w.copy.text, bodies(b, '/desktop/chapter/save').length, d.alerts]).toEqual(['pending', text, saves, alerts])
    expect(args('SaveCopywritingVersion')).toEqual([])
  })

  it('a stop asks, then ends the stream without saving or alerting', async () => {
    const b = backend({ summary: '' }, { outline: () => streamResponse([sse([{ ready: true }, { delta: '{"outline":"写到一半' }])], { hold: true }) })
    const { p, status } = pipelineDouble()
    const d = dialogDouble()
    const w = usePipelineWriting(p as unknown as Pipeline, { ...d, workspace: scriptScreen() })
    const run = w.generateCopy()
    await vi.waitFor(() => expect(w.copy.text).toBe('AI 生成中…'))
    await w.stopCopy()
    await run
    expect(d.confirms).toEqual(['确定要终止生成解说文案吗？'])
    expect([status('撰写文案'), w.copy.text, w.copy.busy, d.alerts, bodies(b, '/desktop/chapter/save')]).toEqual(['pending', '已终止生成', false, [], []])
  })

  it('a project change meanwhile: the run ends without touching the steps or saving', async () => {
    const b = backend({ summary: '' }, { outline: () => streamResponse([sse([{ ready: true }, { delta: '{"outline":"旧项目的' }])], { hold: true }) })
    const { p, status } = pipelineDouble()
    const d = dialogDouble()
    const w = usePipelineWriting(p as unknown as Pipeline, { ...d, workspace: scriptScreen() })
    const run = w.generateCopy()
    await vi.waitFor(() => expect(w.copy.text).toBe('AI 生成中…'))
    // what the screen does when its project changes
    p.generation += 1
    p.step('撰写文案').status = 'done'
    w.cancelGenerators()
    await run
    expect([status('撰写文案'), w.copy.busy, d.alerts, bodies(b, '/desktop/chapter/save')]).toEqual(['done', false, [], []])
  })

  it('asks before overwriting a written copy and does nothing when declined', async () => {
    const b = backend({ summary: '已有' })
    const { p } = pipelineDouble(['视频识别', '撰写文案'])
    const d = dialogDouble(false)
    const w = usePipelineWriting(p as unknown as Pipeline, { ...d, workspace: scriptScreen() })
    await w.generateCopy()
    expect(d.confirms).toEqual(['重新生成将覆盖当前解说文案，且无法撤销。是否继续？'])
    expect(b.fetch.seen).toEqual([])
  })
})

describe('script step', () => {
  it.each([
    ['the stored script is normalised and saved back', OLD_SCRIPT, NEW_ITEMS_TEXT()],
    ['nothing stored to read back: the returned text is normalised instead', '', undefined],
  ])('%s', async (_n, before, stored) => {
    const b = backend({ title: '一', summary: '文案', script: before }, { storesScript: stored })
    const { p, status } = pipelineDouble(['视频识别', '撰写文案'])
    const screen = scriptScreen()
    const w = usePipelineWriting(p as unknown as Pipeline, { ...dialogDouble(), workspace: screen })
    await w.generateScript()
    const saved = bodies(b, '/desktop/chapter/save').at(-1)!
    expect(saved).toMatchObject({ chapter_index: 0, title: '一', summary: '文案' })
    const items = JSON.parse(saved.script as string) as Rec[]
    // consecutive items of one shot joined, times from the storyboard, fresh clip ids
    expect(items.map((i) => [i.shot_id, i.text, i.start, i.end, i.type])).toEqual([
      ['S1', '第一句接着说', '00:00:01.000', '00:00:03.000', 'video'],
      ['S2', '第二句', '00:00:03.000', '00:00:05.000', 'video'],
    ])
    expect(items.every((i) => typeof i.clip_id === 'string' && i.clip_id !== '')).toBe(true)
    expect([status('生成剪辑脚本'), w.script.text]).toEqual(['done', '剪辑脚本已生成'])
    const [dir, content, language] = args('SaveScriptVersion')[0]
    expect([dir, language, JSON.parse(content as string)[0].script]).toEqual(['/dir', '中文', saved.script])
    expect(p.subtitleMaskAfterScript).toHaveBeenCalledOnce()
    await vi.advanceTimersByTimeAsync(0)
    expect(screen.calls.filter((c) => c[0] === 'insertAutoBgmToFront')).toEqual([['insertAutoBgmToFront', { id: 5, name: '钢琴', audio_url: 'http://x/a.mp3' }]])
  })

  it('leaves the music to the one-click run', async () => {
    const b = backend({ summary: '文案' }, { storesScript: NEW_ITEMS_TEXT() })
    const { p } = pipelineDouble(['视频识别', '撰写文案'])
    const screen = scriptScreen()
    const w = usePipelineWriting(p as unknown as Pipeline, { ...dialogDouble(), workspace: screen })
    await w.generateScript({ oneClick: true })
    await vi.advanceTimersByTimeAsync(20_000)
    expect(b.fetch.to('/desktop/voice-material/selectAutoBgm')).toEqual([])
    expect(screen.names()).not.toContain('insertAutoBgmToFront')
  })

  // A failed request or one with an error frame counts only when chapter 0 now holds a script
  // other than the one read before it.
  it.each([
    ['a broken request with a new script stored', () => refusal('网关超时'), NEW_ITEMS_TEXT(), 'done', '剪辑脚本已生成', []],
    ['a broken request with only the old script', () => refusal('网关超时'), OLD_SCRIPT, 'pending', '生成失败：网关超时', ['剪辑脚本生成失败：网关超时']],
    ['an error frame with a new script stored', () => streamResponse([sse([{ error: '部分失败' }, { done: true }])]), NEW_ITEMS_TEXT(), 'done', '剪辑脚本已生成', []],
    ['an error frame with only the old script', () => streamResponse([sse([{ error: '部分失败' }, { done: true }])]), OLD_SCRIPT, 'pending', '生成失败，请查看日志', []],
  ])('%s', async (_n, answer, stored, state, text, alerts) => {
    const b = backend({ summary: '文案', script: OLD_SCRIPT }, { script: answer, storesScript: stored })
    const { p, status } = pipelineDouble(['视频识别', '撰写文案'])
    const d = dialogDouble()
    const screen = scriptScreen()
    const w = usePipelineWriting(p as unknown as Pipeline, { ...d, workspace: screen })
    await w.generateScript()
    await vi.advanceTimersByTimeAsync(0)
    expect([status('生成剪辑脚本'), w.script.text, d.alerts]).toEqual([state, text, alerts])
    // the step ends there: no normalisation, version, mask or music
    expect(bodies(b, '/desktop/chapter/save')).toEqual([])
    expect(args('SaveScriptVersion')).toEqual([])
    expect(p.subtitleMaskAfterScript).not.toHaveBeenCalled()
    expect(screen.calls).toEqual([])
  })

  it('needs a copy first', async () => {
    backend({ summary: '  ' })
    const { p, status } = pipelineDouble()
    const d = dialogDouble()
    const w = usePipelineWriting(p as unknown as Pipeline, { ...d, workspace: scriptScreen() })
    await w.generateScript()
    expect([status('生成剪辑脚本'), w.script.text, d.alerts]).toEqual(['pending', '解说文案尚未生成', ['解说文案尚未生成，请先完成「撰写文案」步骤后再生成剪辑脚本']])
  })
})

function NEW_ITEMS_TEXT(): string {
  return JSON.stringify(NEW_ITEMS)
}

describe('music insertion', () => {
  const busy = { done: false, reason: 'busy' }
  const noScript = { done: false, reason: 'no_script' }
  it.each([
    ['busy, no script, then inserted', [busy, noScript, { done: true, inserted: true }], 'inserted', 3, 10_000, ['info', '配乐已插入场景列表最前']],
    ['already there', [{ done: true, inserted: false }], 'present', 1, 0, ['info', '场景列表已有配乐，无需重复插入']],
    ['another refusal ends at once', [{ done: false, reason: 'download_fail' }], 'failed', 1, 0, ['warn', '【自动配乐】插入失败（download_fail），素材可在素材页手动插入']],
    ['busy ten times: given up', [busy], 'timeout', 10, 45_000, ['warn', '【自动配乐】插入超时，素材可在素材页手动插入']],
  ])('%s', async (_n, answers, outcome, tries, waited, lastLog) => {
    const queue = [...answers]
    const insert = vi.fn(async () => (queue.length > 1 ? queue.shift() : queue[0]))
    const logs: string[][] = []
    const started = Date.now()
    const run = insertMusicFirst({ id: 1 }, { insert, timers: realTimers, log: (l, t) => logs.push([l, t]) }).then((o) => [o, Date.now() - started])
    await vi.advanceTimersByTimeAsync(60_000)
    // 5 s between tries, none after the last
    expect(await run).toEqual([outcome, waited])
    expect(insert).toHaveBeenCalledTimes(tries)
    expect(logs.at(-1)).toEqual(lastLog)
  })
})

describe('smart edit', () => {
  it('dubs the missing narrations, then aligns, reporting the one-click figures', async () => {
    backend({ summary: '文案', script: OLD_SCRIPT })
    const { p, status } = pipelineDouble(['风格设置', '视频识别', '撰写文案', '生成剪辑脚本'])
    const screen = scriptScreen({ voiced: [false, true], batchMs: 4000, alignMs: 6000 })
    const w = usePipelineWriting(p as unknown as Pipeline, { ...dialogDouble(), workspace: screen })
    const seen: [number, string][] = []
    const run = w.runSmartEdit({ silent: true, onProgress: (n, t) => seen.push([n, t]) })
    await vi.advanceTimersByTimeAsync(20_000)
    await run
    expect(status('智能剪辑')).toBe('done')
    expect(screen.calls.find((c) => c[0] === 'batchGenerateAudio')).toEqual(['batchGenerateAudio', 'missing'])
    const dub = seen.filter(([, t]) => t === '一键配音中…').map(([n]) => n)
    const al = seen.filter(([, t]) => t === '对齐画面中…').map(([n]) => n)
    expect(seen[0]).toEqual([2, '加载脚本…'])
    expect([dub[0], Math.max(...dub), dub.every((n) => n >= 5 && n <= 50)]).toEqual([5, 50, true])
    expect([al[0], Math.max(...al) > 55, al.every((n) => n >= 55 && n <= 95)]).toEqual([55, true, true])
    expect(screen.calls.at(-1)).toEqual(['setSilentMode', false])
  })

  it('with every shot voiced skips the dubbing and only aligns', async () => {
    backend({})
    const { p, status } = pipelineDouble(['风格设置', '视频识别', '撰写文案', '生成剪辑脚本'])
    const screen = scriptScreen({ voiced: [true] })
    const w = usePipelineWriting(p as unknown as Pipeline, { ...dialogDouble(), workspace: screen })
    const seen: [number, string][] = []
    const run = w.runSmartEdit({ onProgress: (n, t) => seen.push([n, t]) })
    await vi.advanceTimersByTimeAsync(10_000)
    await run
    expect(screen.names()).not.toContain('batchGenerateAudio')
    expect(screen.names()).toContain('smartAlign')
    expect(seen).toContainEqual([50, '跳过配音（已全部配音）'])
    expect(status('智能剪辑')).toBe('done')
  })

  it.each([
    ['on the button: an alert', false],
    ['silent: passed to the caller', true],
  ])('a batch answering false fails (%s)', async (_n, silent) => {
    backend({})
    const { p, status } = pipelineDouble(['风格设置', '视频识别', '撰写文案', '生成剪辑脚本'])
    const screen = scriptScreen({ voiced: [false], batch: false })
    const d = dialogDouble()
    const w = usePipelineWriting(p as unknown as Pipeline, { ...d, workspace: screen })
    const run = w.runSmartEdit({ silent }).then(
      () => '',
      (e: Error) => e.message,
    )
    await vi.advanceTimersByTimeAsync(1000)
    const cause = '配音启动失败：请检查是否已选择解说风格，或分镜文案是否为空'
    expect(await run).toBe(silent ? cause : '')
    expect(d.alerts).toEqual(silent ? [] : ['智能剪辑失败: ' + cause])
    expect([status('智能剪辑'), w.smart.error, w.smart.busy]).toEqual(['pending', cause, false])
    expect(screen.names()).not.toContain('smartAlign')
    expect(screen.calls.at(-1)).toEqual(['setSilentMode', false])
  })

  it('regenerating redoes every narration', async () => {
    backend({})
    const { p } = pipelineDouble(['风格设置', '视频识别', '撰写文案', '生成剪辑脚本', '智能剪辑'])
    const screen = scriptScreen({ voiced: [true] })
    const w = usePipelineWriting(p as unknown as Pipeline, { ...dialogDouble(), workspace: screen })
    const run = w.runSmartEdit({ silent: true, forceRegenerate: true })
    await vi.advanceTimersByTimeAsync(20_000)
    await run
    expect(screen.calls.find((c) => c[0] === 'batchGenerateAudio')).toEqual(['batchGenerateAudio', true])
  })

  it('without a narration style says why in a dialog and asks the script screen for nothing', async () => {
    backend({})
    const { p, status } = pipelineDouble(['视频识别', '撰写文案', '生成剪辑脚本'])
    const screen = scriptScreen({ voiced: [false] })
    const d = dialogDouble()
    const w = usePipelineWriting(p as unknown as Pipeline, { ...d, workspace: screen })
    // said at once: the dialog's backdrop does not take a double click's second click
    const run = w.runSmartEdit()
    expect(d.alerts).toEqual(['未选择解说风格，无法配音：请先在「风格设置」中选择解说风格'])
    await run
    expect([status('智能剪辑'), w.smart.error, screen.names()]).toEqual(['pending', '未选择解说风格，无法配音：请先在「风格设置」中选择解说风格', []])
  })

  it('a re-run agreed to on the button re-voices every narration', async () => {
    backend({})
    const { p, status } = pipelineDouble(['风格设置', '视频识别', '撰写文案', '生成剪辑脚本', '智能剪辑'])
    const screen = scriptScreen({ voiced: [true] })
    const w = usePipelineWriting(p as unknown as Pipeline, { ...dialogDouble(), workspace: screen })
    const run = w.runSmartEdit()
    await vi.advanceTimersByTimeAsync(20_000)
    await run
    expect(screen.calls.find((c) => c[0] === 'batchGenerateAudio')).toEqual(['batchGenerateAudio', true])
    expect(status('智能剪辑')).toBe('done')
  })

  it('an end with shots still unvoiced says so in a dialog', async () => {
    backend({})
    const { p, status } = pipelineDouble(['风格设置', '视频识别', '撰写文案', '生成剪辑脚本'])
    const screen = scriptScreen({ voiced: [false] })
    const d = dialogDouble()
    const w = usePipelineWriting(p as unknown as Pipeline, { ...d, workspace: screen })
    const run = w.runSmartEdit()
    await vi.advanceTimersByTimeAsync(20_000)
    await run
    expect(d.alerts).toEqual(['智能剪辑未完成：部分分镜未生成语音'])
    expect([status('智能剪辑'), w.smart.error]).toEqual(['pending', '智能剪辑未完成：部分分镜未生成语音'])
  })
})

describe('deletion', () => {
  it.each([
    ['the copy clears both texts and resets the three steps', 'deleteCopy', 'both', ['pending', 'pending', 'pending']],
    ['the script clears the script and resets it and the smart edit', 'deleteScript', 'script', ['done', 'pending', 'pending']],
  ] as const)('%s', async (_n, op, field, after) => {
    const b = backend({})
    const { p, status } = pipelineDouble(['视频识别', '撰写文案', '生成剪辑脚本', '智能剪辑'])
    const w = usePipelineWriting(p as unknown as Pipeline, { ...dialogDouble(), workspace: scriptScreen() })
    await w[op]()
    expect(bodies(b, '/desktop/chapter/clear')).toEqual([{ project_code: 'P9', field }])
    expect([status('撰写文案'), status('生成剪辑脚本'), status('智能剪辑')]).toEqual(after)
    expect(p.syncRecognition).toHaveBeenCalled()
    expect(args('DeleteScriptVersion')).toEqual([])
  })

  it('a refusal alerts and leaves the steps', async () => {
    const b = backend({})
    b.fetch.set('POST /desktop/chapter/clear', () => refusal('没有权限'))
    const { p, status } = pipelineDouble(['视频识别', '撰写文案', '生成剪辑脚本'])
    const d = dialogDouble()
    const w = usePipelineWriting(p as unknown as Pipeline, { ...d, workspace: scriptScreen() })
    await w.deleteScript()
    expect(d.alerts).toEqual(['删除失败: 没有权限'])
    expect(status('生成剪辑脚本')).toBe('done')
  })
})
