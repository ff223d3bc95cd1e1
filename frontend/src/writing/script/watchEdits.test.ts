import { afterEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { watchEdits } from './watchEdits'

afterEach(() => vi.useRealTimers())

describe('watchEdits', () => {
  it('sees field edits, replacements, pushes and edits of new entries, synchronously', async () => {
    vi.useFakeTimers()
    const list = ref([{ a: 1, deep: { b: 1 } }])
    let n = 0
    const stopIt = watchEdits(list, () => n++)
    list.value[0].deep.b = 2
    expect(n).toBe(1)
    list.value = [{ a: 5, deep: { b: 1 } }]
    expect(n).toBe(2)
    list.value[0].a = 6 // an entry of the new list, right after the replacement
    expect(n).toBe(3)
    list.value.push({ a: 7, deep: { b: 0 } })
    list.value[1].deep.b = 9
    expect(n).toBe(5)
    await vi.advanceTimersByTimeAsync(1000)
    list.value[1].a = 1
    expect(n).toBe(6)
    stopIt()
    list.value[0].a = 0
    expect(n).toBe(6)
  })
})
