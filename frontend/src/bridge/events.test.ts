import { afterEach, describe, expect, it, vi } from 'vitest'
import { addListener, clearListenersForTesting, dispatch, listenerCount, removeAll } from './events'

afterEach(() => clearListenersForTesting())

describe('event listeners', () => {
  it.each([
    { count: -1, sends: 5, calls: 5 },
    { count: 2, sends: 5, calls: 2 },
    { count: 1, sends: 1, calls: 1 },
    { count: 0, sends: 3, calls: 0 },
  ])('count $count gets $calls of $sends events', ({ count, sends, calls }) => {
    const cb = vi.fn()
    addListener('e', cb, count)
    for (let i = 0; i < sends; i++) dispatch('e', [i])
    expect(cb).toHaveBeenCalledTimes(calls)
    if (calls > 0) expect(cb).toHaveBeenNthCalledWith(1, 0)
    if (count > 0) expect(listenerCount('e')).toBe(0)
  })

  it('passes every argument and ends a subscription on request', () => {
    const cb = vi.fn()
    const off = addListener('e', cb, -1)
    dispatch('e', [1, 'two', { three: 3 }])
    off()
    dispatch('e', [4])
    expect(cb.mock.calls).toEqual([[1, 'two', { three: 3 }]])
  })

  it('removes every listener of the named events only', () => {
    const a = vi.fn()
    const b = vi.fn()
    const c = vi.fn()
    addListener('a', a, -1)
    addListener('a', a, -1)
    addListener('b', b, -1)
    addListener('c', c, -1)
    removeAll(['a', 'b'])
    for (const n of ['a', 'b', 'c']) dispatch(n, [])
    expect(a).not.toHaveBeenCalled()
    expect(b).not.toHaveBeenCalled()
    expect(c).toHaveBeenCalledOnce()
  })

  it('keeps calling the others when one listener throws', () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    const after = vi.fn()
    addListener('e', () => {
      throw new Error('boom')
    }, -1)
    addListener('e', after, -1)
    dispatch('e', [])
    expect(after).toHaveBeenCalledOnce()
    expect(err).toHaveBeenCalled()
  })

  it('lets a listener unsubscribe another during delivery without skipping it', () => {
    const second = vi.fn()
    let offSecond = () => {}
    addListener('e', () => offSecond(), -1)
    offSecond = addListener('e', second, -1)
    dispatch('e', [])
    dispatch('e', [])
    expect(second).toHaveBeenCalledOnce()
  })
})
