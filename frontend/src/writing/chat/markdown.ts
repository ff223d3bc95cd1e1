// Chat replies as Markdown (line breaks kept, tables on), always cleaned by DOMPurify before
// they reach the page. A streaming reply is drawn at most once a frame.
import { Marked } from 'marked'
import { sanitizeHtml } from '../../ui/sanitize'

const md = new Marked({ gfm: true, breaks: true })

// Markup before cleaning; only renderMarkdown's answer may reach the page.
export function markdownHtml(text: string): string {
  return md.parse(text, { async: false })
}

export function renderMarkdown(text: unknown): string {
  if (typeof text !== 'string' || text === '') return ''
  return sanitizeHtml(markdownHtml(text))
}

export type FrameScheduler = (cb: () => void) => unknown

const nextFrame: FrameScheduler = (cb) =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => cb()) : setTimeout(cb, 16)

// Collects texts and draws only the latest one on the next frame.
export function createFrameRenderer(draw: (html: string) => void, schedule: FrameScheduler = nextFrame) {
  let pending: string | null = null
  let scheduled = false
  return {
    push(text: string): void {
      pending = text
      if (scheduled) return
      scheduled = true
      schedule(() => {
        scheduled = false
        const t = pending
        pending = null
        if (t !== null) draw(renderMarkdown(t))
      })
    },
    now(text: string): void {
      pending = null
      draw(renderMarkdown(text))
    },
  }
}
