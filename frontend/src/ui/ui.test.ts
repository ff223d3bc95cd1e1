import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, nextTick, ref } from 'vue'
import AppDialog from './AppDialog.vue'
import ModalFrame from './ModalFrame.vue'
import { closeOnEscape } from './escape'
import AppToast from './AppToast.vue'
import { MAX_DEBUG_LOGS, formatDebugPayload, formatTime, useDebugLog } from './debugLog'
import { applyStoredTheme, setTheme, syncThemeFromNative, useTheme } from './theme'
import { flush, installFakeNative, removeFakeNative } from '../testing/fakeNative'
import { askWhileRunning, useDialog } from './dialog'
import { useToast } from './toast'

describe('debug log', () => {
  const log = useDebugLog()
  beforeEach(() => log.clearDebugLogs())

  it('keeps at most 100 entries, dropping the oldest', () => {
    for (let i = 1; i <= MAX_DEBUG_LOGS + 1; i++) log.addDebugLog('info', `m${i}`)
    expect(log.debugLogs.value).toHaveLength(100)
    expect(log.debugLogs.value[0].msg).toBe('m2')
    expect(log.debugLogs.value.at(-1)!.msg).toBe('m101')
  })

  it('updates the newest line in place only for the same tag', () => {
    log.addDebugLog('info', 'plain')
    log.updateLastDebugLog('warn', 'a')
    log.updateLastDebugLog('error', 'ab')
    log.updateLastDebugLog('info', 'x', 'other')
    expect(log.debugLogs.value.map((e) => [e.level, e.msg, e.tag])).toEqual([
      ['info', 'plain', undefined],
      ['warn', 'ab', 'streaming'],
      ['info', 'x', 'other'],
    ])
  })

  it.each([
    [null, ''],
    [undefined, ''],
    ['', ''],
    ['abc', 'abc'],
    ['{"a":1}', '{\n  "a": 1\n}'],
    [{ b: [1] }, '{\n  "b": [\n    1\n  ]\n}'],
    [42, '42'],
  ])('formatDebugPayload(%j)', (v, want) => expect(formatDebugPayload(v)).toBe(want))

  it('formats the time with two digits each', () => {
    expect(formatTime(new Date(2024, 0, 1, 9, 5, 30))).toBe('09:05:30')
  })
})

describe('AppDialog', () => {
  afterEach(() => document.body.replaceChildren())

  it('answers a displaced request as dismissed', async () => {
    const w = mount(AppDialog, { attachTo: document.body })
    const api = w.vm as unknown as { confirm: (m: string) => Promise<boolean>; alert: (m: string) => Promise<boolean> }
    const first = api.confirm('一')
    const second = api.alert('二')
    expect(await first).toBe(false)
    await nextTick()
    expect(document.body.textContent).toContain('二')
    const third = api.confirm('三')
    expect(await second).toBe(true)
    await nextTick()
    document.querySelector<HTMLButtonElement>('.app-dialog-btn.cancel')!.click()
    expect(await third).toBe(false)
    w.unmount()
  })

  it.each([
    ['Escape on a confirm', 'confirm', 'Escape', false],
    ['Escape on an alert', 'alert', 'Escape', true],
    ['Enter on a confirm', 'confirm', 'Enter', true],
  ] as const)('%s', async (_what, kind, key, want) => {
    const w = mount(AppDialog, { attachTo: document.body })
    const api = w.vm as unknown as Record<string, (m: string) => Promise<boolean>>
    const p = api[kind]('问')
    await nextTick()
    const ev = new KeyboardEvent('keydown', { key, cancelable: true })
    document.dispatchEvent(ev)
    expect(await p).toBe(want)
    expect(ev.defaultPrevented).toBe(true)
    w.unmount()
  })

  it('labels and styles follow the request; a click beside a confirm leaves it open', async () => {
    const w = mount(AppDialog, { attachTo: document.body })
    const api = w.vm as unknown as {
      confirm: (m: string, t?: string, o?: object) => Promise<boolean>
      alert: (m: string, t?: string, o?: object) => Promise<boolean>
    }
    void api.confirm('删除？', undefined, { variant: 'danger', confirmText: '删除' })
    await nextTick()
    expect(document.querySelector('.app-dialog-title')!.textContent).toBe('提示')
    expect(document.querySelector('.app-dialog-icon')!.className).toContain('icon-warn')
    expect(document.querySelector('.app-dialog-btn.confirm.danger')!.textContent!.trim()).toBe('删除')
    document.querySelector<HTMLElement>('.app-dialog-overlay')!.click()
    await nextTick()
    expect(document.querySelector('.app-dialog-overlay')).not.toBeNull()
    const a = api.alert('好了', '', { variant: 'success' })
    await nextTick()
    expect(document.querySelector('.app-dialog-title')).toBeNull()
    expect(document.querySelector('.app-dialog-icon')!.textContent!.trim()).toBe('✓')
    expect(document.querySelector('.app-dialog-btn.confirm')!.textContent!.trim()).toBe('知道了')
    const now = performance.now()
    const clock = vi.spyOn(performance, 'now').mockReturnValue(now + 500)
    document.querySelector<HTMLElement>('.app-dialog-overlay')!.click()
    expect(await a).toBe(true)
    clock.mockRestore()
    w.unmount()
  })

  it('a click on the backdrop within 500 ms of the opening leaves an alert open: it was the opening double click', async () => {
    const clock = vi.spyOn(performance, 'now').mockReturnValue(1000)
    const w = mount(AppDialog, { attachTo: document.body })
    const api = w.vm as unknown as { alert: (m: string) => Promise<boolean> }
    let answered = false
    void api.alert('已保存').then(() => (answered = true))
    await nextTick()
    clock.mockReturnValue(1499)
    document.querySelector<HTMLElement>('.app-dialog-overlay')!.click()
    await nextTick()
    expect([answered, document.querySelector('.app-dialog-message')?.textContent]).toEqual([false, '已保存'])
    clock.mockReturnValue(1500)
    document.querySelector<HTMLElement>('.app-dialog-overlay')!.click()
    await flush()
    expect([answered, document.querySelector('.app-dialog-overlay')]).toEqual([true, null])
    clock.mockRestore()
    w.unmount()
  })

  it.each([
    ['a confirm', 'confirm', false],
    ['an alert', 'alert', true],
  ] as const)('%s closed from outside answers as dismissed; one closed before it opens leaves the shown one', async (_what, kind, want) => {
    const w = mount(AppDialog, { attachTo: document.body })
    const api = w.vm as unknown as Record<string, (m: string, t?: string, o?: object) => Promise<boolean>>
    const ended = new AbortController()
    const p = api[kind]('要终止吗？', '', { signal: ended.signal })
    await nextTick()
    ended.abort()
    expect(await p).toBe(want)
    await nextTick()
    expect(document.querySelector('.app-dialog-overlay')).toBeNull()
    const shown = api.confirm('还在吗？')
    expect(await api[kind]('晚了', '', { signal: ended.signal })).toBe(want)
    await nextTick()
    expect(document.querySelector('.app-dialog-message')!.textContent).toBe('还在吗？')
    document.querySelector<HTMLButtonElement>('.app-dialog-btn.confirm')!.click()
    expect(await shown).toBe(true)
    w.unmount()
  })
})

describe('askWhileRunning', () => {
  it.each([
    ['the job ends first: closed as no', true, false],
    ['agreed while it runs', false, true],
  ])('%s', async (_what, ends, want) => {
    const running = ref(true)
    let signal: AbortSignal | undefined
    let agree: (v: boolean) => void = () => {}
    const confirm = vi.fn((_m: string, _t?: string, o?: { signal?: AbortSignal }) => {
      signal = o?.signal
      return new Promise<boolean>((r) => {
        agree = r
        signal?.addEventListener('abort', () => r(false))
      })
    })
    const asked = askWhileRunning({ confirm }, () => running.value, '确定要终止吗？')
    if (ends) running.value = false
    else agree(true)
    expect(await asked).toBe(want)
    expect(signal!.aborted).toBe(ends)
  })

  it('asks nothing of a job that has ended, and a yes after the end stops nothing', async () => {
    const confirm = vi.fn(async () => true)
    expect(await askWhileRunning({ confirm }, () => false, '确定要终止吗？')).toBe(false)
    expect(confirm).not.toHaveBeenCalled()
    let running = true
    const late = vi.fn(async () => ((running = false), true))
    expect(await askWhileRunning({ confirm: late }, () => running, '确定要终止吗？')).toBe(false)
  })
})

describe('Escape', () => {
  afterEach(() => document.body.replaceChildren())

  const press = () => {
    const ev = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true, bubbles: true })
    document.body.dispatchEvent(ev)
    return ev
  }

  it('closes the dialog shown last, the page alert before any; nothing below hears it', async () => {
    const closed: string[] = []
    const heard = vi.fn()
    document.addEventListener('keydown', heard)
    const offPlayer = closeOnEscape(() => closed.push('player'))
    const dialog = mount(AppDialog, { attachTo: document.body })
    const alerted = (dialog.vm as unknown as { alert: (m: string) => Promise<boolean> }).alert('好了')
    await nextTick()
    const offPicker = closeOnEscape(() => closed.push('picker'))
    expect(press().defaultPrevented).toBe(true)
    expect(await alerted).toBe(true)
    press()
    offPicker()
    press()
    offPlayer()
    press()
    expect(closed).toEqual(['picker', 'player'])
    expect(heard).toHaveBeenCalledTimes(1)
    document.removeEventListener('keydown', heard)
    dialog.unmount()
  })

  it('a frame that may not close now keeps Escape from the one below', async () => {
    const below = vi.fn()
    const off = closeOnEscape(below)
    const w = mount(ModalFrame, { props: { visible: true, closable: false }, attachTo: document.body })
    press()
    await w.setProps({ closable: true })
    press()
    expect([below.mock.calls.length, w.emitted('close')?.length]).toEqual([0, 1])
    await w.setProps({ visible: false })
    press()
    expect(below).toHaveBeenCalledTimes(1)
    off()
    w.unmount()
  })
})

describe('AppToast', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('an error stays 4 s, the others 3 s', async () => {
    const w = mount(AppToast)
    const api = w.vm as unknown as Record<string, (m: string, d?: number) => void>
    api.error('e')
    api.info('i')
    api.success('s', 10000)
    await nextTick()
    expect(w.findAll('.app-toast')).toHaveLength(3)
    vi.advanceTimersByTime(3001)
    await nextTick()
    expect(w.findAll('.app-toast').map((t) => t.attributes('data-type'))).toEqual(['error', 'success'])
    vi.advanceTimersByTime(1000)
    await nextTick()
    expect(w.findAll('.app-toast').map((t) => t.attributes('data-type'))).toEqual(['success'])
    w.unmount()
  })
})

describe('theme', () => {
  afterEach(() => {
    removeFakeNative()
    localStorage.clear()
  })

  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['blue', 'dark'],
    [null, 'dark'],
  ])('stored %j starts %s', (stored, want) => {
    if (stored === null) localStorage.removeItem('app-theme')
    else localStorage.setItem('app-theme', stored)
    applyStoredTheme()
    expect(useTheme().theme.value).toBe(want)
    expect(document.documentElement.getAttribute('data-theme')).toBe(want === 'light' ? 'light' : null)
  })

  it('setTheme ignores other values and calls nothing', async () => {
    const native = installFakeNative({ SetTheme: null })
    applyStoredTheme()
    setTheme('purple')
    setTheme('')
    await flush()
    expect(native.calls).toEqual([])
    setTheme('light')
    await flush()
    expect(native.calls).toEqual([{ name: 'SetTheme', args: ['light'] }])
    expect(localStorage.getItem('app-theme')).toBe('light')
  })

  it('the native theme wins and is written back', async () => {
    localStorage.setItem('app-theme', 'light')
    applyStoredTheme()
    installFakeNative({ GetTheme: 'dark' })
    await syncThemeFromNative()
    expect(useTheme().theme.value).toBe('dark')
    expect(localStorage.getItem('app-theme')).toBe('dark')
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false)
  })
})

describe('services outside the shell', () => {
  it('fall back to the web view boxes and the console, with a warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const log = vi.spyOn(console, 'log').mockImplementation(() => {})
    vi.stubGlobal('confirm', vi.fn(() => true))
    let got: { dialog?: ReturnType<typeof useDialog>; toast?: ReturnType<typeof useToast> } = {}
    mount(defineComponent({ setup: () => ((got = { dialog: useDialog(), toast: useToast() }), () => null) }))
    expect(await got.dialog!.confirm('继续？')).toBe(true)
    got.toast!.error('坏了')
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      'useDialog() must be used within a component that has <AppDialog /> mounted',
      'useToast() must be used within a component that has <AppToast /> mounted',
    ])
    expect(log).toHaveBeenCalledWith('[toast] error:', '坏了')
    vi.unstubAllGlobals()
    warn.mockRestore()
    log.mockRestore()
  })
})
