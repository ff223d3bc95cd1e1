// The shell: its state (shellState), the settings file (shellSettings), the sign-in session
// (shellSession), the start-up checks (shellChecks) and navigation (shellNavigation), put
// together with the provided services and the window handling. AppShell renders it; createShell
// keeps it testable without a page.
import type { Ref } from 'vue'
import { callApp, quitApp, windowIsMaximised, windowMinimise, windowToggleMaximise } from '../bridge'
import { loadTenantCode } from '../services/backendApi'
import { syncThemeFromNative } from '../ui/theme'
import type { DialogService } from '../ui/dialog'
import type { ToastService } from '../ui/toast'
import { createShellChecks } from './shellChecks'
import { createShellNavigation } from './shellNavigation'
import { createShellSession } from './shellSession'
import { createShellSettings } from './shellSettings'
import { DEFAULT_TIMING, createShellState, type DialogHost, type ShellTiming, type ToastHost } from './shellState'

export { DEFAULT_TIMING, type DialogHost, type ShellTiming, type ToastHost } from './shellState'

export function createShell(
  hosts: { dialog: Ref<DialogHost | null>; toast: Ref<ToastHost | null> },
  timing: ShellTiming = DEFAULT_TIMING,
) {
  const s = createShellState()
  const { isMaximized, debugMode } = s

  // ---- services bound to the dialog and toast hosts ----
  const toast: ToastService = {
    success: (m, d) => void hosts.toast.value?.success(m, d),
    error: (m, d) => void hosts.toast.value?.error(m, d),
    warn: (m, d) => void hosts.toast.value?.warn(m, d),
    info: (m, d) => void hosts.toast.value?.info(m, d),
  }

  const settings = createShellSettings(s, toast, timing)
  const session = createShellSession(s, toast, timing)
  const checks = createShellChecks(s, toast, timing)
  const { saveSettingsNow } = settings
  const { restoreSessionAtStart, restoreSessionOnReturn } = session
  const { loadBranding, injectApiBase, checkAssetsAtStart, scheduleUpdateCheck } = checks

  const dialog: DialogService = {
    alert(message, title, options) {
      const d = hosts.dialog.value
      return d ? d.alert(message, title, options) : Promise.resolve(true)
    },
    // A question nobody could see was not agreed to.
    confirm(message, title, options) {
      const d = hosts.dialog.value
      return d ? d.confirm(message, title, options) : Promise.resolve(false)
    },
    async alertInsufficient(message, title) {
      const d = hosts.dialog.value
      if (!d) return
      await d.alert(message ?? '', title || '积分余额不足')
      await session.openProfile('redeem')
    },
  }

  const navigation = createShellNavigation(s, {
    dialog,
    toast,
    requireLogin: session.requireLogin,
    rememberRecentProject: settings.rememberRecentProject,
  })

  // ---- window ----
  async function readMaximized(): Promise<void> {
    isMaximized.value = await windowIsMaximised()
  }

  function minimize(): void {
    void windowMinimise().catch(() => {})
  }

  function toggleMaximize(): void {
    void windowToggleMaximise()
      .catch(() => {})
      .then(() => setTimeout(() => void readMaximized(), timing.maximizeReadDelayMs))
  }

  function quit(): void {
    void quitApp().catch(() => {})
  }

  let repaintTimer: ReturnType<typeof setTimeout> | null = null
  function repaintRoot(): void {
    if (repaintTimer) clearTimeout(repaintTimer)
    repaintTimer = setTimeout(() => {
      repaintTimer = null
      const nudge = () => {
        const el = document.getElementById('app-root')
        if (!el) return
        el.style.opacity = '0.999'
        void el.offsetHeight
        el.style.opacity = ''
      }
      nudge()
      requestAnimationFrame(nudge)
    }, timing.repaintDebounceMs)
  }

  // ---- mount ----
  const onResize = () => void readMaximized()
  const onVisibility = () => {
    if (document.visibilityState === 'hidden') saveSettingsNow()
    else {
      void restoreSessionOnReturn()
      repaintRoot()
    }
  }
  const onTenantError = (ev: Event) => {
    const msg = (ev as CustomEvent<{ message?: string }>).detail?.message
    toast.error(msg || '租户配置读取失败，请在 config.json 中配置 tenant_code', 8000)
  }
  const onInsufficient = (ev: Event) => {
    const msg = (ev as CustomEvent<{ message?: string }>).detail?.message
    void dialog.alertInsufficient(msg || '积分余额不足，请充值后再试')
  }
  const onContextMenu = (ev: Event) => {
    if (ev.defaultPrevented) return
    const t = ev.target
    if (t instanceof Element && t.closest('.rail-settings')) return
    ev.preventDefault()
  }

  // Listeners first, then the start-up steps in their fixed order; resolves when step 7 has
  // been started.
  async function mount(): Promise<void> {
    void readMaximized()
    window.addEventListener('resize', onResize)
    window.addEventListener('pagehide', saveSettingsNow)
    window.addEventListener('beforeunload', saveSettingsNow)
    document.addEventListener('visibilitychange', onVisibility)
    window.addEventListener('focus', repaintRoot)
    window.addEventListener('app:tenant-config-error', onTenantError)
    window.addEventListener('app:insufficient-tokens', onInsufficient)
    document.addEventListener('contextmenu', onContextMenu, true)

    void settings.loadLocalSettings()
    void syncThemeFromNative()
    await loadTenantCode()
    try {
      debugMode.value = (await callApp('GetDebugMode')) === true
    } catch {
      debugMode.value = false
    }
    await injectApiBase()
    void restoreSessionAtStart()
    void loadBranding()
    void checkAssetsAtStart()
    void scheduleUpdateCheck()
  }

  function unmount(): void {
    window.removeEventListener('resize', onResize)
    window.removeEventListener('pagehide', saveSettingsNow)
    window.removeEventListener('beforeunload', saveSettingsNow)
    document.removeEventListener('visibilitychange', onVisibility)
    window.removeEventListener('focus', repaintRoot)
    window.removeEventListener('app:tenant-config-error', onTenantError)
    window.removeEventListener('app:insufficient-tokens', onInsufficient)
    document.removeEventListener('contextmenu', onContextMenu, true)
    settings.dispose()
    checks.dispose()
    if (repaintTimer) clearTimeout(repaintTimer)
  }

  return {
    ...s,
    // services
    dialog,
    toast,
    // functions
    loadLocalSettings: settings.loadLocalSettings,
    scheduleSettingsSave: settings.scheduleSettingsSave,
    saveSettingsNow,
    rememberRecentProject: settings.rememberRecentProject,
    restoreSessionAtStart,
    restoreSessionOnReturn,
    requireLogin: session.requireLogin,
    logoutAndReset: session.logoutAndReset,
    onAvatarClick: session.onAvatarClick,
    onLoginSuccess: session.onLoginSuccess,
    onLoginClose: session.onLoginClose,
    onRecharge: session.onRecharge,
    loadBranding,
    injectApiBase,
    checkAssetsAtStart,
    checkStyleCloneAssets: checks.checkStyleCloneAssets,
    scheduleUpdateCheck,
    runUpdateCheck: checks.runUpdateCheck,
    onUpdateClose: checks.onUpdateClose,
    onAssetsCompleted: checks.onAssetsCompleted,
    ...navigation,
    minimize,
    toggleMaximize,
    quit,
    repaintRoot,
    mount,
    unmount,
  }
}

export type Shell = ReturnType<typeof createShell>
