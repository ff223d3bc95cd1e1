// The one way a link in rendered markup leaves the page: the user is shown the whole address
// and agrees first. The link has no href (sanitize.ts), so neither a click nor the context menu
// can follow it, and the page itself never navigates.
import { outsideAddress } from './sanitize'
import { useDialog, type DialogService } from './dialog'

export const LINK_TITLE = '打开外部链接'
export const LINK_QUESTION = '将在系统浏览器中打开以下地址：'

export async function openRenderedLink(dialog: Pick<DialogService, 'confirm'>, raw: string | null, open: (url: string) => void = openOutside): Promise<boolean> {
  const url = outsideAddress(raw)
  if (!url) return false
  if (!(await dialog.confirm(`${LINK_QUESTION}\n${url}`, LINK_TITLE, { confirmText: '打开' }))) return false
  open(url)
  return true
}

// A followed link to a new window, within the user's click on the question's button: the window
// hands such a link to the system browser (it refuses window.open and scripted navigation).
function openOutside(url: string): void {
  const a = document.createElement('a')
  a.href = url
  a.target = '_blank'
  a.rel = 'noopener noreferrer'
  document.body.append(a)
  a.click()
  a.remove()
}

// The link of rendered markup an event inside `root` came from.
function linkOf(ev: Event): Element | null {
  const root = ev.currentTarget
  const target = ev.target
  if (!(root instanceof Element) || !(target instanceof Node)) return null
  const start = target instanceof Element ? target : target.parentElement
  const a = start?.closest('a') ?? null
  return a && root.contains(a) ? a : null
}

// Handlers for the element that holds rendered markup (click and keydown).
export function useRenderedLinks() {
  const dialog = useDialog()
  const follow = (ev: Event): void => {
    const a = linkOf(ev)
    if (!a) return
    ev.preventDefault()
    void openRenderedLink(dialog, a.getAttribute('data-link'))
  }
  return {
    onClick: follow,
    onKeydown(ev: KeyboardEvent): void {
      if (ev.key !== 'Enter' || ev.isComposing || !linkOf(ev)) return
      // the question's own Enter key must not hear the key that asked it
      ev.stopPropagation()
      follow(ev)
    },
  }
}
