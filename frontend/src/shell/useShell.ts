// The shell's state and behaviour: navigation and project state kept in the settings file, the
// sign-in session, branding, the start-up checks, the provided services and the window handling.
// AppShell renders it; createShell keeps it testable without a page.
import { ref, watch, type Ref } from 'vue'
import {
  callApp,
  isDesktopRuntime,
  quitApp,
  windowIsMaximised,
  windowMinimise,
  windowToggleMaximise,
} from '../bridge'
import { apiConfig, authService, configService, getStoredUser, loadTenantCode, projectService, type UserInfo } from '../services/backendApi'
import { checkAssets, checkForAppUpdate, getAppVersionInfo, type UpdateCheckResult } from '../library/native'
import { setUserId } from '../writing/inspirationStore'
import { syncThemeFromNative } from '../ui/theme'
import type { AlertOptions, ConfirmOptions, DialogService } from '../ui/dialog'
import type { ToastService } from '../ui/toast'
import { errorText, parseJson, readFailedText } from './answers'
import { LEAVE_STYLE_LEARNING } from './help'
import {
  brandingFrom,
  defaultAppConfig,
  defaultSelectedProject,
  flowKindOfTypeLabel,
  mergeSelectedProject,
  readSettings,
  rememberRecent,
  settingsToWrite,
  type AppConfig,
  type RailItem,
  type Screen,
  type SelectedProject,
} from './settings'

// What AppDialog and AppToast expose.
export interface DialogHost {
  alert(message: string, title?: string, options?: AlertOptions): Promise<boolean>
  confirm(message: string, title?: string, options?: ConfirmOptions): Promise<boolean>
}
export interface ToastHost {
  success(m: string, d?: number): unknown
  error(m: string, d?: number): unknown
  warn(m: string, d?: number): unknown
  info(m: string, d?: number): unknown
}

export interface ShellTiming {
  settingsDebounceMs: number
  updateCheckDelayMs: number
  checkToastDelayMs: number
  returnRestoreMinMs: number
  maximizeReadDelayMs: number
  repaintDebounceMs: number
}

export const DEFAULT_TIMING: ShellTiming = {
  settingsDebounceMs: 300,
  updateCheckDelayMs: 2000,
  checkToastDelayMs: 1000,
  returnRestoreMinMs: 5000,
  maximizeReadDelayMs: 50,
  repaintDebounceMs: 60,
}

export function createShell(
  hosts: { dialog: Ref<DialogHost | null>; toast: Ref<ToastHost | null> },
  timing: ShellTiming = DEFAULT_TIMING,
) {
  // ---- state ----
  const currentPage = ref<Screen>('home')
  const previousPage = ref<Screen>('home')
  const activeRailItem = ref<RailItem>('project')
  const flowKind = ref('')
  const projectLabel = ref('')
  const currentProjectId = ref<unknown>(null)
  const currentProjectCode = ref('')
  const currentProjectDir = ref('')
  const workspaceActiveKey = ref('Project Home')
  const isExpanded = ref(false)
  const selectedProject = ref<SelectedProject>(defaultSelectedProject())
  const recentProjectIds = ref<string[]>([])
  const isAutoMode = ref(true)
  const isMaximized = ref(false)
  const isLoggedIn = ref(false)
  const sessionChecked = ref(false) // the start's restore has answered: signed out means signed out
  const userInfo = ref<UserInfo | null>(null)
  const showLogin = ref(false)
  const debugMode = ref(false)
  const refreshTrigger = ref(0)
  const appConfig = ref<AppConfig>(defaultAppConfig())
  let loadedSettings: Record<string, unknown> = {}
  const settingsLoaded = ref(false)

  // dialogs and menus
  const showProfile = ref(false)
  const profileInitialPanel = ref('')
  const showContact = ref(false)
  const showFeedback = ref(false)
  const showAbout = ref(false)
  const showUpdate = ref(false)
  const updateCheckResult = ref<UpdateCheckResult | null>(null)
  const manualUpdateCheck = ref(false)
  const showAssets = ref(false)
  const assetsComponentType = ref('main')
  const assetsClosable = ref(false)
  const showSettingsMenu = ref(false)
  const toolsRunning = ref(false)

  // values provided to the screens
  const scriptLearningHasContent = ref(false)
  const montageHasOpen = ref(false)
  const montageCloseProject = ref<(() => unknown) | null>(null)
  const pendingStylePrompt = ref('')
  const pendingToolKey = ref('')

  // ---- services bound to the dialog and toast hosts ----
  const toast: ToastService = {
    success: (m, d) => void hosts.toast.value?.success(m, d),
    error: (m, d) => void hosts.toast.value?.error(m, d),
    warn: (m, d) => void hosts.toast.value?.warn(m, d),
    info: (m, d) => void hosts.toast.value?.info(m, d),
  }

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
      await openProfile('redeem')
    },
  }

  // ---- settings ----
  let saveTimer: ReturnType<typeof setTimeout> | null = null

  function settingsText(): string {
    return JSON.stringify(
      settingsToWrite(loadedSettings, {
        isAutoMode: isAutoMode.value,
        currentPage: currentPage.value,
        activeRailItem: activeRailItem.value,
        currentProjectId: currentProjectId.value,
        currentProjectCode: currentProjectCode.value,
        currentProjectDir: currentProjectDir.value,
        flowKind: flowKind.value,
        projectLabel: projectLabel.value,
        isExpanded: isExpanded.value,
        workspaceActiveKey: workspaceActiveKey.value,
        selectedProject: selectedProject.value,
        recentProjectIds: recentProjectIds.value,
      }),
    )
  }

  function writeSettings(): void {
    if (!isDesktopRuntime()) return
    callApp('SaveSettings', settingsText()).catch(() => {})
  }

  function scheduleSettingsSave(): void {
    if (!settingsLoaded.value) return
    if (saveTimer) clearTimeout(saveTimer)
    saveTimer = setTimeout(() => {
      saveTimer = null
      writeSettings()
    }, timing.settingsDebounceMs)
  }

  function saveSettingsNow(): void {
    if (!settingsLoaded.value) return
    if (saveTimer) clearTimeout(saveTimer)
    saveTimer = null
    writeSettings()
  }

  async function loadLocalSettings(): Promise<void> {
    try {
      const raw = await callApp('LoadSettings')
      const { loaded, patch } = readSettings(raw)
      loadedSettings = loaded
      if (patch.isAutoMode !== undefined) isAutoMode.value = patch.isAutoMode
      if (patch.currentPage !== undefined) currentPage.value = patch.currentPage
      if (patch.previousPage !== undefined) previousPage.value = patch.previousPage
      if (patch.activeRailItem !== undefined) activeRailItem.value = patch.activeRailItem
      if (patch.currentProjectId !== undefined) currentProjectId.value = patch.currentProjectId
      if (patch.recentProjectIds !== undefined) recentProjectIds.value = patch.recentProjectIds
      if (patch.currentProjectCode !== undefined) currentProjectCode.value = patch.currentProjectCode
      if (patch.currentProjectDir !== undefined) currentProjectDir.value = patch.currentProjectDir
      if (patch.flowKind !== undefined) flowKind.value = patch.flowKind
      if (patch.projectLabel !== undefined) projectLabel.value = patch.projectLabel
      if (patch.isExpanded !== undefined) isExpanded.value = patch.isExpanded
      if (patch.workspaceActiveKey !== undefined) workspaceActiveKey.value = patch.workspaceActiveKey
      if (patch.selectedProject !== undefined) selectedProject.value = patch.selectedProject
    } catch (e) {
      // Unreadable is not empty: the defaults are shown, but never saved over the file.
      toast.error(readFailedText('读取设置失败', errorText(e)), 5000)
      return
    }
    settingsLoaded.value = true
  }

  // Synchronous, so the values restored by loadLocalSettings (before settingsLoaded) save nothing.
  watch(
    [isAutoMode, currentPage, activeRailItem, currentProjectId, currentProjectCode, currentProjectDir, flowKind, projectLabel, isExpanded, workspaceActiveKey],
    scheduleSettingsSave,
    { flush: 'sync' },
  )
  watch(recentProjectIds, scheduleSettingsSave, { deep: true, flush: 'sync' })
  watch(selectedProject, scheduleSettingsSave, { deep: true, flush: 'sync' })

  function rememberRecentProject(id: unknown): void {
    if (id === null || id === undefined || id === '') return
    recentProjectIds.value = rememberRecent(recentProjectIds.value, id)
  }

  // ---- session ----
  function signIn(user: UserInfo | null): void {
    isLoggedIn.value = true
    userInfo.value = user
  }

  function signOut(): void {
    isLoggedIn.value = false
    userInfo.value = null
    sessionChecked.value = true
  }

  watch(userInfo, (u) => setUserId(u?.id ?? ''))

  async function restoreSessionAtStart(): Promise<void> {
    try {
      const r = await authService.restoreSession()
      if (r.error) toast.error(r.error, 5000)
      if (r.success) {
        if (r.user_info) signIn(r.user_info)
        else {
          const stored = getStoredUser()
          if (stored) signIn(stored)
        }
      }
      const c = await authService.checkAuth()
      if (c.success && c.user_info) signIn(c.user_info)
      else if (!c.success && c.reason === 'unauthorized') signOut()
    } catch {
      // the check's own failures change nothing
    }
    sessionChecked.value = true
    if (!isLoggedIn.value) showLogin.value = true
  }

  let lastReturnRestore = -Infinity
  async function restoreSessionOnReturn(): Promise<void> {
    const now = Date.now()
    if (now - lastReturnRestore < timing.returnRestoreMinMs) return
    lastReturnRestore = now
    try {
      const r = await authService.restoreSession()
      if (!r.success) return
      if (r.user_info) signIn(r.user_info)
      else if (!isLoggedIn.value) {
        const stored = getStoredUser()
        if (stored) signIn(stored)
      }
    } catch {
      // never signs out
    }
  }

  async function loadBranding(): Promise<void> {
    try {
      const r = await configService.load()
      if (r.success) appConfig.value = brandingFrom(appConfig.value, r.config)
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
        assetsComponentType.value = 'main'
        assetsClosable.value = false
        showAssets.value = true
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
        assetsComponentType.value = 'style_clone'
        assetsClosable.value = true
        showAssets.value = true
      }
    } catch (e) {
      console.error('[assets] style_clone check failed:', e)
    }
  }

  async function runUpdateCheck(manual: boolean): Promise<void> {
    if (manual) {
      manualUpdateCheck.value = true
      updateCheckResult.value = null
      showUpdate.value = true
    }
    const r = await checkForAppUpdate()
    updateCheckResult.value = r
    if (!manual && r.success && r.hasUpdate) showUpdate.value = true
    manualUpdateCheck.value = false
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

  // ---- navigation ----
  function requireLogin(action: () => void): void {
    if (isLoggedIn.value) action()
    else showLogin.value = true
  }

  function clearProject(): void {
    currentProjectId.value = null
    currentProjectCode.value = ''
    currentProjectDir.value = ''
    flowKind.value = ''
    projectLabel.value = ''
    selectedProject.value = defaultSelectedProject()
  }

  function startProject(kind: string, label: string, projectId: unknown, projectCode: string): void {
    requireLogin(() => {
      flowKind.value = kind
      projectLabel.value = label
      currentProjectId.value = projectId
      rememberRecentProject(projectId)
      currentProjectCode.value = projectCode ?? ''
      currentPage.value = 'workspace'
      activeRailItem.value = 'project'
      workspaceActiveKey.value = 'Project Home'
      if (projectCode && isDesktopRuntime()) void createProjectDir(projectCode, true)
    })
  }

  async function createProjectDir(code: string, keepDir: boolean): Promise<void> {
    try {
      const raw = await callApp('CreateProjectDir', code)
      const r = parseJson<{ success?: boolean; dir?: string; error?: string }>(raw)
      if (!r) {
        console.error('解析创建项目目录响应失败')
        return
      }
      if (r.success) {
        if (keepDir && r.dir && currentProjectCode.value === code) currentProjectDir.value = r.dir
      } else {
        console.error('创建项目目录失败:', r.error)
      }
    } catch (e) {
      console.error('调用CreateProjectDir异常:', e)
    }
  }

  function openProject(projectId: unknown, label: string, typeLabel: string): void {
    requireLogin(() => {
      currentProjectId.value = projectId
      rememberRecentProject(projectId)
      projectLabel.value = label || ''
      flowKind.value = flowKindOfTypeLabel(typeLabel)
      currentProjectCode.value = ''
      currentProjectDir.value = ''
      activeRailItem.value = 'project'
      workspaceActiveKey.value = 'Project Home'
      currentPage.value = 'workspace'
      void lookUpProject(projectId)
    })
  }

  async function lookUpProject(projectId: unknown): Promise<void> {
    try {
      const d = await projectService.detail(projectId)
      if (currentProjectId.value !== projectId) return // another project was opened meanwhile
      const code = d.success ? d.project?.project_id : ''
      if (typeof code !== 'string' || !code) return
      currentProjectCode.value = code
      if (!isDesktopRuntime()) return
      const r = parseJson<{ success?: boolean; dir?: string; exists?: boolean }>(await callApp('GetProjectDir', code))
      if (r?.success && r.dir && currentProjectCode.value === code) {
        currentProjectDir.value = r.dir
        if (r.exists === false) await createProjectDir(code, false)
      }
    } catch {
      // the workspace stays open without a code or folder
    }
  }

  // The open project was saved under `name`: the top bar and the home page's record follow.
  function projectRenamed(name: string): void {
    projectLabel.value = name
    const sel = selectedProject.value
    if (sel.id !== null && sel.id !== undefined && String(sel.id) === String(currentProjectId.value)) {
      selectedProject.value = { ...sel, title: name }
    }
  }

  function projectDeleted(): void {
    clearProject()
    workspaceActiveKey.value = 'Project Home'
    refreshTrigger.value += 1
    currentPage.value = 'home'
  }

  // Nothing of a signed-out user stays in the shell: the open project, the recent projects, what
  // one screen left for another, the account panel.
  function forgetUser(): void {
    clearProject()
    recentProjectIds.value = []
    workspaceActiveKey.value = 'Project Home'
    previousPage.value = 'home'
    pendingStylePrompt.value = ''
    pendingToolKey.value = ''
    showProfile.value = false
    profileInitialPanel.value = ''
  }

  // The shell lets go at once; the back end is told with the token that is still held.
  async function logoutAndReset(): Promise<void> {
    signOut()
    forgetUser()
    currentPage.value = 'home'
    activeRailItem.value = 'project'
    showLogin.value = true
    try {
      await authService.logout()
    } catch {
      // signed out here all the same
    }
    refreshTrigger.value += 1
  }

  async function confirmLeaveMontage(): Promise<boolean> {
    if (!montageHasOpen.value) return true
    const ok = await dialog.confirm('当前剪辑工程尚未关闭，离开前是否保存并关闭？', '离开剪辑工具', {
      confirmText: '确定',
      cancelText: '取消',
    })
    if (!ok) return false
    try {
      await montageCloseProject.value?.()
    } catch {
      // leaving all the same
    }
    return true
  }

  async function passLeaveGuard(): Promise<boolean> {
    if (currentPage.value !== 'tools') return true
    if (toolsRunning.value) {
      toast.warn('文案识别进行中，请等待完成或终止后再切换', 2500)
      return false
    }
    if (scriptLearningHasContent.value) {
      const ok = await dialog.confirm(LEAVE_STYLE_LEARNING.message, LEAVE_STYLE_LEARNING.title, { ...LEAVE_STYLE_LEARNING.options })
      if (!ok) return false
    }
    return await confirmLeaveMontage()
  }

  async function goBack(): Promise<void> {
    if (!(await passLeaveGuard())) return
    currentPage.value = previousPage.value
  }

  function rememberOrigin(): void {
    if (currentPage.value === 'home' || currentPage.value === 'workspace') previousPage.value = currentPage.value
  }

  const RAIL_SCREENS: Record<string, Screen> = {
    style: 'style',
    material: 'materials',
    tools: 'tools',
    inspiration: 'inspiration',
    platform: 'platform',
  }

  async function changeRailItem(item: RailItem): Promise<void> {
    if (item !== 'tools' && !(await passLeaveGuard())) return
    activeRailItem.value = item
    if (item === 'project') {
      if (currentPage.value === 'workspace' || currentPage.value === 'home') return
      currentPage.value = previousPage.value === 'workspace' ? 'workspace' : 'home'
      return
    }
    requireLogin(() => {
      rememberOrigin()
      const screen = RAIL_SCREENS[item]
      if (screen) currentPage.value = screen
    })
  }

  function openTutorial(): void {
    rememberOrigin()
    currentPage.value = 'tutorial'
    activeRailItem.value = 'tutorial'
  }

  function leaveTutorial(): void {
    currentPage.value = previousPage.value === 'workspace' ? 'workspace' : 'home'
    activeRailItem.value = 'project'
  }

  function openStyleWithPrompt(prompt: unknown): void {
    if (typeof prompt !== 'string' || !prompt) return
    if (currentPage.value === 'home' || currentPage.value === 'workspace' || currentPage.value === 'tools') {
      previousPage.value = currentPage.value
    }
    pendingStylePrompt.value = prompt
    currentPage.value = 'style'
    activeRailItem.value = 'style'
  }

  function goStylePage(): void {
    requireLogin(() => {
      previousPage.value = currentPage.value
      currentPage.value = 'style'
      activeRailItem.value = 'style'
    })
  }

  function navigateToTool(key: unknown): void {
    pendingToolKey.value = typeof key === 'string' ? key : ''
    currentPage.value = 'tools'
    activeRailItem.value = 'tools'
  }

  function markScriptLearningSaved(): void {
    scriptLearningHasContent.value = false
  }

  // Signed out: the sign-in screen instead. The user record is refreshed first; a failed check
  // opens the panel with the record we have.
  async function openProfile(panel: string): Promise<void> {
    if (!isLoggedIn.value) {
      showLogin.value = true
      return
    }
    try {
      const r = await authService.checkAuth()
      if (r.success && r.user_info) userInfo.value = r.user_info
    } catch {
      // keep the record we have
    }
    profileInitialPanel.value = panel
    showProfile.value = true
  }

  async function onAvatarClick(): Promise<void> {
    await openProfile('')
  }

  function onLoginSuccess(user: UserInfo | null): void {
    signIn(user)
    refreshTrigger.value += 1
    showLogin.value = false
  }

  function onLoginClose(): void {
    if (isLoggedIn.value) showLogin.value = false
  }

  function onRecharge(result: { new_points?: unknown }): void {
    if (typeof result?.new_points === 'number' && userInfo.value) {
      userInfo.value = { ...userInfo.value, points: result.new_points }
    }
  }

  function onUpdateClose(): void {
    if (!updateCheckResult.value?.isForce) showUpdate.value = false
  }

  function onAssetsCompleted(): void {
    showAssets.value = false
    toast.success('组件下载完成', 3000)
  }

  function updateSelectedProject(v: Partial<SelectedProject>): void {
    selectedProject.value = mergeSelectedProject(selectedProject.value, v)
  }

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

    void loadLocalSettings()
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
    for (const t of [saveTimer, updateTimer, repaintTimer]) if (t) clearTimeout(t)
  }

  return {
    // state
    currentPage,
    previousPage,
    activeRailItem,
    flowKind,
    projectLabel,
    currentProjectId,
    currentProjectCode,
    currentProjectDir,
    workspaceActiveKey,
    isExpanded,
    selectedProject,
    recentProjectIds,
    isAutoMode,
    isMaximized,
    isLoggedIn,
    sessionChecked,
    userInfo,
    showLogin,
    debugMode,
    refreshTrigger,
    appConfig,
    settingsLoaded,
    showProfile,
    profileInitialPanel,
    showContact,
    showFeedback,
    showAbout,
    showUpdate,
    updateCheckResult,
    manualUpdateCheck,
    showAssets,
    assetsComponentType,
    assetsClosable,
    showSettingsMenu,
    toolsRunning,
    scriptLearningHasContent,
    montageHasOpen,
    montageCloseProject,
    pendingStylePrompt,
    pendingToolKey,
    // services
    dialog,
    toast,
    // functions
    loadLocalSettings,
    scheduleSettingsSave,
    saveSettingsNow,
    rememberRecentProject,
    restoreSessionAtStart,
    restoreSessionOnReturn,
    loadBranding,
    injectApiBase,
    checkAssetsAtStart,
    checkStyleCloneAssets,
    scheduleUpdateCheck,
    runUpdateCheck,
    requireLogin,
    startProject,
    openProject,
    projectRenamed,
    projectDeleted,
    logoutAndReset,
    confirmLeaveMontage,
    goBack,
    changeRailItem,
    openTutorial,
    leaveTutorial,
    openStyleWithPrompt,
    goStylePage,
    navigateToTool,
    markScriptLearningSaved,
    onAvatarClick,
    onLoginSuccess,
    onLoginClose,
    onRecharge,
    onUpdateClose,
    onAssetsCompleted,
    updateSelectedProject,
    minimize,
    toggleMaximize,
    quit,
    repaintRoot,
    mount,
    unmount,
  }
}

export type Shell = ReturnType<typeof createShell>
