// Escape closes the dialog or player shown last; the page's alert and question, shown over every
// other dialog, before them. What lies below a shown dialog (a menu, a panel) hears no Escape.
import { onBeforeUnmount, watch } from 'vue'

interface Shown {
  close: () => void
  above: boolean
}

const shown: Shown[] = []

function topmost(): Shown | undefined {
  for (let i = shown.length - 1; i >= 0; i--) if (shown[i].above) return shown[i]
  return shown[shown.length - 1]
}

function onKey(e: KeyboardEvent): void {
  if (e.key !== 'Escape' || e.isComposing) return
  const top = topmost()
  if (!top) return
  e.preventDefault()
  e.stopPropagation()
  top.close()
}

// Until the answered function is called, Escape calls `close` while nothing was shown after it.
export function closeOnEscape(close: () => void, above = false): () => void {
  const entry: Shown = { close, above }
  if (shown.length === 0) window.addEventListener('keydown', onKey, true)
  shown.push(entry)
  return () => {
    const i = shown.indexOf(entry)
    if (i < 0) return
    shown.splice(i, 1)
    if (shown.length === 0) window.removeEventListener('keydown', onKey, true)
  }
}

// In a component's setup: while `visible()` holds, Escape calls `close` (a dialog that may not be
// closed now ignores it there, and Escape closes nothing below it either).
export function useEscapeClose(visible: () => boolean, close: () => void, options: { above?: boolean } = {}): void {
  let off: (() => void) | null = null
  const release = () => {
    off?.()
    off = null
  }
  const stop = watch(
    () => visible(),
    (v) => {
      if (v && !off) off = closeOnEscape(close, options.above === true)
      else if (!v) release()
    },
    { immediate: true, flush: 'sync' },
  )
  onBeforeUnmount(() => {
    stop()
    release()
  })
}
