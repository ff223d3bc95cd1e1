// Page-side listeners of the event bus. Native events and page events arrive here through the
// active transport; outside the desktop runtime page events are delivered locally.

export type EventCallback = (...data: unknown[]) => void

interface Listener {
  cb: EventCallback
  remaining: number // -1: no limit
}

const listeners = new Map<string, Listener[]>()

// Subscribes for at most `count` calls (-1: no limit); answers a function that ends it.
export function addListener(name: string, cb: EventCallback, count: number): () => void {
  if (count === 0) return () => {}
  const entry: Listener = { cb, remaining: count < 0 ? -1 : count }
  const list = listeners.get(name) ?? []
  list.push(entry)
  listeners.set(name, list)
  return () => removeListener(name, entry)
}

function removeListener(name: string, entry: Listener): void {
  const list = listeners.get(name)
  if (!list) return
  const i = list.indexOf(entry)
  if (i >= 0) list.splice(i, 1)
  if (list.length === 0) listeners.delete(name)
}

export function removeAll(names: string[]): void {
  for (const n of names) listeners.delete(n)
}

// Calls every listener of `name` with `args`; one failing listener does not stop the others.
export function dispatch(name: string, args: unknown[]): void {
  const list = listeners.get(name)
  if (!list) return
  for (const entry of [...list]) {
    if (entry.remaining === 0) continue
    if (entry.remaining > 0) {
      entry.remaining -= 1
      if (entry.remaining === 0) removeListener(name, entry)
    }
    try {
      entry.cb(...args)
    } catch (err) {
      console.error(`[bridge] listener of "${name}" failed:`, err)
    }
  }
}

export function listenerCount(name: string): number {
  return listeners.get(name)?.length ?? 0
}

export function clearListenersForTesting(): void {
  listeners.clear()
}
