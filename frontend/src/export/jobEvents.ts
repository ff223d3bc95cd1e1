// Follows one export job's progress events. A refusal can arrive before the start call returns
// the job's id, so events are kept while the call is pending and, once the id is known, only
// that id's events are replayed; after that, other ids are ignored.

export interface JobEvent {
  jobId?: unknown
  [key: string]: unknown
}

export interface JobFollower {
  // Before the start call: keep every event from now on.
  begin(): void
  // The start call answered this id.
  started(jobId: string): void
  // The start call failed: forget what was kept.
  abort(): void
  handle(e: JobEvent): void
  readonly jobId: string
}

export function createJobFollower(onEvent: (e: JobEvent) => void): JobFollower {
  let id = ''
  let pending = false
  let kept: JobEvent[] = []
  return {
    begin() {
      id = ''
      pending = true
      kept = []
    },
    started(jobId: string) {
      id = jobId
      pending = false
      const replay = kept
      kept = []
      for (const e of replay) if (e.jobId === id) onEvent(e)
    },
    abort() {
      pending = false
      kept = []
    },
    handle(e: JobEvent) {
      if (!e || typeof e !== 'object') return
      if (pending) kept.push(e)
      else if (id && e.jobId === id) onEvent(e)
    },
    get jobId() {
      return id
    },
  }
}

// The longest gap between the two clicks of a double click: a stop control shown where a start
// button was pressed takes no click that soon after the press.
export const DOUBLE_CLICK_MS = 500

export function isSecondClick(pressedAt: number, now: number): boolean {
  return now - pressedAt < DOUBLE_CLICK_MS
}
