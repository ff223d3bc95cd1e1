// Where the shell goes: projects started, opened, renamed and deleted (with their folders), the
// side rail's screens, the tutorial, and the guards of the tools page before it is left.
import { callApp, isDesktopRuntime } from '../bridge'
import { projectService } from '../services/backendApi'
import { forgetSharedReads } from '../services/sharedReads'
import type { DialogService } from '../ui/dialog'
import type { ToastService } from '../ui/toast'
import { parseJson } from './answers'
import { LEAVE_STYLE_LEARNING } from './help'
import { flowKindOfTypeLabel, mergeSelectedProject, type RailItem, type Screen, type SelectedProject } from './settings'
import { clearProject, type ShellState } from './shellState'

export function createShellNavigation(
  s: ShellState,
  deps: {
    dialog: DialogService
    toast: ToastService
    requireLogin: (action: () => void) => void
    rememberRecentProject: (id: unknown) => void
  },
) {
  const { dialog, toast, requireLogin, rememberRecentProject } = deps

  function startProject(kind: string, label: string, projectId: unknown, projectCode: string): void {
    requireLogin(() => {
      s.flowKind.value = kind
      s.projectLabel.value = label
      s.currentProjectId.value = projectId
      rememberRecentProject(projectId)
      s.currentProjectCode.value = projectCode ?? ''
      s.currentPage.value = 'workspace'
      s.activeRailItem.value = 'project'
      s.workspaceActiveKey.value = 'Project Home'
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
        if (keepDir && r.dir && s.currentProjectCode.value === code) s.currentProjectDir.value = r.dir
      } else {
        console.error('创建项目目录失败:', r.error)
      }
    } catch (e) {
      console.error('调用CreateProjectDir异常:', e)
    }
  }

  function openProject(projectId: unknown, label: string, typeLabel: string): void {
    requireLogin(() => {
      // an opening reads the project anew, once for all of its screens
      forgetSharedReads()
      s.currentProjectId.value = projectId
      rememberRecentProject(projectId)
      s.projectLabel.value = label || ''
      s.flowKind.value = flowKindOfTypeLabel(typeLabel)
      s.currentProjectCode.value = ''
      s.currentProjectDir.value = ''
      s.activeRailItem.value = 'project'
      s.workspaceActiveKey.value = 'Project Home'
      s.currentPage.value = 'workspace'
      void lookUpProject(projectId)
    })
  }

  async function lookUpProject(projectId: unknown): Promise<void> {
    try {
      const d = await projectService.sharedDetail(projectId)
      if (s.currentProjectId.value !== projectId) return // another project was opened meanwhile
      const code = d.success ? d.project?.project_id : ''
      if (typeof code !== 'string' || !code) return
      s.currentProjectCode.value = code
      if (!isDesktopRuntime()) return
      const r = parseJson<{ success?: boolean; dir?: string; exists?: boolean }>(await callApp('GetProjectDir', code))
      if (r?.success && r.dir && s.currentProjectCode.value === code) {
        s.currentProjectDir.value = r.dir
        if (r.exists === false) await createProjectDir(code, false)
      }
    } catch {
      // the workspace stays open without a code or folder
    }
  }

  // The open project was saved under `name`: the top bar and the home page's record follow.
  function projectRenamed(name: string): void {
    s.projectLabel.value = name
    const sel = s.selectedProject.value
    if (sel.id !== null && sel.id !== undefined && String(sel.id) === String(s.currentProjectId.value)) {
      s.selectedProject.value = { ...sel, title: name }
    }
  }

  function projectDeleted(): void {
    clearProject(s)
    s.workspaceActiveKey.value = 'Project Home'
    s.refreshTrigger.value += 1
    s.currentPage.value = 'home'
  }

  function updateSelectedProject(v: Partial<SelectedProject>): void {
    s.selectedProject.value = mergeSelectedProject(s.selectedProject.value, v)
  }

  async function confirmLeaveMontage(): Promise<boolean> {
    if (!s.montageHasOpen.value) return true
    const ok = await dialog.confirm('当前剪辑工程尚未关闭，离开前是否保存并关闭？', '离开剪辑工具', {
      confirmText: '确定',
      cancelText: '取消',
    })
    if (!ok) return false
    try {
      await s.montageCloseProject.value?.()
    } catch {
      // leaving all the same
    }
    return true
  }

  async function passLeaveGuard(): Promise<boolean> {
    if (s.currentPage.value !== 'tools') return true
    if (s.toolsRunning.value) {
      toast.warn('文案识别进行中，请等待完成或终止后再切换', 2500)
      return false
    }
    if (s.scriptLearningHasContent.value) {
      const ok = await dialog.confirm(LEAVE_STYLE_LEARNING.message, LEAVE_STYLE_LEARNING.title, { ...LEAVE_STYLE_LEARNING.options })
      if (!ok) return false
    }
    return await confirmLeaveMontage()
  }

  async function goBack(): Promise<void> {
    if (!(await passLeaveGuard())) return
    s.currentPage.value = s.previousPage.value
  }

  function rememberOrigin(): void {
    if (s.currentPage.value === 'home' || s.currentPage.value === 'workspace') s.previousPage.value = s.currentPage.value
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
    s.activeRailItem.value = item
    if (item === 'project') {
      if (s.currentPage.value === 'workspace' || s.currentPage.value === 'home') return
      s.currentPage.value = s.previousPage.value === 'workspace' ? 'workspace' : 'home'
      return
    }
    requireLogin(() => {
      rememberOrigin()
      const screen = RAIL_SCREENS[item]
      if (screen) s.currentPage.value = screen
    })
  }

  function openTutorial(): void {
    rememberOrigin()
    s.currentPage.value = 'tutorial'
    s.activeRailItem.value = 'tutorial'
  }

  function leaveTutorial(): void {
    s.currentPage.value = s.previousPage.value === 'workspace' ? 'workspace' : 'home'
    s.activeRailItem.value = 'project'
  }

  function openStyleWithPrompt(prompt: unknown): void {
    if (typeof prompt !== 'string' || !prompt) return
    if (s.currentPage.value === 'home' || s.currentPage.value === 'workspace' || s.currentPage.value === 'tools') {
      s.previousPage.value = s.currentPage.value
    }
    s.pendingStylePrompt.value = prompt
    s.currentPage.value = 'style'
    s.activeRailItem.value = 'style'
  }

  function goStylePage(): void {
    requireLogin(() => {
      s.previousPage.value = s.currentPage.value
      s.currentPage.value = 'style'
      s.activeRailItem.value = 'style'
    })
  }

  function navigateToTool(key: unknown): void {
    s.pendingToolKey.value = typeof key === 'string' ? key : ''
    s.currentPage.value = 'tools'
    s.activeRailItem.value = 'tools'
  }

  function markScriptLearningSaved(): void {
    s.scriptLearningHasContent.value = false
  }

  return {
    startProject,
    openProject,
    projectRenamed,
    projectDeleted,
    updateSelectedProject,
    confirmLeaveMontage,
    goBack,
    changeRailItem,
    openTutorial,
    leaveTutorial,
    openStyleWithPrompt,
    goStylePage,
    navigateToTool,
    markScriptLearningSaved,
  }
}
