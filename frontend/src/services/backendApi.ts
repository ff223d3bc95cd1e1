// The page's access to the back end: the JSON request function and the service objects. Nothing
// here throws: every call ends in an envelope or a plain result object.
import { isDesktopRuntime } from '../bridge'
import { detailKey, sharedRead } from './sharedReads'
import { apiConfig, buildApiUrl } from './config'
import { currentTenantCode, TENANT_HEADER } from './tenant'
import { isTokenExpiring } from './token'
import {
  clearNativeSession,
  clearStoredSession,
  getRefreshToken,
  getStoredUser,
  getToken,
  loadNativeSession,
  refreshSession,
  saveNativeSession,
  saveUserInfo,
  sessionRestoreFinished,
  waitSessionRestore,
  type UserInfo,
} from './session'
import { authStorage } from './storage'

export { apiConfig, buildApiUrl, tmdbImageBase, tmdbImageUrl } from './config'
export { decodeTokenPayload, isTokenExpiring } from './token'
export { getStoredUser, getToken, refreshAccessToken, saveNativeSession, clearNativeSession, loadNativeSession } from './session'
export { currentTenantCode, installTenantFetchInterceptor, loadTenantCode, waitTenantCode } from './tenant'
export type { UserInfo } from './session'

export { isDesktopRuntime }

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export interface Envelope<T = any> {
  code: number
  success: boolean
  message: string
  data: T
}

const NETWORK_ERROR = '网络错误，无法连接到后端API: '
const SESSION_EXPIRED = '登录已过期，请重新登录'
export const INSUFFICIENT_DEFAULT = '积分余额不足，请充值后再试'

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

function networkError(cause: string): Envelope<null> {
  return { code: 0, success: false, message: NETWORK_ERROR + cause, data: null }
}

export function notifyInsufficientTokens(message: string = INSUFFICIENT_DEFAULT): void {
  if (typeof window === 'undefined') return
  window.dispatchEvent(new CustomEvent('app:insufficient-tokens', { detail: { message } }))
}

async function send(method: string, path: string, body: unknown, token: string | null, signal?: AbortSignal): Promise<Response> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' }
  if (token) headers.Authorization = `Bearer ${token}`
  const tenant = currentTenantCode()
  if (tenant) headers[TENANT_HEADER] = tenant
  const init: RequestInit = { method, headers }
  if (body !== undefined && body !== null) init.body = JSON.stringify(body)
  if (signal) init.signal = signal
  return fetch(buildApiUrl(path), init)
}

export interface RequestOptions {
  // The whole exchange (a 401 retry and reading the answer included) must end within this;
  // after it the request is aborted and answers like an unreachable back end.
  timeoutMs?: number
}

export const TIMEOUT_CAUSE = '请求超时'

async function readEnvelope(res: Response): Promise<Envelope> {
  const text = await res.text()
  const v: unknown = JSON.parse(text)
  if (v === null || typeof v !== 'object' || Array.isArray(v)) throw new Error(`HTTP ${res.status}: 应答不是JSON对象`)
  return v as Envelope
}

// The token to retry a 401 with: the one a concurrent request already got, else a refresh.
async function tokenAfter401(sent: string | null) {
  const now = getToken()
  if (now && now !== sent) return { kind: 'ok' as const, token: now }
  return refreshSession()
}

async function exchange<T>(method: string, path: string, body: unknown, withAuth: boolean, signal?: AbortSignal): Promise<Envelope<T>> {
  try {
    const auth = withAuth !== false
    if (auth) await waitSessionRestore()
    const sent = auth ? getToken() : null
    let res = await send(method, path, body, sent, signal)
    // The status decides before the body is read: a 401 from a proxy need not be JSON.
    if (res.status === 401 && auth) {
      const next = await tokenAfter401(sent)
      if (next.kind === 'rejected') {
        await authService.clearSession()
        return { code: 401, success: false, message: SESSION_EXPIRED, data: null as T }
      }
      if (next.kind === 'failed') return networkError(next.message) as Envelope<T>
      res = await send(method, path, body, next.token, signal)
    }
    const env = await readEnvelope(res)
    if (env.code === apiConfig.insufficientTokensCode) {
      notifyInsufficientTokens(typeof env.message === 'string' && env.message ? env.message : INSUFFICIENT_DEFAULT)
    }
    return env as Envelope<T>
  } catch (e) {
    return networkError(signal?.aborted ? TIMEOUT_CAUSE : errorText(e)) as Envelope<T>
  }
}

export async function apiRequest<T = any>( // eslint-disable-line @typescript-eslint/no-explicit-any
  method: string,
  path: string,
  body?: unknown,
  withAuth = true,
  options: RequestOptions = {},
): Promise<Envelope<T>> {
  const limit = options.timeoutMs
  if (limit === undefined || !(limit > 0)) return exchange<T>(method, path, body, withAuth)
  const abort = new AbortController()
  let timer: ReturnType<typeof setTimeout> | undefined
  const expired = new Promise<Envelope<T>>((resolve) => {
    timer = setTimeout(() => {
      abort.abort()
      resolve(networkError(TIMEOUT_CAUSE) as Envelope<T>)
    }, limit)
  })
  try {
    return await Promise.race([exchange<T>(method, path, body, withAuth, abort.signal), expired])
  } finally {
    clearTimeout(timer)
  }
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Data = any

function failure(env: Envelope, fallback: string): { success: false; message: string } {
  return { success: false, message: typeof env.message === 'string' && env.message ? env.message : fallback }
}

function isFiniteNumber(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v)
}

function q(v: unknown): string {
  return encodeURIComponent(String(v ?? ''))
}

const D = apiConfig.endpoints.desktop

export const authService = {
  async login(account: string, password: string, remember: boolean) {
    const env = await apiRequest<Data>('POST', D.login, { account, password, remember }, false)
    if (env.success && env.data) {
      const d = env.data
      clearStoredSession()
      if (typeof d.token === 'string') authStorage.setItem(apiConfig.tokenKey, d.token)
      if (typeof d.refreshToken === 'string') authStorage.setItem(apiConfig.refreshTokenKey, d.refreshToken)
      if (d.userInfo !== undefined) saveUserInfo(d.userInfo)
      await saveNativeSession(d.token ?? null, d.refreshToken ?? null, d.expireTime, d.userInfo ?? null)
      sessionRestoreFinished()
      return { success: true as const, message: env.message, token: d.token as string, user_info: (d.userInfo ?? null) as UserInfo | null }
    }
    return failure(env, '登录失败')
  },

  async register(username: string, phone: string, password: string, code: string) {
    const env = await apiRequest('POST', D.register, { username, phone, password, code }, false)
    return env.success ? { success: true as const, message: env.message } : failure(env, '注册失败')
  },

  async sendSmsCode(phone: string, scene: 'register' | 'reset' | 'change') {
    const env = await apiRequest<Data>('POST', D.sendCode, { phone, scene }, scene === 'change')
    if (!env.success) return failure(env, '发送失败')
    return { success: true as const, message: env.message, phone_mask: (env.data?.phoneMask as string) || phone }
  },

  async resetPassword(phone: string, code: string, newPassword: string) {
    const env = await apiRequest('POST', D.resetPassword, { phone, code, newPassword }, false)
    return env.success ? { success: true as const, message: env.message } : failure(env, '重置失败')
  },

  async checkAuth() {
    await waitSessionRestore()
    if (!getToken()) return { success: false as const, reason: 'no_token' as const }
    const env = await apiRequest<Data>('GET', D.checkAuth)
    if (env.success && env.data?.userInfo) {
      const user = env.data.userInfo as UserInfo
      saveUserInfo(user)
      await saveNativeSession(getToken(), getRefreshToken(), undefined, user)
      return { success: true as const, user_info: user }
    }
    if (env.code === 401) return { success: false as const, reason: 'unauthorized' as const, message: env.message }
    return { success: false as const, reason: 'backend_error' as const, code: env.code, message: env.message }
  },

  async logout() {
    await apiRequest('POST', D.logout, {})
    await this.clearSession()
  },

  async changePassword(code: string, newPassword: string) {
    const env = await apiRequest('POST', D.changePassword, { code, newPassword })
    return env.success ? { success: true as const, message: env.message } : failure(env, '修改失败')
  },

  async redeemCard(code: string) {
    const env = await apiRequest<Data>('POST', D.redeemCard, { code })
    if (env.success && env.data) {
      // Only a number is a balance: anything else would wipe the stored one.
      const user = getStoredUser()
      if (user && isFiniteNumber(env.data.new_points)) saveUserInfo({ ...user, points: env.data.new_points })
      return {
        success: true as const,
        message: env.message || '充值成功',
        amount: env.data.amount,
        new_points: env.data.new_points,
      }
    }
    return failure(env, '充值失败')
  },

  // One page of the credit usage log with the account's usage summary.
  async tokenLogs(page = 1, pageSize = 20) {
    const env = await apiRequest<Data>('GET', `${D.tokenLogs}?page=${q(page)}&pageSize=${q(pageSize)}`)
    if (!env.success) return { ...failure(env, '获取积分流水失败'), list: [] as Data[] }
    const d = env.data ?? {}
    return {
      success: true as const,
      list: (Array.isArray(d.list) ? d.list : []) as Data[],
      total: d.total,
      balance: d.balance,
      total_used: d.total_used,
      recent_used: d.recent_used,
      call_count: d.call_count,
      total_recharge: d.total_recharge,
    }
  },

  saveUserInfo(user: unknown) {
    saveUserInfo(user)
  },
  getToken,
  async getValidToken(): Promise<string> {
    await waitSessionRestore()
    const token = getToken()
    if (!token) return ''
    if (!isTokenExpiring(token, 60)) return token
    const r = await refreshSession()
    return r.kind === 'ok' ? r.token : token
  },
  isReady: () => true,
  ready: () => true,
  getStoredUser,

  async clearSession() {
    clearStoredSession()
    await clearNativeSession()
  },

  // `error`: the sealed store could not be read; the session in memory, if any, is kept but not
  // written over it.
  async restoreSession(): Promise<{ success: boolean; token?: string; user_info?: UserInfo | null; error?: string }> {
    try {
      const { session: native, error } = await loadNativeSession()
      if (error) {
        const token = getToken()
        return token ? { success: true, token, user_info: getStoredUser(), error } : { success: false, error }
      }
      if (native && typeof native.token === 'string' && native.token) {
        authStorage.setItem(apiConfig.tokenKey, native.token)
        if (typeof native.refreshToken === 'string' && native.refreshToken) {
          authStorage.setItem(apiConfig.refreshTokenKey, native.refreshToken)
        }
        if (native.userInfo) saveUserInfo(native.userInfo)
        return { success: true, token: native.token, user_info: native.userInfo ?? null }
      }
      const token = getToken()
      if (!token) return { success: false }
      await saveNativeSession(token, getRefreshToken(), undefined, getStoredUser())
      return { success: true, token, user_info: getStoredUser() }
    } finally {
      sessionRestoreFinished()
    }
  },
}

export const configService = {
  async load() {
    const env = await apiRequest<Data>('GET', D.config, undefined, false)
    return env.success ? { success: true as const, config: env.data ?? {} } : { success: false as const, config: {} }
  },
}

export const feedbackService = {
  submit(contact: string, content: string) {
    return apiRequest('POST', apiConfig.endpoints.feedback.submit, { contact, content })
  },
}

export const packageService = {
  async list() {
    const env = await apiRequest<Data>('GET', D.packageList)
    if (!env.success) return { ...failure(env, '获取套餐失败'), packages: [], payment_methods: [] }
    return { success: true as const, packages: env.data?.packages ?? [], payment_methods: env.data?.payment_methods ?? [] }
  },
  async purchase(packageId: unknown, payMethod: string) {
    const env = await apiRequest<Data>('POST', D.packagePurchase, { package_id: packageId, pay_method: payMethod })
    if (!env.success) return failure(env, '下单失败')
    const d = env.data ?? {}
    return {
      success: true as const,
      message: env.message || '订单创建成功，请扫码支付',
      order_no: d.order_no,
      pay_url: d.pay_url,
      pay_method: d.pay_method,
      pay_qr_type: d.pay_qr_type,
      amount_yuan: d.amount_yuan,
      expire_seconds: d.expire_seconds,
      package: d.package,
    }
  },
  async queryOrder(orderNo: string, options: RequestOptions = {}) {
    const env = await apiRequest<Data>('GET', `${D.packageQueryOrder}?order_no=${q(orderNo)}`, undefined, true, options)
    if (!env.success) return failure(env, '查询订单失败')
    const d = env.data ?? {}
    return {
      success: true as const,
      order_no: d.order_no,
      status: d.status,
      status_label: d.status_label,
      pay_method: d.pay_method,
      package_name: d.package_name,
      package_price: d.package_price,
      package_credits: d.package_credits,
      paid_at: d.paid_at,
      create_time: d.create_time,
      new_points: d.new_points,
    }
  },
  async cancelOrder(orderNo: string, options: RequestOptions = {}) {
    const env = await apiRequest('POST', D.packageCancelOrder, { order_no: orderNo }, true, options)
    return env.success ? { success: true as const, message: env.message || '订单已取消' } : failure(env, '取消订单失败')
  },
  async myOrders(page = 1, pageSize = 20) {
    const env = await apiRequest<Data>('GET', `${D.packageOrders}?page=${q(page)}&pageSize=${q(pageSize)}`)
    if (!env.success) return { ...failure(env, '获取订单失败'), list: [], total: 0, page, pageSize }
    const d = env.data ?? {}
    return { success: true as const, list: d.list ?? [], total: d.total ?? 0, page: d.page ?? page, pageSize: d.pageSize ?? pageSize }
  },
}

const A = apiConfig.endpoints.article

export const articleService = {
  async list(category = 'tutorial') {
    const env = await apiRequest<Data>('GET', `${A.list}?category=${q(category)}`, undefined, false)
    if (!env.success) return { ...failure(env, '获取文章列表失败'), list: [] }
    return { success: true as const, list: (env.data?.list ?? []) as Data[] }
  },
  async detail(id: unknown) {
    const env = await apiRequest<Data>('GET', `${A.detail}?id=${q(id)}`, undefined, false)
    return env.success ? { success: true as const, article: env.data } : failure(env, '获取文章详情失败')
  },
}

const P = apiConfig.endpoints.project

function texts(d: Data, keys: string[]): Record<string, string> {
  const out: Record<string, string> = {}
  for (const k of keys) out[k] = typeof d?.[k] === 'string' ? d[k] : ''
  return out
}

export const projectService = {
  async create(name: string, type: string, extra: Record<string, unknown> = {}) {
    const env = await apiRequest<Data>('POST', P.create, { ...extra, project_name: name, project_type: type })
    if (env.success && env.data?.projectId !== undefined && env.data?.projectId !== null) {
      return { success: true as const, projectId: env.data.projectId, projectCode: (env.data.project_id as string) ?? '' }
    }
    return failure(env, '创建失败')
  },
  async update(projectId: unknown, fields: Record<string, unknown>) {
    const env = await apiRequest('POST', P.update, { ...fields, project_id: projectId })
    return env.success ? { success: true as const, message: env.message } : failure(env, '更新失败')
  },
  async delete(projectId: unknown) {
    const env = await apiRequest('POST', P.delete, { project_id: projectId })
    return env.success ? { success: true as const, message: env.message } : failure(env, '删除失败')
  },
  async detail(projectId: unknown) {
    const env = await apiRequest<Data>('GET', `${P.detail}?project_id=${q(projectId)}&_t=${Date.now()}`)
    return env.success && env.data?.project ? { success: true as const, project: env.data.project } : failure(env, '获取失败')
  },
  // The record as the screens of the open workspace show it: one request for all of them until
  // the page writes anything (sharedReads); a step that needs the back end's latest asks `detail`.
  sharedDetail(projectId: unknown) {
    return sharedRead(detailKey(projectId), () => this.detail(projectId))
  },
  async list() {
    const env = await apiRequest<Data>('GET', P.list)
    if (env.success && Array.isArray(env.data?.list)) return { success: true as const, list: env.data.list as Data[] }
    return { ...failure(env, '获取失败'), list: [] as Data[] }
  },
  async getProgress(projectId: unknown) {
    const env = await apiRequest<Data>('GET', `${P.progress}?project_id=${q(projectId)}&_t=${Date.now()}`)
    return env.success ? { success: true as const, progress: env.data } : failure(env, '获取进度失败')
  },
  async searchMovieDetail(title: string) {
    const env = await apiRequest<Data>('POST', '/desktop/movie/searchDetail', { movie_title: title })
    if (!env.success) return failure(env, 'AI识别失败')
    const d = env.data ?? {}
    return {
      success: true as const,
      ...texts(d, ['content', 'model', 'source']),
      movieTitle: typeof d.movie_title === 'string' && d.movie_title ? d.movie_title : title,
      selectionRequired: d.selection_required === true || d.selectionRequired === true,
      candidates: Array.isArray(d.candidates) ? d.candidates : [],
      detail: d.detail ?? null,
      message: env.message ?? '',
    }
  },
  async getMovieDetail(title: string, tmdbId: unknown) {
    const env = await apiRequest<Data>('POST', '/desktop/movie/getDetail', { movie_title: title, tmdb_id: tmdbId })
    if (!env.success) return failure(env, '获取TMDB详情失败')
    const d = env.data ?? {}
    return {
      success: true as const,
      ...texts(d, ['content', 'model', 'source']),
      movieTitle: typeof d.movie_title === 'string' && d.movie_title ? d.movie_title : title,
      selectionRequired: d.selection_required === true || d.selectionRequired === true,
      detail: d.detail ?? null,
      message: env.message ?? '',
    }
  },
  async extractMovieTitle(fileName: string) {
    const env = await apiRequest<Data>('POST', '/desktop/movie/extractTitle', { filename: fileName })
    if (!env.success) return { ...failure(env, '文件名解析失败'), movieTitle: '' }
    const d = env.data ?? {}
    return {
      success: true as const,
      movieTitle: typeof d.movie_title === 'string' ? d.movie_title.trim() : '',
      model: typeof d.model === 'string' ? d.model : '',
    }
  },
  async translateCast(castList: unknown[] | null | undefined, originalTitle: string | null | undefined) {
    const env = await apiRequest<Data>('POST', '/desktop/movie/translateCast', {
      original_title: originalTitle ?? '',
      cast_list: Array.isArray(castList) ? castList : [],
    })
    if (!env.success) return failure(env, '翻译演员表失败')
    return { success: true as const, castList: Array.isArray(env.data?.cast_list) ? env.data.cast_list : [], message: env.message ?? '' }
  },
}

export const backendApi = {
  apiConfig,
  apiRequest,
  buildApiUrl,
  authService,
  configService,
  feedbackService,
  packageService,
  articleService,
  projectService,
  notifyInsufficientTokens,
}
export default backendApi
