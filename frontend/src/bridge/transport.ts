// The two ways the page reaches the native App: the window's script message handler (the
// desktop runtime) and loopback HTTP with server-sent events (the browser-test harness). Outside
// both the page is not in the desktop runtime.

export type WindowCommand = 'minimise' | 'toggleMaximise' | 'isMaximised' | 'quit' | 'startMove' | 'startResize'

// One delivery from native: an event name and the listener arguments.
export type Delivery = [name: string, args: unknown[]]

export interface Transport {
  readonly kind: 'app' | 'http'
  call(name: string, args: unknown[]): Promise<unknown>
  emit(name: string, args: unknown[]): Promise<void>
  window(cmd: WindowCommand, arg?: unknown): Promise<unknown>
  // Native deliveries go to `deliver`, in order.
  listen(deliver: (d: Delivery) => void): void
}

// What the window shell injects into the app's main frame (and nowhere else).
export interface NativeBridge {
  call(name: string, args: unknown[]): Promise<string>
  emit(name: string, args: unknown[]): Promise<string>
  win(cmd: string, arg?: unknown): Promise<string>
  listen(fn: (batch: Delivery[]) => void): void
}

declare global {
  interface Window {
    __quimbrelNative?: NativeBridge
  }
}

interface Envelope {
  ok: boolean
  value?: unknown
  error?: string
}

function unwrap(env: unknown): unknown {
  if (!env || typeof env !== 'object') throw new Error('bridge: malformed answer')
  const e = env as Envelope
  if (e.ok) return e.value ?? null
  throw new Error(typeof e.error === 'string' ? e.error : 'bridge: call failed')
}

function parseEnvelope(text: string): unknown {
  let env: unknown
  try {
    env = JSON.parse(text)
  } catch {
    throw new Error('bridge: malformed answer')
  }
  return unwrap(env)
}

export function appTransport(native: NativeBridge): Transport {
  return {
    kind: 'app',
    async call(name, args) {
      return parseEnvelope(await native.call(name, args))
    },
    async emit(name, args) {
      parseEnvelope(await native.emit(name, args))
    },
    async window(cmd, arg) {
      return parseEnvelope(await native.win(cmd, arg))
    },
    listen(deliver) {
      native.listen((batch) => {
        for (const d of batch) deliver(d)
      })
    },
  }
}

// How long a call waits for the event stream to open, so events sent during the call are seen.
const STREAM_WAIT_MS = 3000

export function httpTransport(origin: string, token: string): Transport {
  let deliverFn: ((d: Delivery) => void) | null = null
  let source: EventSource | null = null
  let opened: Promise<void> | null = null
  let emitChain: Promise<void> = Promise.resolve()

  const ensureStream = (): Promise<void> => {
    if (opened) return opened
    opened = new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, STREAM_WAIT_MS)
      source = new EventSource(`${origin}/__bridge/events?token=${encodeURIComponent(token)}`)
      source.onopen = () => {
        clearTimeout(timer)
        resolve()
      }
      source.onmessage = (ev: MessageEvent<string>) => {
        let msg: { name?: unknown; data?: unknown; args?: unknown }
        try {
          msg = JSON.parse(ev.data)
        } catch {
          return
        }
        if (typeof msg.name !== 'string') return
        const args = Array.isArray(msg.args) ? msg.args : [msg.data ?? null]
        deliverFn?.([msg.name, args])
      }
    })
    return opened
  }

  const post = async (path: string, body: unknown): Promise<unknown> => {
    await ensureStream()
    const res = await fetch(`${origin}${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': token },
      body: JSON.stringify(body),
    })
    let env: unknown
    try {
      env = await res.json()
    } catch {
      throw new Error(`bridge: HTTP ${res.status}`)
    }
    return unwrap(env)
  }

  return {
    kind: 'http',
    call: (name, args) => post(`/__bridge/call/${encodeURIComponent(name)}`, args),
    // Page events keep their order: each one is sent after the one before has arrived.
    emit: (name, args) => {
      const sent = emitChain.then(() => post('/__bridge/emit', { name, args })).then(() => undefined)
      emitChain = sent.catch(() => undefined)
      return sent
    },
    window: (cmd, arg) => post(`/__bridge/window/${cmd}`, arg === undefined ? [] : [arg]),
    listen(deliver) {
      deliverFn = deliver
      void ensureStream()
    },
  }
}

const TOKEN_KEY = 'quimbrel_bridge_token'

// The harness hands its token in the page address; it is kept for reloads of the same tab.
function harnessToken(loc: Location): string | null {
  if (loc.protocol !== 'http:' || (loc.hostname !== '127.0.0.1' && loc.hostname !== 'localhost')) return null
  const fromUrl = new URLSearchParams(loc.search).get('token')
  try {
    if (fromUrl) {
      sessionStorage.setItem(TOKEN_KEY, fromUrl)
      return fromUrl
    }
    return sessionStorage.getItem(TOKEN_KEY)
  } catch {
    return fromUrl
  }
}

export function detectTransport(win: Window): Transport | null {
  const native = win.__quimbrelNative
  if (native && typeof native.call === 'function') return appTransport(native)
  const token = harnessToken(win.location)
  if (token) return httpTransport(win.location.origin, token)
  return null
}
