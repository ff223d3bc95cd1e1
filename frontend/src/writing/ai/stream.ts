// The streamed AI request: every AI writing flow of the page POSTs its material to the back end
// and reads the answer as "data:" lines of JSON frames ({ready}, {delta}, {error}, {done, model}).
// A JSON answer instead of a stream is a refusal in the back end's envelope.
import { apiConfig, authService, buildApiUrl, notifyInsufficientTokens } from '../../services/backendApi'
import { realTimers, type Timers } from './timers'

// How a flow treats error frames. "report": each goes to onError at once, reading goes on, the
// request stays a success, and a last frame without its blank line is still read. "remember": the
// last one is kept and fails the request once the stream has ended; an unfinished last frame is
// dropped.
export const ERROR_PATTERNS = {
  report: { rememberErrors: false, keepRemainder: true },
  remember: { rememberErrors: true, keepRemainder: false },
} as const

export interface StreamFlow {
  path: string
  httpText: string // followed by the HTTP status
  refusalDefault: string
  exceptionText: string // followed by the exception's message
  pattern: keyof typeof ERROR_PATTERNS
  thinking: boolean // onThinking every second until the answer starts
  refusalKeys: readonly string[] // where a refusal's message is read, in order
}

export const STREAM_FLOWS = {
  outline: {
    path: '/desktop/chapter/generateOutline',
    httpText: '生成解说文案失败：HTTP ',
    refusalDefault: '生成解说文案失败',
    exceptionText: '生成解说文案异常：',
    pattern: 'report',
    thinking: true,
    refusalKeys: ['message'],
  },
  script: {
    path: '/desktop/chapter/generateScript',
    httpText: '生成剪辑脚本失败：HTTP ',
    refusalDefault: '生成剪辑脚本失败',
    exceptionText: '生成剪辑脚本异常：',
    pattern: 'report',
    thinking: true,
    refusalKeys: ['message'],
  },
  titles: {
    path: '/desktop/chapter/copywritingTitle',
    httpText: '请求失败：HTTP ',
    refusalDefault: '标题生成请求失败',
    exceptionText: '标题生成异常：',
    pattern: 'remember',
    thinking: false,
    refusalKeys: ['message'],
  },
  agent: {
    path: '/desktop/chapter/copywritingAgent',
    httpText: '请求失败：HTTP ',
    refusalDefault: '文案助手请求失败',
    exceptionText: '文案助手异常：',
    pattern: 'report',
    thinking: false,
    refusalKeys: ['message'],
  },
  translation: {
    path: '/desktop/chapter/copywritingTranslation',
    httpText: '请求失败：HTTP ',
    refusalDefault: '文案翻译请求失败',
    exceptionText: '文案翻译异常：',
    pattern: 'remember',
    thinking: false,
    refusalKeys: ['msg', 'message'],
  },
  inspiration: {
    path: '/desktop/chapter/inspirationAssistant',
    httpText: '请求失败：HTTP ',
    refusalDefault: '灵感助手请求失败',
    exceptionText: '灵感助手异常：',
    pattern: 'report',
    thinking: false,
    refusalKeys: ['message'],
  },
} as const satisfies Record<string, StreamFlow>

export interface StreamHandlers {
  onReady?: () => void
  onThinking?: (seconds: number) => void
  onDelta?: (piece: string, textSoFar: string) => void
  onError?: (text: string) => void
}

export interface StreamOptions {
  signal?: AbortSignal
  timers?: Timers
}

export interface StreamResult {
  success: boolean
  fullText: string
  modelLabel: string
  error?: string // absent when the request was aborted
  insufficientTokens: boolean
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

function isAbort(e: unknown, signal: AbortSignal | undefined): boolean {
  return signal?.aborted === true || (e instanceof Error && e.name === 'AbortError')
}

async function freshToken(): Promise<string> {
  try {
    return await authService.getValidToken()
  } catch {
    return ''
  }
}

function refusalMessage(payload: unknown, flow: StreamFlow): string {
  if (payload && typeof payload === 'object') {
    for (const k of flow.refusalKeys) {
      const v = (payload as Record<string, unknown>)[k]
      if (typeof v === 'string' && v !== '') return v
    }
  }
  return flow.refusalDefault
}

// Reads the frames of one answer as they come: what a frame says goes to the handlers and into
// the answer text; "done" asks the reader to stop after the current chunk.
class FrameReader {
  text = ''
  model = ''
  done = false
  lastError: string | null = null
  private buffer = ''

  constructor(
    private readonly flow: StreamFlow,
    private readonly h: StreamHandlers,
    private readonly answerStarted: () => void,
  ) {}

  // Decoded text of one chunk: every frame it completes is handled.
  feed(chunk: string): void {
    this.buffer += chunk
    let from = 0
    for (;;) {
      const at = this.buffer.indexOf('\n\n', from)
      if (at < 0) break
      this.frame(this.buffer.slice(from, at))
      from = at + 2
    }
    if (from > 0) this.buffer = this.buffer.slice(from)
  }

  finish(): void {
    const rest = this.buffer
    this.buffer = ''
    if (ERROR_PATTERNS[this.flow.pattern].keepRemainder && rest.trim() !== '') this.frame(rest)
  }

  private frame(frame: string): void {
    for (const line of frame.split('\n')) {
      const t = line.trim()
      if (!t.startsWith('data:')) continue
      const payload = t.slice(5).trim()
      if (!payload) continue
      let f: Record<string, unknown>
      try {
        const v: unknown = JSON.parse(payload)
        if (!v || typeof v !== 'object') continue
        f = v as Record<string, unknown>
      } catch {
        continue
      }
      this.payload(f)
    }
  }

  private payload(f: Record<string, unknown>): void {
    if (f.ready) {
      this.h.onReady?.()
    } else if (f.error) {
      const message = typeof f.error === 'string' ? f.error : String(f.error)
      this.answerStarted()
      if (ERROR_PATTERNS[this.flow.pattern].rememberErrors) this.lastError = message
      else this.h.onError?.(message)
    } else if (typeof f.delta === 'string' && f.delta !== '') {
      this.answerStarted()
      this.text += f.delta
      this.h.onDelta?.(f.delta, this.text)
    }
    if (f.done) {
      this.done = true
      this.answerStarted()
      if (f.model !== undefined && f.model !== null && f.model !== '') this.model = String(f.model)
    }
  }
}

// One streamed request of `flow` with `body`. Never throws; failures other than an abort are
// also passed to onError.
export async function streamAiRequest(
  flow: StreamFlow,
  body: unknown,
  handlers: StreamHandlers = {},
  options: StreamOptions = {},
): Promise<StreamResult> {
  const timers = options.timers ?? realTimers
  const signal = options.signal
  let timer: unknown = null
  const stopTimer = () => {
    if (timer !== null) timers.clearInterval(timer)
    timer = null
  }
  if (flow.thinking && handlers.onThinking) {
    const started = timers.now()
    timer = timers.setInterval(() => handlers.onThinking?.(Math.floor((timers.now() - started) / 1000)), 1000)
  }
  const reader = new FrameReader(flow, handlers, stopTimer)
  const fail = (message: string, insufficientTokens = false): StreamResult => {
    stopTimer()
    handlers.onError?.(message)
    return { success: false, fullText: reader.text, modelLabel: reader.model, error: message, insufficientTokens }
  }
  const aborted = (): StreamResult => ({
    success: false,
    fullText: reader.text,
    modelLabel: reader.model,
    insufficientTokens: false,
  })
  let bodyReader: ReadableStreamDefaultReader<Uint8Array> | null = null
  const cancelReader = () => {
    bodyReader?.cancel().catch(() => {})
  }
  signal?.addEventListener('abort', cancelReader)
  try {
    const token = await freshToken()
    if (signal?.aborted) return aborted()
    const headers: Record<string, string> = { 'Content-Type': 'application/json', Accept: 'text/event-stream' }
    if (token) headers.Authorization = `Bearer ${token}`
    const res = await fetch(buildApiUrl(flow.path), {
      method: 'POST',
      mode: 'cors',
      credentials: 'omit',
      cache: 'no-store',
      headers,
      body: JSON.stringify(body),
      signal,
    })
    if (!res.ok || !res.body) return fail(flow.httpText + res.status)
    if ((res.headers.get('Content-Type') ?? '').includes('application/json')) {
      let payload: unknown = null
      try {
        payload = await res.json()
      } catch {
        payload = null
      }
      const message = refusalMessage(payload, flow)
      const code = payload && typeof payload === 'object' ? Number((payload as Record<string, unknown>).code) : NaN
      const insufficient = code === apiConfig.insufficientTokensCode
      if (insufficient) notifyInsufficientTokens(message)
      return fail(message, insufficient)
    }
    bodyReader = res.body.getReader()
    if (signal?.aborted) cancelReader()
    const decoder = new TextDecoder('utf-8')
    while (!reader.done) {
      const { value, done } = await bodyReader.read()
      if (done) break
      reader.feed(decoder.decode(value, { stream: true }))
    }
    if (signal?.aborted) return aborted()
    if (reader.done) cancelReader()
    reader.feed(decoder.decode())
    reader.finish()
    stopTimer()
    if (reader.lastError !== null) return fail(reader.lastError)
    return { success: true, fullText: reader.text, modelLabel: reader.model, insufficientTokens: false }
  } catch (e) {
    if (isAbort(e, signal)) return aborted()
    return fail(flow.exceptionText + errorText(e))
  } finally {
    stopTimer()
    signal?.removeEventListener('abort', cancelReader)
  }
}
