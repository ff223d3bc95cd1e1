// What the read-only script view shows: the script text of the chapters or of a version,
// formatted when it is JSON, with its character count.
type Rec = Record<string, unknown>

export const NO_SCRIPT = '暂无数据，请先生成脚本'

function scriptOf(row: unknown): string {
  if (!row || typeof row !== 'object') return ''
  const s = (row as Rec).script
  if (typeof s === 'string') return s.trim() === '' ? '' : s
  if (Array.isArray(s) && s.length > 0) return JSON.stringify(s)
  return ''
}

// The first chapter's script by chapter index.
export function chaptersScriptText(chapters: readonly unknown[]): string {
  const rows = chapters
    .filter((c): c is Rec => !!c && typeof c === 'object')
    .map((c) => ({ index: typeof c.chapter_index === 'number' ? c.chapter_index : 0, script: typeof c.script === 'string' ? c.script : '' }))
    .sort((a, b) => a.index - b.index)
  return rows[0]?.script ?? ''
}

// The first element of a version's content (the array, or the object itself) with a script.
export function versionScriptText(content: unknown): string {
  let v: unknown
  try {
    v = typeof content === 'string' ? JSON.parse(content) : content
  } catch {
    return ''
  }
  const rows = Array.isArray(v) ? v : [v]
  for (const row of rows) {
    const s = scriptOf(row)
    if (s !== '') return s
  }
  return ''
}

// Two-space JSON when the text parses, else the text itself.
export function formatScriptJson(text: string): { text: string; parsed: boolean } {
  try {
    return { text: JSON.stringify(JSON.parse(text), null, 2), parsed: true }
  } catch {
    return { text, parsed: false }
  }
}

// The narration characters of a script: the "text" values of its array, else its raw length.
export function scriptCharCount(text: string): number {
  try {
    const v: unknown = JSON.parse(text)
    if (Array.isArray(v)) {
      let n = 0
      for (const it of v) {
        const t = it && typeof it === 'object' ? (it as Rec).text : undefined
        if (typeof t === 'string') n += t.length
      }
      return n
    }
  } catch {
    // not JSON: count the raw text
  }
  return text.length
}
