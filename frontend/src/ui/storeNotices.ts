// Stored files the native side found damaged and kept aside before starting a new one: the user
// is told in one dialog, a line per file. Listening starts before the page mounts, because the
// answers to the page's first calls (and the events they cause) may come before the shell can
// show anything; the notices wait until it can.
import { onEvent } from '../bridge'

export const STORE_SET_ASIDE = 'store-set-aside'
export const STORE_NOTICE_TITLE = '数据文件已另存'

export interface StoreNotice {
  file: string
  keptAs: string
}

export type ShowNotices = (message: string, title: string) => Promise<unknown>

export function noticeLine(n: StoreNotice): string {
  return `「${n.file}」已损坏，无法读取。原文件已另存为「${n.keptAs}」，已新建一份。`
}

const pending: StoreNotice[] = []
const seen = new Set<string>()
let show: ShowNotices | null = null
let showing = false
let stopListening: (() => void) | null = null

// The event's value; anything else is ignored. The same pair is shown once.
export function addStoreNotice(value: unknown): void {
  if (!value || typeof value !== 'object') return
  const { file, keptAs } = value as Record<string, unknown>
  if (typeof file !== 'string' || typeof keptAs !== 'string' || !file || !keptAs) return
  const key = JSON.stringify([file, keptAs])
  if (seen.has(key)) return
  seen.add(key)
  pending.push({ file, keptAs })
  void flush()
}

// One dialog at a time: what arrives while one is open follows it once it is answered.
async function flush(): Promise<void> {
  while (show && !showing && pending.length > 0) {
    const batch = pending.splice(0)
    const shower = show
    showing = true
    try {
      await shower(batch.map(noticeLine).join('\n'), STORE_NOTICE_TITLE)
    } catch (e) {
      console.error('[stores] notice dialog failed:', e)
    } finally {
      showing = false
    }
  }
}

export function listenForStoreNotices(): void {
  if (!stopListening) stopListening = onEvent(STORE_SET_ASIDE, addStoreNotice)
}

// The shell shows the notices kept so far and those to come; answers the function that stops it.
export function showStoreNoticesWith(fn: ShowNotices): () => void {
  show = fn
  void flush()
  return () => {
    if (show === fn) show = null
  }
}

export function resetStoreNoticesForTesting(): void {
  stopListening?.()
  stopListening = null
  pending.length = 0
  seen.clear()
  show = null
  showing = false
}
