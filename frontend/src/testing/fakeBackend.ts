// Test helper: a fetch that answers the page's back-end requests by method and path, with
// envelopes and with streamed answers cut into the chunks a test chooses.
import { vi } from 'vitest'
import { apiConfig } from '../services/config'
import { forgetSharedReads } from '../services/sharedReads'
import { authStorage } from '../services/storage'
import { resetSessionForTesting, sessionRestoreFinished } from '../services/session'

export interface SeenRequest {
  method: string
  path: string
  query: URLSearchParams
  headers: Headers
  body: unknown
  init: RequestInit
}

export type Route = (req: SeenRequest) => Response | Promise<Response>

export function envelope(data: unknown, more: Record<string, unknown> = {}): Response {
  return new Response(JSON.stringify({ code: 200, success: true, message: 'success', data, ...more }), {
    headers: { 'Content-Type': 'application/json' },
  })
}

export function refusal(message: string, code = 500, contentType = 'application/json'): Response {
  return new Response(JSON.stringify({ code, success: false, message, data: null }), { headers: { 'Content-Type': contentType } })
}

// "data: <json>" and a blank line per object frame; a text frame as it is.
export function sse(frames: (object | string)[]): string {
  return frames.map((f) => (typeof f === 'string' ? f : `data: ${JSON.stringify(f)}\n\n`)).join('')
}

// A streamed answer of these chunks; with `hold` the body stays open after them (until read
// no further, as a stalled back end does).
export function streamResponse(
  chunks: (string | Uint8Array)[],
  { status = 200, contentType = 'text/event-stream', hold = false } = {},
): Response {
  const enc = new TextEncoder()
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      for (const chunk of chunks) c.enqueue(typeof chunk === 'string' ? enc.encode(chunk) : chunk)
      if (!hold) c.close()
    },
  })
  return new Response(body, { status, headers: { 'Content-Type': contentType } })
}

// The bytes of `text` cut at the given byte offsets.
export function cutBytes(text: string, ...offsets: number[]): Uint8Array[] {
  const bytes = new TextEncoder().encode(text)
  const out: Uint8Array[] = []
  let from = 0
  for (const at of [...offsets, bytes.length]) {
    out.push(bytes.subarray(from, at))
    from = at
  }
  return out
}

// Answers "METHOD /path" from a route or a queue of routes (the last one repeats); anything
// else fails the way an unreachable server does.
export function installFakeFetch(routes: Record<string, Route | Route[]>) {
  // a new back end: nothing read from the last one is shared
  forgetSharedReads()
  const seen: SeenRequest[] = []
  const queues = new Map<string, Route[]>()
  for (const [k, v] of Object.entries(routes)) queues.set(k, Array.isArray(v) ? [...v] : [v])
  const fn = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = new URL(typeof input === 'string' ? input : input instanceof URL ? input.href : input.url)
    let body: unknown = undefined
    if (typeof init.body === 'string') {
      try {
        body = JSON.parse(init.body)
      } catch {
        body = init.body
      }
    }
    const req: SeenRequest = {
      method: init.method ?? 'GET',
      path: url.pathname,
      query: url.searchParams,
      headers: new Headers(init.headers),
      body,
      init,
    }
    seen.push(req)
    if (init.signal?.aborted) throw new DOMException('The operation was aborted.', 'AbortError')
    const q = queues.get(`${req.method} ${req.path}`)
    if (!q || q.length === 0) throw new TypeError('Failed to fetch')
    const route = q.length > 1 ? q.shift()! : q[0]
    return route(req)
  })
  vi.stubGlobal('fetch', fn)
  return {
    seen,
    to: (path: string) => seen.filter((s) => s.path === path),
    set(key: string, route: Route | Route[]) {
      queues.set(key, Array.isArray(route) ? [...route] : [route])
    },
  }
}

// A signed-in page whose token does not need a refresh.
export function signInForTests(token = testToken()): string {
  resetSessionForTesting()
  authStorage.setItem(apiConfig.tokenKey, token)
  authStorage.setItem(apiConfig.refreshTokenKey, 'refresh')
  sessionRestoreFinished()
  return token
}

export function testToken(): string {
  const part = (o: object) => btoa(JSON.stringify(o)).replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_')
  return `${part({ alg: 'HS256' })}.${part({ exp: 4102444800 })}.sig`
}

export const API_BASE = apiConfig.baseURL
