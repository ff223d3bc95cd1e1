// Any change anywhere in the timeline, seen synchronously, without walking the whole timeline on
// every change: a deep watch re-reads every entry after each edit (one trim press on a long
// timeline would cost a walk of all of it). Here the walk that collects what to watch runs once,
// then again only after a quiet spell; changes in between still report through the deps the
// last walk collected (a replaced or re-ordered array among them).
import { effect, isRef, stop, type Ref } from 'vue'

export const REWALK_AFTER_MS = 300

function walk(v: unknown, seen: Set<unknown>): void {
  if (!v || typeof v !== 'object' || seen.has(v)) return
  seen.add(v)
  if (isRef(v)) return walk(v.value, seen)
  if (Array.isArray(v)) {
    for (let i = 0; i < v.length; i++) walk(v[i], seen)
  } else if (v instanceof Set || v instanceof Map) {
    v.forEach((x) => walk(x, seen))
  } else {
    for (const k in v) walk((v as Record<string, unknown>)[k], seen)
  }
}

export function watchEdits(source: Ref<unknown>, onChange: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null
  let walked: unknown = undefined
  let walkedLength = -1
  const lengthOf = (v: unknown) => (Array.isArray(v) ? v.length : -1)
  const runner = effect(
    () => {
      walked = source.value
      walkedLength = lengthOf(walked)
      walk(walked, new Set())
    },
    {
      scheduler: () => {
        onChange()
        if (timer) clearTimeout(timer)
        timer = null
        // a replaced, grown or shrunk list is walked at once, so that its new entries are seen
        if (source.value !== walked || lengthOf(source.value) !== walkedLength) return runner()
        timer = setTimeout(() => {
          timer = null
          runner()
        }, REWALK_AFTER_MS)
      },
    },
  )
  return () => {
    if (timer) clearTimeout(timer)
    timer = null
    stop(runner)
  }
}
