// The shell's state: navigation and project state (kept in the settings file), the signed-in
// user, the frame's dialogs and menus, and what one screen leaves for another.
import { ref } from 'vue'
import type { UserInfo } from '../services/backendApi'
import type { UpdateCheckResult } from '../library/native'
import type { AlertOptions, ConfirmOptions } from '../ui/dialog'
import { defaultAppConfig, defaultSelectedProject, type AppConfig, type RailItem, type Screen, type SelectedProject } from './settings'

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

export function createShellState() {
  const s = {
    currentPage: ref<Screen>('home'),
    previousPage: ref<Screen>('home'),
    activeRailItem: ref<RailItem>('project'),
    flowKind: ref(''),
    projectLabel: ref(''),
    currentProjectId: ref<unknown>(null),
    currentProjectCode: ref(''),
    currentProjectDir: ref(''),
    workspaceActiveKey: ref('Project Home'),
    isExpanded: ref(false),
    selectedProject: ref<SelectedProject>(defaultSelectedProject()),
    recentProjectIds: ref<string[]>([]),
    isAutoMode: ref(true),
    isMaximized: ref(false),
    isLoggedIn: ref(false),
    sessionChecked: ref(false), // the start's restore has answered: signed out means signed out
    userInfo: ref<UserInfo | null>(null),
    showLogin: ref(false),
    debugMode: ref(false),
    refreshTrigger: ref(0),
    appConfig: ref<AppConfig>(defaultAppConfig()),
    settingsLoaded: ref(false),

    // dialogs and menus
    showProfile: ref(false),
    profileInitialPanel: ref(''),
    showContact: ref(false),
    showFeedback: ref(false),
    showAbout: ref(false),
    showUpdate: ref(false),
    updateCheckResult: ref<UpdateCheckResult | null>(null),
    manualUpdateCheck: ref(false),
    showAssets: ref(false),
    assetsComponentType: ref('main'),
    assetsClosable: ref(false),
    showSettingsMenu: ref(false),
    toolsRunning: ref(false),

    // values provided to the screens
    scriptLearningHasContent: ref(false),
    montageHasOpen: ref(false),
    montageCloseProject: ref<(() => unknown) | null>(null),
    pendingStylePrompt: ref(''),
    pendingToolKey: ref(''),
  }
  return s
}

export type ShellState = ReturnType<typeof createShellState>

// No project open.
export function clearProject(s: ShellState): void {
  s.currentProjectId.value = null
  s.currentProjectCode.value = ''
  s.currentProjectDir.value = ''
  s.flowKind.value = ''
  s.projectLabel.value = ''
  s.selectedProject.value = defaultSelectedProject()
}
