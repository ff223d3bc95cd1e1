// The colour theme: dark or light, applied to the document root, kept in the web view's storage
// for the first paint and in the native settings file as the lasting store.
import { ref, readonly } from 'vue'
import { callApp, isDesktopRuntime } from '../bridge'

export type Theme = 'dark' | 'light'

export const THEME_KEY = 'app-theme'

const current = ref<Theme>('dark')

function isTheme(v: unknown): v is Theme {
  return v === 'dark' || v === 'light'
}

function store(value: Theme): void {
  try {
    window.localStorage.setItem(THEME_KEY, value)
  } catch {
    // storage refused: the native settings still keep it
  }
}

function apply(value: Theme): void {
  const root = document.documentElement
  if (value === 'light') root.setAttribute('data-theme', 'light')
  else root.removeAttribute('data-theme')
  root.style.colorScheme = value
}

export function setTheme(value: unknown): void {
  if (!isTheme(value)) return
  current.value = value
  store(value)
  apply(value)
  if (isDesktopRuntime()) callApp('SetTheme', value).catch(() => {})
}

export function toggleTheme(): void {
  setTheme(current.value === 'dark' ? 'light' : 'dark')
}

export function applyStoredTheme(): void {
  let stored: string | null = null
  try {
    stored = window.localStorage.getItem(THEME_KEY)
  } catch {
    stored = null
  }
  current.value = stored === 'light' ? 'light' : 'dark'
  apply(current.value)
}

export async function syncThemeFromNative(): Promise<void> {
  if (!isDesktopRuntime()) return
  try {
    const v = await callApp('GetTheme')
    if (!isTheme(v)) return
    current.value = v
    store(v)
    apply(v)
  } catch {
    // keep the theme of the first paint
  }
}

export function useTheme() {
  return { theme: readonly(current), setTheme, toggleTheme, applyStoredTheme, syncThemeFromNative }
}
