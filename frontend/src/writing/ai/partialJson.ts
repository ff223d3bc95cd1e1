// Text members read out of JSON that is still arriving. The copy generator shows the copy while
// the model writes its JSON answer; reading each piece once keeps a long answer linear.

const SIMPLE_ESCAPES: Record<string, string> = { n: '\n', t: '\t', r: '\r', '"': '"', '\\': '\\', '/': '/' }
const HEX4 = /^[0-9a-fA-F]{4}$/

function isSkippable(c: string): boolean {
  return c === ' ' || c === '\t' || c === '\n' || c === '\r' || c === ':'
}

// Reads the first `"key"` member's text from pieces of JSON text, one piece at a time. The value
// after every push equals what extractPartialJsonString answers for all the text pushed so far.
export class PartialJsonString {
  private readonly quotedKey: string
  private phase: 'seek' | 'skip' | 'read' | 'done' | 'none' = 'seek'
  private pending = '' // text not yet settled: a possible start of the key, or an unfinished escape
  private out = ''

  constructor(key: string) {
    this.quotedKey = `"${key}"`
  }

  get value(): string {
    return this.out
  }

  // True once the member's closing quote has been read.
  get complete(): boolean {
    return this.phase === 'done'
  }

  push(piece: string): string {
    if (this.phase === 'done' || this.phase === 'none' || piece === '') return this.out
    const text = this.pending + piece
    this.pending = ''
    let pos = 0
    if (this.phase === 'seek') {
      const at = text.indexOf(this.quotedKey)
      if (at < 0) {
        // Keep just enough to find a key that the next piece completes.
        this.pending = text.slice(Math.max(0, text.length - (this.quotedKey.length - 1)))
        return this.out
      }
      pos = at + this.quotedKey.length
      this.phase = 'skip'
    }
    if (this.phase === 'skip') {
      while (pos < text.length && isSkippable(text[pos])) pos++
      if (pos >= text.length) return this.out
      if (text[pos] !== '"') {
        this.phase = 'none'
        return this.out
      }
      pos++
      this.phase = 'read'
    }
    this.out += this.read(text, pos)
    return this.out
  }

  private read(text: string, from: number): string {
    let out = ''
    let pos = from
    let run = pos
    while (pos < text.length) {
      const c = text.charCodeAt(pos)
      if (c !== 0x22 && c !== 0x5c) {
        pos++
        continue
      }
      out += text.slice(run, pos)
      if (c === 0x22) {
        this.phase = 'done'
        return out
      }
      // A backslash: wait for the rest of its escape.
      if (pos + 1 >= text.length) {
        this.pending = text.slice(pos)
        return out
      }
      const e = text[pos + 1]
      if (e === 'u') {
        if (pos + 6 > text.length) {
          this.pending = text.slice(pos)
          return out
        }
        const hex = text.slice(pos + 2, pos + 6)
        if (HEX4.test(hex)) {
          out += String.fromCharCode(parseInt(hex, 16))
          pos += 6
        } else {
          out += 'u'
          pos += 2
        }
      } else {
        out += SIMPLE_ESCAPES[e] ?? e
        pos += 2
      }
      run = pos
    }
    out += text.slice(run, pos)
    return out
  }
}

// The text of the first `"key"` member in possibly incomplete JSON: "" when the key is missing or
// its value is not a text; what was read so far when the text ends first (an escape cut short at
// the end is dropped).
export function extractPartialJsonString(text: string, key: string): string {
  const r = new PartialJsonString(key)
  return r.push(text)
}

const TITLE_MEMBER = /"title"\s*:\s*"((?:[^"\\]|\\.)*)"/g

function unescapeJsonText(s: string): string {
  return s.replace(/\\(u[0-9a-fA-F]{4}|.)/g, (_m, e: string) =>
    e.length === 5 ? String.fromCharCode(parseInt(e.slice(1), 16)) : SIMPLE_ESCAPES[e] ?? e,
  )
}

// Every complete "title" member's text in the answer so far, unescaped, first occurrences only.
export function extractTitleMembers(text: string): string[] {
  const seen = new Set<string>()
  const out: string[] = []
  for (const m of text.matchAll(TITLE_MEMBER)) {
    const t = unescapeJsonText(m[1])
    if (seen.has(t)) continue
    seen.add(t)
    out.push(t)
  }
  return out
}
