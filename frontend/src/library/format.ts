// Sizes, speeds and durations as the library screens and the two dialogs write them.

function scaled(value: unknown, units: string[]): string {
  const n = typeof value === 'number' && Number.isFinite(value) ? value : 0
  if (!(n > 0)) return `0 ${units[0]}`
  let v = n
  let i = 0
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024
    i += 1
  }
  return `${i === 0 ? Math.round(v).toString() : v.toFixed(2)} ${units[i]}`
}

// The dialogs' sizes: "0 B" for nothing, whole bytes, else two decimals up to GB.
export function formatBytes(value: unknown): string {
  return scaled(value, ['B', 'KB', 'MB', 'GB'])
}

export function formatSpeed(value: unknown): string {
  return scaled(value, ['B/s', 'KB/s', 'MB/s', 'GB/s'])
}

// The materials screen's sizes: "-" for none, B, KB with one decimal, MB with two.
export function materialSize(value: unknown): string {
  const n = typeof value === 'number' && Number.isFinite(value) ? value : 0
  if (!n) return '-'
  if (n < 1024) return `${n} B`
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`
  return `${(n / (1024 * 1024)).toFixed(2)} MB`
}

// Music rows: minutes:seconds, "--:--" when there is no duration.
export function musicDuration(value: unknown): string {
  const n = typeof value === 'number' && Number.isFinite(value) ? value : 0
  if (!(n > 0)) return '--:--'
  const s = Math.floor(n)
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`
}

// Video cards: hours:minutes:seconds from one hour on, else minutes:seconds.
export function videoDuration(value: unknown): string {
  const n = typeof value === 'number' ? value : NaN
  if (!Number.isFinite(n) || !(n > 0)) return '0:00'
  const s = Math.floor(n)
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const sec = String(s % 60).padStart(2, '0')
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`
}

// A tag drop-down's trigger: "全部", the one tag, or the first with the count.
export function tagTriggerText(chosen: readonly string[]): string {
  if (chosen.length === 0) return '全部'
  if (chosen.length === 1) return chosen[0]
  return `${chosen[0]} 等${chosen.length}项`
}

// The first 12 characters of a digest and an ellipsis; shorter digests in full.
export function shortDigest(sha: unknown): string {
  const s = typeof sha === 'string' ? sha : ''
  return s.length > 12 ? `${s.slice(0, 12)}…` : s
}
