// Reads of the open project that several screens make at once (its record, its scene list): all
// of them get the answer of one request until something changes what was read. A write the page
// sends to the back end forgets what it may change (`forgetAfterWrite`), when it is sent and when
// it is answered; native work that changes the back end's data says so with `forgetSharedReads`.
// A failed read is not kept: the next reader asks again.

const kept = new Map<string, Promise<unknown>>()

function succeeded(v: unknown): boolean {
  return !!v && typeof v === 'object' && (v as { success?: unknown }).success === true
}

// A copy of the answer kept under `key`, else of the answer of `read()`, kept for the readers
// after (each reader may change its copy).
export function sharedRead<T>(key: string, read: () => Promise<T>): Promise<T> {
  const have = kept.get(key) as Promise<T> | undefined
  if (have) return have.then(copyOf)
  const p = read()
  kept.set(key, p)
  const drop = () => {
    if (kept.get(key) === p) kept.delete(key)
  }
  p.then((v) => !succeeded(v) && drop(), drop)
  return p.then(copyOf)
}

function copyOf<T>(v: T): T {
  return v === undefined ? v : (JSON.parse(JSON.stringify(v)) as T)
}

// Everything kept (`prefix`: only the keys that start with it).
export function forgetSharedReads(prefix = ''): void {
  for (const key of [...kept.keys()]) if (key.startsWith(prefix)) kept.delete(key)
}

export const detailKey = (projectId: unknown) => `detail:${String(projectId ?? '')}`
export const scenesKey = (code: string) => `scenes:${code}`

// Writes that change neither the record nor the scenes (the project's key-value settings, the
// resume state, chapters, language detection); the analysis routes change the scenes only; any
// other write may change the record.
const UNSHARED = ['/desktop/project/setting', '/desktop/chunkedState/', '/desktop/chapter/']

export function forgetAfterWrite(pathname: string): void {
  // the base address may carry a path of its own
  const at = pathname.indexOf('/desktop/')
  const path = at >= 0 ? pathname.slice(at) : pathname
  if (UNSHARED.some((p) => path.startsWith(p))) return
  forgetSharedReads(path.startsWith('/desktop/video/analysis/') ? 'scenes:' : '')
}
