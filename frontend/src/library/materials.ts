// The materials screen's logic outside its components: native calls, back-end answers read into
// rows, the music list query, and the tracking of AI jobs.
import { callApp } from '../bridge'
import { getStoredUser } from '../services/backendApi'

export type Row = Record<string, unknown>

export const PAGE_SIZE = 24
export const MAX_UPLOAD_BYTES = 50 * 1024 * 1024
export const MAX_REFERENCE_BYTES = 20 * 1024 * 1024
export const JOB_POLL_MS = 5000
export const TAG_RELOAD_MS = 200

export function currentUserId(): string {
  const id = getStoredUser()?.id
  return id === undefined || id === null ? '' : String(id)
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

// A native operation whose answer is JSON text (or already a value).
export async function nativeJson(name: string, ...args: unknown[]): Promise<Row> {
  const raw = await callApp(name, ...args)
  const v: unknown = typeof raw === 'string' ? JSON.parse(raw) : raw
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Row) : {}
}

export function text(v: unknown): string {
  return typeof v === 'string' ? v : typeof v === 'number' ? String(v) : ''
}

// The failure text of an answer: the first non-empty of `keys`, else the fallback.
export function failText(answer: Row | null | undefined, keys: string[], fallback: string): string {
  for (const k of keys) {
    const v = answer?.[k]
    if (typeof v === 'string' && v) return v
  }
  return fallback
}

export function withoutExtension(name: string): string {
  const i = name.lastIndexOf('.')
  return i > 0 ? name.slice(0, i) : name
}

export type TagGroup = 'style' | 'emotion' | 'instrument'
export const TAG_GROUPS: { key: TagGroup; label: string; tip: string }[] = [
  { key: 'style', label: '风格', tip: '风格：' },
  { key: 'emotion', label: '情绪', tip: '情绪：' },
  { key: 'instrument', label: '乐器', tip: '乐器：' },
]

export type Library = 'platform' | 'user'

export function musicListQuery(page: number, pageSize: number, library: Library, tags: Record<TagGroup, string[]>): string {
  const q = new URLSearchParams({ page: String(page), pageSize: String(pageSize), user_scope: library === 'platform' ? 'public' : 'private' })
  if (library === 'platform') {
    for (const g of TAG_GROUPS) if (tags[g.key].length > 0) q.set(`${g.key}_tag`, tags[g.key].join(','))
  }
  return `/desktop/voice-material/list?${q.toString()}`
}

export function pageCount(total: number, pageSize = PAGE_SIZE): number {
  return Math.max(1, Math.ceil(total / pageSize))
}

export function toInt(v: unknown, fallback: number): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN
  return Number.isFinite(n) ? Math.trunc(n) : fallback
}

// A back-end image item as a row of the image list.
export function remoteImageRow(item: Row): Row {
  const original = text(item.original_name)
  const mime = text(item.mime_type) || 'image/jpeg'
  const url = text(item.url)
  return {
    id: item.id,
    name: original || 'AI 图片',
    thumbnail: url,
    url,
    file_size: typeof item.file_size === 'number' ? item.file_size : 0,
    format: mime.replace('image/', ''),
    width: 0,
    height: 0,
    file_path: '',
    _source: 'remote',
    editName: withoutExtension(original),
  }
}

export function jobLabel(status: string, position: number): string {
  if (status === 'pending') return position > 0 ? `排队中（前面还有 ${position} 个）` : '排队中'
  if (status === 'processing') return '正在生成...'
  return status
}

export interface TrackedJob {
  job_id: string
  name: string
  status: string
  queue_position: number
}

export interface PollAnswer {
  success?: unknown
  data?: unknown
}

export interface JobEnd {
  kind: 'done' | 'fail' | 'canceled' | 'lost'
  job: TrackedJob
  error: string
}

// Tracks AI jobs and polls each one: at once, then 5 s after each answer, so that a slow back
// end never has two polls of one job in flight; an answer for a job that is no longer tracked
// (ended, cancelled, screen left) is dropped.
export class JobTracker {
  readonly jobs: TrackedJob[]
  private timers = new Map<string, ReturnType<typeof setTimeout>>()
  private stopped = false

  constructor(
    jobs: TrackedJob[],
    private readonly poll: (jobId: string) => Promise<PollAnswer>,
    private readonly onEnd: (end: JobEnd) => void,
    private readonly onError: (e: unknown) => void = () => {},
    private readonly intervalMs = JOB_POLL_MS,
  ) {
    this.jobs = jobs
  }

  has(jobId: string): boolean {
    return this.jobs.some((j) => j.job_id === jobId)
  }

  track(job: TrackedJob): void {
    if (this.stopped || this.has(job.job_id)) return
    this.jobs.push(job)
    void this.tick(job.job_id)
  }

  forget(jobId: string): void {
    const t = this.timers.get(jobId)
    if (t) clearTimeout(t)
    this.timers.delete(jobId)
    const i = this.jobs.findIndex((j) => j.job_id === jobId)
    if (i >= 0) this.jobs.splice(i, 1)
  }

  stopAll(): void {
    this.stopped = true
    for (const t of this.timers.values()) clearTimeout(t)
    this.timers.clear()
    this.jobs.splice(0, this.jobs.length)
  }

  private find(jobId: string): TrackedJob | undefined {
    return this.jobs.find((j) => j.job_id === jobId)
  }

  private async tick(jobId: string): Promise<void> {
    this.timers.delete(jobId)
    let answer: PollAnswer
    try {
      answer = await this.poll(jobId)
    } catch (e) {
      if (!this.find(jobId)) return
      this.onError(e)
      this.schedule(jobId)
      return
    }
    const job = this.find(jobId)
    if (!job) return
    const data = answer?.data
    if (!answer?.success || data === null || typeof data !== 'object') {
      this.forget(jobId)
      this.onEnd({ kind: 'lost', job, error: '' })
      return
    }
    const d = data as Row
    job.status = text(d.status)
    if (typeof d.name === 'string' && d.name) job.name = d.name
    job.queue_position = typeof d.queue_position === 'number' ? d.queue_position : 0
    if (job.status === 'done' || job.status === 'fail' || job.status === 'canceled') {
      this.forget(jobId)
      this.onEnd({ kind: job.status, job, error: text(d.error_msg) })
      return
    }
    this.schedule(jobId)
  }

  private schedule(jobId: string): void {
    if (this.stopped || !this.find(jobId)) return
    this.timers.set(
      jobId,
      setTimeout(() => void this.tick(jobId), this.intervalMs),
    )
  }
}

// Drops answers of loads that a newer load or the unmount has overtaken.
export class LoadGate {
  private n = 0
  private closed = false
  begin(): () => boolean {
    const mine = ++this.n
    return () => !this.closed && mine === this.n
  }
  close(): void {
    this.closed = true
  }
}
