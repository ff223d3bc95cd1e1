// Drag regions of the frameless window. An element whose computed `widows` is 1 moves the window
// when dragged and one inside it with `widows` 0 does not; WebKitGTK does not keep that property,
// so the same regions also carry the inherited custom property `--quimbrel-drag` (drag|no-drag).

export type ResizeEdge = 'n' | 's' | 'e' | 'w' | 'ne' | 'nw' | 'se' | 'sw'

export function dragKindOf(el: Element | null): 'drag' | 'no-drag' | null {
  if (!el) return null
  const cs = getComputedStyle(el)
  const custom = cs.getPropertyValue('--quimbrel-drag').trim()
  if (custom === 'drag' || custom === 'no-drag') return custom
  if (cs.widows === '1') return 'drag'
  if (cs.widows === '0') return 'no-drag'
  return null
}

let installed = false

// A press in a drag region arms the move; the first movement with the button held starts it, so
// clicks and double clicks on the title bar still reach the page.
export function installDragRegionsWith(startMove: () => Promise<void>): void {
  if (installed || typeof document === 'undefined') return
  installed = true
  let armed = false
  document.addEventListener(
    'mousedown',
    (ev) => {
      armed = ev.button === 0 && dragKindOf(ev.target instanceof Element ? ev.target : null) === 'drag'
    },
    true,
  )
  document.addEventListener(
    'mousemove',
    (ev) => {
      if (!armed) return
      armed = false
      if ((ev.buttons & 1) === 0) return
      ev.preventDefault()
      startMove().catch(() => {})
    },
    true,
  )
  document.addEventListener('mouseup', () => (armed = false), true)
}

export function resetDragForTesting(): void {
  installed = false
}
