// Lenient readers of what native operations and the back end answer: a JSON text that does not
// parse counts as no answer, a value of the wrong kind as empty.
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
