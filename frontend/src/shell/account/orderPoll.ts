// Watching one credit-package order until it is paid, cancelled or too old: a chain of single
// timers, one query at a time. Each watch has its own token, so an answer that arrives for an
// earlier order, after a stop or after the order has settled acts on nothing. Paid is final:
// no later cancel answer, poll answer or timeout turns it into cancelled, and "paid" is told
// once per order.
import { orderStatusKind } from './account'

export interface OrderAnswer {
  success: boolean
  order_no?: unknown
  status?: unknown
  new_points?: unknown
  message?: string
}

export interface CancelAnswer {
  success: boolean
  message?: string
}

export type OrderState = 'pending' | 'paid' | 'cancelled'
export type CancelReason = 'status' | 'user' | 'timeout'

export interface OrderEvents {
  paid(answer: OrderAnswer): void
  cancelled(reason: CancelReason): void
}

type Handle = unknown

export interface PollTimers {
  now(): number
  setTimeout(fn: () => void, ms: number): Handle
  clearTimeout(h: Handle): void
}

export interface OrderPollOptions {
  query(orderNo: string): Promise<OrderAnswer>
  cancel(orderNo: string): Promise<CancelAnswer>
  timers?: PollTimers
  intervalMs?: number
  windowMs?: number
  // a query or cancel that has not answered by then counts as failed
  requestLimitMs?: number
}

export const POLL_INTERVAL_MS = 3000
export const ORDER_WINDOW_MS = 31 * 60 * 1000
export const REQUEST_LIMIT_MS = 10000

const realTimers: PollTimers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
}

interface Watch {
  orderNo: string
  events: OrderEvents
  startedAt: number
  state: OrderState
  stopped: boolean
  closing: boolean
  timers: Set<Handle>
  waits: Set<() => void> // requests in flight: a stop ends their wait at once
}

const FAILED: OrderAnswer = { success: false }

export class OrderPoll {
  private current: Watch | null = null
  private cancelRun: Promise<void> | null = null
  private readonly t: PollTimers
  private readonly intervalMs: number
  private readonly windowMs: number
  private readonly limitMs: number

  constructor(private readonly opts: OrderPollOptions) {
    this.t = opts.timers ?? realTimers
    this.intervalMs = opts.intervalMs ?? POLL_INTERVAL_MS
    this.windowMs = opts.windowMs ?? ORDER_WINDOW_MS
    this.limitMs = opts.requestLimitMs ?? REQUEST_LIMIT_MS
  }

  get orderNo(): string {
    return this.current?.orderNo ?? ''
  }

  get state(): OrderState | null {
    return this.current?.state ?? null
  }

  // Polling runs while a watch is current, unstopped and pending.
  get polling(): boolean {
    return this.current !== null && this.live(this.current)
  }

  // Stops any earlier watch first; the first query follows one interval after the start.
  start(orderNo: string, events: OrderEvents): void {
    this.stop()
    const w: Watch = {
      orderNo,
      events,
      startedAt: this.t.now(),
      state: 'pending',
      stopped: false,
      closing: false,
      timers: new Set(),
      waits: new Set(),
    }
    this.current = w
    this.cancelRun = null
    this.schedule(w)
  }

  // Ends the loop before its next query; answers still on their way are ignored.
  stop(): void {
    const w = this.current
    if (!w) return
    this.halt(w)
    this.current = null
    this.cancelRun = null
  }

  // The user's "取消支付": cancel the order; a refusal asks once more, and a paid order wins.
  // Presses while a cancel runs join that one.
  cancel(): Promise<void> {
    const w = this.current
    if (!w || !this.live(w)) return Promise.resolve()
    if (this.cancelRun) return this.cancelRun
    const run = this.closeOrder(w, 'user').finally(() => {
      if (this.cancelRun === run) this.cancelRun = null
    })
    this.cancelRun = run
    return run
  }

  get cancelling(): boolean {
    return this.cancelRun !== null
  }

  private live(w: Watch): boolean {
    return this.current === w && !w.stopped && w.state === 'pending'
  }

  private halt(w: Watch): void {
    w.stopped = true
    for (const h of w.timers) this.t.clearTimeout(h)
    w.timers.clear()
    for (const end of [...w.waits]) end()
  }

  private later(w: Watch, ms: number, fn: () => void): void {
    const h = this.t.setTimeout(() => {
      w.timers.delete(h)
      fn()
    }, ms)
    w.timers.add(h)
  }

  private schedule(w: Watch): void {
    this.later(w, this.intervalMs, () => void this.step(w))
  }

  // A request that throws or outlasts the limit counts as failed; a stop ends the wait at once.
  private limited<T extends { success: boolean }>(w: Watch, p: () => Promise<T>): Promise<T | typeof FAILED> {
    return new Promise((resolve) => {
      let done = false
      let h: Handle = null
      const finish = (v: T | typeof FAILED) => {
        if (done) return
        done = true
        w.timers.delete(h)
        w.waits.delete(end)
        this.t.clearTimeout(h)
        resolve(v)
      }
      const end = () => finish(FAILED)
      if (w.stopped) return end()
      h = this.t.setTimeout(end, this.limitMs)
      w.timers.add(h)
      w.waits.add(end)
      try {
        p().then(finish, end)
      } catch {
        end()
      }
    })
  }

  private async step(w: Watch): Promise<void> {
    if (!this.live(w) || w.closing) return
    if (this.t.now() - w.startedAt > this.windowMs) {
      await this.closeOrder(w, 'timeout')
      return
    }
    const answer = await this.limited(w, () => this.opts.query(w.orderNo))
    if (!this.live(w) || w.closing) return
    if (this.apply(w, answer)) return
    this.schedule(w)
  }

  // Settles the watch on a paid or cancelled answer for its own order; answers whether it did.
  private apply(w: Watch, a: OrderAnswer): boolean {
    if (!a.success || !this.forThisOrder(w, a)) return false
    const kind = orderStatusKind(a.status)
    if (kind === 'paid') this.settlePaid(w, a)
    else if (kind === 'cancelled') this.settleCancelled(w, 'status')
    return kind !== 'pending'
  }

  private forThisOrder(w: Watch, a: OrderAnswer): boolean {
    const no = a.order_no
    return no === undefined || no === null || no === '' || String(no) === w.orderNo
  }

  // Cancel, the same way for the user's press and for an order past its window: a refused
  // cancel asks for the order once, and paid wins. The window's end cancels in any case.
  private async closeOrder(w: Watch, reason: 'user' | 'timeout'): Promise<void> {
    if (reason === 'timeout') w.closing = true
    const r = await this.limited(w, () => this.opts.cancel(w.orderNo))
    if (!this.live(w)) return
    if (r.success) {
      this.settleCancelled(w, reason)
      return
    }
    const a = await this.limited(w, () => this.opts.query(w.orderNo))
    if (!this.live(w)) return
    if (a.success && this.forThisOrder(w, a) && orderStatusKind(a.status) === 'paid') {
      this.settlePaid(w, a)
      return
    }
    if (reason === 'timeout') this.settleCancelled(w, 'timeout')
  }

  private settlePaid(w: Watch, a: OrderAnswer): void {
    if (w.state !== 'pending') return
    w.state = 'paid'
    this.halt(w)
    w.events.paid(a)
  }

  private settleCancelled(w: Watch, reason: CancelReason): void {
    if (w.state !== 'pending') return
    w.state = 'cancelled'
    this.halt(w)
    w.events.cancelled(reason)
  }
}
