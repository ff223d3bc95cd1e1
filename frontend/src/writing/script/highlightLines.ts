// Dialogue lines of highlight entries: the film's scene subtitles within an entry's span, their
// translation when the narration is not Chinese, and the fill of a highlight item's "subtitle".
import { streamAiRequest, type StreamFlow } from '../ai/stream'
import { chapterRequest } from './chapterApi'
import { hasHan, type DialogueLine } from './entryEditing'
import type { ScriptItem } from './timelineModel'

export interface TimedLine {
  appearSec: number
  content: string
}

// "appear_time" counts only with three colon-separated parts.
export function appearSeconds(t: unknown): number | null {
  if (typeof t !== 'string') return null
  const parts = t.trim().split(':')
  if (parts.length !== 3) return null
  const n = parts.map((p) => Number(p))
  if (!n.every((x) => Number.isFinite(x)) || parts.some((p) => p.trim() === '')) return null
  return n[0] * 3600 + n[1] * 60 + n[2]
}

// HH:MM:SS.mmm with the milliseconds cut, not rounded.
export function appearText(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds * 1000 + 1e-6))
  const pad = (v: number, w: number) => String(v).padStart(w, '0')
  const h = Math.floor(total / 3_600_000)
  const m = Math.floor((total % 3_600_000) / 60_000)
  const s = Math.floor((total % 60_000) / 1000)
  return `${pad(h, 2)}:${pad(m, 2)}:${pad(s, 2)}.${pad(total % 1000, 3)}`
}

export function linesOfScenes(scenes: unknown): TimedLine[] {
  const out: TimedLine[] = []
  if (!Array.isArray(scenes)) return out
  for (const sc of scenes) {
    const subs = sc && typeof sc === 'object' ? (sc as Record<string, unknown>).subtitles : null
    if (!Array.isArray(subs)) continue
    for (const s of subs) {
      if (!s || typeof s !== 'object') continue
      const r = s as Record<string, unknown>
      const at = appearSeconds(r.appear_time)
      if (at === null) continue
      out.push({ appearSec: at, content: typeof r.content === 'string' ? r.content : String(r.content ?? '') })
    }
  }
  return out.sort((a, b) => a.appearSec - b.appearSec)
}

export function linesInSpan(lines: readonly TimedLine[], start: number | null | undefined, end: number | null | undefined): DialogueLine[] {
  if (typeof start !== 'number' || typeof end !== 'number' || !Number.isFinite(start) || !Number.isFinite(end)) return []
  return lines.filter((l) => l.appearSec >= start && l.appearSec < end).map((l) => ({ appear_time: appearText(l.appearSec), content: l.content }))
}

// One read of the scenes per screen. A failed read is not kept: the next ask tries again, and
// meanwhile callers get null ("not known"), never an empty list that would strip stored lines.
export function createDialogueSource(projectCode: () => string) {
  let cached: TimedLine[] | null = null
  let pending: Promise<TimedLine[] | null> | null = null
  async function read(): Promise<TimedLine[] | null> {
    const code = projectCode()
    if (!code) return null
    const r = await chapterRequest('GET', `/desktop/video/analysis/scenes?project_code=${encodeURIComponent(code)}`)
    if (!r.ok) return null
    return linesOfScenes(r.data?.scenes)
  }
  return {
    async all(): Promise<TimedLine[] | null> {
      if (cached) return cached
      if (!pending) pending = read().finally(() => (pending = null))
      const got = await pending
      if (got) cached = got
      return got
    },
    async span(start: number | null | undefined, end: number | null | undefined): Promise<DialogueLine[] | null> {
      const all = await this.all()
      return all ? linesInSpan(all, start, end) : null
    },
    reset(): void {
      cached = null
    },
  }
}

export type DialogueSource = ReturnType<typeof createDialogueSource>

export const SUBTITLE_TRANSLATION_FLOW: StreamFlow = {
  path: '/desktop/chapter/subtitleTranslation',
  httpText: '字幕翻译请求失败：HTTP ',
  refusalDefault: '字幕翻译请求失败',
  exceptionText: '字幕翻译异常：',
  pattern: 'remember',
  thinking: false,
  refusalKeys: ['msg', 'message'],
}

export type TranslateAnswer = { ok: true; subtitle: unknown[] } | { ok: false; error: string }

// The translated answer text: an object with a "subtitle" array, a bare array, or, in text the
// model wrapped, the "subtitle" array found in it.
export function translatedLinesOf(text: string): TranslateAnswer {
  if (text.trim() === '') return { ok: false, error: '字幕翻译返回为空' }
  let parsed: unknown
  let parses = true
  try {
    parsed = JSON.parse(text)
  } catch {
    parses = false
  }
  if (parses) {
    if (Array.isArray(parsed)) return { ok: true, subtitle: parsed }
    if (parsed && typeof parsed === 'object' && Array.isArray((parsed as Record<string, unknown>).subtitle)) {
      return { ok: true, subtitle: (parsed as Record<string, unknown>).subtitle as unknown[] }
    }
    return { ok: false, error: '字幕翻译结果格式不符' }
  }
  const m = /"subtitle"\s*:\s*\[/.exec(text)
  const last = text.lastIndexOf(']')
  if (m && last >= m.index + m[0].length - 1) {
    try {
      const arr: unknown = JSON.parse(text.slice(m.index + m[0].length - 1, last + 1))
      if (Array.isArray(arr)) return { ok: true, subtitle: arr }
    } catch {
      // falls through to the parse failure
    }
  }
  return { ok: false, error: '字幕翻译结果解析失败' }
}

export async function translateSubtitles(lines: DialogueLine[], language: string): Promise<TranslateAnswer> {
  const r = await streamAiRequest(SUBTITLE_TRANSLATION_FLOW, { subtitle: lines, language })
  if (!r.success) return { ok: false, error: r.error ?? '字幕翻译请求失败' }
  return translatedLinesOf(r.fullText)
}

// Fills a highlight item's "subtitle" from the lines of its span. Answers false when the lines
// could not be read: the item then keeps what it had.
export async function fillHighlightSubtitles(
  item: ScriptItem,
  span: { start: number | null; end: number | null },
  language: string,
  dialogue: DialogueSource,
  translate: typeof translateSubtitles = translateSubtitles,
): Promise<boolean> {
  const lines = await dialogue.span(span.start, span.end)
  if (lines === null) return false
  if (lines.length === 0) {
    delete item.subtitle
    return true
  }
  if (language === '' || language === '中文' || hasHan(item.text)) {
    item.subtitle = lines
    return true
  }
  const t = await translate(lines, language)
  item.subtitle = t.ok && t.subtitle.length > 0 ? t.subtitle : lines
  return true
}
