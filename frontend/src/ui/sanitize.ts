// Markup from the back end (articles) and the AI (chat replies) reaches the page only through
// sanitizeHtml. It keeps structure, not presentation or fetches: no styles, classes, ids or names
// (a name would take over a window or document property), nothing that loads from an address
// (media, frames, forms, CSS url(), srcset, poster, background), and pictures only from the
// hosts the rendered text may show pictures from. A link keeps its address in `data-link`
// instead of `href`, so neither a click nor a context menu can follow it; openRenderedLink
// (renderedLinks.ts) opens it once the user has confirmed the address.
import DOMPurify, { type Config } from 'dompurify'

const TAGS = [
  'p', 'br', 'hr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'blockquote', 'pre', 'code', 'kbd', 'samp',
  'strong', 'b', 'em', 'i', 'u', 's', 'del', 'ins', 'mark', 'sub', 'sup', 'small', 'abbr', 'q', 'cite',
  'ul', 'ol', 'li', 'dl', 'dt', 'dd', 'table', 'caption', 'thead', 'tbody', 'tfoot', 'tr', 'th', 'td',
  'span', 'div', 'a', 'img',
]

const ATTRS = ['href', 'src', 'alt', 'title', 'colspan', 'rowspan', 'align', 'start']

const CONFIG: Config = {
  ALLOWED_TAGS: TAGS,
  ALLOWED_ATTR: ATTRS,
  // Also refused by name, should a later list take them in by mistake.
  FORBID_TAGS: ['style', 'link', 'meta', 'base', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'frame', 'object', 'embed', 'audio', 'video', 'source', 'track', 'picture', 'svg', 'math', 'dialog'],
  FORBID_ATTR: ['style', 'class', 'id', 'name', 'srcset', 'poster', 'background', 'ping', 'target', 'popover'],
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  SANITIZE_DOM: true,
  SANITIZE_NAMED_PROPS: true,
  // Addresses (href, src) are absolute http(s); the values below are checked as plain words.
  ALLOWED_URI_REGEXP: /^https?:\/\//i,
  ADD_URI_SAFE_ATTR: ['align', 'start', 'colspan', 'rowspan'],
  RETURN_DOM: true,
}

// Where an address leads, when it is an absolute http(s) address without credentials: the
// address written out in full (punycode host, escapes), else null.
export function outsideAddress(raw: string | null | undefined): string | null {
  let u: URL
  try {
    u = new URL((raw ?? '').trim())
  } catch {
    return null
  }
  if ((u.protocol !== 'http:' && u.protocol !== 'https:') || u.username || u.password) return null
  return u.href
}

const ALIGNS = new Set(['left', 'center', 'right'])

// What the cleaner lets through is changed here in its inert document, before any of it is
// serialised for the page: pictures from other hosts become their text, links lose `href`.
function finish(body: Element, imageOrigins: ReadonlySet<string>): void {
  for (const img of Array.from(body.querySelectorAll('img'))) {
    const src = outsideAddress(img.getAttribute('src'))
    if (src && imageOrigins.has(new URL(src).origin)) {
      img.setAttribute('src', src)
      continue
    }
    const alt = img.getAttribute('alt') ?? ''
    img.replaceWith(body.ownerDocument.createTextNode(alt))
  }
  for (const a of Array.from(body.querySelectorAll('a'))) {
    const to = outsideAddress(a.getAttribute('href'))
    a.removeAttribute('href')
    if (!to) continue
    a.setAttribute('data-link', to)
    a.setAttribute('title', to)
    a.setAttribute('role', 'link')
    a.setAttribute('tabindex', '0')
  }
  for (const el of Array.from(body.querySelectorAll('[align]'))) {
    const v = (el.getAttribute('align') ?? '').toLowerCase()
    if ((el.tagName !== 'TH' && el.tagName !== 'TD') || !ALIGNS.has(v)) el.removeAttribute('align')
  }
}

// A cleaner that shows pictures only from `imageHosts` (origins such as https://pictures.example).
export function createSanitizer(imageHosts: readonly string[]): (markup: unknown) => string {
  const origins = new Set(imageHosts.map((h) => outsideAddress(h)).filter((h): h is string => !!h).map((h) => new URL(h).origin))
  const purify = DOMPurify(window)
  return (markup) => {
    if (typeof markup !== 'string' || markup === '') return ''
    const body = purify.sanitize(markup, CONFIG) as unknown as Element
    finish(body, origins)
    return body.innerHTML
  }
}

// No text the page renders needs a picture: the chat's films show their posters in the pick
// list and the project forms, never inside a reply, and the articles are text.
export const RENDERED_IMAGE_HOSTS: readonly string[] = []

export const sanitizeHtml = createSanitizer(RENDERED_IMAGE_HOSTS)
