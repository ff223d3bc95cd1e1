import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { OrderPoll, type CancelAnswer, type OrderAnswer, type PollTimers } from './orderPoll'

// The loop runs on the test's fake clock and timers.
const timers: PollTimers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
}

type Reply = OrderAnswer | 'throw' | 'stall' | { after: number; answer: OrderAnswer }

// A back end that answers queries (and cancels) from a queue; the last answer repeats.
function backend(queries: Reply[], cancels: (CancelAnswer | 'stall')[] = [{ success: true }]) {
  const asked: { at: number; orderNo: string }[] = []
  const cancelled: string[] = []
  const t0 = Date.now()
  const next = <T>(q: T[]) => (q.length > 1 ? q.shift()! : q[0])
  const reply = (r: Reply): Promise<OrderAnswer> => {
    if (r === 'throw') return Promise.reject(new Error('boom'))
    if (r === 'stall') return new Promise(() => {})
    if ('after' in r) return new Promise((res) => setTimeout(() => res(r.answer), r.after))
    return Promise.resolve(r)
  }
  return {
    asked,
    cancelled,
    at: () => asked.map((a) => a.at - t0),
    query: (orderNo: string) => {
      asked.push({ at: Date.now(), orderNo })
      return reply(next(queries))
    },
    cancel: (orderNo: string) => {
      cancelled.push(orderNo)
      const c = next(cancels)
      return c === 'stall' ? new Promise<CancelAnswer>(() => {}) : Promise.resolve(c)
    },
  }
}

function events() {
  const seen: string[] = []
  const paid: OrderAnswer[] = []
  return {
    seen,
    paid,
    handlers: {
      paid: (a: OrderAnswer) => {
        seen.push('paid')
        paid.push(a)
      },
      cancelled: (reason: string) => seen.push(`cancelled:${reason}`),
    },
  }
}

const pending = (extra = {}): OrderAnswer => ({ success: true, order_no: 'A', status: 0, ...extra })
const paid = (points = 1500): OrderAnswer => ({ success: true, order_no: 'A', status: 1, new_points: points })

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2026-03-01T10:00:00Z'))
})
afterEach(() => {
  vi.useRealTimers()
})

describe('the order poll loop', () => {
  it('asks 3 s after the start and 3 s after each answer', async () => {
    const b = backend([{ after: 1000, answer: pending() }, pending(), pending()])
    const poll = new OrderPoll({ ...b, timers })
    poll.start('A', events().handlers)
    await vi.advanceTimersByTimeAsync(2999)
    expect(b.asked).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(b.at()).toEqual([3000])
    await vi.advanceTimersByTimeAsync(10000)
    // the first answer took 1 s: 3000, then 3000 + 1000 + 3000, then 3 s later
    expect(b.at()).toEqual([3000, 7000, 10000, 13000])
    expect(b.asked.every((a) => a.orderNo === 'A')).toBe(true)
    poll.stop()
  })

  it.each([
    ['paid', [paid(1500)], ['paid']],
    ['cancelled', [pending({ status: 2 })], ['cancelled:status']],
    ['paid as text', [pending({ status: '1', new_points: 10 })], ['paid']],
  ])('status %s settles the order and ends the loop', async (_, replies, want) => {
    const b = backend(replies as Reply[])
    const e = events()
    const poll = new OrderPoll({ ...b, timers })
    poll.start('A', e.handlers)
    await vi.advanceTimersByTimeAsync(60000)
    expect(e.seen).toEqual(want)
    expect(b.asked).toHaveLength(1)
    expect(vi.getTimerCount()).toBe(0)
    expect(poll.polling).toBe(false)
  })

  it('another status, a refusal and a throw each lead to the next query 3 s later', async () => {
    const b = backend([pending({ status: 7 }), { success: false, message: 'busy' }, 'throw', paid(42)])
    const e = events()
    const poll = new OrderPoll({ ...b, timers })
    poll.start('A', e.handlers)
    await vi.advanceTimersByTimeAsync(20000)
    expect(b.at()).toEqual([3000, 6000, 9000, 12000])
    expect(e.seen).toEqual(['paid'])
    expect(e.paid[0].new_points).toBe(42)
  })

  it('a query that never answers counts as failed at its 10-s limit', async () => {
    const b = backend(['stall', paid()])
    const e = events()
    const poll = new OrderPoll({ ...b, timers })
    poll.start('A', e.handlers)
    await vi.advanceTimersByTimeAsync(3000 + 9999)
    expect(b.asked).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1 + 3000)
    expect(b.at()).toEqual([3000, 16000])
    expect(e.seen).toEqual(['paid'])
  })

  it('past the 31-minute window the order is closed by a cancel, not queried again', async () => {
    const b = backend([pending()])
    const e = events()
    const poll = new OrderPoll({ ...b, timers })
    poll.start('A', e.handlers)
    await vi.advanceTimersByTimeAsync(31 * 60 * 1000)
    const asked = b.asked.length
    expect(b.cancelled).toEqual([])
    await vi.advanceTimersByTimeAsync(3000)
    expect(b.cancelled).toEqual(['A'])
    expect(e.seen).toEqual(['cancelled:timeout'])
    await vi.advanceTimersByTimeAsync(60000)
    expect(b.asked).toHaveLength(asked)
    expect(vi.getTimerCount()).toBe(0)
  })

  it.each([
    ['a refused close finds the order paid: paid wins', [{ success: false }], paid(), ['paid']],
    ['a refused close finds it still pending: closed all the same', [{ success: false }], pending(), ['cancelled:timeout']],
    ['a close that never answers ends at its limit and asks once', ['stall'], paid(), ['paid']],
  ] as const)('%s', async (_, cancels, last, want) => {
    const b = backend([pending(), pending(), pending(), last], [...cancels] as (CancelAnswer | 'stall')[])
    const e = events()
    const poll = new OrderPoll({ ...b, timers, windowMs: 10000 })
    poll.start('A', e.handlers)
    await vi.advanceTimersByTimeAsync(9000) // three pending answers, the window not yet over
    expect(b.asked).toHaveLength(3)
    await vi.advanceTimersByTimeAsync(3000 + 10000)
    expect(b.cancelled).toEqual(['A'])
    expect(b.asked).toHaveLength(4) // one query after the refused close
    expect(e.seen).toEqual(want)
    await vi.advanceTimersByTimeAsync(60000)
    expect(b.asked).toHaveLength(4)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('a stop voids the answer in flight and leaves no timer', async () => {
    const b = backend([{ after: 2000, answer: paid() }])
    const e = events()
    const poll = new OrderPoll({ ...b, timers })
    poll.start('A', e.handlers)
    await vi.advanceTimersByTimeAsync(3500)
    expect(b.asked).toHaveLength(1)
    poll.stop()
    await vi.advanceTimersByTimeAsync(60000)
    expect(e.seen).toEqual([])
    expect(b.asked).toHaveLength(1)
    expect(poll.polling).toBe(false)
    // the back end's own timer (the slow answer) is the only one that ever ran
    expect(vi.getTimerCount()).toBe(0)
  })

  it('an answer for another order is ignored and the loop goes on', async () => {
    const b = backend([{ success: true, order_no: 'B', status: 1, new_points: 9 }, paid(5)])
    const e = events()
    const poll = new OrderPoll({ ...b, timers })
    poll.start('A', e.handlers)
    await vi.advanceTimersByTimeAsync(3000)
    expect(e.seen).toEqual([])
    await vi.advanceTimersByTimeAsync(3000)
    expect(e.seen).toEqual(['paid'])
    expect(e.paid[0].new_points).toBe(5)
  })

  it("a late answer of the previous order's loop never settles the new order", async () => {
    const first = backend([{ after: 2000, answer: paid(777) }])
    const e1 = events()
    const e2 = events()
    const poll = new OrderPoll({ ...first, timers })
    poll.start('A', e1.handlers)
    await vi.advanceTimersByTimeAsync(3500) // A's query is on its way
    poll.start('B', e2.handlers)
    await vi.advanceTimersByTimeAsync(1600) // A's answer arrives
    expect(e1.seen).toEqual([])
    expect(e2.seen).toEqual([])
    expect(poll.orderNo).toBe('B')
    expect(poll.polling).toBe(true)
    poll.stop()
  })
})

describe('cancelling an order', () => {
  it('a cancel that succeeds ends the loop; presses while it runs join it', async () => {
    let release: (v: CancelAnswer) => void = () => {}
    const b = backend([pending()])
    const e = events()
    const poll = new OrderPoll({ ...b, cancel: () => new Promise((r) => (release = r)), timers })
    poll.start('A', e.handlers)
    const one = poll.cancel()
    const two = poll.cancel()
    expect(poll.cancelling).toBe(true)
    expect(two).toBe(one)
    release({ success: true })
    await one
    expect(e.seen).toEqual(['cancelled:user'])
    expect(vi.getTimerCount()).toBe(0)
    await poll.cancel() // settled: nothing more
    expect(e.seen).toEqual(['cancelled:user'])
  })

  it('a refused cancel asks once and a paid order wins; still pending, it stays pending', async () => {
    const b = backend([paid(300)], [{ success: false }])
    const e = events()
    const poll = new OrderPoll({ ...b, timers })
    poll.start('A', e.handlers)
    await poll.cancel()
    expect(b.asked).toHaveLength(1)
    expect(e.seen).toEqual(['paid'])

    const b2 = backend([pending()], [{ success: false }])
    const e2 = events()
    const poll2 = new OrderPoll({ ...b2, timers })
    poll2.start('A', e2.handlers)
    await poll2.cancel()
    expect(e2.seen).toEqual([])
    expect(poll2.state).toBe('pending')
    expect(poll2.polling).toBe(true)
    poll2.stop()
  })

  it('paid is final: a cancel answer after the payment changes nothing, and paid is told once', async () => {
    let release: (v: CancelAnswer) => void = () => {}
    const b = backend([paid(1200)])
    const e = events()
    const poll = new OrderPoll({ ...b, cancel: () => new Promise((r) => (release = r)), timers })
    poll.start('A', e.handlers)
    const c = poll.cancel()
    await vi.advanceTimersByTimeAsync(3000) // the poll sees the payment first
    release({ success: true })
    await c
    await vi.advanceTimersByTimeAsync(60 * 60 * 1000)
    expect(e.seen).toEqual(['paid'])
    expect(poll.state).toBe('paid')
  })

  it('a stop while the cancel runs drops its answer and ends its wait', async () => {
    const b = backend([pending()], ['stall'])
    const e = events()
    const poll = new OrderPoll({ ...b, timers })
    poll.start('A', e.handlers)
    const c = poll.cancel()
    poll.stop()
    await c // does not hang
    expect(e.seen).toEqual([])
    expect(vi.getTimerCount()).toBe(0)
  })
})
