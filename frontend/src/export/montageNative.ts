// The native calls of the montage screens, each turned into a plain answer; none throws.
import { callApp } from '../bridge'

type Rec = Record<string, unknown>

export function asObject(v: unknown): Rec {
  if (typeof v === 'string') {
    try {
      const p: unknown = JSON.parse(v)
      return p && typeof p === 'object' && !Array.isArray(p) ? (p as Rec) : {}
    } catch {
      return {}
    }
  }
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Rec) : {}
}

export async function callObject(name: string, ...args: unknown[]): Promise<Rec | null> {
  try {
    return asObject(await callApp(name, ...args))
  } catch {
    return null
  }
}

// A file's playable address: the media server's, else a file:/// form of the path.
export async function playableUrl(path: string): Promise<string> {
  if (!path) return ''
  try {
    const u = await callApp<string>('GetOriginalVideoURL', path)
    if (typeof u === 'string' && u) return u
  } catch {
    // fall through to the file form
  }
  return 'file:///' + path.replace(/\\/g, '/').replace(/^\//, '')
}

// The media length of a file, 0 when unknown.
export async function mediaDuration(path: string): Promise<number> {
  const r = await callObject('GetVideoMediaDuration', path)
  const d = Number(r?.duration)
  return r?.success === true && d > 0 ? d : 0
}

export async function removeMontageMedia(paths: string[]): Promise<void> {
  const list = paths.filter(Boolean)
  if (list.length === 0) return
  try {
    await callApp('RemoveMontageMedia', list)
  } catch {
    // only files inside the montage media folder are ever removed; a failure leaves them
  }
}

export async function pickFiles(kind: 'video' | 'image'): Promise<string[]> {
  const r = await callObject(kind === 'video' ? 'SelectVideoFiles' : 'SelectImageFiles')
  if (!r || r.cancelled === true || !Array.isArray(r.paths)) return []
  return r.paths.filter((p): p is string => typeof p === 'string' && p !== '')
}
