// Page wrappers of the tool-asset check, the build version and the release check. They never
// throw for a failed native call: each turns it into the answer its callers expect.
import { callApp, isDesktopRuntime } from '../bridge'

export interface MissingFile {
  filename: string
  fileSize: number
  sha256: string
  downloadUrl: string
  sortOrder: number
  componentType: string
}

export interface BinAssetsResult {
  success: boolean
  version?: string
  title?: string
  totalSize?: number
  fileCount?: number
  missingFiles?: MissingFile[]
  allFiles?: MissingFile[]
  error?: string
}

export interface AppVersion {
  version: string
  versionCode: number
  buildAt: string
}

export interface UpdateCheckResult {
  success: boolean
  hasUpdate: boolean
  isForce: boolean
  latest: Record<string, unknown> | null
  current: { version: string; versionCode: number } | null
  error: string
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

function parse<T>(raw: unknown): T {
  return (typeof raw === 'string' ? JSON.parse(raw) : raw) as T
}

export async function checkBinAssets(componentType: 'main' | 'style_clone' | string): Promise<BinAssetsResult> {
  let raw: unknown
  try {
    raw = await callApp('CheckBinAssets', componentType)
  } catch (e) {
    return { success: false, error: `调用失败：${errorText(e)}` }
  }
  return parse<BinAssetsResult>(raw)
}

const UNKNOWN_VERSION: AppVersion = { version: '0.0.0-unknown', versionCode: 0, buildAt: 'unknown' }

export async function getAppVersion(): Promise<AppVersion> {
  if (!isDesktopRuntime()) return { ...UNKNOWN_VERSION }
  try {
    const v = parse<Partial<AppVersion>>(await callApp('GetAppVersion'))
    return {
      version: typeof v?.version === 'string' ? v.version : UNKNOWN_VERSION.version,
      versionCode: typeof v?.versionCode === 'number' ? v.versionCode : 0,
      buildAt: typeof v?.buildAt === 'string' ? v.buildAt : UNKNOWN_VERSION.buildAt,
    }
  } catch {
    return { ...UNKNOWN_VERSION }
  }
}

function failedCheck(error: string): UpdateCheckResult {
  return { success: false, hasUpdate: false, isForce: false, current: null, latest: null, error }
}

export async function checkForUpdate(): Promise<UpdateCheckResult> {
  if (!isDesktopRuntime()) return failedCheck('桌面端运行环境异常，无法检测更新')
  try {
    const r = parse<Partial<UpdateCheckResult>>(await callApp('CheckForUpdate'))
    return {
      success: r?.success === true,
      hasUpdate: r?.hasUpdate === true,
      isForce: r?.isForce === true,
      latest: r?.latest ?? null,
      current: r?.current ?? null,
      error: typeof r?.error === 'string' ? r.error : '',
    }
  } catch (e) {
    return failedCheck(errorText(e))
  }
}
