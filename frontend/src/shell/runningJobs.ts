// A project's long native jobs running now (GetRunningJobs) with their last progress, and their
// ends ("running-job-ended"): a reloaded page shows a job where it is at once and follows it to
// its end, although the call that started it belongs to the page before the reload.
import { callApp, isDesktopRuntime, onEvent } from '../bridge'
import { parseJson } from './answers'

type Rec = Record<string, unknown>

export interface RunningJob {
  id: number
  kind: string
  // the last payload of each progress event of the job, by event name
  progress: Record<string, Rec>
}

// Ends heard since the first ask, so that an end between an answer and its follower is not lost.
const ended = new Set<number>()
const waiting = new Map<number, Array<() => void>>()
let listening = false

function listen(): void {
  if (listening) return
  listening = true
  onEvent('running-job-ended', (payload) => {
    const d = parseJson<Rec>(payload)
    const id = typeof d?.id === 'number' ? d.id : NaN
    if (!Number.isFinite(id)) return
    ended.add(id)
    for (const f of waiting.get(id) ?? []) f()
    waiting.delete(id)
  })
}

function jobOf(v: unknown): RunningJob | null {
  if (!v || typeof v !== 'object') return null
  const r = v as Rec
  if (typeof r.id !== 'number' || typeof r.kind !== 'string') return null
  const progress = r.progress && typeof r.progress === 'object' ? (r.progress as Record<string, Rec>) : {}
  return { id: r.id, kind: r.kind, progress }
}

// The project's running jobs; none when they cannot be asked.
export async function runningJobs(code: string): Promise<RunningJob[]> {
  if (!code || !isDesktopRuntime()) return []
  listen()
  try {
    const r = parseJson<Rec>(await callApp('GetRunningJobs', code))
    return r?.success === true && Array.isArray(r.jobs) ? (r.jobs.map(jobOf).filter(Boolean) as RunningJob[]) : []
  } catch {
    return []
  }
}

// Settles when the job has ended (at once when it has already).
export function jobEnded(id: number): Promise<void> {
  listen()
  if (ended.has(id)) return Promise.resolve()
  return new Promise((resolve) => {
    const list = waiting.get(id) ?? []
    list.push(resolve)
    waiting.set(id, list)
  })
}
