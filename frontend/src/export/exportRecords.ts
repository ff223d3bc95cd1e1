// The list of files exported from one project, kept in the web view's local storage, newest first.

export interface ExportRecord {
  id: string
  fileName: string
  filePath: string
  createdAt: string
  duration: string
}

export function recordsKey(projectCode: string | undefined): string {
  return 'export_records:' + (projectCode || 'default')
}

export function loadRecords(projectCode: string | undefined): ExportRecord[] {
  try {
    const v: unknown = JSON.parse(localStorage.getItem(recordsKey(projectCode)) ?? '[]')
    return Array.isArray(v) ? v.filter((r): r is ExportRecord => !!r && typeof r === 'object' && typeof (r as ExportRecord).filePath === 'string') : []
  } catch {
    return []
  }
}

export function saveRecords(projectCode: string | undefined, list: ExportRecord[]): void {
  try {
    localStorage.setItem(recordsKey(projectCode), JSON.stringify(list))
  } catch {
    // a full storage only loses the list
  }
}

const pad = (n: number) => String(n).padStart(2, '0')

export function localDateTime(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
}

export function fileNameOf(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  return i >= 0 ? path.slice(i + 1) : path
}

export function folderOf(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  return i > 0 ? path.slice(0, i) : path
}

export function newRecord(filePath: string, now: Date): ExportRecord {
  return {
    id: `${now.getTime()}_${Math.random().toString(36).slice(2, 6).padEnd(4, '0')}`,
    fileName: fileNameOf(filePath),
    filePath,
    createdAt: localDateTime(now),
    duration: '',
  }
}

// hours:minutes:seconds from one hour on, else minutes:seconds.
export function durationText(sec: number): string {
  if (!Number.isFinite(sec) || sec < 0) return ''
  const s = Math.floor(sec)
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  return h > 0 ? `${h}:${pad(m)}:${pad(s % 60)}` : `${m}:${pad(s % 60)}`
}

// A media file's length read by a hidden video element; null after 4 s or on an error.
export function probeDuration(url: string, timeoutMs = 4000): Promise<number | null> {
  return new Promise((resolve) => {
    const v = document.createElement('video')
    v.preload = 'metadata'
    v.muted = true
    const done = (d: number | null) => {
      clearTimeout(timer)
      v.removeAttribute('src')
      v.load()
      resolve(d)
    }
    const timer = setTimeout(() => done(null), timeoutMs)
    v.onloadedmetadata = () => done(Number.isFinite(v.duration) ? v.duration : null)
    v.onerror = () => done(null)
    v.src = url
  })
}
