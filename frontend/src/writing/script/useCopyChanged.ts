// The warning that a chapter's copy was edited after its script was made from it, once per
// difference for the life of the screen.
import { ref } from 'vue'
import { compareCopySentences, type SentenceChanges } from '../ai/scriptMeasures'
import type { ChapterRecord } from './timelineModel'

export interface ChangedCopy {
  chapter_index: number
  title: string
  newText: string
  diff: SentenceChanges
}

const noSpace = (t: string) => t.replace(/\s+/g, '')
const str = (v: unknown) => (typeof v === 'string' ? v : '')

export function changedCopies(chapters: readonly ChapterRecord[]): ChangedCopy[] {
  const out: ChangedCopy[] = []
  for (const c of chapters) {
    const script = str(c.script)
    const source = str(c.script_source)
    const summary = str(c.summary)
    if (script.trim() === '' || source === '' || noSpace(summary) === noSpace(source)) continue
    const index = typeof c.chapter_index === 'number' && Number.isFinite(c.chapter_index) ? c.chapter_index : -1
    out.push({ chapter_index: index, title: str(c.title).trim() || `第 ${index + 1} 段`, newText: summary, diff: compareCopySentences(source, summary) })
  }
  return out
}

export function changedKey(list: readonly ChangedCopy[]): string {
  return list.map((c) => `${c.chapter_index}:${noSpace(c.newText)}`).join('|')
}

export function clipSentence(t: string): string {
  return [...t].length > 20 ? [...t].slice(0, 20).join('') + '…' : t
}

export function useCopyChanged(o: { active: () => boolean; busy: () => boolean; regenerate: () => void }) {
  const list = ref<ChangedCopy[]>([])
  const visible = ref(false)
  let dismissed = ''
  let key = ''

  function check(chapters: readonly ChapterRecord[]): void {
    const found = changedCopies(chapters)
    const k = changedKey(found)
    if (found.length === 0 || k === dismissed || !o.active() || o.busy()) return
    list.value = found
    key = k
    visible.value = true
  }

  function ignore(): void {
    dismissed = key
    visible.value = false
  }

  function regenerateNow(): void {
    visible.value = false
    o.regenerate()
  }

  return { list, visible, check, ignore, regenerateNow }
}
