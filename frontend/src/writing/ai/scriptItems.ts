// Shot items of an edit script (the back end's JSON array) made ready for the timeline, the
// copy's target length, and fresh clip ids.
import { realTimers } from './timers'

type Item = Record<string, unknown>

// Items the timeline adds beside the shots: they keep what they are.
const PASS_THROUGH_TYPES = new Set(['bgm', 'ad', 'image'])

let clipCounter = 0

export function newClipId(now: () => number = realTimers.now, random: () => number = Math.random): string {
  clipCounter += 1
  let tail = ''
  for (let i = 0; i < 4; i++) tail += Math.floor(random() * 36).toString(36)
  return 'c' + now().toString(36) + clipCounter.toString(36) + tail
}

function shotIdOf(item: Item): string {
  const v = item.shot_id
  return v === null || v === undefined ? '' : String(v)
}

function isTrue(v: unknown): boolean {
  return String(v).trim() === 'true'
}

function missing(v: unknown): boolean {
  return v === undefined || v === null || v === ''
}

export type ShotTimes = Record<string, { start?: unknown; end?: unknown }>

// Consecutive items of one shot are joined into one; items of a shot that comes back later are
// marked. Anything that is not an array of items is answered unchanged.
export function normalizeScriptItems(scriptText: string, shotTimes: ShotTimes = {}, makeId: () => string = () => newClipId()): string {
  if (!scriptText) return scriptText
  let parsed: unknown
  try {
    parsed = JSON.parse(scriptText)
  } catch {
    return scriptText
  }
  if (!Array.isArray(parsed)) return scriptText
  const kept: Item[] = []
  let last: Item | null = null // the last shot item kept, while no other item came after it
  for (const raw of parsed) {
    if (!raw || typeof raw !== 'object' || Array.isArray(raw)) continue
    const item = raw as Item
    if (typeof item.type === 'string' && PASS_THROUGH_TYPES.has(item.type)) {
      kept.push(item)
      last = null
      continue
    }
    const id = shotIdOf(item)
    if (last && id !== '' && id === shotIdOf(last)) {
      last.text = String(last.text ?? '') + String(item.text ?? '')
      last.highlight = isTrue(item.highlight) || last.highlight === 'true' ? 'true' : 'false'
      continue
    }
    const copy: Item = { ...item, clip_id: makeId(), warning: false, type: 'video' }
    const times = shotTimes[id]
    if (missing(copy.start)) copy.start = times?.start ?? ''
    if (missing(copy.end)) copy.end = times?.end ?? ''
    copy.highlight = isTrue(item.highlight) ? 'true' : 'false'
    kept.push(copy)
    last = copy
  }
  const counts = new Map<string, number>()
  for (const item of kept) {
    if (item.type !== 'video') continue
    const id = shotIdOf(item)
    if (id !== '') counts.set(id, (counts.get(id) ?? 0) + 1)
  }
  for (const item of kept) {
    if (item.type === 'video' && (counts.get(shotIdOf(item)) ?? 0) > 1) item.warning = true
  }
  return JSON.stringify(kept, null, 2)
}

// ---- target length of the copy --------------------------------------------------------------

export const WORD_COUNT_CHOICES = [
  { value: 'auto', label: '自动' },
  { value: 5, label: '5分钟' },
  { value: 10, label: '10分钟' },
  { value: 15, label: '15分钟' },
  { value: 20, label: '20分钟' },
  { value: 30, label: '30分钟' },
  { value: 'manual', label: '手动' },
] as const

export function resolveWordCount(choice: unknown, typedMinutes?: unknown): string {
  if (choice === 'manual') {
    const n = parseInt(String(typedMinutes ?? '').trim(), 10)
    return Number.isFinite(n) && n > 0 ? String(n) : ''
  }
  const preset = WORD_COUNT_CHOICES.find((c) => typeof c.value === 'number' && String(c.value) === String(choice))
  return preset ? String(preset.value) : ''
}
