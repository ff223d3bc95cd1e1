// The script-learning tool: import a reference video, transcribe it natively, let the back end
// tidy the transcript and distil a narration-style prompt from it.
import { computed, reactive } from 'vue'
import { callApp, isDesktopRuntime, onEvent } from '../../bridge'
import { isSecondClick } from '../../export/jobEvents'
import { errorText, parseJson, textOf } from '../../shell/answers'
import { createStreamGenerator, type StreamGenerator } from '../../writing/ai/generators'
import type { StreamFlow } from '../../writing/ai/stream'

export const TIDY_FLOW: StreamFlow = {
  path: '/desktop/chapter/copywritingOrganization',
  httpText: '生成文案失败：HTTP ',
  refusalDefault: '生成文案失败',
  exceptionText: '生成文案异常：',
  pattern: 'report',
  thinking: true,
  refusalKeys: ['message'],
}
export const ANALYSIS_FLOW: StreamFlow = { ...TIDY_FLOW, path: '/desktop/chapter/copywritingAnalysis' }

export const PROGRESS_EVENT = 'transcribe-video-progress'

type Rec = Record<string, unknown>

export function clampProgress(v: unknown): number | null {
  if (typeof v !== 'number' || !Number.isFinite(v)) return null
  return Math.min(100, Math.max(0, Math.round(v)))
}

export function fileNameOf(path: string): string {
  return path.split(/[\\/]/).pop() ?? path
}

export function useScriptLearning(flows: { tidy?: StreamGenerator; analysis?: StreamGenerator } = {}) {
  const tidy = flows.tidy ?? createStreamGenerator(TIDY_FLOW)
  const analyzer = flows.analysis ?? createStreamGenerator(ANALYSIS_FLOW, { jsonField: 'prompt' })
  const s = reactive({
    loaded: false, importing: false, importError: '',
    path: '', fileName: '', url: '', resolution: '', duration: '', codec: '',
    transcribing: false, starting: false, jobId: '', progress: 0, stage: '', transcribeError: '',
    transcript: '', raw: '', tidyError: '',
    analysis: '', analysisError: '', thinking: 0,
    tab: 'transcript' as 'transcript' | 'analysis',
  })
  const tidying = tidy.isGenerating
  const analysing = analyzer.isGenerating
  const busy = computed(() => s.transcribing || tidying.value || analysing.value)
  const busyKind = computed(() => (s.transcribing ? 'transcribe' : tidying.value ? 'organize' : analysing.value ? 'analysis' : ''))
  const badge = computed(() => (s.transcribing ? '识别中' : tidying.value ? '整理中' : s.transcript ? '已完成' : s.transcribeError ? '失败' : '待识别'))
  const hasContent = computed(() => s.transcript.trim() !== '' || s.analysis.trim() !== '')

  // events of a job that arrive before its id is known are held, then handled in order
  let held: Rec[] = []
  let waitingForId = false
  const off = onEvent(PROGRESS_EVENT, (payload) => {
    const p = parseJson<Rec>(payload)
    if (!p || typeof p !== 'object') return
    if (waitingForId) held.push(p)
    else handle(p)
  })

  function handle(p: Rec): void {
    if (!s.jobId || p.jobId !== s.jobId) return
    if (typeof p.stage === 'string') s.stage = p.stage
    const pr = clampProgress(p.progress)
    if (pr !== null) s.progress = pr
    if (typeof p.text === 'string') s.transcript = p.text
    if (p.done !== true) return
    s.transcribing = false
    if (p.failed === true) {
      s.transcribeError = textOf(p.error) || '识别失败'
      s.stage = '失败'
    } else if (p.cancelled === true) {
      s.stage = '已取消'
    } else if (p.success === true) {
      s.stage = '完成'
      s.progress = 100
      if (textOf(p.text)) s.transcript = textOf(p.text)
      void runTidy(textOf(p.text))
    }
  }

  async function importVideo(): Promise<void> {
    s.importError = ''
    s.importing = true
    try {
      if (!isDesktopRuntime()) throw new Error('运行环境尚未就绪，请稍后重试')
      const chosen = parseJson<Rec>(await callApp('SelectVideoFile'))
      const path = textOf(chosen?.path)
      if (!chosen || chosen.cancelled === true || !path) return
      Object.assign(s, { transcript: '', raw: '', tidyError: '', transcribeError: '', progress: 0, stage: '' })
      tidy.cancel()
      const meta = parseJson<Rec>(await callApp('GetVideoMetadata', path))
      if (!meta) throw new Error('无法读取视频信息')
      const url = textOf(await callApp('GetOriginalVideoURL', path))
      Object.assign(s, { path, fileName: fileNameOf(path), url, resolution: textOf(meta.resolution), duration: textOf(meta.duration), codec: textOf(meta.codec), loaded: true })
    } catch (e) {
      s.importError = errorText(e) || '导入失败'
    } finally {
      s.importing = false
    }
  }

  // A double click's second click lands where the first put the busy cover and its stop: it
  // starts no second job, however soon the first ended.
  let pressedAt = Number.NEGATIVE_INFINITY

  async function start(): Promise<void> {
    const now = performance.now()
    if (s.transcribing || s.starting || !s.loaded || isSecondClick(pressedAt, now)) return
    pressedAt = now
    Object.assign(s, { transcribeError: '', transcript: '', raw: '', tidyError: '', progress: 0, stage: '准备中...', transcribing: true, starting: true, jobId: '' })
    waitingForId = true
    held = []
    try {
      const id = textOf(await callApp('TranscribeVideo', s.path))
      if (!id) throw new Error('启动识别任务失败')
      s.jobId = id
    } catch (e) {
      s.transcribing = false
      s.transcribeError = errorText(e) || '启动识别失败'
    } finally {
      s.starting = false
      waitingForId = false
      const early = held
      held = []
      for (const p of early) handle(p)
    }
  }

  function cancelJob(): void {
    if (!s.jobId) return
    void Promise.resolve(callApp('CancelTranscribeVideo', s.jobId)).catch(() => undefined)
  }

  // The user's stop: nothing to stop before the start has answered (its buttons hold till then).
  function stop(): void {
    if (!s.starting) cancelJob()
  }

  async function runTidy(given = ''): Promise<void> {
    const text = (given || s.transcript).trim()
    if (!text) return
    Object.assign(s, { raw: text, tidyError: '', transcript: '', tab: 'transcript' })
    const r = await tidy.run({ transcript: text }, {
      onDelta: (_piece, all) => (s.transcript = all),
      onError: (t) => (s.tidyError = t),
    })
    if (!r.success) {
      s.transcript = s.raw
      if (r.error) s.tidyError = r.error
      return
    }
    await runAnalysis()
  }

  async function runAnalysis(): Promise<void> {
    if (analysing.value || !s.transcript.trim()) return
    Object.assign(s, { analysis: '', analysisError: '', thinking: 0 })
    const r = await analyzer.run({ transcript: s.transcript }, {
      onThinking: (sec) => (s.thinking = sec),
      onDelta: (_piece, soFar) => (s.analysis = soFar),
      onError: (t) => (s.analysisError = t),
    })
    if (!r.success && r.error) s.analysisError = r.error
  }

  function clearTranscript(): void {
    Object.assign(s, { transcript: '', raw: '', tidyError: '', progress: 0, stage: '', transcribeError: '', analysis: '', analysisError: '', tab: 'transcript' })
    tidy.cancel()
    analyzer.cancel()
  }

  function clearAnalysis(): void {
    Object.assign(s, { analysis: '', analysisError: '', thinking: 0 })
  }

  function dispose(): void {
    off()
    if (s.transcribing) cancelJob()
    tidy.cancel()
    analyzer.cancel()
  }

  return { s, tidying, analysing, busy, busyKind, badge, hasContent, importVideo, start, stop, runTidy, runAnalysis, cancelTidy: tidy.cancel, cancelAnalysis: analyzer.cancel, clearTranscript, clearAnalysis, dispose }
}

export type ScriptLearningState = ReturnType<typeof useScriptLearning>
