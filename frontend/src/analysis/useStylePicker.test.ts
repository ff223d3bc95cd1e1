import { describe, expect, it } from 'vitest'
import { useStylePicker, type StylePickerHost } from './useStylePicker'

const style = (id: number, name: string, isDefault = 0) => ({ id, name, is_default: isDefault })

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: Error) => void
  const promise = new Promise<T>((r, j) => ((resolve = r), (reject = j)))
  return { promise, resolve, reject }
}

// A host whose style list and project record answer when told.
function host(stored = 0) {
  const lists: ReturnType<typeof deferred<unknown[]>>[] = []
  const record = deferred<void>()
  const state = { generation: 1, stored, saved: [] as number[], done: [] as boolean[] }
  const api: StylePickerHost = {
    read: () => {
      const d = deferred<unknown[]>()
      lists.push(d)
      return d.promise
    },
    recordRead: () => record.promise,
    storedId: () => state.stored,
    save: async (id) => void state.saved.push(id),
    generation: () => state.generation,
    stepDone: (done) => void state.done.push(done),
  }
  return Object.assign(state, { lists, record, api })
}

describe('style picker', () => {
  it.each([
    ['the stored style', 3, [style(2, '悬疑', 1), style(3, '温情')], 3, []],
    ['the default when none is stored, saved', 0, [style(2, '悬疑'), style(3, '温情', 1)], 3, [3]],
    ['the first when none is the default, saved', 9, [style(2, '悬疑'), style(3, '温情')], 2, [2]],
    ['nothing while there are no styles', 0, [], 0, []],
  ])('takes %s once the record is read', async (_what, stored, list, want, saved) => {
    const h = host(stored)
    const picker = useStylePicker(h.api)
    const synced = picker.sync()
    // the list answers before the record: it waits for the stored style
    h.lists[0].resolve(list)
    await Promise.resolve()
    expect(picker.styleId.value).toBe(0)
    h.record.resolve()
    await synced
    expect([picker.styleId.value, h.saved, h.done]).toEqual([want, saved, [want > 0]])
  })

  it('reads again when asked, keeping a choice made meanwhile unless it was deleted', async () => {
    const h = host(2)
    h.record.resolve()
    const picker = useStylePicker(h.api)
    let synced = picker.sync()
    h.lists[0].resolve([style(2, '悬疑', 1)])
    await synced
    picker.choose(0)
    expect([picker.styleId.value, picker.styleName.value]).toEqual([0, ''])
    synced = picker.sync()
    h.lists[1].resolve([style(2, '悬疑', 1), style(4, '搞笑')])
    await synced
    picker.choose(4)
    synced = picker.sync()
    h.lists[2].resolve([style(2, '悬疑', 1), style(4, '搞笑'), style(5, '温情')])
    await synced
    expect([picker.styleId.value, picker.styleName.value, picker.styles.value.length]).toEqual([4, '搞笑', 3])
    synced = picker.sync()
    h.lists[3].resolve([style(2, '悬疑', 1)])
    await synced
    expect(picker.styleId.value).toBe(2)
  })

  it('one read at a time per project; a read for the project left is dropped, a failed one keeps the list', async () => {
    const h = host(0)
    h.record.resolve()
    const picker = useStylePicker(h.api)
    const a = picker.sync()
    const b = picker.sync()
    expect(h.lists).toHaveLength(1)
    h.generation = 2
    const c = picker.sync()
    expect(h.lists).toHaveLength(2)
    h.lists[0].resolve([style(7, '旧项目的')])
    h.lists[1].resolve([style(8, '新项目的')])
    await Promise.all([a, b, c])
    expect(picker.styles.value.map((s) => s.name)).toEqual(['新项目的'])
    const d = picker.sync()
    h.lists[2].reject(new Error('offline'))
    await d
    expect([picker.styles.value.map((s) => s.name), picker.styleId.value]).toEqual([['新项目的'], 8])
  })
})
