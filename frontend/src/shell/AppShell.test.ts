import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import AppShell from './AppShell.vue'
import { createShell, DEFAULT_TIMING } from './useShell'
import { resetSessionForTesting, sessionRestoreFinished } from '../services/session'
import { resetTenantForTesting } from '../services/tenant'
import { authStorage } from '../services/storage'
import { apiConfig } from '../services/config'
import { flush, installFakeNative, jsonResponse, removeFakeNative, type FakeNative } from '../testing/fakeNative'

const SESSION = { token: 'tok', refreshToken: 'ref', userInfo: { id: 9, username: '用户九' } }

function native(extra: Record<string, unknown> = {}): FakeNative {
  return installFakeNative({
    LoadSettings: '{}',
    SaveSettings: null,
    GetTheme: 'dark',
    SetTheme: null,
    GetTenantCode: JSON.stringify({ success: true, code: 'T1', error: '' }),
    GetDebugMode: false,
    SetApiBase: '{"success":true}',
    LoadAuthData: JSON.stringify({ success: true, data: null }),
    SaveAuthData: '{}',
    ClearAuthData: '{}',
    GetRememberedCredentials: { account: '', password: '' },
    CheckBinAssets: JSON.stringify({ success: true, missingFiles: [] }),
    GetAppVersion: JSON.stringify({ version: '0.0.0-dev', versionCode: 0, buildAt: 'x' }),
    ...extra,
  })
}

// The back end: answers by path; anything else cannot be reached.
function backend(routes: Record<string, () => Response>) {
  const seen: string[] = []
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: RequestInfo | URL) => {
      const path = new URL(String(input)).pathname
      seen.push(path)
      const r = routes[path]
      if (!r) throw new TypeError('Failed to fetch')
      return r()
    }),
  )
  return seen
}

let wrapper: VueWrapper | null = null

async function start(): Promise<VueWrapper> {
  wrapper = mount(AppShell, { attachTo: document.body })
  await flush(20)
  return wrapper
}

beforeEach(() => {
  resetSessionForTesting()
  resetTenantForTesting()
  localStorage.clear()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.replaceChildren()
  vi.unstubAllGlobals()
  vi.useRealTimers()
  removeFakeNative()
})

describe('start-up', () => {
  it('calls App in the fixed order and ends signed out with the sign-in dialog', async () => {
    const n = native()
    backend({})
    const w = await start()
    const names = n.names()
    const at = (x: string) => names.indexOf(x)
    for (const x of ['LoadSettings', 'GetTheme', 'GetTenantCode', 'GetDebugMode', 'SetApiBase', 'LoadAuthData', 'CheckBinAssets', 'GetAppVersion']) {
      expect(at(x), x).toBeGreaterThanOrEqual(0)
    }
    expect(at('LoadSettings')).toBeLessThan(at('GetTenantCode'))
    expect(at('GetTheme')).toBeLessThan(at('GetTenantCode'))
    expect(at('GetTenantCode')).toBeLessThan(at('GetDebugMode'))
    expect(at('GetDebugMode')).toBeLessThan(at('SetApiBase'))
    expect(at('SetApiBase')).toBeLessThan(at('LoadAuthData'))
    expect(at('SetApiBase')).toBeLessThan(at('CheckBinAssets'))
    expect(n.calls.find((c) => c.name === 'SetApiBase')!.args).toEqual([apiConfig.baseURL])
    expect(w.find('[data-login]').exists()).toBe(true)
    expect(w.find('.login-close').exists()).toBe(false)
    expect(w.find('.debug-tab').exists()).toBe(false)
  })

  it('a restored session stays signed in when the back end cannot be reached', async () => {
    native({ LoadAuthData: JSON.stringify({ success: true, data: SESSION }) })
    backend({})
    const w = await start()
    expect(w.find('[data-login]').exists()).toBe(false)
    expect(w.find('[data-rail="account"]').text()).toBe('用户')
  })

  it('a session the back end rejects, whose refresh fails, ends signed out', async () => {
    const n = native({ LoadAuthData: JSON.stringify({ success: true, data: SESSION }) })
    backend({
      '/desktop/auth/check': () => jsonResponse(401, { code: 401 }),
      '/desktop/auth/refreshToken': () => jsonResponse(401, { success: false }),
    })
    const w = await start()
    expect(w.find('[data-login]').exists()).toBe(true)
    expect(w.find('[data-rail="account"]').text()).toBe('登录')
    expect(authStorage.length).toBe(0)
    expect(n.names()).toContain('ClearAuthData')
  })

  it('debug mode shows the debug panel; the tenant error shows a toast', async () => {
    native({ GetDebugMode: true, GetTenantCode: JSON.stringify({ success: false, code: '', error: '' }) })
    backend({})
    const w = await start()
    expect(w.find('.debug-tab').exists()).toBe(true)
    expect(document.querySelector('.toast-error')!.textContent).toContain('租户配置读取失败：未知原因')
  })

  it.each([
    ['"platform" opens on the home page', { currentPage: 'platform' }, 'home'],
    ['the tools page is restored', { currentPage: 'tools' }, 'tools'],
  ])('%s', async (_what, stored, page) => {
    native({ LoadSettings: JSON.stringify(stored) })
    backend({})
    const w = await start()
    expect(w.find('main').attributes('data-page')).toBe(page)
  })

  it('missing tools open the download dialog, which cannot be closed', async () => {
    native({ CheckBinAssets: JSON.stringify({ success: true, missingFiles: [{ filename: 'ffmpeg' }] }) })
    backend({})
    const w = await start()
    expect(w.find('[data-assets-dialog]').attributes('data-component')).toBe('main')
    expect(w.find('.modal-close').exists()).toBe(false)
  })
})

describe('the style-clone components', () => {
  it('"稍后" on their download dialog skips it and leaves the tool the way back does', async () => {
    const n = native({
      LoadAuthData: JSON.stringify({ success: true, data: SESSION }),
      CheckBinAssets: (type: unknown) =>
        JSON.stringify({ success: true, missingFiles: type === 'style_clone' ? [{ filename: 'tts', fileSize: 3, sha256: 'ab' }] : [] }),
    })
    backend({})
    const w = await start()
    await w.find('[data-rail="tools"]').trigger('click')
    await flush(20)
    expect(w.find('main').attributes('data-page')).toBe('tools')
    await w.find('[data-tool-item="script-learning"]').trigger('click')
    await flush(20)
    expect(n.calls.filter((c) => c.name === 'CheckBinAssets').map((c) => c.args[0])).toEqual(['main', 'style_clone', 'style_clone'])
    const dialog = w.find('[data-assets-dialog]')
    expect(dialog.attributes('data-component')).toBe('style_clone')
    await w.find('[data-assets-button="later"]').trigger('click')
    await flush(20)
    expect(w.find('[data-assets-dialog]').exists()).toBe(false)
    expect(w.find('main').attributes('data-page')).toBe('home')
  })
})

describe('settings', () => {
  it('five changes within 300 ms make one save; hiding saves at once', async () => {
    const n = native({ LoadSettings: JSON.stringify({ theme: 'light', custom: 1 }) })
    backend({})
    await start()
    const saves = () => n.calls.filter((c) => c.name === 'SaveSettings')
    expect(saves()).toHaveLength(0)
    // five state items through the rail and the menus
    const w = wrapper!
    await w.find('[data-rail="tutorial"]').trigger('click')
    await w.find('[data-rail="project"]').trigger('click')
    await w.find('[data-rail="style"]').trigger('click')
    await w.find('[data-rail="project"]').trigger('click')
    await w.find('[data-rail="tutorial"]').trigger('click')
    await flush(400)
    expect(saves()).toHaveLength(1)
    const written = JSON.parse(saves()[0].args[0] as string)
    expect(written).toMatchObject({ theme: 'light', custom: 1, currentPage: 'tutorial', activeRailItem: 'tutorial' })

    await w.find('[data-rail="project"]').trigger('click')
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true })
    document.dispatchEvent(new Event('visibilitychange'))
    expect(saves()).toHaveLength(2)
    await flush(400)
    expect(saves()).toHaveLength(2)
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true })
  })
})

describe('stores that could not be read', () => {
  it('are said at start, and neither the defaults nor the session in memory are saved over them', async () => {
    const n = native({
      LoadSettings: () => Promise.reject(new Error('读取设置失败: Is a directory')),
      LoadAuthData: JSON.stringify({ success: false, error: 'database is locked', data: null }),
    })
    backend({})
    authStorage.setItem(apiConfig.tokenKey, 'memory')
    const w = await start()
    const toasts = [...document.querySelectorAll('.toast-error .toast-text')].map((e) => e.textContent)
    expect(toasts).toEqual(expect.arrayContaining(['读取设置失败: Is a directory', '读取登录信息失败：database is locked']))
    await w.find('[data-rail="tutorial"]').trigger('click')
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true })
    document.dispatchEvent(new Event('visibilitychange'))
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true })
    await flush()
    expect(n.names().filter((x) => x === 'SaveSettings' || x === 'SaveAuthData')).toEqual([])
  })
})

describe('navigation', () => {
  it('a signed-out user choosing a rail item gets the sign-in dialog; the screen stays', async () => {
    native()
    backend({})
    const w = await start()
    await w.find('[data-rail="material"]').trigger('click')
    await flush()
    expect(w.find('main').attributes('data-page')).toBe('home')
    expect(w.find('[data-rail="material"]').classes()).toContain('active')
    expect(w.find('[data-login]').exists()).toBe(true)
  })

  it('the context menu is suppressed except in the settings area', async () => {
    native()
    backend({})
    const w = await start()
    const fire = (el: Element) => {
      const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
      el.dispatchEvent(ev)
      return ev.defaultPrevented
    }
    expect(fire(w.find('.top-bar').element)).toBe(true)
    expect(fire(w.find('.rail-settings').element)).toBe(false)
  })

  it('the title bar buttons act; a double click on the bar toggles maximise', async () => {
    const n = native()
    backend({})
    const w = await start()
    await w.find('[data-win="minimize"]').trigger('click')
    await w.find('[data-win="close"]').trigger('click')
    await w.find('.top-bar').trigger('dblclick')
    await w.find('.bar-buttons').trigger('dblclick')
    await flush(80)
    expect(n.windowCommands.filter((c) => c !== 'isMaximised')).toEqual(['minimise', 'quit', 'toggleMaximise'])
  })
})

describe('shell logic', () => {
  it('without the dialog, confirm answers false and alert true', async () => {
    const s = createShell({ dialog: ref(null), toast: ref(null) })
    expect(await s.dialog.confirm('确定吗？')).toBe(false)
    expect(await s.dialog.alert('好')).toBe(true)
  })

  it('leaving the tools page during a recognition warns and stays; a declined montage confirm stays', async () => {
    removeFakeNative()
    const toasts: [string, number?][] = []
    const confirmAnswer = vi.fn(async () => false)
    const s = createShell({
      dialog: ref({ alert: async () => true, confirm: confirmAnswer }),
      toast: ref({ success() {}, error() {}, info() {}, warn: (m: string, d?: number) => toasts.push([m, d]) }),
    })
    s.isLoggedIn.value = true
    s.currentPage.value = 'tools'
    s.toolsRunning.value = true
    await s.changeRailItem('style')
    expect(s.currentPage.value).toBe('tools')
    expect(toasts).toEqual([['文案识别进行中，请等待完成或终止后再切换', 2500]])

    s.toolsRunning.value = false
    s.montageHasOpen.value = true
    const close = vi.fn()
    s.montageCloseProject.value = close
    await s.goBack()
    expect(s.currentPage.value).toBe('tools')
    expect(confirmAnswer).toHaveBeenLastCalledWith('当前剪辑工程尚未关闭，离开前是否保存并关闭？', '离开剪辑工具', {
      confirmText: '确定',
      cancelText: '取消',
    })
    confirmAnswer.mockResolvedValueOnce(true)
    await s.changeRailItem('style')
    expect(close).toHaveBeenCalled()
    expect(s.currentPage.value).toBe('style')
  })

  it('a development build never checks for updates; a release build does after 2 s', async () => {
    vi.useFakeTimers()
    const n = native({ CheckForUpdate: JSON.stringify({ success: true, hasUpdate: true, isForce: true, latest: { version: '2.0.0' } }) })
    const s = createShell({ dialog: ref(null), toast: ref(null) }, DEFAULT_TIMING)
    await s.scheduleUpdateCheck()
    await vi.advanceTimersByTimeAsync(5000)
    expect(n.names()).not.toContain('CheckForUpdate')
    n.set('GetAppVersion', JSON.stringify({ version: '1.2.3', versionCode: 10203, buildAt: 'x' }))
    await s.scheduleUpdateCheck()
    await vi.advanceTimersByTimeAsync(1900)
    expect(n.names()).not.toContain('CheckForUpdate')
    await vi.advanceTimersByTimeAsync(200)
    expect(n.names()).toContain('CheckForUpdate')
    expect(s.showUpdate.value).toBe(true)
    s.onUpdateClose()
    expect(s.showUpdate.value).toBe(true) // a forced update cannot be closed
  })

  it('opening a project whose folder is missing creates it', async () => {
    const n = native({
      GetProjectDir: JSON.stringify({ success: true, dir: '/p/projects/PC1', exists: false, error: '' }),
      CreateProjectDir: JSON.stringify({ success: true, dir: '/p/projects/PC1', error: '' }),
    })
    backend({ '/desktop/project/detail': () => jsonResponse(200, { success: true, data: { project: { project_id: 'PC1' } } }) })
    sessionRestoreFinished()
    const s = createShell({ dialog: ref(null), toast: ref(null) })
    s.isLoggedIn.value = true
    s.openProject(12, '片名', '电视剧解说')
    expect(s.currentPage.value).toBe('workspace')
    expect(s.flowKind.value).toBe('tv')
    expect(s.recentProjectIds.value).toEqual(['12'])
    await flush(20)
    expect(s.currentProjectCode.value).toBe('PC1')
    expect(s.currentProjectDir.value).toBe('/p/projects/PC1')
    expect(n.names()).toContain('CreateProjectDir')
  })
})
