import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { cutBytes, installFakeFetch, refusal, signInForTests, sse, streamResponse } from '../../testing/fakeBackend'
import { streamAiRequest, STREAM_FLOWS, type StreamFlow } from './stream'

const OUTLINE = `POST ${STREAM_FLOWS.outline.path}`
const TITLES = `POST ${STREAM_FLOWS.titles.path}`

// What one request did, as the handlers saw it.
async function run(flow: StreamFlow, chunks: (string | Uint8Array)[], opts: { contentType?: string; status?: number } = {}) {
  const key = `POST ${flow.path}`
  installFakeFetch({ [key]: () => streamResponse(chunks, opts) })
  const seen = { ready: 0, pieces: [] as string[], texts: [] as string[], errors: [] as string[] }
  const result = await streamAiRequest(flow, { a: 1 }, {
    onReady: () => seen.ready++,
    onDelta: (p, t) => {
      seen.pieces.push(p)
      seen.texts.push(t)
    },
    onError: (e) => seen.errors.push(e),
  })
  return { result, ...seen }
}

let notices: string[] = []
const onNotice = (e: Event) => notices.push((e as CustomEvent).detail.message)

beforeEach(() => {
  notices = []
  window.addEventListener('app:insufficient-tokens', onNotice)
  signInForTests()
})

afterEach(() => {
  window.removeEventListener('app:insufficient-tokens', onNotice)
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

const RECORDING = sse([{ ready: true }, { delta: '你好' }, { delta: '，世界🙂' }, { done: true, model: 'm-1' }])

describe('streamAiRequest', () => {
  it('gives the same texts at every split point of one recording, a character cut included', async () => {
    const whole = await run(STREAM_FLOWS.outline, [RECORDING])
    expect(whole.result).toEqual({ success: true, fullText: '你好，世界🙂', modelLabel: 'm-1', insufficientTokens: false })
    expect(whole.ready).toBe(1)
    expect(whole.pieces).toEqual(['你好', '，世界🙂'])
    const n = new TextEncoder().encode(RECORDING).length
    for (let at = 1; at < n; at++) {
      const cut = await run(STREAM_FLOWS.outline, cutBytes(RECORDING, at))
      expect(cut.result, `cut at ${at}`).toEqual(whole.result)
      expect(cut.pieces, `cut at ${at}`).toEqual(whole.pieces)
      expect(cut.ready).toBe(1)
    }
    // One byte per chunk, too.
    const bytes = new TextEncoder().encode(RECORDING)
    const single = await run(STREAM_FLOWS.outline, Array.from(bytes, (b) => new Uint8Array([b])))
    expect(single.result).toEqual(whole.result)
  })

  it('reads frames the way the back end writes them', async () => {
    const cases: { name: string; flow: StreamFlow; body: string; text: string; pieces?: string[] }[] = [
      { name: 'several data lines in one frame', flow: STREAM_FLOWS.outline, body: 'data: {"delta":"a"}\ndata: {"delta":"b"}\n\n', text: 'ab', pieces: ['a', 'b'] },
      { name: 'event and id lines are ignored', flow: STREAM_FLOWS.outline, body: 'event: message\nid: 7\ndata: {"delta":"a"}\n\n', text: 'a' },
      { name: 'a frame that is not JSON is skipped', flow: STREAM_FLOWS.outline, body: 'data: [DONE]\n\ndata: {oops\n\ndata: {"delta":"x"}\n\n', text: 'x' },
      { name: 'an empty delta is ignored', flow: STREAM_FLOWS.outline, body: sse([{ delta: '' }, { delta: 'y' }]), text: 'y', pieces: ['y'] },
      { name: 'blanks around data and payload', flow: STREAM_FLOWS.outline, body: '  data:   {"delta":"z"}  \n\n', text: 'z' },
      { name: 'outline keeps a last frame without its blank line', flow: STREAM_FLOWS.outline, body: sse([{ delta: 'a' }]) + 'data: {"delta":"b"}', text: 'ab' },
      { name: 'agent keeps it too', flow: STREAM_FLOWS.agent, body: sse([{ delta: 'a' }]) + 'data: {"delta":"b"}\n', text: 'ab' },
      { name: 'titles drop it', flow: STREAM_FLOWS.titles, body: sse([{ delta: 'a' }]) + 'data: {"delta":"b"}', text: 'a' },
      { name: 'translation drops it', flow: STREAM_FLOWS.translation, body: sse([{ delta: 'a' }]) + 'data: {"delta":"b"}', text: 'a' },
      { name: 'done ends the reading after its own chunk', flow: STREAM_FLOWS.outline, body: sse([{ delta: 'a' }, { done: true }, { delta: 'b' }]), text: 'ab' },
    ]
    for (const c of cases) {
      const r = await run(c.flow, [c.body])
      expect(r.result.success, c.name).toBe(true)
      expect(r.result.fullText, c.name).toBe(c.text)
      if (c.pieces) expect(r.pieces, c.name).toEqual(c.pieces)
    }
    // Frames after "done" that arrive in a later chunk are not read.
    const later = await run(STREAM_FLOWS.outline, [sse([{ delta: 'a' }, { done: true, model: 'x' }]), sse([{ delta: 'late' }])])
    expect(later.result).toMatchObject({ success: true, fullText: 'a', modelLabel: 'x' })
  })

  it('error frames: reported at once by the copy flows, remembered by the title flows', async () => {
    const body = sse([{ delta: 'a' }, { error: '模型繁忙' }, { delta: 'b' }, { error: '第二个' }])
    const copy = await run(STREAM_FLOWS.outline, [body])
    expect(copy.errors).toEqual(['模型繁忙', '第二个'])
    expect(copy.result).toMatchObject({ success: true, fullText: 'ab' })
    const titles = await run(STREAM_FLOWS.titles, [body])
    expect(titles.result).toMatchObject({ success: false, error: '第二个', fullText: 'ab', insufficientTokens: false })
  })

  it('refusals, HTTP failures and exceptions', async () => {
    for (const contentType of ['application/json', 'application/json; charset=utf-8']) {
      notices = []
      installFakeFetch({ [OUTLINE]: () => refusal('积分不足啦', 4023, contentType) })
      const errors: string[] = []
      const r = await streamAiRequest(STREAM_FLOWS.outline, {}, { onError: (e) => errors.push(e) })
      expect(r).toEqual({ success: false, fullText: '', modelLabel: '', error: '积分不足啦', insufficientTokens: true })
      expect(notices, contentType).toEqual(['积分不足啦'])
      expect(errors).toEqual(['积分不足啦'])
    }
    notices = []
    const table: { name: string; key: string; flow: StreamFlow; answer: () => Response | Promise<Response>; error: string }[] = [
      { name: 'refusal without a message', key: OUTLINE, flow: STREAM_FLOWS.outline, answer: () => refusal('', 500), error: '生成解说文案失败' },
      { name: 'unreadable refusal', key: TITLES, flow: STREAM_FLOWS.titles, answer: () => new Response('{', { headers: { 'Content-Type': 'application/json' } }), error: '标题生成请求失败' },
      {
        name: 'translation reads "msg" first',
        key: `POST ${STREAM_FLOWS.translation.path}`,
        flow: STREAM_FLOWS.translation,
        answer: () => new Response(JSON.stringify({ code: 1, msg: '语言不支持', message: 'x' }), { headers: { 'Content-Type': 'application/json' } }),
        error: '语言不支持',
      },
      { name: 'HTTP 500', key: OUTLINE, flow: STREAM_FLOWS.outline, answer: () => streamResponse(['oops'], { status: 500 }), error: '生成解说文案失败：HTTP 500' },
      { name: 'HTTP 502 on the script', key: `POST ${STREAM_FLOWS.script.path}`, flow: STREAM_FLOWS.script, answer: () => streamResponse([], { status: 502 }), error: '生成剪辑脚本失败：HTTP 502' },
      { name: 'no body', key: OUTLINE, flow: STREAM_FLOWS.outline, answer: () => new Response(null, { status: 200 }), error: '生成解说文案失败：HTTP 200' },
      {
        name: 'network failure',
        key: OUTLINE,
        flow: STREAM_FLOWS.outline,
        answer: () => Promise.reject(new TypeError('Failed to fetch')),
        error: '生成解说文案异常：Failed to fetch',
      },
      {
        name: 'a body that breaks off',
        key: `POST ${STREAM_FLOWS.agent.path}`,
        flow: STREAM_FLOWS.agent,
        answer: () =>
          new Response(new ReadableStream({ pull: (c) => c.error(new Error('连接被重置')) }), { headers: { 'Content-Type': 'text/event-stream' } }),
        error: '文案助手异常：连接被重置',
      },
    ]
    for (const c of table) {
      installFakeFetch({ [c.key]: c.answer })
      const errors: string[] = []
      const r = await streamAiRequest(c.flow, {}, { onError: (e) => errors.push(e) })
      expect(r.success, c.name).toBe(false)
      expect(r.error, c.name).toBe(c.error)
      expect(r.insufficientTokens, c.name).toBe(false)
      expect(errors, c.name).toEqual([c.error])
    }
    expect(notices).toEqual([])
  })

  it('sends the body with the fresh token and stream headers', async () => {
    const token = signInForTests()
    const f = installFakeFetch({ [OUTLINE]: () => streamResponse([sse([{ done: true }])]) })
    await streamAiRequest(STREAM_FLOWS.outline, { project_code: 'P1', n: 2 })
    const req = f.to(STREAM_FLOWS.outline.path)[0]
    expect(req.body).toEqual({ project_code: 'P1', n: 2 })
    expect(req.headers.get('Content-Type')).toBe('application/json')
    expect(req.headers.get('Accept')).toBe('text/event-stream')
    expect(req.headers.get('Authorization')).toBe(`Bearer ${token}`)
    expect(req.init).toMatchObject({ method: 'POST', mode: 'cors', credentials: 'omit', cache: 'no-store' })
    // Signed out: no Authorization at all.
    signInForTests('')
    await streamAiRequest(STREAM_FLOWS.outline, {})
    expect(f.to(STREAM_FLOWS.outline.path)[1].headers.has('Authorization')).toBe(false)
  })

  it('an abort ends with success false, no error, and the text so far', async () => {
    installFakeFetch({ [OUTLINE]: () => streamResponse([sse([{ delta: '前半' }])], { hold: true }) })
    const ac = new AbortController()
    const errors: string[] = []
    const p = streamAiRequest(STREAM_FLOWS.outline, {}, { onDelta: () => ac.abort(), onError: (e) => errors.push(e) }, { signal: ac.signal })
    const r = await p
    expect(r).toEqual({ success: false, fullText: '前半', modelLabel: '', insufficientTokens: false })
    expect('error' in r).toBe(false)
    expect(errors).toEqual([])
    // Aborted before the answer came.
    const early = new AbortController()
    early.abort()
    expect(await streamAiRequest(STREAM_FLOWS.outline, {}, {}, { signal: early.signal })).toEqual({
      success: false,
      fullText: '',
      modelLabel: '',
      insufficientTokens: false,
    })
  })

  it('the thinking timer counts whole seconds and stops at the first delta', async () => {
    vi.useFakeTimers()
    let push: (s: string) => void = () => {}
    let close: () => void = () => {}
    const enc = new TextEncoder()
    installFakeFetch({
      [OUTLINE]: () =>
        new Response(
          new ReadableStream<Uint8Array>({
            start(c) {
              push = (s) => c.enqueue(enc.encode(s))
              close = () => c.close()
            },
          }),
          { headers: { 'Content-Type': 'text/event-stream' } },
        ),
    })
    const ticks: number[] = []
    const p = streamAiRequest(STREAM_FLOWS.outline, {}, { onThinking: (s) => ticks.push(s) })
    await vi.advanceTimersByTimeAsync(3500)
    expect(ticks).toEqual([1, 2, 3])
    push(sse([{ ready: true }]))
    await vi.advanceTimersByTimeAsync(1000)
    expect(ticks).toEqual([1, 2, 3, 4]) // "ready" is not the answer yet
    push(sse([{ delta: 'x' }]))
    await vi.advanceTimersByTimeAsync(5000)
    expect(ticks).toEqual([1, 2, 3, 4])
    close()
    expect((await p).fullText).toBe('x')
    // The title flow has no timer.
    const t: number[] = []
    installFakeFetch({ [TITLES]: () => streamResponse([sse([{ done: true }])]) })
    const q = streamAiRequest(STREAM_FLOWS.titles, {}, { onThinking: (s) => t.push(s) })
    await vi.advanceTimersByTimeAsync(3000)
    await q
    expect(t).toEqual([])
  })
})
