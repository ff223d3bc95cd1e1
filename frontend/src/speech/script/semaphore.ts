// A counting semaphore whose waiters are served in arrival order.
export class Semaphore {
  private free: number
  private readonly waiting: (() => void)[] = []

  constructor(permits: number) {
    this.free = permits
  }

  acquire(): Promise<void> {
    if (this.free > 0) {
      this.free -= 1
      return Promise.resolve()
    }
    return new Promise((resolve) => this.waiting.push(resolve))
  }

  release(): void {
    const next = this.waiting.shift()
    if (next) next()
    else this.free += 1
  }
}
