// The sign-in session as the shell holds it: restored at the start and on return to the window,
// signed in by the sign-in screen, signed out with nothing of the user kept; the account panel.
import { watch } from 'vue'
import { authService, getStoredUser, type UserInfo } from '../services/backendApi'
import { setUserId } from '../writing/inspirationStore'
import type { ToastService } from '../ui/toast'
import { clearProject, type ShellState, type ShellTiming } from './shellState'

export function createShellSession(s: ShellState, toast: ToastService, timing: ShellTiming) {
  function signIn(user: UserInfo | null): void {
    s.isLoggedIn.value = true
    s.userInfo.value = user
  }

  function signOut(): void {
    s.isLoggedIn.value = false
    s.userInfo.value = null
    s.sessionChecked.value = true
  }

  watch(s.userInfo, (u) => setUserId(u?.id ?? ''))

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
    s.sessionChecked.value = true
    if (!s.isLoggedIn.value) s.showLogin.value = true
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
      else if (!s.isLoggedIn.value) {
        const stored = getStoredUser()
        if (stored) signIn(stored)
      }
    } catch {
      // never signs out
    }
  }

  function requireLogin(action: () => void): void {
    if (s.isLoggedIn.value) action()
    else s.showLogin.value = true
  }

  // Nothing of a signed-out user stays in the shell: the open project, the recent projects, what
  // one screen left for another, the account panel.
  function forgetUser(): void {
    clearProject(s)
    s.recentProjectIds.value = []
    s.workspaceActiveKey.value = 'Project Home'
    s.previousPage.value = 'home'
    s.pendingStylePrompt.value = ''
    s.pendingToolKey.value = ''
    s.showProfile.value = false
    s.profileInitialPanel.value = ''
  }

  // The shell lets go at once; the back end is told with the token that is still held.
  async function logoutAndReset(): Promise<void> {
    signOut()
    forgetUser()
    s.currentPage.value = 'home'
    s.activeRailItem.value = 'project'
    s.showLogin.value = true
    try {
      await authService.logout()
    } catch {
      // signed out here all the same
    }
    s.refreshTrigger.value += 1
  }

  // Signed out: the sign-in screen instead. The user record is refreshed first; a failed check
  // opens the panel with the record we have.
  async function openProfile(panel: string): Promise<void> {
    if (!s.isLoggedIn.value) {
      s.showLogin.value = true
      return
    }
    try {
      const r = await authService.checkAuth()
      if (r.success && r.user_info) s.userInfo.value = r.user_info
    } catch {
      // keep the record we have
    }
    s.profileInitialPanel.value = panel
    s.showProfile.value = true
  }

  async function onAvatarClick(): Promise<void> {
    await openProfile('')
  }

  function onLoginSuccess(user: UserInfo | null): void {
    signIn(user)
    s.refreshTrigger.value += 1
    s.showLogin.value = false
  }

  function onLoginClose(): void {
    if (s.isLoggedIn.value) s.showLogin.value = false
  }

  function onRecharge(result: { new_points?: unknown }): void {
    if (typeof result?.new_points === 'number' && s.userInfo.value) {
      s.userInfo.value = { ...s.userInfo.value, points: result.new_points }
    }
  }

  return {
    restoreSessionAtStart,
    restoreSessionOnReturn,
    requireLogin,
    logoutAndReset,
    openProfile,
    onAvatarClick,
    onLoginSuccess,
    onLoginClose,
    onRecharge,
  }
}
