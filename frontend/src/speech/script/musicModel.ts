// Pure parts of the music entries: the library's tag filter and the volume field.
export type TagGroup = 'style' | 'emotion' | 'instrument'
export const TAG_GROUPS: { key: TagGroup; label: string }[] = [
  { key: 'style', label: '风格' },
  { key: 'emotion', label: '情绪' },
  { key: 'instrument', label: '乐器' },
]

export interface Material {
  id?: unknown
  name?: unknown
  audio_url?: unknown
  ext?: unknown
  style?: unknown
  emotion?: unknown
  instrument?: unknown
  [key: string]: unknown
}

export type ChosenTags = Record<TagGroup, string[]>

// A material passes a group when none of its tags is chosen or any chosen one occurs in its field.
export function passesTags(m: Material, chosen: ChosenTags): boolean {
  return TAG_GROUPS.every(({ key }) => {
    const tags = chosen[key]
    if (tags.length === 0) return true
    const field = typeof m[key] === 'string' ? (m[key] as string) : ''
    return tags.some((t) => field.includes(t))
  })
}

// A whole number 0..100; anything that is not a number reads as 0.
export function parseVolume(v: unknown): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN
  if (!Number.isFinite(n)) return 0
  return Math.min(100, Math.max(0, Math.trunc(n)))
}

export function formatPlayTime(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`
}
