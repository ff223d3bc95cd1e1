// Lenient readers of what native operations and the back end answer: a JSON text that does not
// parse counts as no answer, a value of the wrong kind as empty.
import { callApp } from '../bridge'

export function parseJson<T>(raw: unknown): T | null {
  try {
    return (typeof raw === 'string' ? JSON.parse(raw) : raw) as T
  } catch {
    return null
  }
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

// A text from a text or a finite number; anything else is empty.
export function textOf(v: unknown): string {
  if (typeof v === 'string') return v
  if (typeof v === 'number' && Number.isFinite(v)) return String(v)
  return ''
}

// A finite number from a number or a non-blank numeric text; anything else is 0.
export function numberOf(v: unknown): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN
  return Number.isFinite(n) ? n : 0
}

// A store read's answer, or why the store could not be read: the call failed, or it answered
// "success": false with its "error" or "message" ('' when it gave none; `answer` is then that
// answer). A read that failed is never shown as an empty store, and nothing is saved over the
// store on the strength of it.
export type StoreRead = { ok: true; raw: unknown; answer: Record<string, unknown> | null } | { ok: false; error: string; answer?: Record<string, unknown> }

export async function readStore(name: string, ...args: unknown[]): Promise<StoreRead> {
  let raw: unknown
  try {
    raw = await callApp(name, ...args)
  } catch (e) {
    return { ok: false, error: errorText(e) }
  }
  const v = parseJson<unknown>(raw)
  const answer = v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null
  if (answer?.success === false) return { ok: false, error: textOf(answer.error) || textOf(answer.message), answer }
  return { ok: true, raw, answer }
}

// "<what>：<reason>", or the reason alone when it already says what failed.
export function readFailedText(what: string, reason: string): string {
  return reason.startsWith(what) ? reason : `${what}：${reason || '未知错误'}`
}

// A stored list ("data") of the user's, or why it could not be read ("<what>：<reason>").
export async function readStoredList<T = Record<string, unknown>>(what: string, name: string, ...args: unknown[]): Promise<{ rows: T[]; error?: undefined } | { error: string }> {
  const read = await readStore(name, ...args)
  const data = read.ok ? read.answer?.data : undefined
  if (read.ok && read.answer?.success === true && Array.isArray(data)) return { rows: data as T[] }
  return { error: readFailedText(what, read.ok ? '' : read.error) }
}
