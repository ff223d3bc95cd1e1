// The start-up checks of the frame: branding, the back end's address handed to the native side,
// the components that must be downloaded, and the release check (at the start and on request).
import { callApp } from '../bridge'
import { apiConfig, configService } from '../services/backendApi'
import { checkAssets, checkForAppUpdate, getAppVersionInfo } from '../library/native'
import type { ToastService } from '../ui/toast'
import { errorText } from './answers'
import { brandingFrom } from './settings'
import type { ShellState, ShellTiming } from './shellState'

export function createShellChecks(s: ShellState, toast: ToastService, timing: ShellTiming) {
  async function loadBranding(): Promise<void> {
    try {
      const r = await configService.load()
      if (r.success) s.appConfig.value = brandingFrom(s.appConfig.value, r.config)
    } catch {
      // keep the defaults
    }
  }

  async function injectApiBase(): Promise<void> {
    try {
      await callApp('SetApiBase', apiConfig.baseURL)
    } catch (e) {
      console.error('[config] inject api base failed:', e)
    }
  }

  function later(fn: () => void): void {
    setTimeout(fn, timing.checkToastDelayMs)
  }

  async function checkAssetsAtStart(): Promise<void> {
    try {
      const r = await checkAssets('main')
      if (!r.success) {
        const why = r.error || '未知错误'
        later(() => toast.error(`资源检测失败：${why}`, 5000))
      }
      if (Array.isArray(r.missingFiles) && r.missingFiles.length > 0) {
        s.assetsComponentType.value = 'main'
        s.assetsClosable.value = false
        s.showAssets.value = true
      }
      if (r.version) console.log('[assets] main version:', r.version)
    } catch (e) {
      const why = errorText(e)
      later(() => toast.error(`资源检测异常：${why}`, 5000))
    }
  }

  async function checkStyleCloneAssets(): Promise<void> {
    try {
      const r = await checkAssets('style_clone')
      if (!r.success) {
        const why = r.error || '未知错误'
        later(() => toast.error(`风格复刻组件检测失败：${why}`, 5000))
      }
      if (Array.isArray(r.missingFiles) && r.missingFiles.length > 0) {
        s.assetsComponentType.value = 'style_clone'
        s.assetsClosable.value = true
        s.showAssets.value = true
      }
    } catch (e) {
      console.error('[assets] style_clone check failed:', e)
    }
  }

  async function runUpdateCheck(manual: boolean): Promise<void> {
    if (manual) {
      s.manualUpdateCheck.value = true
      s.updateCheckResult.value = null
      s.showUpdate.value = true
    }
    const r = await checkForAppUpdate()
    s.updateCheckResult.value = r
    if (!manual && r.success && r.hasUpdate) s.showUpdate.value = true
    s.manualUpdateCheck.value = false
  }

  let updateTimer: ReturnType<typeof setTimeout> | null = null
  async function scheduleUpdateCheck(): Promise<void> {
    const v = await getAppVersionInfo()
    if (v.versionCode === 0 || v.version === '0.0.0-dev') return
    updateTimer = setTimeout(() => {
      updateTimer = null
      void runUpdateCheck(false)
    }, timing.updateCheckDelayMs)
  }

  function onUpdateClose(): void {
    if (!s.updateCheckResult.value?.isForce) s.showUpdate.value = false
  }

  function onAssetsCompleted(): void {
    s.showAssets.value = false
    toast.success('组件下载完成', 3000)
  }

  function dispose(): void {
    if (updateTimer) clearTimeout(updateTimer)
  }

  return {
    loadBranding,
    injectApiBase,
    checkAssetsAtStart,
    checkStyleCloneAssets,
    runUpdateCheck,
    scheduleUpdateCheck,
    onUpdateClose,
    onAssetsCompleted,
    dispose,
  }
}
