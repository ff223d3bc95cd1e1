// Markup from the back end (articles) is shown only after DOMPurify has cleaned it.
import DOMPurify from 'dompurify'

export function sanitizeHtml(markup: unknown): string {
  if (typeof markup !== 'string' || markup === '') return ''
  return DOMPurify.sanitize(markup, { USE_PROFILES: { html: true } })
}
