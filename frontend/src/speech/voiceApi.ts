// The voice screens' back-end requests: JSON with the token taken per request (a long batch
// outlives one token) and the tenant header; a request counts only with 2xx and "success" true.
import { authService, buildApiUrl, currentTenantCode } from '../services/backendApi'
import { TENANT_HEADER } from '../services/tenant'
import { errorText } from '../shell/answers'

export type Rec = Record<string, unknown>

export interface VoiceAnswer {
  ok: boolean
  status: number
  code: number
  message: string
  data: Rec | null
  body: Rec | null
  // the request itself failed (network, abort); `message` holds its text
  thrown?: boolean
  aborted?: boolean
}

export async function requestToken(): Promise<string> {
  try {
    return await authService.getValidToken()
  } catch {
    return ''
  }
}

export async function voiceRequest(method: 'GET' | 'POST', path: string, body?: unknown, signal?: AbortSignal): Promise<VoiceAnswer> {
  try {
    const headers: Record<string, string> = {}
    const token = await requestToken()
    if (token) headers.Authorization = `Bearer ${token}`
    const tenant = currentTenantCode()
    if (tenant) headers[TENANT_HEADER] = tenant
    let payload: BodyInit | undefined
    if (body instanceof FormData) payload = body
    else if (body !== undefined) {
      headers['Content-Type'] = 'application/json'
      payload = JSON.stringify(body)
    }
    const res = await fetch(buildApiUrl(path), { method, headers, body: payload, signal })
    let env: Rec | null = null
    try {
      const v: unknown = await res.json()
      env = v && typeof v === 'object' && !Array.isArray(v) ? (v as Rec) : null
    } catch {
      env = null
    }
    const data = env?.data && typeof env.data === 'object' ? (env.data as Rec) : null
    return {
      ok: res.ok && env?.success === true,
      status: res.status,
      code: typeof env?.code === 'number' ? env.code : 0,
      message: typeof env?.message === 'string' ? env.message : '',
      data,
      body: env,
    }
  } catch (e) {
    const aborted = signal?.aborted === true || (e instanceof DOMException && e.name === 'AbortError')
    return { ok: false, status: 0, code: 0, message: errorText(e), data: null, body: null, thrown: true, aborted }
  }
}

export const INSUFFICIENT_CODE = 4023

// The in-memory type of a preview or synthesis answer's audio.
export function audioMimeOf(format: unknown): string {
  switch (format) {
    case 'wav':
      return 'audio/wav'
    case 'pcm':
      return 'audio/pcm'
    case 'ogg_opus':
      return 'audio/ogg'
    default:
      return 'audio/mpeg'
  }
}

export function base64Blob(data: string, mime: string): Blob {
  const bin = atob(data)
  const bytes = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i)
  return new Blob([bytes], { type: mime })
}

// "?" or "&" and a cache-busting clock.
export function withClock(url: string, now: number = Date.now()): string {
  return `${url}${url.includes('?') ? '&' : '?'}_t=${now}`
}

export function audioPathOf(projectDir: string, name: string): string {
  return `${projectDir}/audio/${name}`.replace(/\\/g, '/')
}
