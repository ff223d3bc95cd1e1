// Measures of a streamed edit script (narration text, length, spoken time, how far it has got
// through a reference text) and the sentence comparison of two versions of a copy.

// "text": "<complete value>" anywhere, so an unfinished stream still yields its finished items.
const TEXT_VALUE = /"text"\s*:\s*"((?:[^"\\]|\\.)*)"/g

function decodeEscapes(raw: string): string {
  return raw.replace(/\\(["\\n])/g, (_m, c: string) => (c === 'n' ? '\n' : c))
}

function narrationValues(scriptText: unknown): string[] {
  if (typeof scriptText !== 'string' || scriptText === '') return []
  try {
    const v: unknown = JSON.parse(scriptText)
    if (Array.isArray(v)) {
      const out: string[] = []
      for (const item of v) {
        if (item && typeof item === 'object' && !Array.isArray(item)) {
          const t = (item as Record<string, unknown>).text
          if (typeof t === 'string') out.push(t)
        }
      }
      return out
    }
  } catch {
    // still streaming: read the complete values below
  }
  const out: string[] = []
  for (const m of scriptText.matchAll(TEXT_VALUE)) out.push(decodeEscapes(m[1]))
  return out
}

export function scriptNarrationText(scriptText: unknown): string {
  return narrationValues(scriptText).join('')
}

export function scriptNarrationLength(scriptText: unknown): number {
  let n = 0
  for (const v of narrationValues(scriptText)) n += v.length
  return n
}

function two(n: number): string {
  return String(n).padStart(2, '0')
}

export function estimateSpokenDuration(characters: unknown): string {
  const c = Number(characters)
  const seconds = Number.isFinite(c) && c > 0 ? Math.round(c * 0.23) : 0
  return `${two(Math.floor(seconds / 60))}:${two(seconds % 60)}`
}

// Position in `referenceText` up to which `producedText` has got, or -1.
export function matchProgressInText(referenceText: unknown, producedText: unknown): number {
  if (typeof referenceText !== 'string' || typeof producedText !== 'string') return -1
  if (referenceText === '' || producedText === '') return -1
  const ref = referenceText.replace(/\s+/g, '')
  const produced = producedText.replace(/\s+/g, '')
  if (produced === '') return -1
  const longest = Math.min(24, produced.length)
  for (let n = longest; n >= 6; n--) {
    const at = ref.indexOf(produced.slice(produced.length - n))
    if (at >= 0) return at + n
  }
  for (let n = longest; n >= 6; n--) {
    const at = ref.indexOf(produced.slice(0, n))
    if (at >= 0) return at + n
  }
  return -1
}

// The same measures kept up to date while a script streams in: each delta is read once, so the
// cost per delta does not grow with the script (the screen measures after every delta).
export class ScriptStreamMeter {
  private pending = ''
  private count = 0
  private stripped = 0
  private head = ''
  private tail = ''
  private readonly reference: string

  constructor(referenceText: unknown = '') {
    this.reference = typeof referenceText === 'string' ? referenceText.replace(/\s+/g, '') : ''
  }

  push(delta: string): void {
    this.pending += delta
    const re = new RegExp(TEXT_VALUE.source, 'g')
    let end = 0
    for (let m = re.exec(this.pending); m; m = re.exec(this.pending)) {
      this.take(decodeEscapes(m[1]))
      end = re.lastIndex
    }
    const open = this.pending.indexOf('"text"', end)
    this.pending = open >= 0 ? this.pending.slice(open) : this.pending.slice(Math.max(end, this.pending.length - 5))
  }

  private take(value: string): void {
    this.count += value.length
    const s = value.replace(/\s+/g, '')
    if (s === '') return
    this.stripped += s.length
    if (this.head.length < 24) this.head = (this.head + s).slice(0, 24)
    this.tail = (this.tail + s).slice(-24)
  }

  // scriptNarrationLength of what has arrived
  get length(): number {
    return this.count
  }

  // matchProgressInText(reference, narration so far)
  get progress(): number {
    const ref = this.reference
    if (ref === '' || this.stripped === 0) return -1
    const longest = Math.min(24, this.stripped)
    for (let n = longest; n >= 6; n--) {
      const at = ref.indexOf(this.tail.slice(this.tail.length - n))
      if (at >= 0) return at + n
    }
    for (let n = longest; n >= 6; n--) {
      const at = ref.indexOf(this.head.slice(0, n))
      if (at >= 0) return at + n
    }
    return -1
  }
}

export interface SentenceChanges {
  added: string[]
  removed: string[]
  modified: { from: string; to: string }[]
}

const SENTENCE_END = new Set(['。', '！', '？', '；', '…', '!', '?', ';', '\n'])

export function splitSentences(copy: unknown): string[] {
  if (typeof copy !== 'string') return []
  const out: string[] = []
  let cur = ''
  const push = () => {
    const s = cur.trim().replace(/\s+/g, '')
    if (s !== '') out.push(s)
    cur = ''
  }
  for (const ch of copy) {
    cur += ch
    if (SENTENCE_END.has(ch)) push()
  }
  push()
  return out
}

function pairs(s: string): Map<string, number> {
  const m = new Map<string, number>()
  const chars = [...s]
  for (let i = 0; i + 1 < chars.length; i++) {
    const p = chars[i] + chars[i + 1]
    m.set(p, (m.get(p) ?? 0) + 1)
  }
  return m
}

export function sentenceSimilarity(a: string, b: string): number {
  if (a === b) return 1
  const la = [...a].length
  const lb = [...b].length
  if (la < 2 || lb < 2) return 0
  const pa = pairs(a)
  const pb = pairs(b)
  let shared = 0
  for (const [p, n] of pa) shared += Math.min(n, pb.get(p) ?? 0)
  return (2 * shared) / (la - 1 + (lb - 1))
}

type Step = { kind: 'same' | 'removed' | 'added'; text: string }

function diffSentences(a: string[], b: string[]): Step[] {
  // lcs[i][j]: common length of a[i..] and b[j..]
  const lcs: number[][] = Array.from({ length: a.length + 1 }, () => new Array<number>(b.length + 1).fill(0))
  for (let i = a.length - 1; i >= 0; i--) {
    for (let j = b.length - 1; j >= 0; j--) {
      lcs[i][j] = a[i] === b[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1])
    }
  }
  const steps: Step[] = []
  let i = 0
  let j = 0
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) {
      steps.push({ kind: 'same', text: a[i] })
      i++
      j++
    } else if (lcs[i + 1][j] >= lcs[i][j + 1]) {
      steps.push({ kind: 'removed', text: a[i++] })
    } else {
      steps.push({ kind: 'added', text: b[j++] })
    }
  }
  while (i < a.length) steps.push({ kind: 'removed', text: a[i++] })
  while (j < b.length) steps.push({ kind: 'added', text: b[j++] })
  return steps
}

export function compareCopySentences(oldCopy: unknown, newCopy: unknown): SentenceChanges {
  const steps = diffSentences(splitSentences(oldCopy), splitSentences(newCopy))
  const out: SentenceChanges = { added: [], removed: [], modified: [] }
  let k = 0
  while (k < steps.length) {
    const s = steps[k]
    if (s.kind === 'same') {
      k++
      continue
    }
    if (s.kind === 'added') {
      out.added.push(s.text)
      k++
      continue
    }
    const removed: string[] = []
    while (k < steps.length && steps[k].kind === 'removed') removed.push(steps[k++].text)
    const added: string[] = []
    while (k < steps.length && steps[k].kind === 'added') added.push(steps[k++].text)
    let p = 0
    while (p < removed.length && p < added.length && sentenceSimilarity(removed[p], added[p]) >= 0.3) {
      out.modified.push({ from: removed[p], to: added[p] })
      p++
    }
    out.removed.push(...removed.slice(p))
    out.added.push(...added.slice(p))
  }
  return out
}
