import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { cutBytes, installFakeFetch, refusal, signInForTests, sse, streamResponse } from '../../testing/fakeBackend'
import { silenceText, STREAM_CUT_TEXT, STREAM_SILENCE_MS, streamAiRequest, STREAM_FLOWS, type StreamFlow } from './stream'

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
    const DONE = { done: true }
    const cases: { name: string; flow: StreamFlow; body: string; text: string; pieces?: string[] }[] = [
      { name: 'several data lines in one frame', flow: STREAM_FLOWS.outline, body: 'data: {"delta":"a"}\ndata: {"delta":"b"}\n\n' + sse([DONE]), text: 'ab', pieces: ['a', 'b'] },
      { name: 'event and id lines are ignored', flow: STREAM_FLOWS.outline, body: 'event: message\nid: 7\ndata: {"delta":"a"}\n\n' + sse([DONE]), text: 'a' },
      { name: 'a frame that is not JSON is skipped', flow: STREAM_FLOWS.outline, body: 'data: [DONE]\n\ndata: {oops\n\ndata: {"delta":"x"}\n\n' + sse([DONE]), text: 'x' },
      { name: 'an empty delta is ignored', flow: STREAM_FLOWS.outline, body: sse([{ delta: '' }, { delta: 'y' }, DONE]), text: 'y', pieces: ['y'] },
      { name: 'blanks around data and payload', flow: STREAM_FLOWS.outline, body: '  data:   {"delta":"z"}  \n\n' + sse([DONE]), text: 'z' },
      { name: 'outline reads a last "done" without its blank line', flow: STREAM_FLOWS.outline, body: sse([{ delta: 'a' }]) + 'data: {"delta":"b"}\n\ndata: {"done":true}', text: 'ab' },
      { name: 'agent reads it too', flow: STREAM_FLOWS.agent, body: sse([{ delta: 'a' }]) + 'data: {"done":true}\n', text: 'a' },
      { name: 'done ends the reading after its own chunk', flow: STREAM_FLOWS.outline, body: sse([{ delta: 'a' }, DONE, { delta: 'b' }]), text: 'ab' },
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

  it('an unfinished last frame: the copy flows read it, the title flows drop it; either way no "done" is a cut', async () => {
    const cases: { name: string; flow: StreamFlow; body: string; success: boolean; text: string }[] = [
      { name: 'titles drop a last "done" without its blank line', flow: STREAM_FLOWS.titles, body: sse([{ delta: 'a' }]) + 'data: {"done":true}', success: false, text: 'a' },
      { name: 'translation drops it', flow: STREAM_FLOWS.translation, body: sse([{ delta: 'a' }]) + 'data: {"done":true}', success: false, text: 'a' },
      { name: 'outline reads a last delta, still cut', flow: STREAM_FLOWS.outline, body: sse([{ delta: 'a' }]) + 'data: {"delta":"b"}', success: false, text: 'ab' },
      { name: 'titles drop a last delta', flow: STREAM_FLOWS.titles, body: sse([{ delta: 'a' }]) + 'data: {"delta":"b"}', success: false, text: 'a' },
    ]
    for (const c of cases) {
      const r = await run(c.flow, [c.body])
      expect(r.result.success, c.name).toBe(c.success)
      expect(r.result.fullText, c.name).toBe(c.text)
      expect(r.result.error, c.name).toBe(STREAM_CUT_TEXT)
    }
  })

  it('error frames: reported at once by the copy flows, remembered by the title flows', async () => {
    const body = sse([{ delta: 'a' }, { error: '模型繁忙' }, { delta: 'b' }, { error: '第二个' }, { done: true }])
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
      { name: 'HTTP 500 names its body', key: OUTLINE, flow: STREAM_FLOWS.outline, answer: () => streamResponse(['oops\n  at  line 3'], { status: 500 }), error: '生成解说文案失败：HTTP 500：oops at line 3' },
      { name: 'HTTP 502 on the script, empty', key: `POST ${STREAM_FLOWS.script.path}`, flow: STREAM_FLOWS.script, answer: () => streamResponse([], { status: 502 }), error: '生成剪辑脚本失败：HTTP 502' },
      {
        name: 'HTTP 503 with an envelope names its message',
        key: `POST ${STREAM_FLOWS.agent.path}`,
        flow: STREAM_FLOWS.agent,
        answer: () => new Response(JSON.stringify({ code: 503, success: false, message: '服务维护中' }), { status: 503, headers: { 'Content-Type': 'application/json' } }),
        error: '请求失败：HTTP 503：服务维护中',
      },
      {
        name: 'HTTP 500 with a long page gives its start',
        key: OUTLINE,
        flow: STREAM_FLOWS.outline,
        answer: () => streamResponse(['错'.repeat(300)], { status: 500, contentType: 'text/html' }),
        error: '生成解说文案失败：HTTP 500：' + '错'.repeat(120) + '…',
      },
      { name: 'an HTML page with 200', key: OUTLINE, flow: STREAM_FLOWS.outline, answer: () => streamResponse(['<html>502</html>'], { contentType: 'text/html' }), error: '生成解说文案失败：HTTP 200，返回的不是数据流（text/html）：502' },
      {
        name: 'a proxy\'s error page is named by its words, not its markup',
        key: `POST ${STREAM_FLOWS.inspiration.path}`,
        flow: STREAM_FLOWS.inspiration,
        answer: () =>
          streamResponse(['<html>\r\n<head><title>502 Bad Gateway</title><style>body{}</style></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n</body></html>'], {
            status: 502,
            contentType: 'text/html; charset=utf-8',
          }),
        error: '请求失败：HTTP 502：502 Bad Gateway 502 Bad Gateway',
      },
      { name: 'no body, no type', key: OUTLINE, flow: STREAM_FLOWS.outline, answer: () => new Response(null, { status: 200 }), error: '生成解说文案失败：HTTP 200，返回的不是数据流（无类型）：内容为空' },
      { name: 'an empty stream', key: TITLES, flow: STREAM_FLOWS.titles, answer: () => streamResponse([], { contentType: 'text/event-stream; charset=utf-8' }), error: '请求失败：HTTP 200，返回内容为空（text/event-stream）' },
      { name: 'frames sent as plain text', key: TITLES, flow: STREAM_FLOWS.titles, answer: () => streamResponse([sse([{ delta: 'a' }, { done: true }])], { contentType: 'text/plain' }), error: '请求失败：HTTP 200，返回的不是数据流（text/plain）：data: {"delta":"a"} data: {"done":true}' },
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
    push(sse([{ done: true }]))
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

describe('a stream that does not reach "done"', () => {
  it('a cut after a delta fails in every flow, keeping what came as what came', async () => {
    for (const flow of [STREAM_FLOWS.outline, STREAM_FLOWS.script, STREAM_FLOWS.titles, STREAM_FLOWS.agent, STREAM_FLOWS.translation, STREAM_FLOWS.inspiration]) {
      const r = await run(flow, [sse([{ ready: true }, { delta: '前半截' }])])
      expect(r.result, flow.path).toEqual({ success: false, fullText: '前半截', modelLabel: '', error: STREAM_CUT_TEXT, insufficientTokens: false })
      expect(r.errors, flow.path).toEqual([STREAM_CUT_TEXT])
      expect(r.pieces, flow.path).toEqual(['前半截'])
    }
    // A report flow's error frames still go out as they come; the cut fails the request after them.
    const withFrame = await run(STREAM_FLOWS.outline, [sse([{ delta: 'a' }, { error: '模型繁忙' }])])
    expect(withFrame.errors).toEqual(['模型繁忙', STREAM_CUT_TEXT])
    expect(withFrame.result).toMatchObject({ success: false, error: STREAM_CUT_TEXT })
  })

  it('a body that breaks off after a delta is an exception with the text so far', async () => {
    const enc = new TextEncoder()
    let sent = false
    installFakeFetch({
      [OUTLINE]: () =>
        new Response(
          new ReadableStream<Uint8Array>({
            pull(c) {
              if (sent) return c.error(new Error('连接被重置'))
              sent = true
              c.enqueue(enc.encode(sse([{ delta: '一半' }])))
            },
          }),
          { headers: { 'Content-Type': 'text/event-stream' } },
        ),
    })
    const r = await streamAiRequest(STREAM_FLOWS.outline, {})
    expect(r).toEqual({ success: false, fullText: '一半', modelLabel: '', error: '生成解说文案异常：连接被重置', insufficientTokens: false })
  })
})

describe('the bound on silence', () => {
  beforeEach(() => {
    vi.useFakeTimers()
  })

  // A stream that sends `chunks` at once and then whatever the test pushes; never closes.
  function openStream(chunks: string[] = []) {
    const enc = new TextEncoder()
    let push: (s: string) => void = () => {}
    let cancelled = false
    const response = () =>
      new Response(
        new ReadableStream<Uint8Array>({
          start(c) {
            push = (s) => c.enqueue(enc.encode(s))
            for (const s of chunks) c.enqueue(enc.encode(s))
          },
          cancel() {
            cancelled = true
          },
        }),
        { headers: { 'Content-Type': 'text/event-stream' } },
      )
    return { response, push: (s: string) => push(s), cancelled: () => cancelled }
  }

  it('no byte within the bound fails, before the answer, before the first delta and after it', async () => {
    const cases: { name: string; answer: () => Response | Promise<Response>; text: string }[] = [
      { name: 'no answer at all', answer: () => new Promise<Response>(() => {}), text: '' },
      { name: 'a stream that says nothing', answer: openStream().response, text: '' },
      { name: 'silent after "ready"', answer: openStream([sse([{ ready: true }])]).response, text: '' },
      { name: 'silent after a delta', answer: openStream([sse([{ ready: true }, { delta: '半句' }])]).response, text: '半句' },
      { name: 'an error page that stops', answer: () => streamResponse(['<html>'], { status: 502, contentType: 'text/html', hold: true }), text: '' },
    ]
    for (const c of cases) {
      const f = installFakeFetch({ [OUTLINE]: c.answer })
      const errors: string[] = []
      let settled = false
      const p = streamAiRequest(STREAM_FLOWS.outline, {}, { onError: (e) => errors.push(e) }, { silenceMs: 5000 }).finally(() => (settled = true))
      await vi.advanceTimersByTimeAsync(4900)
      expect(settled, c.name).toBe(false)
      await vi.advanceTimersByTimeAsync(200)
      expect(await p, c.name).toEqual({ success: false, fullText: c.text, modelLabel: '', error: silenceText(5000), insufficientTokens: false })
      expect(errors, c.name).toEqual(['AI 服务无响应（5 秒内没有数据）'])
      // the exchange itself is ended, not left open
      expect(f.to(STREAM_FLOWS.outline.path)[0].init.signal?.aborted, c.name).toBe(true)
    }
  })

  it('each byte starts the bound again; the default bound holds without a test value; a stop still wins', async () => {
    const slow = openStream([sse([{ ready: true }])])
    installFakeFetch({ [OUTLINE]: slow.response })
    const p = streamAiRequest(STREAM_FLOWS.outline, {}, {}, { silenceMs: 1000 })
    for (const piece of ['一', '二', '三', '四']) {
      await vi.advanceTimersByTimeAsync(900)
      slow.push(sse([{ delta: piece }]))
    }
    await vi.advanceTimersByTimeAsync(900)
    slow.push(sse([{ done: true }]))
    expect(await p).toEqual({ success: true, fullText: '一二三四', modelLabel: '', insufficientTokens: false })

    const quiet = openStream([sse([{ delta: 'x' }])])
    installFakeFetch({ [OUTLINE]: quiet.response })
    let settled = false
    const q = streamAiRequest(STREAM_FLOWS.outline, {}).finally(() => (settled = true))
    await vi.advanceTimersByTimeAsync(STREAM_SILENCE_MS - 100)
    expect(settled).toBe(false)
    await vi.advanceTimersByTimeAsync(200)
    expect(await q).toMatchObject({ success: false, fullText: 'x', error: silenceText(STREAM_SILENCE_MS) })
    expect(quiet.cancelled()).toBe(true)

    const stopped = openStream([sse([{ delta: 'y' }])])
    installFakeFetch({ [OUTLINE]: stopped.response })
    const ac = new AbortController()
    const errors: string[] = []
    const s = streamAiRequest(STREAM_FLOWS.outline, {}, { onError: (e) => errors.push(e) }, { signal: ac.signal, silenceMs: 5000 })
    await vi.advanceTimersByTimeAsync(3000)
    ac.abort()
    expect(await s).toEqual({ success: false, fullText: 'y', modelLabel: '', insufficientTokens: false })
    await vi.advanceTimersByTimeAsync(5000)
    expect(errors).toEqual([])
  })
})
