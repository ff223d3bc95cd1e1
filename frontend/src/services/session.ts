// The sign-in session: tokens and user record in memory-backed storage, mirrored into the sealed
// native store, and the token refresh.
import { callApp, isDesktopRuntime } from '../bridge'
import { readFailedText, readStore } from '../shell/answers'
import { apiConfig, buildApiUrl } from './config'
import { authStorage } from './storage'

export type UserInfo = Record<string, unknown> & { id?: unknown; points?: unknown }

export interface NativeSession {
  token?: string
  refreshToken?: string
  expireTime?: unknown
  userInfo?: UserInfo | null
}

export function getToken(): string | null {
  return authStorage.getItem(apiConfig.tokenKey)
}

export function getRefreshToken(): string | null {
  return authStorage.getItem(apiConfig.refreshTokenKey)
}

export function storeTokens(token: string, refreshToken?: string | null): void {
  authStorage.setItem(apiConfig.tokenKey, token)
  if (refreshToken) authStorage.setItem(apiConfig.refreshTokenKey, refreshToken)
}

export function getStoredUser(): UserInfo | null {
  const text = authStorage.getItem(apiConfig.userKey)
  if (!text) return null
  try {
    const v: unknown = JSON.parse(text)
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as UserInfo) : null
  } catch {
    return null
  }
}

export function saveUserInfo(user: unknown): void {
  authStorage.setItem(apiConfig.userKey, JSON.stringify(user ?? null))
}

export function clearStoredSession(): void {
  authStorage.removeItem(apiConfig.tokenKey)
  authStorage.removeItem(apiConfig.refreshTokenKey)
  authStorage.removeItem(apiConfig.userKey)
}

// ---- native store -------------------------------------------------------------------------

export async function saveNativeSession(
  token: string | null,
  refreshToken: string | null | undefined,
  expireTime?: unknown,
  userInfo?: unknown,
): Promise<void> {
  if (!isDesktopRuntime()) return
  try {
    const user = userInfo === undefined ? getStoredUser() : userInfo
    const record: Record<string, unknown> = { token, refreshToken: refreshToken ?? null, expireTime: expireTime ?? null }
    if (user !== null && user !== undefined) record.userInfo = user
    await callApp('SaveAuthData', JSON.stringify(record))
  } catch {
    // the session still works for this run
  }
}

export async function clearNativeSession(): Promise<void> {
  try {
    await callApp('ClearAuthData')
  } catch {
    // nothing sealed to clear, or no store
  }
}

// The sealed session (null: none is stored), or why its store could not be read.
export async function loadNativeSession(): Promise<{ session: NativeSession | null; error?: string }> {
  if (!isDesktopRuntime()) return { session: null }
  const r = await readStore('LoadAuthData')
  if (!r.ok) return { session: null, error: readFailedText('读取登录信息失败', r.error) }
  const data = r.answer?.data
  return { session: r.answer?.success === true && data && typeof data === 'object' ? (data as NativeSession) : null }
}

// ---- the restore at start -----------------------------------------------------------------

// Requests that need the token wait for the first restore, so a screen that asks early does not
// go out without the session that is about to come back from the native store.
let markRestored: () => void = () => {}
let restored = new Promise<void>((r) => (markRestored = r))
let restoreDone = false

export function sessionRestoreFinished(): void {
  restoreDone = true
  markRestored()
}

export function waitSessionRestore(): Promise<void> {
  if (restoreDone || !isDesktopRuntime()) return Promise.resolve()
  return restored
}

// ---- refresh ------------------------------------------------------------------------------

export type RefreshOutcome =
  | { kind: 'ok'; token: string }
  | { kind: 'rejected' } // the back end refused the refresh token: the session is over
  | { kind: 'failed'; message: string } // no usable answer: the session may still be good

let inflight: Promise<RefreshOutcome> | null = null

function transient(status: number): boolean {
  return status >= 500 || status === 408 || status === 429
}

async function refreshOnce(): Promise<RefreshOutcome> {
  const refreshToken = getRefreshToken()
  if (!refreshToken) return { kind: 'rejected' }
  let res: Response
  try {
    res = await fetch(buildApiUrl(apiConfig.endpoints.desktop.refreshToken), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ refreshToken }),
    })
  } catch (e) {
    return { kind: 'failed', message: e instanceof Error ? e.message : String(e) }
  }
  if (transient(res.status)) return { kind: 'failed', message: `HTTP ${res.status}` }
  let body: { success?: unknown; data?: { token?: unknown; refreshToken?: unknown; expireTime?: unknown } }
  try {
    body = await res.json()
  } catch (e) {
    if (res.status === 401 || res.status === 403) return { kind: 'rejected' }
    return { kind: 'failed', message: e instanceof Error ? e.message : String(e) }
  }
  const data = body?.data
  if (res.ok && body?.success === true && typeof data?.token === 'string' && data.token) {
    // A sign-out or another sign-in while the refresh ran wins over its answer.
    if (getRefreshToken() !== refreshToken) return { kind: 'failed', message: 'session changed' }
    const nextRefresh = typeof data.refreshToken === 'string' ? data.refreshToken : null
    storeTokens(data.token, nextRefresh)
    void saveNativeSession(data.token, nextRefresh ?? refreshToken, data.expireTime)
    return { kind: 'ok', token: data.token }
  }
  return { kind: 'rejected' }
}

// One refresh at a time: a refresh token is good for one use, so callers that meet an expired
// token together share the same refresh.
export function refreshSession(): Promise<RefreshOutcome> {
  if (!inflight) {
    inflight = refreshOnce().finally(() => {
      inflight = null
    })
  }
  return inflight
}

export async function refreshAccessToken(): Promise<string | null> {
  const r = await refreshSession()
  return r.kind === 'ok' ? r.token : null
}

export function resetSessionForTesting(): void {
  clearStoredSession()
  inflight = null
  restoreDone = false
  restored = new Promise<void>((r) => (markRestored = r))
}
