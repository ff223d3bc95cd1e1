import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { apiConfig, apiRequest, authService, packageService, projectService } from './backendApi'
import { resetSessionForTesting, sessionRestoreFinished } from './session'
import { authStorage } from './storage'
import { installTenantFetchInterceptor, isBackendRequest, loadTenantCode, resetTenantForTesting } from './tenant'
import { flush, installFakeNative, jsonResponse, removeFakeNative } from '../testing/fakeNative'

const BASE = apiConfig.baseURL
const ok = (data: unknown) => jsonResponse(200, { code: 200, success: true, message: 'ok', data })

interface Seen {
  url: string
  method: string
  headers: Headers
  body: unknown
}

// A fetch that answers by path from queues (the last answer of a queue repeats).
function fakeFetch(routes: Record<string, (() => Response | Promise<Response>)[]>) {
  const seen: Seen[] = []
  const fn = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url
    seen.push({
      url,
      method: init?.method ?? 'GET',
      headers: new Headers(init?.headers),
      body: init?.body ? JSON.parse(String(init.body)) : undefined,
    })
    const path = new URL(url).pathname
    const q = routes[path]
    if (!q || q.length === 0) throw new TypeError('Failed to fetch')
    const next = q.length > 1 ? q.shift()! : q[0]
    return next()
  })
  vi.stubGlobal('fetch', fn)
  return { seen, to: (p: string) => seen.filter((s) => new URL(s.url).pathname === p) }
}

function signIn(token = 'old-token', refresh = 'r1'): void {
  authStorage.setItem(apiConfig.tokenKey, token)
  authStorage.setItem(apiConfig.refreshTokenKey, refresh)
  authStorage.setItem(apiConfig.userKey, JSON.stringify({ id: 7 }))
}

beforeEach(() => {
  resetSessionForTesting()
  resetTenantForTesting()
  removeFakeNative()
})

afterEach(() => {
  vi.unstubAllGlobals()
  removeFakeNative()
})

const REFRESH = '/desktop/auth/refreshToken'

describe('apiRequest and the refresh', () => {
  it('a 401 refreshes once and repeats the request with the new token', async () => {
    signIn()
    const f = fakeFetch({
      '/desktop/x': [() => jsonResponse(401, { code: 401 }), () => ok({ n: 1 })],
      [REFRESH]: [() => ok({ token: 'new-token', refreshToken: 'r2' })],
    })
    const env = await apiRequest('GET', '/desktop/x')
    expect(env).toMatchObject({ success: true, data: { n: 1 } })
    expect(f.to(REFRESH)).toHaveLength(1)
    expect(f.to(REFRESH)[0].body).toEqual({ refreshToken: 'r1' })
    expect(f.to(REFRESH)[0].headers.has('Authorization')).toBe(false)
    expect(f.to('/desktop/x').map((s) => s.headers.get('Authorization'))).toEqual(['Bearer old-token', 'Bearer new-token'])
    expect(authStorage.getItem(apiConfig.refreshTokenKey)).toBe('r2')
  })

  it('two requests that meet a 401 together share one refresh', async () => {
    signIn()
    let release: () => void = () => {}
    const gate = new Promise<void>((r) => (release = r))
    const f = fakeFetch({
      '/desktop/a': [() => jsonResponse(401, {}), () => ok('a')],
      '/desktop/b': [() => jsonResponse(401, {}), () => ok('b')],
      [REFRESH]: [async () => (await gate, ok({ token: 'new-token', refreshToken: 'r2' }))],
    })
    const both = Promise.all([apiRequest('GET', '/desktop/a'), apiRequest('GET', '/desktop/b')])
    await flush(5)
    release()
    const [a, b] = await both
    expect([a.data, b.data]).toEqual(['a', 'b'])
    expect(f.to(REFRESH)).toHaveLength(1)
    expect(f.to('/desktop/b').at(-1)!.headers.get('Authorization')).toBe('Bearer new-token')
  })

  it('a request whose 401 arrives after another refreshed retries with that token', async () => {
    signIn()
    const f = fakeFetch({
      '/desktop/slow': [async () => (await flush(20), jsonResponse(401, {})), () => ok('slow')],
      '/desktop/fast': [() => jsonResponse(401, {}), () => ok('fast')],
      [REFRESH]: [() => ok({ token: 'new-token', refreshToken: 'r2' }), () => jsonResponse(401, { success: false })],
    })
    const slow = apiRequest('GET', '/desktop/slow')
    expect((await apiRequest('GET', '/desktop/fast')).data).toBe('fast')
    expect((await slow).data).toBe('slow')
    expect(f.to(REFRESH)).toHaveLength(1)
  })

  it.each([
    ['the refresh answered 401', () => jsonResponse(401, { code: 401, success: false })],
    ['the refresh answered success false', () => ok(null)],
    ['the refresh answered without a token', () => ok({ refreshToken: 'r9' })],
  ])('%s: the session ends and the 401 envelope comes back', async (_what, refreshAnswer) => {
    const native = installFakeNative({ ClearAuthData: '{"success":true}' })
    sessionRestoreFinished()
    signIn()
    fakeFetch({ '/desktop/x': [() => jsonResponse(401, {})], [REFRESH]: [refreshAnswer] })
    const env = await apiRequest('GET', '/desktop/x')
    expect(env).toEqual({ code: 401, success: false, message: '登录已过期，请重新登录', data: null })
    expect(authStorage.length).toBe(0)
    expect(native.names()).toContain('ClearAuthData')
  })

  it.each([
    ['cannot be reached', () => Promise.reject(new TypeError('Failed to fetch'))],
    ['answers 502', () => jsonResponse(502, 'Bad Gateway')],
    ['answers an HTML page', () => new Response('<html></html>', { status: 200 })],
  ])('a refresh that %s keeps the session and reports a network error', async (_what, refreshAnswer) => {
    signIn()
    fakeFetch({ '/desktop/x': [() => jsonResponse(401, {})], [REFRESH]: [refreshAnswer] })
    const env = await apiRequest('GET', '/desktop/x')
    expect(env.code).toBe(0)
    expect(env.message.startsWith('网络错误，无法连接到后端API: ')).toBe(true)
    expect(authStorage.getItem(apiConfig.tokenKey)).toBe('old-token')
  })

  it('a 401 whose body is not JSON still refreshes: the status is read first', async () => {
    signIn()
    const f = fakeFetch({
      '/desktop/x': [() => new Response('<html>401</html>', { status: 401 }), () => ok('again')],
      [REFRESH]: [() => ok({ token: 't2' })],
    })
    expect((await apiRequest('GET', '/desktop/x')).data).toBe('again')
    expect(f.to(REFRESH)).toHaveLength(1)
  })

  it('without the token flag a 401 is only returned', async () => {
    signIn()
    const f = fakeFetch({ '/desktop/x': [() => jsonResponse(401, { code: 401, success: false, message: 'no' })] })
    expect(await apiRequest('POST', '/desktop/x', { a: 1 }, false)).toMatchObject({ code: 401, message: 'no' })
    expect(f.to(REFRESH)).toHaveLength(0)
    expect(f.seen[0].headers.has('Authorization')).toBe(false)
    expect(f.seen[0].body).toEqual({ a: 1 })
  })

  it.each([
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch')), 'Failed to fetch'],
    ['an answer that is not JSON', () => new Response('oops', { status: 200 }), ''],
  ])('%s becomes code 0', async (_what, answer, cause) => {
    fakeFetch({ '/desktop/x': [answer] })
    const env = await apiRequest('GET', '/desktop/x')
    expect(env.code).toBe(0)
    expect(env.success).toBe(false)
    expect(env.data).toBeNull()
    expect(env.message).toContain('网络错误，无法连接到后端API: ' + cause)
  })

  it('code 4023 raises the credit notice and is returned as it is', async () => {
    const heard: unknown[] = []
    const on = (e: Event) => heard.push((e as CustomEvent).detail)
    window.addEventListener('app:insufficient-tokens', on)
    fakeFetch({
      '/desktop/a': [() => jsonResponse(200, { code: 4023, success: false, message: '余额不够' })],
      '/desktop/b': [() => jsonResponse(200, { code: 4023, success: false, message: '' })],
    })
    expect((await apiRequest('GET', '/desktop/a')).code).toBe(4023)
    await apiRequest('GET', '/desktop/b')
    window.removeEventListener('app:insufficient-tokens', on)
    expect(heard).toEqual([{ message: '余额不够' }, { message: '积分余额不足，请充值后再试' }])
  })

  it('requests that need the token wait for the session restore', async () => {
    installFakeNative({ LoadAuthData: JSON.stringify({ success: true, data: { token: 'sealed', refreshToken: 'r' } }), SaveAuthData: '{}' })
    const f = fakeFetch({ '/desktop/x': [() => ok(1)], '/desktop/open': [() => ok(2)] })
    const waiting = apiRequest('GET', '/desktop/x')
    const open = await apiRequest('GET', '/desktop/open', undefined, false)
    expect(open.data).toBe(2)
    expect(f.to('/desktop/x')).toHaveLength(0)
    await authService.restoreSession()
    await waiting
    expect(f.to('/desktop/x')[0].headers.get('Authorization')).toBe('Bearer sealed')
  })
})

describe('authService', () => {
  it('login keeps the keys in memory, never in the web view storage', async () => {
    const native = installFakeNative({ SaveAuthData: '{"success":true}' })
    localStorage.clear()
    fakeFetch({
      '/desktop/auth/login': [() => ok({ token: 't', refreshToken: 'r', expireTime: 99, userInfo: { id: 1, username: 'u' } })],
    })
    const r = await authService.login('u', 'pw1234', true)
    expect(r).toMatchObject({ success: true, token: 't', user_info: { id: 1, username: 'u' } })
    expect(localStorage.length).toBe(0)
    expect(authService.getStoredUser()).toEqual({ id: 1, username: 'u' })
    const saved = JSON.parse(native.calls.find((c) => c.name === 'SaveAuthData')!.args[0] as string)
    expect(saved).toEqual({ token: 't', refreshToken: 'r', expireTime: 99, userInfo: { id: 1, username: 'u' } })
  })

  it('restoreSession: the native session wins over memory, which is copied otherwise', async () => {
    const native = installFakeNative({
      LoadAuthData: JSON.stringify({ success: true, data: { token: 'native', userInfo: { id: 2 } } }),
      SaveAuthData: '{}',
    })
    signIn('memory', 'r')
    expect(await authService.restoreSession()).toEqual({ success: true, token: 'native', user_info: { id: 2 } })
    expect(authService.getToken()).toBe('native')
    native.set('LoadAuthData', JSON.stringify({ success: true, data: null }))
    expect(await authService.restoreSession()).toEqual({ success: true, token: 'native', user_info: { id: 2 } })
    expect(JSON.parse(native.calls.at(-1)!.args[0] as string)).toMatchObject({ token: 'native', refreshToken: 'r' })
  })

  it('checkAuth tells no token, unauthorized and back-end trouble apart', async () => {
    expect(await authService.checkAuth()).toEqual({ success: false, reason: 'no_token' })
    signIn('t', '')
    authStorage.removeItem(apiConfig.refreshTokenKey)
    fakeFetch({ '/desktop/auth/check': [() => Promise.reject(new TypeError('down'))] })
    expect(await authService.checkAuth()).toMatchObject({ success: false, reason: 'backend_error', code: 0 })
    expect(authService.getToken()).toBe('t')
    fakeFetch({ '/desktop/auth/check': [() => jsonResponse(401, {})] })
    expect(await authService.checkAuth()).toMatchObject({ success: false, reason: 'unauthorized' })
    expect(authService.getToken()).toBeNull()
  })

  it('getValidToken refreshes an unreadable token every time and falls back to it', async () => {
    signIn('opaque', 'r1')
    const f = fakeFetch({ [REFRESH]: [() => jsonResponse(500, {})] })
    expect(await authService.getValidToken()).toBe('opaque')
    expect(await authService.getValidToken()).toBe('opaque')
    expect(f.to(REFRESH)).toHaveLength(2)
  })

  it('logout clears the session even when the back end cannot be reached', async () => {
    signIn()
    fakeFetch({})
    await authService.logout()
    expect(authStorage.length).toBe(0)
  })
})

describe('time limits, the usage log and card top-ups', () => {
  it('a request past its time limit is aborted and answers like an unreachable back end', async () => {
    signIn()
    let signal: AbortSignal | undefined
    vi.stubGlobal(
      'fetch',
      vi.fn((_i: RequestInfo | URL, init?: RequestInit) => {
        signal = init?.signal ?? undefined
        return new Promise<Response>(() => {}) // never answers
      }),
    )
    vi.useFakeTimers()
    try {
      const pending = packageService.queryOrder('NO-1', { timeoutMs: 10000 })
      await vi.advanceTimersByTimeAsync(9999)
      expect(signal?.aborted).toBe(false)
      await vi.advanceTimersByTimeAsync(1)
      expect(await pending).toEqual({ success: false, message: '网络错误，无法连接到后端API: 请求超时' })
      expect(signal?.aborted).toBe(true)
      expect(vi.getTimerCount()).toBe(0)
    } finally {
      vi.useRealTimers()
    }
    // without a limit nothing is armed
    const f = fakeFetch({ '/desktop/x': [() => ok(1)] })
    await apiRequest('GET', '/desktop/x')
    expect(f.seen).toHaveLength(1)
  })

  it('the usage log asks for its page with the token and reads the summary', async () => {
    signIn()
    const f = fakeFetch({
      '/desktop/auth/tokenLogs': [() => ok({ list: [{ id: 1 }], total: 41, balance: 12.5, recent_used: 3, call_count: 9, total_recharge: 100, total_used: 88 })],
    })
    const r = await authService.tokenLogs(2)
    expect(r).toEqual({ success: true, list: [{ id: 1 }], total: 41, balance: 12.5, total_used: 88, recent_used: 3, call_count: 9, total_recharge: 100 })
    const u = new URL(f.seen[0].url)
    expect([u.searchParams.get('page'), u.searchParams.get('pageSize')]).toEqual(['2', '20'])
    expect(f.seen[0].headers.get('Authorization')).toBe('Bearer old-token')
  })

  it('a redeemed card writes the new balance into the stored user only when it is a number', async () => {
    signIn()
    authStorage.setItem(apiConfig.userKey, JSON.stringify({ id: 7, points: 100 }))
    fakeFetch({ '/desktop/auth/redeemCard': [() => ok({ amount: 50, new_points: 'lots' }), () => ok({ amount: 50, new_points: 150 })] })
    expect(await authService.redeemCard('CARD')).toMatchObject({ success: true, amount: 50, new_points: 'lots' })
    expect(authService.getStoredUser()).toEqual({ id: 7, points: 100 })
    await authService.redeemCard('CARD')
    expect(authService.getStoredUser()).toEqual({ id: 7, points: 150 })
  })
})

describe('service objects', () => {
  it('escape ids in query strings', async () => {
    const f = fakeFetch({ '/desktop/project/detail': [() => ok({ project: { project_id: 'P' } })], '/desktop/article/detail': [() => ok({})] })
    expect(await projectService.detail('1&admin=1')).toEqual({ success: true, project: { project_id: 'P' } })
    const u = new URL(f.seen[0].url)
    expect(u.searchParams.get('project_id')).toBe('1&admin=1')
    expect(u.searchParams.has('admin')).toBe(false)
    expect(u.searchParams.get('_t')).toMatch(/^\d+$/)
  })

  it('answer the default failure text', async () => {
    fakeFetch({ '/desktop/project/list': [() => ok({})] })
    expect(await projectService.list()).toEqual({ success: false, message: 'ok', list: [] })
    fakeFetch({ '/desktop/project/create': [() => jsonResponse(200, { success: false })] })
    expect(await projectService.create('n', 'movie')).toEqual({ success: false, message: '创建失败' })
  })
})

describe('the tenant header', () => {
  it.each([
    [`${BASE}/desktop/config`, true],
    [`${BASE}/anything`, true],
    ['https://elsewhere.example/desktop/config', false],
    ['https://image.tmdb.org/t/p/w185/a.jpg', false],
    ['/desktop/config', false], // the page's own origin is not the back end
    ['not a url at all ::', false],
  ])('%s goes to the back end: %s', (url, want) => {
    expect(isBackendRequest(url)).toBe(want)
  })

  it('waits for the tenant code, then adds it unless the request has its own', async () => {
    let answerTenant: (v: string) => void = () => {}
    installFakeNative({ GetTenantCode: () => new Promise((r) => (answerTenant = r)) })
    const seen: Headers[] = []
    const original = vi.fn(async (_i: RequestInfo | URL, init?: RequestInit) => {
      seen.push(new Headers(init?.headers))
      return ok(null)
    })
    window.fetch = original as typeof fetch
    window.__fetchTenantInterceptorInstalled = false
    installTenantFetchInterceptor()
    const loading = loadTenantCode()
    const early = window.fetch(`${BASE}/desktop/early`)
    const own = window.fetch(`${BASE}/desktop/own`, { headers: { 'X-Tenant-Code': 'mine' } })
    const other = window.fetch('https://elsewhere.example/desktop/x')
    await flush(5)
    expect(original).toHaveBeenCalledTimes(1) // only the foreign one went out
    answerTenant(JSON.stringify({ success: true, code: 'T-1', error: '' }))
    expect(await loading).toBe('T-1')
    await Promise.all([early, own, other])
    expect(seen.map((h) => h.get('X-Tenant-Code'))).toEqual([null, 'T-1', 'mine'])
    window.__fetchTenantInterceptorInstalled = false
  })

  it('a failed tenant load is signalled once and requests go out without the header', async () => {
    installFakeNative({ GetTenantCode: JSON.stringify({ success: false, code: '', error: '缺少 tenant_code' }) })
    const heard: string[] = []
    const on = (e: Event) => heard.push((e as CustomEvent).detail.message)
    window.addEventListener('app:tenant-config-error', on)
    expect(await loadTenantCode()).toBe('')
    expect(await loadTenantCode()).toBe('')
    window.removeEventListener('app:tenant-config-error', on)
    expect(heard).toEqual([
      '租户配置读取失败：缺少 tenant_code。请在桌面端安装目录下的 config.json 中配置有效的 tenant_code 后重启应用',
    ])
    const f = fakeFetch({ '/desktop/x': [() => ok(1)] })
    await apiRequest('GET', '/desktop/x', undefined, false)
    expect(f.seen[0].headers.has('X-Tenant-Code')).toBe(false)
  })
})
