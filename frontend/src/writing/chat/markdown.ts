// Chat replies as Markdown (line breaks kept, tables on), always cleaned by DOMPurify before
// they reach the page. While a reply streams it is drawn at most once a frame, and only its last
// block is rendered again: finished blocks (up to the last blank line outside a code fence) are
// rendered once and kept. The finished reply is rendered whole.
import { Marked } from 'marked'
import { sanitizeHtml } from '../../ui/sanitize'

// A task list's boxes as characters: the cleaner keeps no inputs.
const md = new Marked({ gfm: true, breaks: true, renderer: { checkbox: ({ checked }) => (checked ? '☑ ' : '☐ ') } })

// Markup before cleaning; only renderMarkdown's answer may reach the page.
export function markdownHtml(text: string): string {
  return md.parse(text, { async: false })
}

export function renderMarkdown(text: unknown): string {
  if (typeof text !== 'string' || text === '') return ''
  return sanitizeHtml(markdownHtml(text))
}

// Where the finished blocks of a streaming text end: after its last blank line that is not
// inside a code fence.
export function finishedBlocksEnd(text: string): number {
  let at = text.lastIndexOf('\n\n')
  while (at >= 0) {
    const fences = text.slice(0, at).match(/^\s*(```|~~~)/gm)?.length ?? 0
    if (fences % 2 === 0) return at + 2
    at = text.lastIndexOf('\n\n', at - 1)
  }
  return 0
}

export interface BubbleHtml {
  blocks: string[] // finished blocks, each rendered once
  live: string // the block still arriving
}

export type FrameScheduler = (cb: () => void) => unknown

const nextFrame: FrameScheduler = (cb) =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => cb()) : setTimeout(cb, 16)

export function createFrameRenderer(draw: (html: BubbleHtml) => void, schedule: FrameScheduler = nextFrame) {
  let pending: string | null = null
  let scheduled = false
  let frozen = ''
  let blocks: string[] = []

  function render(text: string): void {
    const end = finishedBlocksEnd(text)
    const done = text.slice(0, end)
    if (!done.startsWith(frozen)) {
      frozen = ''
      blocks = []
    }
    if (done.length > frozen.length) {
      blocks = [...blocks, renderMarkdown(done.slice(frozen.length))]
      frozen = done
    }
    draw({ blocks, live: renderMarkdown(text.slice(end)) })
  }

  return {
    push(text: string): void {
      pending = text
      if (scheduled) return
      scheduled = true
      schedule(() => {
        scheduled = false
        const t = pending
        pending = null
        if (t !== null) render(t)
      })
    },
    // The whole text at once (not streaming).
    now(text: string): void {
      pending = null
      frozen = ''
      blocks = []
      draw({ blocks: [], live: renderMarkdown(text) })
    },
  }
}
