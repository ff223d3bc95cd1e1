// The tenant code from the native configuration, and the fetch wrapper that puts it on every
// request to the back end.
import { callApp, isDesktopRuntime } from '../bridge'
import { apiConfig } from './config'
import { forgetAfterWrite } from './sharedReads'

export const TENANT_HEADER = 'X-Tenant-Code'

let tenantCode = ''
let loadBegun = false
let settleLoad: () => void = () => {}
let loaded: Promise<void> = new Promise<void>((r) => (settleLoad = r))
let loadSettled = false

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

export function notifyTenantConfigError(message: string): void {
  if (typeof window === 'undefined') return
  window.dispatchEvent(new CustomEvent('app:tenant-config-error', { detail: { message } }))
}

// Only the first call loads; later calls answer the code known at that moment.
export async function loadTenantCode(): Promise<string> {
  if (loadBegun) return tenantCode
  loadBegun = true
  try {
    if (!isDesktopRuntime()) {
      notifyTenantConfigError('桌面端运行环境异常：未找到本地对象，无法读取租户配置，请联系管理员')
      return ''
    }
    let result: { success?: unknown; code?: unknown; error?: unknown }
    try {
      const raw = await callApp('GetTenantCode')
      result = (typeof raw === 'string' ? JSON.parse(raw) : raw) ?? {}
    } catch (e) {
      notifyTenantConfigError(`调用本地 GetTenantCode 失败：${errorText(e)}`)
      return ''
    }
    if (result.success === true && typeof result.code === 'string' && result.code !== '') {
      tenantCode = result.code
      return tenantCode
    }
    const why = typeof result.error === 'string' && result.error ? result.error : '未知原因'
    notifyTenantConfigError(
      `租户配置读取失败：${why}。请在桌面端安装目录下的 config.json 中配置有效的 tenant_code 后重启应用`,
    )
    return ''
  } finally {
    loadSettled = true
    settleLoad()
  }
}

export function currentTenantCode(): string {
  return tenantCode
}

export function waitTenantCode(): Promise<void> {
  return loaded
}

function requestUrl(input: RequestInfo | URL): string {
  if (typeof input === 'string') return input
  if (input instanceof URL) return input.href
  return input.url
}

// The header goes only to the back end's own origin: a screen's fetch of some other site (a
// poster, a download) must not tell that site the tenant.
export function isBackendRequest(url: string, base: string = apiConfig.baseURL): boolean {
  let target: URL
  let backend: URL
  try {
    backend = new URL(base)
    target = new URL(url, typeof location === 'undefined' ? base : location.href)
  } catch {
    return false
  }
  if (target.origin !== backend.origin) return false
  const href = target.href
  return (
    href.startsWith(base) || href.includes('/desktop/') || href.includes('/tenant-api/') || href.includes('/api/')
  )
}

declare global {
  interface Window {
    __fetchTenantInterceptorInstalled?: boolean
  }
}

export function installTenantFetchInterceptor(): void {
  if (typeof window === 'undefined' || window.__fetchTenantInterceptorInstalled) return
  window.__fetchTenantInterceptorInstalled = true
  const original = window.fetch.bind(window)
  window.fetch = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    let next: RequestInit | undefined = init
    let written = ''
    try {
      const url = requestUrl(input)
      if (isBackendRequest(url)) {
        const method = (init?.method ?? (input instanceof Request ? input.method : 'GET')).toUpperCase()
        // what the screens share may change with a write
        if (method !== 'GET' && method !== 'HEAD' && method !== 'OPTIONS') {
          written = new URL(url, typeof location === 'undefined' ? apiConfig.baseURL : location.href).pathname
          forgetAfterWrite(written)
        }
        if (!tenantCode && !loadSettled) await loaded
        if (tenantCode) {
          const given = init?.headers ?? (input instanceof Request ? input.headers : undefined)
          const headers = new Headers(given)
          if (!headers.has(TENANT_HEADER)) {
            headers.set(TENANT_HEADER, tenantCode)
            next = { ...init, headers }
          }
        }
      }
    } catch {
      next = init
    }
    if (!written) return original(input, next)
    try {
      return await original(input, next)
    } finally {
      forgetAfterWrite(written)
    }
  }
}

export function resetTenantForTesting(): void {
  tenantCode = ''
  loadBegun = false
  loadSettled = false
  loaded = new Promise<void>((r) => (settleLoad = r))
}
