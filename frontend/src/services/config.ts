// Where the page finds the back end and the film database's pictures. Both are build settings
// (VITE_QUIMBREL_API_BASE, VITE_QUIMBREL_IMAGE_BASE); a page served by the browser-test harness
// may carry its own values in a meta element, which only that transport honours.
import { transportKind } from '../bridge'

const DEFAULT_API_BASE = 'https://api.quimbrel.example'
const DEFAULT_IMAGE_BASE = 'https://image.tmdb.org'

interface PageOverrides {
  apiBase?: string
  imageBase?: string
}

function harnessOverrides(): PageOverrides {
  if (typeof document === 'undefined' || transportKind() !== 'http') return {}
  const meta = document.querySelector('meta[name="quimbrel-page-config"]')
  const text = meta?.getAttribute('content')
  if (!text) return {}
  try {
    const v = JSON.parse(text) as PageOverrides
    return v && typeof v === 'object' ? v : {}
  } catch {
    return {}
  }
}

function httpBase(...candidates: (string | undefined)[]): string {
  for (const c of candidates) {
    const t = (c ?? '').trim()
    if (/^https?:\/\/[^/]/i.test(t)) return t.replace(/\/+$/, '')
  }
  return ''
}

const overrides = harnessOverrides()

export const apiConfig = Object.freeze({
  baseURL: httpBase(overrides.apiBase, import.meta.env.VITE_QUIMBREL_API_BASE, DEFAULT_API_BASE),
  tokenKey: 'quimbrel_auth_token',
  refreshTokenKey: 'quimbrel_auth_refresh_token',
  userKey: 'quimbrel_auth_user',
  endpoints: Object.freeze({
    desktop: Object.freeze({
      login: '/desktop/auth/login',
      register: '/desktop/auth/register',
      refreshToken: '/desktop/auth/refreshToken',
      sendCode: '/desktop/auth/sendCode',
      resetPassword: '/desktop/auth/resetPassword',
      logout: '/desktop/auth/logout',
      checkAuth: '/desktop/auth/check',
      changePassword: '/desktop/auth/changePassword',
      redeemCard: '/desktop/auth/redeemCard',
      tokenLogs: '/desktop/auth/tokenLogs',
      config: '/desktop/config',
      packageList: '/desktop/package/list',
      packagePurchase: '/desktop/package/purchase',
      packageQueryOrder: '/desktop/package/queryOrder',
      packageCancelOrder: '/desktop/package/cancelOrder',
      packageOrders: '/desktop/package/myOrders',
    }),
    feedback: Object.freeze({ submit: '/desktop/feedback/submit' }),
    article: Object.freeze({ list: '/desktop/article/list', detail: '/desktop/article/detail' }),
    project: Object.freeze({
      create: '/desktop/project/create',
      update: '/desktop/project/update',
      delete: '/desktop/project/delete',
      detail: '/desktop/project/detail',
      list: '/desktop/project/list',
      progress: '/desktop/project/progress',
    }),
  }),
  insufficientTokensCode: 4023,
})

// The film database's picture service; pictures are <base>/t/p/<size><path>.
export const tmdbImageBase = httpBase(overrides.imageBase, import.meta.env.VITE_QUIMBREL_IMAGE_BASE, DEFAULT_IMAGE_BASE)

export type TmdbImageSize = 'w45' | 'w185' | 'w300' | 'w342' | 'w1280' | 'original'

export function tmdbImageUrl(size: TmdbImageSize, path: string | null | undefined): string {
  const p = (path ?? '').trim()
  if (!p) return ''
  return `${tmdbImageBase}/t/p/${size}${p.startsWith('/') ? p : `/${p}`}`
}

export function buildApiUrl(path: string): string {
  return apiConfig.baseURL + path
}
