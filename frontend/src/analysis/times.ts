// Time texts of the analysis screens. Each screen reads them by its own rule, so the readers are
// kept apart even where they agree today.

function num(part: string): number {
  const t = part.trim()
  if (t === '') return NaN
  const n = Number(t)
  return Number.isFinite(n) ? n : NaN
}

// The pipeline screen's reader: a number is seconds, '' is 0, a decimal text that number, else
// h:m:s, m:s or s where any part that is not a number gives 0.
export function parseTimeText(v: unknown): number {
  if (typeof v === 'number') return Number.isFinite(v) ? v : 0
  if (typeof v !== 'string') return 0
  const t = v.trim()
  if (t === '') return 0
  if (/^[+-]?(\d+\.?\d*|\.\d+)$/.test(t)) return Number(t)
  const parts = t.split(':').map(num)
  if (parts.some((p) => Number.isNaN(p))) return 0
  if (parts.length === 3) return parts[0] * 3600 + parts[1] * 60 + parts[2]
  if (parts.length === 2) return parts[0] * 60 + parts[1]
  if (parts.length === 1) return parts[0]
  return 0
}

// 00:05:07.250
export function formatTimeText(seconds: number): string {
  const ms = Math.max(0, Math.round((Number.isFinite(seconds) ? seconds : 0) * 1000))
  const h = Math.floor(ms / 3600000)
  const m = Math.floor((ms % 3600000) / 60000)
  const s = Math.floor((ms % 60000) / 1000)
  const pad = (n: number, w = 2) => String(n).padStart(w, '0')
  return `${pad(h)}:${pad(m)}:${pad(s)}.${pad(ms % 1000, 3)}`
}

// The scene list's reader: a number stays, digits with an optional decimal part are that number,
// else three, two or one ":"-parts; a part that is not a number, or another count, gives 0.
export function sceneSeconds(v: unknown): number {
  if (typeof v === 'number') return Number.isFinite(v) ? v : 0
  if (typeof v !== 'string') return 0
  const t = v.trim()
  if (/^\d+(\.\d+)?$/.test(t)) return Number(t)
  const parts = t.split(':').map(num)
  if (parts.some((p) => Number.isNaN(p))) return 0
  if (parts.length === 3) return parts[0] * 3600 + parts[1] * 60 + parts[2]
  if (parts.length === 2) return parts[0] * 60 + parts[1]
  if (parts.length === 1) return parts[0]
  return 0
}

// h:mm:ss, or m:ss under an hour.
export function formatClock(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0))
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  const ss = String(s).padStart(2, '0')
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`
}

// hh:mm:ss, two digits each.
export function formatHms(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0))
  const pad = (n: number) => String(n).padStart(2, '0')
  return `${pad(Math.floor(total / 3600))}:${pad(Math.floor((total % 3600) / 60))}:${pad(total % 60)}`
}

// A dialogue line's appear time: at least two ":"-fields, the first three as h:m:s (two as m:s),
// a field that is not a number counting 0; null when unusable.
export function appearTimeSeconds(v: unknown): number | null {
  if (typeof v !== 'string') return null
  const f = v.trim().split(':')
  if (f.length < 2) return null
  const n = (s: string) => {
    const x = num(s)
    return Number.isNaN(x) ? 0 : x
  }
  const sec = f.length >= 3 ? n(f[0]) * 3600 + n(f[1]) * 60 + n(f[2]) : n(f[0]) * 60 + n(f[1])
  return Number.isFinite(sec) && sec >= 0 ? sec : null
}

// The native side's flexible reader, for the shift of piece-relative times to film times.
export function parseFlexibleTime(text: string): number {
  const t = text.trim()
  const parts = t.split(':')
  const p = (s: string) => {
    const x = num(s)
    return Number.isNaN(x) ? 0 : x
  }
  if (parts.length === 2) return p(parts[0]) * 60 + p(parts[1])
  if (parts.length === 3) {
    const [x, y, z] = parts.map((s) => s.trim())
    const px = p(x)
    const py = p(y)
    if (/^[0-9]{3}$/.test(z) && px > 0 && py >= 0 && py < 60) return px * 60 + py + Number(z) / 1000
    return px * 3600 + py * 60 + p(z)
  }
  const whole = p(t)
  return whole > 1000000 ? whole / 1000 : whole
}

// %02d:%02d:%06.3f
export function formatSeconds(seconds: number): string {
  const neg = seconds < 0
  const ms = Math.round(Math.abs(seconds) * 1000)
  const h = Math.floor(ms / 3600000)
  const m = Math.floor((ms % 3600000) / 60000)
  const s = (ms % 60000) / 1000
  const text = `${String(h).padStart(2, '0')}:${String(m).padStart(2, '0')}:${s.toFixed(3).padStart(6, '0')}`
  return neg ? `-${text}` : text
}
