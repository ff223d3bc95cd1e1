// The "end_time" values of an analysis as it streams in, read from a bounded buffer. Each delta
// is scanned once (plus a short tail where a key may still be open), so the cost per delta does
// not grow with what has arrived.
import { parseTimeText } from './times'

export const BUFFER_LIMIT = 20000
export const BUFFER_KEEP = 10000
// A key and its value fit in this; a longer unfinished match is not waited for.
const OPEN_TAIL = 256
const KEY = '"end_time"'

export class EndTimeScanner {
  private buf = ''
  private from = 0
  private readonly seen = new Set<string>()
  // the last value above 0 and the largest, in seconds
  last = 0
  largest = 0

  constructor(private readonly read: (text: string) => number = parseTimeText) {}

  get buffer(): string {
    return this.buf
  }

  // Appends a delta; answers the values seen for the first time, in order.
  push(delta: string): string[] {
    this.buf += delta
    if (this.buf.length > BUFFER_LIMIT) {
      const cut = this.buf.length - BUFFER_KEEP
      this.buf = this.buf.slice(cut)
      this.from = Math.max(0, this.from - cut)
    }
    const fresh: string[] = []
    const re = /"end_time"\s*:\s*"([^"\\]*)"/g
    re.lastIndex = this.from
    let end = this.from
    for (let m = re.exec(this.buf); m; m = re.exec(this.buf)) {
      end = re.lastIndex
      const value = m[1]
      const sec = this.read(value)
      if (sec > 0) {
        this.last = sec
        if (sec > this.largest) this.largest = sec
      }
      if (!this.seen.has(value)) {
        this.seen.add(value)
        fresh.push(value)
      }
    }
    const tailStart = Math.max(end, this.buf.length - OPEN_TAIL)
    const open = this.buf.indexOf(KEY, tailStart)
    this.from = open >= 0 ? open : Math.max(end, this.buf.length - KEY.length)
    return fresh
  }

  clear(): void {
    this.buf = ''
    this.from = 0
    this.seen.clear()
    this.last = 0
    this.largest = 0
  }
}
