// The three sign-in keys live here, in memory with the localStorage API, never in the web view's
// storage on disk. At start they come back from the sealed native session store (restoreSession).
import { apiConfig } from './config'

class MemoryStorage implements Storage {
  private readonly items = new Map<string, string>();
  [name: string]: unknown

  get length(): number {
    return this.items.size
  }
  key(index: number): string | null {
    return [...this.items.keys()][index] ?? null
  }
  getItem(key: string): string | null {
    return this.items.has(key) ? (this.items.get(key) as string) : null
  }
  setItem(key: string, value: string): void {
    this.items.set(String(key), String(value))
  }
  removeItem(key: string): void {
    this.items.delete(String(key))
  }
  clear(): void {
    this.items.clear()
  }
}

export const SESSION_KEYS = [apiConfig.tokenKey, apiConfig.refreshTokenKey, apiConfig.userKey] as const

export const authStorage: Storage = new MemoryStorage()

// Copies of the keys that an older page left in the web view's storage are moved into memory
// (restoreSession then seals them natively) and removed from disk.
export function adoptDiskSessionKeys(disk: Storage | undefined = safeLocalStorage()): void {
  if (!disk) return
  for (const k of SESSION_KEYS) {
    try {
      const v = disk.getItem(k)
      if (v !== null) {
        if (authStorage.getItem(k) === null) authStorage.setItem(k, v)
        disk.removeItem(k)
      }
    } catch {
      // storage refused: nothing to move
    }
  }
}

export function safeLocalStorage(): Storage | undefined {
  try {
    return typeof window === 'undefined' ? undefined : window.localStorage
  } catch {
    return undefined
  }
}
