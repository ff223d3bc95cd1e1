// What the inspiration assistant's answers carry besides text: tool tokens (search, select, add)
// and option blocks, and the display text without them.

export type InspirationTool = 'search' | 'select' | 'add'

export interface InspirationCall {
  kind: InspirationTool
  value: string // the query, or the tmdb id of a select
}

export interface InspirationOption {
  group: number
  groupTitle: string
  mode: 'single' | 'multi'
  title: string
  desc: string
  checked: boolean
}

const TOKEN = /\{\{(SEARCH_MOVIE|SELECT_MOVIE|ADD_TO_LIST)\|([^}]*)\}\}/g
const KINDS: Record<string, InspirationTool> = { SEARCH_MOVIE: 'search', SELECT_MOVIE: 'select', ADD_TO_LIST: 'add' }
const OPTIONS_BLOCK = /\{\{OPTIONS(?:\|(single|multi))?\}\}([\s\S]*?)\{\{END_OPTIONS\}\}/g
const TOOL_HEADS = ['{{SEARCH_MOVIE', '{{SELECT_MOVIE', '{{ADD_TO_LIST']

export function findCalls(raw: string): Record<InspirationTool, string[]> {
  const out: Record<InspirationTool, string[]> = { search: [], select: [], add: [] }
  for (const m of raw.matchAll(TOKEN)) out[KINDS[m[1]]].push(m[2].trim())
  return out
}

export function hasCalls(calls: Record<InspirationTool, string[]>): boolean {
  return calls.search.length + calls.select.length + calls.add.length > 0
}

export function displayText(raw: string): string {
  let t = raw.replace(OPTIONS_BLOCK, '').split('{{END_OPTIONS}}').join('')
  let cut = t.length
  for (const head of TOOL_HEADS) {
    const at = t.indexOf(head)
    if (at >= 0 && at < cut) cut = at
  }
  t = t.slice(0, cut)
  return t.trimEnd()
}

const NUMBERED = /^\d+[.、]\s*(.+)$/u
const BOLD = /^\*\*(.+)\*\*$/u

function groupTitleAbove(text: string): string {
  const lines = text.split('\n').map((l) => l.trim()).filter((l) => l !== '')
  for (let i = lines.length - 1; i >= 0; i--) {
    const n = NUMBERED.exec(lines[i])
    if (n) return n[1].trim()
    const b = BOLD.exec(lines[i])
    if (b) return b[1].replace(/^\d+[.、]\s*/u, '').trim()
  }
  return ''
}

function splitOption(line: string): { title: string; desc: string } {
  const colon = line.search(/[:：]/u)
  if (colon >= 0) return { title: line.slice(0, colon).trim(), desc: line.slice(colon + 1).trim() }
  const dash = / [-—] /u.exec(line)
  if (dash) return { title: line.slice(0, dash.index).trim(), desc: line.slice(dash.index + dash[0].length).trim() }
  return { title: line, desc: '' }
}

// Every complete option block; a block's group number is the count of options read before it.
export function parseOptionBlocks(raw: string): InspirationOption[] {
  const out: InspirationOption[] = []
  for (const m of raw.matchAll(OPTIONS_BLOCK)) {
    const group = out.length
    const mode = m[1] === 'single' ? 'single' : 'multi'
    const groupTitle = groupTitleAbove(raw.slice(0, m.index))
    for (const rawLine of m[2].split('\n')) {
      const line = rawLine.trim()
      if (line === '') continue
      const o = splitOption(line)
      if (o.title !== '') out.push({ group, groupTitle, mode, ...o, checked: false })
    }
  }
  return out
}

// Checking an option: a single group keeps one checked. Answers the checked titles for the input.
export function checkOption(options: InspirationOption[], index: number, on: boolean): string {
  const o = options[index]
  if (o) {
    if (on && o.mode === 'single') for (const other of options) if (other.group === o.group) other.checked = false
    o.checked = on
  }
  return options.filter((x) => x.checked).map((x) => x.title).join('、')
}
