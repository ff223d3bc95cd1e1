import { afterEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { resetBridgeForTesting } from '../../bridge'
import type { Delivery } from '../../bridge/transport'
import { flush, installFakeNative } from '../../testing/fakeNative'
import type { GeneratorCallbacks, GeneratorResult, StreamGenerator } from '../../writing/ai/generators'
import { useScriptLearning } from './useScriptLearning'

afterEach(() => resetBridgeForTesting())

// A flow answering from a script: pieces streamed, then the result.
function flow(script: (body: unknown, cb: GeneratorCallbacks) => Promise<GeneratorResult>): StreamGenerator & { bodies: unknown[]; cancels: number } {
  const g = {
    isGenerating: ref(false),
    bodies: [] as unknown[],
    cancels: 0,
    cancel: () => {
      g.cancels++
      g.isGenerating.value = false
    },
    run: async (body: unknown, cb: GeneratorCallbacks) => {
      g.bodies.push(body)
      g.isGenerating.value = true
      try {
        return await script(body, cb)
      } finally {
        g.isGenerating.value = false
      }
    },
  }
  return g
}

const ok = (text: string): GeneratorResult => ({ success: true, fullText: text, modelLabel: 'm', insufficientTokens: false })
const failed = (error: string): GeneratorResult => ({ success: false, fullText: '', modelLabel: '', error, insufficientTokens: false })

function world(transcribe: (path: unknown) => unknown) {
  let sink: ((b: Delivery[]) => void) | null = null
  const fake = installFakeNative({
    SelectVideoFile: { cancelled: false, path: '/v/ref clip.mp4' },
    GetVideoMetadata: { resolution: '1920x1080', duration: '00:01:00', codec: 'h264' },
    GetOriginalVideoURL: 'http://media/ref.mp4',
    TranscribeVideo: transcribe,
    CancelTranscribeVideo: '',
  })
  window.__quimbrelNative!.listen = (fn) => (sink = fn)
  const emit = (p: object) => sink?.([['transcribe-video-progress', [p]]])
  return { fake, emit }
}

describe('script learning', () => {
  it('transcribes, tidies and analyses without a click; another job is ignored', async () => {
    const w = world(() => 'job-1')
    const tidy = flow(async (_b, cb) => {
      cb.onDelta?.('整理', '整理')
      cb.onDelta?.('后', '整理后')
      return ok('整理后')
    })
    const analysis = flow(async (_b, cb) => {
      cb.onDelta?.('x', '用幽默')
      return ok('用幽默')
    })
    const L = useScriptLearning({ tidy, analysis })
    await L.importVideo()
    expect(L.s).toMatchObject({ loaded: true, fileName: 'ref clip.mp4', resolution: '1920x1080', url: 'http://media/ref.mp4' })
    await L.start()
    w.emit({ jobId: 'job-2', stage: '别的', progress: 50, text: '别人的' })
    w.emit({ jobId: 'job-1', stage: '识别中', progress: 42.6 })
    expect(L.s).toMatchObject({ stage: '识别中', progress: 43, transcript: '' })
    w.emit({ jobId: 'job-1', done: true, success: true, text: '原始文本' })
    await flush()
    expect(tidy.bodies).toEqual([{ transcript: '原始文本' }])
    expect(analysis.bodies).toEqual([{ transcript: '整理后' }])
    expect(L.s).toMatchObject({ transcript: '整理后', analysis: '用幽默', tab: 'transcript', transcribing: false, stage: '完成', progress: 100 })
  })

  it('a failed tidy restores the raw text and starts no analysis', async () => {
    const w = world(() => 'job-1')
    const tidy = flow(async (_b, cb) => {
      cb.onDelta?.('半', '半')
      return failed('生成文案失败：HTTP 502')
    })
    const analysis = flow(async () => ok('p'))
    const L = useScriptLearning({ tidy, analysis })
    await L.importVideo()
    await L.start()
    w.emit({ jobId: 'job-1', done: true, success: true, text: '原始文本' })
    await flush()
    expect(L.s).toMatchObject({ transcript: '原始文本', tidyError: '生成文案失败：HTTP 502' })
    expect(analysis.bodies).toEqual([])
    await L.runAnalysis()
    expect(analysis.bodies).toEqual([{ transcript: '原始文本' }])
  })

  it('a job that fails before its id is answered ends the run with its error', async () => {
    let w: ReturnType<typeof world>
    w = world(() => {
      w.emit({ jobId: 'job-9', error: '视频文件不存在: stat /v/ref clip.mp4: No such file or directory', done: true, failed: true })
      return 'job-9'
    })
    const L = useScriptLearning({ tidy: flow(async () => ok('')), analysis: flow(async () => ok('')) })
    await L.importVideo()
    await L.start()
    expect(L.s.transcribing).toBe(false)
    expect(L.busy.value).toBe(false)
    expect(L.s.transcribeError).toMatch(/^视频文件不存在: /)
  })

  it('a double click starts one job, however soon it ends; nothing is stopped before the start has answered', async () => {
    const clock = vi.spyOn(performance, 'now').mockReturnValue(10_000)
    let n = 0
    let w: ReturnType<typeof world>
    w = world(() => {
      const id = `job-${++n}`
      // a job that fails at once ends before the second click comes
      if (n === 1) w.emit({ jobId: id, done: true, failed: true, error: '没有音轨' })
      return id
    })
    const L = useScriptLearning({ tidy: flow(async () => ok('')), analysis: flow(async () => ok('')) })
    await L.importVideo()
    const first = L.start()
    expect([L.s.starting, L.s.transcribing]).toEqual([true, true])
    await first
    expect([L.s.starting, L.s.transcribing, L.s.transcribeError]).toEqual([false, false, '没有音轨'])
    clock.mockReturnValue(10_050)
    await L.start()
    expect(w.fake.calls.filter((c) => c.name === 'TranscribeVideo')).toHaveLength(1)
    clock.mockReturnValue(11_000)
    const second = L.start()
    L.stop()
    await second
    expect(L.s.jobId).toBe('job-2')
    L.stop()
    await flush()
    expect(w.fake.calls.filter((c) => c.name === 'CancelTranscribeVideo').map((c) => c.args)).toEqual([['job-2']])
    clock.mockRestore()
  })

  it('closing during a transcription cancels the job', async () => {
    const w = world(() => 'job-3')
    const L = useScriptLearning({ tidy: flow(async () => ok('')), analysis: flow(async () => ok('')) })
    await L.importVideo()
    await L.start()
    L.dispose()
    await flush()
    expect(w.fake.calls.filter((c) => c.name === 'CancelTranscribeVideo').map((c) => c.args)).toEqual([['job-3']])
  })
})
