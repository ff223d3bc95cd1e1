// The shell's state kept in the settings file: read once at the start, written a moment after
// each change and at once when the window is hidden or left.
import { watch, type Ref } from 'vue'
import { callApp, isDesktopRuntime } from '../bridge'
import type { ToastService } from '../ui/toast'
import { errorText, readFailedText } from './answers'
import { readSettings, rememberRecent, settingsToWrite, type ShellPosition } from './settings'
import type { ShellState, ShellTiming } from './shellState'

export function createShellSettings(s: ShellState, toast: ToastService, timing: ShellTiming) {
  let loadedSettings: Record<string, unknown> = {}
  let saveTimer: ReturnType<typeof setTimeout> | null = null

  function settingsText(): string {
    return JSON.stringify(
      settingsToWrite(loadedSettings, {
        isAutoMode: s.isAutoMode.value,
        currentPage: s.currentPage.value,
        activeRailItem: s.activeRailItem.value,
        currentProjectId: s.currentProjectId.value,
        currentProjectCode: s.currentProjectCode.value,
        currentProjectDir: s.currentProjectDir.value,
        flowKind: s.flowKind.value,
        projectLabel: s.projectLabel.value,
        isExpanded: s.isExpanded.value,
        workspaceActiveKey: s.workspaceActiveKey.value,
        selectedProject: s.selectedProject.value,
        recentProjectIds: s.recentProjectIds.value,
      }),
    )
  }

  function writeSettings(): void {
    if (!isDesktopRuntime()) return
    callApp('SaveSettings', settingsText()).catch(() => {})
  }

  function scheduleSettingsSave(): void {
    if (!s.settingsLoaded.value) return
    if (saveTimer) clearTimeout(saveTimer)
    saveTimer = setTimeout(() => {
      saveTimer = null
      writeSettings()
    }, timing.settingsDebounceMs)
  }

  function saveSettingsNow(): void {
    if (!s.settingsLoaded.value) return
    if (saveTimer) clearTimeout(saveTimer)
    saveTimer = null
    writeSettings()
  }

  async function loadLocalSettings(): Promise<void> {
    try {
      const raw = await callApp('LoadSettings')
      const { loaded, patch } = readSettings(raw)
      loadedSettings = loaded
      // every item the text holds with the right type; the rest keep their defaults
      for (const key of Object.keys(patch) as (keyof ShellPosition)[]) {
        if (patch[key] !== undefined) (s[key] as Ref<unknown>).value = patch[key]
      }
    } catch (e) {
      // Unreadable is not empty: the defaults are shown, but never saved over the file.
      toast.error(readFailedText('读取设置失败', errorText(e)), 5000)
      return
    }
    s.settingsLoaded.value = true
  }

  // Synchronous, so the values restored by loadLocalSettings (before settingsLoaded) save nothing.
  watch(
    [s.isAutoMode, s.currentPage, s.activeRailItem, s.currentProjectId, s.currentProjectCode, s.currentProjectDir, s.flowKind, s.projectLabel, s.isExpanded, s.workspaceActiveKey],
    scheduleSettingsSave,
    { flush: 'sync' },
  )
  watch(s.recentProjectIds, scheduleSettingsSave, { deep: true, flush: 'sync' })
  watch(s.selectedProject, scheduleSettingsSave, { deep: true, flush: 'sync' })

  function rememberRecentProject(id: unknown): void {
    if (id === null || id === undefined || id === '') return
    s.recentProjectIds.value = rememberRecent(s.recentProjectIds.value, id)
  }

  function dispose(): void {
    if (saveTimer) clearTimeout(saveTimer)
  }

  return { loadLocalSettings, scheduleSettingsSave, saveSettingsNow, rememberRecentProject, dispose }
}
