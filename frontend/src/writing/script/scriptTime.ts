// Time texts of script items: written as HH:MM:SS.mmm, read as h:m:s, m:s or bare seconds.

function pad(n: number, width: number): string {
  return String(n).padStart(width, '0')
}

export function formatScriptTime(seconds: unknown): string {
  const s = Number(seconds)
  const ms = Number.isFinite(s) && s > 0 ? Math.round(s * 1000) : 0
  const h = Math.floor(ms / 3_600_000)
  const m = Math.floor((ms % 3_600_000) / 60_000)
  const sec = Math.floor((ms % 60_000) / 1000)
  return `${pad(h, 2)}:${pad(m, 2)}:${pad(sec, 2)}.${pad(ms % 1000, 3)}`
}

const NUMBER = /^[+-]?(\d+(\.\d*)?|\.\d+)$/

// Seconds, or null for an empty or unreadable text.
export function parseScriptTime(text: unknown): number | null {
  if (typeof text === 'number') return Number.isFinite(text) ? text : null
  if (typeof text !== 'string') return null
  const t = text.trim()
  if (t === '') return null
  const parts = t.split(':')
  if (parts.length > 3 || !parts.every((p) => NUMBER.test(p.trim()))) return null
  const n = parts.map((p) => Number(p.trim()))
  if (n.length === 3) return n[0] * 3600 + n[1] * 60 + n[2]
  if (n.length === 2) return n[0] * 60 + n[1]
  return n[0] > 1_000_000 ? n[0] / 1000 : n[0]
}
