import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  NOT_DESKTOP_RUNTIME,
  callApp,
  emitEvent,
  isDesktopRuntime,
  offEvent,
  onEvent,
  onEventMultiple,
  quitApp,
  resetBridgeForTesting,
  windowIsMaximised,
  windowMinimise,
  windowStartResize,
  windowToggleMaximise,
} from './index'
import { clearListenersForTesting } from './events'
import type { Delivery, NativeBridge } from './transport'

const flush = () => new Promise((r) => setTimeout(r, 0))

function setUrl(url: string): void {
  ;(window as unknown as { happyDOM: { setURL(u: string): void } }).happyDOM.setURL(url)
}

beforeEach(() => {
  resetBridgeForTesting()
  clearListenersForTesting()
  sessionStorage.clear()
  setUrl('quimbrel://app/index.html')
})

afterEach(() => {
  delete window.__quimbrelNative
  vi.unstubAllGlobals()
})

// A stand-in for what the window shell injects: answers with envelopes as the native side does.
function fakeNative(answer: (kind: string, a: unknown, b: unknown) => unknown) {
  let sink: ((batch: Delivery[]) => void) | null = null
  const seen: Array<[string, unknown, unknown]> = []
  const reply = (kind: string, a: unknown, b: unknown) => {
    seen.push([kind, a, b])
    try {
      return Promise.resolve(JSON.stringify({ ok: true, value: answer(kind, a, b) ?? null }))
    } catch (e) {
      return Promise.resolve(JSON.stringify({ ok: false, error: (e as Error).message }))
    }
  }
  const native: NativeBridge = {
    call: (n, args) => reply('call', n, args),
    emit: (n, args) => {
      const r = reply('emit', n, args)
      // The native side sends a page event back to every page listener.
      queueMicrotask(() => sink?.([[n, args]]))
      return r
    },
    win: (cmd, arg) => reply('win', cmd, arg),
    listen: (fn) => (sink = fn),
  }
  window.__quimbrelNative = native
  return { seen, deliver: (batch: Delivery[]) => sink?.(batch) }
}

describe('desktop runtime (window shell)', () => {
  it('calls by name with positional arguments and resolves with the value', async () => {
    const n = fakeNative((_k, name, args) => ({ name, args }))
    expect(isDesktopRuntime()).toBe(true)
    await expect(callApp('GetVideoMetadata', '/a b.mp4', 3, true, null, { k: [1] })).resolves.toEqual({
      name: 'GetVideoMetadata',
      args: ['/a b.mp4', 3, true, null, { k: [1] }],
    })
    expect(n.seen).toHaveLength(1)
  })

  it('rejects with exactly the native error text', async () => {
    fakeNative(() => {
      throw new Error('读取失败: no such file')
    })
    const err = await callApp('X').catch((e: unknown) => e)
    expect(err).toBeInstanceOf(Error)
    expect((err as Error).message).toBe('读取失败: no such file')
  })

  it('delivers native events to listeners in order', () => {
    const n = fakeNative(() => null)
    const got: unknown[] = []
    onEvent('proxy-video-progress', (d) => got.push(d))
    onEventMultiple('once', (d) => got.push(['once', d]), 1)
    n.deliver([
      ['proxy-video-progress', [{ p: 1 }]],
      ['once', [1]],
      ['proxy-video-progress', [{ p: 2 }]],
      ['once', [2]],
    ])
    expect(got).toEqual([{ p: 1 }, ['once', 1], { p: 2 }])
    offEvent('proxy-video-progress')
    n.deliver([['proxy-video-progress', [{ p: 3 }]]])
    expect(got).toHaveLength(3)
  })

  it('sends page events through native and back to page listeners', async () => {
    const n = fakeNative(() => null)
    const cb = vi.fn()
    onEvent('scenes-updated', cb)
    emitEvent('scenes-updated', { id: 1 }, 'x')
    await flush()
    expect(n.seen).toContainEqual(['emit', 'scenes-updated', [{ id: 1 }, 'x']])
    expect(cb).toHaveBeenCalledWith({ id: 1 }, 'x')
  })

  it('maps the window controls', async () => {
    const n = fakeNative((kind, cmd) => (kind === 'win' && cmd === 'isMaximised' ? true : null))
    await windowMinimise()
    await windowToggleMaximise()
    await expect(windowIsMaximised()).resolves.toBe(true)
    await windowStartResize('se')
    await quitApp()
    expect(n.seen.map(([, cmd, arg]) => [cmd, arg])).toEqual([
      ['minimise', undefined],
      ['toggleMaximise', undefined],
      ['isMaximised', undefined],
      ['startResize', 'se'],
      ['quit', undefined],
    ])
  })

  it('treats a malformed native answer as a failure', async () => {
    window.__quimbrelNative = {
      call: () => Promise.resolve('not json'),
      emit: () => Promise.resolve('{}'),
      win: () => Promise.resolve('{}'),
      listen: () => {},
    }
    await expect(callApp('X')).rejects.toThrow('bridge: malformed answer')
  })
})

class FakeEventSource {
  static last: FakeEventSource | null = null
  onopen: (() => void) | null = null
  onmessage: ((ev: { data: string }) => void) | null = null
  constructor(public url: string) {
    FakeEventSource.last = this
    queueMicrotask(() => this.onopen?.())
  }
  close(): void {}
}

describe('browser-test harness (loopback HTTP)', () => {
  function stubFetch(handler: (url: string, init: RequestInit) => { status: number; body: unknown }) {
    const fetchMock = vi.fn(async (url: string, init: RequestInit) => {
      const r = handler(url, init)
      return new Response(JSON.stringify(r.body), { status: r.status })
    })
    vi.stubGlobal('fetch', fetchMock)
    vi.stubGlobal('EventSource', FakeEventSource)
    return fetchMock
  }

  it('posts the argument array with the token and unwraps the envelope', async () => {
    setUrl('http://127.0.0.1:4567/?token=tok123')
    const fetchMock = stubFetch(() => ({ status: 200, body: { ok: true, value: '{"a":1}' } }))
    expect(isDesktopRuntime()).toBe(true)
    await expect(callApp('GetDemoScenes', 'p', 2)).resolves.toBe('{"a":1}')
    const [url, init] = fetchMock.mock.calls[0]
    expect(url).toBe('http://127.0.0.1:4567/__bridge/call/GetDemoScenes')
    expect(init.method).toBe('POST')
    expect((init.headers as Record<string, string>)['X-Bridge-Token']).toBe('tok123')
    expect(JSON.parse(init.body as string)).toEqual(['p', 2])
    expect(FakeEventSource.last?.url).toBe('http://127.0.0.1:4567/__bridge/events?token=tok123')
  })

  it.each([
    { status: 200, body: { ok: false, error: 'HTTP 500: boom' }, message: 'HTTP 500: boom' },
    { status: 403, body: { ok: false, error: 'forbidden' }, message: 'forbidden' },
    { status: 502, body: 'gateway', message: 'bridge: malformed answer' },
  ])('rejects on $status $message', async ({ status, body, message }) => {
    setUrl('http://127.0.0.1:4567/?token=t')
    stubFetch(() => ({ status, body }))
    await expect(callApp('X')).rejects.toThrow(message)
  })

  it('delivers server-sent events with one value or the page event arguments', async () => {
    setUrl('http://127.0.0.1:4567/?token=t')
    stubFetch(() => ({ status: 200, body: { ok: true, value: null } }))
    const got: unknown[][] = []
    onEvent('role-frames-progress', (...a) => got.push(a))
    await flush()
    const es = FakeEventSource.last!
    es.onmessage?.({ data: JSON.stringify({ name: 'role-frames-progress', data: { done: 1 } }) })
    es.onmessage?.({ data: 'garbage' })
    es.onmessage?.({ data: JSON.stringify({ name: 'role-frames-progress', data: 1, args: [1, 2] }) })
    expect(got).toEqual([[{ done: 1 }], [1, 2]])
  })

  it('sends page events one after another, in order', async () => {
    setUrl('http://127.0.0.1:4567/?token=t')
    const bodies: unknown[] = []
    let release: () => void = () => {}
    const gate = new Promise<void>((r) => (release = r))
    vi.stubGlobal('EventSource', FakeEventSource)
    vi.stubGlobal(
      'fetch',
      vi.fn(async (_url: string, init: RequestInit) => {
        const body = JSON.parse(init.body as string)
        bodies.push(body)
        if (body.args[0] === 1) await gate // the first one is slow
        return new Response('{"ok":true,"value":null}', { status: 200 })
      }),
    )
    emitEvent('e', 1)
    emitEvent('e', 2)
    await flush()
    await flush()
    expect(bodies).toEqual([{ name: 'e', args: [1] }])
    release()
    for (let i = 0; i < 5; i++) await flush()
    expect(bodies).toEqual([
      { name: 'e', args: [1] },
      { name: 'e', args: [2] },
    ])
  })

  it('keeps the token for a reload without it', () => {
    setUrl('http://127.0.0.1:4567/?token=keep')
    stubFetch(() => ({ status: 200, body: { ok: true } }))
    expect(isDesktopRuntime()).toBe(true)
    resetBridgeForTesting()
    setUrl('http://127.0.0.1:4567/')
    expect(isDesktopRuntime()).toBe(true)
  })

  it('is no runtime on another host even with a token', () => {
    setUrl('http://example.test:4567/?token=t')
    expect(isDesktopRuntime()).toBe(false)
  })
})

describe('not the desktop runtime', () => {
  it('rejects calls, keeps page events local and reports a normal window', async () => {
    setUrl('http://127.0.0.1:5173/')
    expect(isDesktopRuntime()).toBe(false)
    await expect(callApp('GetTenantCode')).rejects.toThrow(NOT_DESKTOP_RUNTIME)
    const cb = vi.fn()
    onEvent('segments-updated', cb)
    emitEvent('segments-updated', 7)
    await flush()
    expect(cb).toHaveBeenCalledWith(7)
    await expect(windowIsMaximised()).resolves.toBe(false)
    await expect(quitApp()).resolves.toBeUndefined()
  })
})
