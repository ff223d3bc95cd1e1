// The streamed AI request: every AI writing flow of the page POSTs its material to the back end
// and reads the answer as "data:" lines of JSON frames ({ready}, {delta}, {error}, {done, model}).
// A JSON answer instead of a stream is a refusal in the back end's envelope. Only a stream that
// reaches its "done" frame is an answer: anything else (another type, an empty body, a cut, a
// silence past the bound) is a failure, and what came before it is never taken for the result.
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
  silenceMs?: number // STREAM_SILENCE_MS unless a test says otherwise
}

export interface StreamResult {
  success: boolean
  fullText: string // on a failure only what came before it, never a result to keep
  modelLabel: string
  error?: string // absent when the request was aborted
  insufficientTokens: boolean
}

// The longest a writing stream may stay without a byte, its answer's head included. A model may
// think a long while before its first delta (the thinking timer counts it), so the bound is wide.
export const STREAM_SILENCE_MS = 180_000
export const STREAM_CUT_TEXT = 'AI 回复已中断（连接在回复完成前断开）'
export const PARTIAL_HEAD = '已收到的部分（不完整）：'
// What is read of an answer that is not the stream: a refusal's envelope, an error page's start.
const NOT_STREAM_MAX_BYTES = 256 * 1024
const EXCERPT_CHARS = 120

export function silenceText(ms: number): string {
  return `AI 服务无响应（${Math.round(ms / 100) / 10} 秒内没有数据）`
}

// A failure's text followed by the part of the answer shown before it, marked as incomplete, so
// that a cut answer stays visible as what it is.
export function withPartial(failure: string, partial: string): string {
  return partial.trim() === '' ? failure : `${failure}\n\n${PARTIAL_HEAD}\n${partial}`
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

function messageOf(payload: unknown, flow: StreamFlow): string {
  if (payload && typeof payload === 'object') {
    for (const k of flow.refusalKeys) {
      const v = (payload as Record<string, unknown>)[k]
      if (typeof v === 'string' && v !== '') return v
    }
  }
  return ''
}

function refusalMessage(payload: unknown, flow: StreamFlow): string {
  return messageOf(payload, flow) || flow.refusalDefault
}

function parsed(text: string): unknown {
  try {
    return JSON.parse(text)
  } catch {
    return null
  }
}

// The start of a body for a message: an envelope's own message, else its text on one line, an
// error page's without its markup (the chat bubbles would draw it).
function excerptOf(text: string, type: string, flow: StreamFlow): string {
  const own = messageOf(parsed(text), flow)
  const markup = !own && (type.includes('html') || text.trimStart().startsWith('<'))
  const plain = markup ? text.replace(/<(script|style)\b[^>]*>[^<]*<\/\1\s*>/gi, ' ').replace(/<[^>]*>/g, ' ') : own || text
  const line = plain.replace(/\s+/g, ' ').trim()
  const chars = [...line]
  return chars.length > EXCERPT_CHARS ? chars.slice(0, EXCERPT_CHARS).join('') + '…' : line
}

// "Content-Type" without its parameters, in lower case.
function mediaType(header: string | null): string {
  return (header ?? '').split(';')[0].trim().toLowerCase()
}

function httpFailure(flow: StreamFlow, status: number, excerpt: string): string {
  return flow.httpText + status + (excerpt ? `：${excerpt}` : '')
}

function notStreamFailure(flow: StreamFlow, status: number, type: string, excerpt: string): string {
  return `${flow.httpText}${status}，返回的不是数据流（${type || '无类型'}）：${excerpt || '内容为空'}`
}

function emptyStreamFailure(flow: StreamFlow, status: number, type: string): string {
  return `${flow.httpText}${status}，返回内容为空（${type}）`
}

class SilenceError extends Error {}

// The bound on silence: `within` lets one wait at a time fail once the bound runs out, `heard`
// starts it again; then `onSilent` ends the exchange.
function silenceWatch(timers: Timers, ms: number, onSilent: () => void) {
  let timer: unknown = null
  let fired = false
  let wake: ((e: unknown) => void) | null = null
  const stop = () => {
    if (timer !== null) timers.clearTimeout(timer)
    timer = null
  }
  return {
    get fired() {
      return fired
    },
    heard(): void {
      stop()
      timer = timers.setTimeout(() => {
        timer = null
        fired = true
        wake?.(new SilenceError())
        onSilent()
      }, ms)
    },
    // A wait that settles after the bound ran out fails too (a cancel settles reads at once).
    within<T>(p: Promise<T>): Promise<T> {
      if (fired) return Promise.reject(new SilenceError())
      return new Promise<T>((resolve, reject) => {
        wake = reject
        p.then(
          (v) => {
            wake = null
            if (fired) reject(new SilenceError())
            else resolve(v)
          },
          (e) => {
            wake = null
            reject(fired ? new SilenceError() : e)
          },
        )
      })
    },
    stop,
  }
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
  const silenceMs = options.silenceMs ?? STREAM_SILENCE_MS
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
  // The exchange's own abort: the caller's stop and the silence bound both end it.
  const exchange = new AbortController()
  let bodyReader: ReadableStreamDefaultReader<Uint8Array> | null = null
  const cancelReader = () => {
    bodyReader?.cancel().catch(() => {})
  }
  const end = () => {
    exchange.abort()
    cancelReader()
  }
  const silence = silenceWatch(timers, silenceMs, end)
  // At most `max` bytes of a body that is not the stream; `whole` when it ended within them.
  const readSome = async (res: Response, max: number): Promise<{ text: string; whole: boolean }> => {
    if (!res.body) return { text: '', whole: true }
    bodyReader = res.body.getReader()
    if (signal?.aborted) cancelReader()
    const parts: Uint8Array[] = []
    let size = 0
    let whole = false
    while (size < max) {
      const { value, done } = await silence.within(bodyReader.read())
      if (done) {
        whole = true
        break
      }
      silence.heard()
      parts.push(value)
      size += value.length
    }
    if (!whole) cancelReader()
    const bytes = new Uint8Array(Math.min(size, max))
    let at = 0
    for (const p of parts) {
      const n = Math.min(p.length, bytes.length - at)
      bytes.set(p.subarray(0, n), at)
      at += n
    }
    return { text: new TextDecoder('utf-8').decode(bytes), whole }
  }
  signal?.addEventListener('abort', end)
  try {
    const token = await freshToken()
    if (signal?.aborted) return aborted()
    const headers: Record<string, string> = { 'Content-Type': 'application/json', Accept: 'text/event-stream' }
    if (token) headers.Authorization = `Bearer ${token}`
    silence.heard()
    const res = await silence.within(
      fetch(buildApiUrl(flow.path), {
        method: 'POST',
        mode: 'cors',
        credentials: 'omit',
        cache: 'no-store',
        headers,
        body: JSON.stringify(body),
        signal: exchange.signal,
      }),
    )
    silence.heard()
    const type = mediaType(res.headers.get('Content-Type'))
    const excerpt = async () => excerptOf((await readSome(res, NOT_STREAM_MAX_BYTES)).text, type, flow)
    if (!res.ok) return fail(httpFailure(flow, res.status, await excerpt()))
    if (type === 'application/json') {
      const got = await readSome(res, NOT_STREAM_MAX_BYTES)
      const payload = got.whole ? parsed(got.text) : null
      const message = refusalMessage(payload, flow)
      const code = payload && typeof payload === 'object' ? Number((payload as Record<string, unknown>).code) : NaN
      const insufficient = code === apiConfig.insufficientTokensCode
      if (insufficient) notifyInsufficientTokens(message)
      return fail(message, insufficient)
    }
    if (type !== 'text/event-stream' || !res.body) {
      return fail(notStreamFailure(flow, res.status, type, await excerpt()))
    }
    bodyReader = res.body.getReader()
    if (signal?.aborted) cancelReader()
    const decoder = new TextDecoder('utf-8')
    let received = 0
    while (!reader.done) {
      const { value, done } = await silence.within(bodyReader.read())
      if (done) break
      silence.heard()
      received += value.length
      reader.feed(decoder.decode(value, { stream: true }))
    }
    silence.stop()
    if (signal?.aborted) return aborted()
    if (reader.done) cancelReader()
    reader.feed(decoder.decode())
    reader.finish()
    stopTimer()
    if (reader.lastError !== null) return fail(reader.lastError)
    if (!reader.done) return fail(received === 0 ? emptyStreamFailure(flow, res.status, type) : STREAM_CUT_TEXT)
    return { success: true, fullText: reader.text, modelLabel: reader.model, insufficientTokens: false }
  } catch (e) {
    if (signal?.aborted) return aborted()
    if (silence.fired) return fail(silenceText(silenceMs))
    if (isAbort(e, signal)) return aborted()
    return fail(flow.exceptionText + errorText(e))
  } finally {
    stopTimer()
    silence.stop()
    signal?.removeEventListener('abort', end)
  }
}
