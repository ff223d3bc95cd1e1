// A narration's length as the web view's audio element reads it from the file's metadata.
import { callApp } from '../../bridge'
import { audioPathOf, withClock } from '../voiceApi'

export const MEASURE_LIMIT_MS = 5000

export type Measurer = (name: string) => Promise<number>

export function makeMeasurer(projectDir: () => Promise<string>): Measurer {
  return async (name: string) => {
    const dir = await projectDir()
    if (!dir || !name) return 0
    let url = ''
    try {
      url = String((await callApp('GetOriginalVideoURL', audioPathOf(dir, name))) ?? '')
    } catch {
      return 0
    }
    if (!url) return 0
    return metadataDuration(withClock(url))
  }
}

export function metadataDuration(url: string, limitMs = MEASURE_LIMIT_MS): Promise<number> {
  return new Promise((resolve) => {
    const el = new Audio()
    let timer: ReturnType<typeof setTimeout> | null = null
    const finish = (v: number) => {
      if (timer) clearTimeout(timer)
      timer = null
      el.onloadedmetadata = null
      el.onerror = null
      el.removeAttribute('src')
      el.load()
      resolve(v)
    }
    el.preload = 'metadata'
    el.onloadedmetadata = () => finish(Number.isFinite(el.duration) && el.duration > 0 ? el.duration : 0)
    el.onerror = () => finish(0)
    timer = setTimeout(() => finish(0), limitMs)
    el.src = url
  })
}
