// Which pictures of the details form failed to load. Marks are kept per picture and per cast row,
// so removing a row leaves the others' marks alone.
import { ref, toRaw } from 'vue'
import type { CastEntry } from '../projectDetails'

export function usePictureMarks() {
  const failed = ref(new Set<string>())
  const rowIds = new WeakMap<object, number>()
  let nextRowId = 1

  function rowId(c: CastEntry): number {
    const raw = toRaw(c) as object
    let id = rowIds.get(raw)
    if (id === undefined) {
      id = nextRowId++
      rowIds.set(raw, id)
    }
    return id
  }
  const castKey = (c: CastEntry, what: 'photo' | 'still', url: string) => `cast:${rowId(c)}:${what}:${url}`
  const isFailed = (key: string) => failed.value.has(key)
  function markFailed(key: string): void {
    if (failed.value.has(key)) return
    failed.value = new Set([...failed.value, key])
  }
  function clear(): void {
    failed.value = new Set()
  }
  return { rowId, castKey, isFailed, markFailed, clear }
}

export type PictureMarks = ReturnType<typeof usePictureMarks>
