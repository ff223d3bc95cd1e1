// Page wrappers of the tool downloads, the build version and the self-update. None of them lets a
// failed native call escape (except applyAppUpdate, whose caller shows the error): each turns it
// into the answer its callers expect.
import { callApp, isDesktopRuntime, offEvent, onEvent } from '../bridge'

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

export interface DownloadAssetsResult {
  success: boolean
  downloaded?: number
  failed?: number
  error?: string
}

export interface SimpleResult {
  success: boolean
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

export interface DownloadUpdateResult {
  success: boolean
  installerPath: string
  error: string
}

export type ProgressHandler = (event: Record<string, unknown>) => void

const NO_RUNTIME = '桌面端运行环境异常'

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

function parse<T>(raw: unknown): T {
  return (typeof raw === 'string' ? JSON.parse(raw) : raw) as T
}

async function callParsed<T>(name: string, ...args: unknown[]): Promise<T | { success: false; error: string }> {
  try {
    return parse<T>(await callApp(name, ...args))
  } catch (e) {
    return { success: false, error: `调用失败：${errorText(e)}` }
  }
}

export function checkAssets(componentType = 'main'): Promise<BinAssetsResult> {
  return callParsed<BinAssetsResult>('CheckBinAssets', componentType)
}

export function downloadAssets(files: MissingFile[] | null | undefined): Promise<DownloadAssetsResult> {
  return callParsed<DownloadAssetsResult>('DownloadBinFiles', JSON.stringify(files ?? []))
}

export function cancelAssetsDownload(): Promise<SimpleResult> {
  return callParsed<SimpleResult>('CancelBinDownload')
}

function subscribe(eventName: string, handler: ProgressHandler): () => void {
  if (!isDesktopRuntime()) {
    console.warn(`[library] event bus missing; "${eventName}" is not listened to`)
    return () => {}
  }
  onEvent(eventName, (data?: unknown) => {
    try {
      handler(data !== null && typeof data === 'object' ? (data as Record<string, unknown>) : {})
    } catch (e) {
      console.error(`[library] ${eventName} handler failed:`, e)
    }
  })
  return () => offEvent(eventName)
}

export function onAssetsProgress(handler: ProgressHandler): () => void {
  return subscribe('assets:progress', handler)
}

export function onUpdateProgress(handler: ProgressHandler): () => void {
  return subscribe('update:progress', handler)
}

const UNKNOWN_VERSION: AppVersion = { version: '0.0.0-unknown', versionCode: 0, buildAt: 'unknown' }

export async function getAppVersionInfo(): Promise<AppVersion> {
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

export function failedCheck(error: string): UpdateCheckResult {
  return { success: false, hasUpdate: false, isForce: false, current: null, latest: null, error }
}

export async function checkForAppUpdate(): Promise<UpdateCheckResult> {
  if (!isDesktopRuntime()) return failedCheck('桌面端运行环境异常，无法检测更新')
  try {
    const r = parse<Partial<UpdateCheckResult>>(await callApp('CheckForUpdate'))
    return {
      success: r?.success === true,
      hasUpdate: r?.hasUpdate === true,
      isForce: r?.isForce === true,
      latest: r?.latest !== null && typeof r?.latest === 'object' ? r.latest : null,
      current: r?.current ?? null,
      error: typeof r?.error === 'string' ? r.error : '',
    }
  } catch (e) {
    return failedCheck(errorText(e))
  }
}

export async function downloadAppUpdate(url: string, sha256: string, version: string): Promise<DownloadUpdateResult> {
  if (!isDesktopRuntime()) return { success: false, installerPath: '', error: NO_RUNTIME }
  try {
    const r = parse<Partial<DownloadUpdateResult>>(await callApp('DownloadUpdate', url, sha256, version))
    return {
      success: r?.success === true,
      installerPath: typeof r?.installerPath === 'string' ? r.installerPath : '',
      error: typeof r?.error === 'string' ? r.error : '',
    }
  } catch (e) {
    return { success: false, installerPath: '', error: errorText(e) }
  }
}

export async function applyAppUpdate(path: string): Promise<null> {
  if (!isDesktopRuntime()) throw new Error(NO_RUNTIME)
  await callApp('ApplyUpdate', path)
  return null
}

export async function cancelAppUpdate(): Promise<SimpleResult> {
  if (!isDesktopRuntime()) return { success: true, error: NO_RUNTIME }
  try {
    return parse<SimpleResult>(await callApp('CancelUpdate'))
  } catch (e) {
    return { success: false, error: errorText(e) }
  }
}
