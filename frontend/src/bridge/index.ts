// The page's bridge to the native App: operation calls by name, the event bus and the window
// controls. Every screen goes through these functions, never through a transport directly.
import { installDragRegionsWith, type ResizeEdge } from './drag'
import { addListener, dispatch, removeAll, type EventCallback } from './events'
import { detectTransport, type Transport, type WindowCommand } from './transport'

export type { EventCallback } from './events'
export { dragKindOf, type ResizeEdge } from './drag'

export const NOT_DESKTOP_RUNTIME = '当前不在桌面运行环境中，无法调用本地功能'

let transport: Transport | null | undefined

function active(): Transport | null {
  if (transport === undefined) {
    transport = typeof window === 'undefined' ? null : detectTransport(window)
    transport?.listen(([name, args]) => dispatch(name, args))
    if (transport?.kind === 'http') exposeForBrowserTests()
  }
  return transport
}

// True when the native App can be reached (the window, or the browser-test harness).
export function isDesktopRuntime(): boolean {
  return active() !== null
}

// 'app' in the window, 'http' when the browser-test harness serves the page, null elsewhere.
export function transportKind(): 'app' | 'http' | null {
  return active()?.kind ?? null
}

// Calls an App operation with positional arguments. Rejects with the native error's text, or
// when the page is not in the desktop runtime.
export function callApp<T = unknown>(name: string, ...args: unknown[]): Promise<T> {
  const t = active()
  if (!t) return Promise.reject(new Error(`${NOT_DESKTOP_RUNTIME}（${name}）`))
  return t.call(name, args) as Promise<T>
}

export function onEvent(name: string, callback: EventCallback): () => void {
  active()
  return addListener(name, callback, -1)
}

export function onEventMultiple(name: string, callback: EventCallback, count: number): () => void {
  active()
  return addListener(name, callback, count)
}

export function offEvent(name: string, ...moreNames: string[]): void {
  removeAll([name, ...moreNames])
}

// Sends an event that native code and every page listener receive.
export function emitEvent(name: string, ...data: unknown[]): void {
  const t = active()
  if (!t) {
    queueMicrotask(() => dispatch(name, data))
    return
  }
  t.emit(name, data).catch((err: unknown) => console.error(`[bridge] emit "${name}" failed:`, err))
}

function windowCommand(cmd: WindowCommand, arg?: unknown): Promise<unknown> {
  const t = active()
  if (!t) return Promise.resolve(null)
  return t.window(cmd, arg)
}

export async function windowMinimise(): Promise<void> {
  await windowCommand('minimise')
}

export async function windowToggleMaximise(): Promise<void> {
  await windowCommand('toggleMaximise')
}

export async function windowIsMaximised(): Promise<boolean> {
  try {
    return (await windowCommand('isMaximised')) === true
  } catch {
    return false
  }
}

// Ends the application; the window closes and the shut-down hook runs.
export async function quitApp(): Promise<void> {
  await windowCommand('quit')
}

// Moving and resizing are done by the window manager once the native side has begun the drag.
export async function windowStartMove(): Promise<void> {
  await windowCommand('startMove')
}

export async function windowStartResize(edge: ResizeEdge): Promise<void> {
  await windowCommand('startResize', edge)
}

// Makes the page's drag regions move the window.
export function installDragRegions(): void {
  installDragRegionsWith(windowStartMove)
}

// Only the harness page (a test executable serves it) offers the bridge to the test driver.
function exposeForBrowserTests(): void {
  if ('__quimbrelBridge' in window) return
  Object.defineProperty(window, '__quimbrelBridge', {
    value: Object.freeze({ callApp, onEvent, onEventMultiple, offEvent, emitEvent, isDesktopRuntime }),
    configurable: false,
    enumerable: false,
    writable: false,
  })
}

export function resetBridgeForTesting(): void {
  transport = undefined
}
