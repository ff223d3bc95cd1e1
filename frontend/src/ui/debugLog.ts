// The page-wide debug log: at most 100 entries, shown by the debug panel in debug mode.
import { nextTick, ref, shallowRef } from 'vue'

export interface DebugEntry {
  level: string
  msg: string
  time: Date
  tag?: string
}

export const MAX_DEBUG_LOGS = 100

const debugLogs = ref<DebugEntry[]>([])
const debugExpanded = ref(false)
const debugFullscreen = ref(false)
const debugAutoScroll = ref(true)
const debugContentRef = shallowRef<HTMLElement | null>(null)

function scrollToEnd(): void {
  void nextTick(() => {
    const el = debugContentRef.value
    if (el && debugAutoScroll.value !== false) el.scrollTop = el.scrollHeight
  })
}

export function addDebugLog(level: string, msg: string): void {
  debugLogs.value.push({ level, msg, time: new Date() })
  if (debugLogs.value.length > MAX_DEBUG_LOGS) debugLogs.value.splice(0, debugLogs.value.length - MAX_DEBUG_LOGS)
  scrollToEnd()
}

export function updateLastDebugLog(level: string, msg: string, tag = 'streaming'): void {
  const list = debugLogs.value
  const last = list[list.length - 1]
  if (last && last.tag === tag) {
    last.msg = msg
    last.time = new Date()
    scrollToEnd()
    return
  }
  list.push({ level, msg, time: new Date(), tag })
  if (list.length > MAX_DEBUG_LOGS) list.splice(0, list.length - MAX_DEBUG_LOGS)
  scrollToEnd()
}

export function clearDebugLogs(): void {
  debugLogs.value = []
}

function two(n: number): string {
  return String(n).padStart(2, '0')
}

export function formatTime(date: Date): string {
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`
}

export function formatDebugPayload(value: unknown): string {
  if (value === null || value === undefined || value === '') return ''
  if (typeof value === 'string') {
    try {
      return JSON.stringify(JSON.parse(value), null, 2)
    } catch {
      return value
    }
  }
  try {
    const s = JSON.stringify(value, null, 2)
    return s === undefined ? String(value) : s
  } catch {
    return String(value)
  }
}

export function useDebugLog() {
  return {
    debugLogs,
    debugExpanded,
    debugFullscreen,
    debugAutoScroll,
    debugContentRef,
    addDebugLog,
    updateLastDebugLog,
    clearDebugLogs,
    formatTime,
    formatDebugPayload,
  }
}
