// The chapter generators (the copy, called outline, and the edit script) and the title
// generator. Each screen makes its own generator object: its busy flag, abort handle and timer
// belong to the latest call of that object only.
import { ref, type Ref } from 'vue'
import { apiRequest } from '../../services/backendApi'
import { extractTitleMembers, PartialJsonString } from './partialJson'
import { streamAiRequest, STREAM_FLOWS, type StreamFlow, type StreamResult } from './stream'
import type { Timers } from './timers'

export interface GeneratorCallbacks {
  signal?: AbortSignal
  onReady?: () => void
  onThinking?: (seconds: number) => void
  onDelta?: (piece: string, textSoFar: string) => void
  onError?: (text: string) => void
  onDone?: (modelLabel: string, text: string) => void
}

export interface GeneratorResult {
  success: boolean
  fullText: string
  modelLabel: string
  error?: string
  insufficientTokens: boolean
}

export interface StreamGenerator {
  isGenerating: Ref<boolean>
  cancel(): void
  run(body: unknown, callbacks: GeneratorCallbacks): Promise<GeneratorResult>
}

export interface GeneratorOptions {
  // The answer is a JSON object and the text wanted is this member of it.
  jsonField?: string
  timers?: Timers
  silenceMs?: number
}

function textMember(answer: string, field: string): string {
  try {
    const v: unknown = JSON.parse(answer)
    if (v && typeof v === 'object' && typeof (v as Record<string, unknown>)[field] === 'string') {
      return (v as Record<string, string>)[field]
    }
  } catch {
    // not complete JSON: read what there is
  }
  const partial = new PartialJsonString(field)
  return partial.push(answer)
}

// A generator object over one streamed flow.
export function createStreamGenerator(flow: StreamFlow, options: GeneratorOptions = {}): StreamGenerator {
  const isGenerating = ref(false)
  let current: AbortController | null = null

  function cancel(): void {
    current?.abort()
    current = null
    isGenerating.value = false
  }

  async function run(body: unknown, cb: GeneratorCallbacks): Promise<GeneratorResult> {
    current?.abort()
    const controller = new AbortController()
    current = controller
    const onCallerAbort = () => controller.abort()
    if (cb.signal?.aborted) controller.abort()
    cb.signal?.addEventListener('abort', onCallerAbort)
    isGenerating.value = true
    const field = options.jsonField
    const partial = field ? new PartialJsonString(field) : null
    let r: StreamResult
    try {
      r = await streamAiRequest(
        flow,
        body,
        {
          onReady: cb.onReady,
          onThinking: cb.onThinking,
          onError: cb.onError,
          onDelta: (piece, raw) => cb.onDelta?.(piece, partial ? partial.push(piece) : raw),
        },
        { signal: controller.signal, timers: options.timers, silenceMs: options.silenceMs },
      )
    } finally {
      cb.signal?.removeEventListener('abort', onCallerAbort)
      if (current === controller) {
        current = null
        isGenerating.value = false
      }
    }
    // a failure's text is what came before it: never handed over as the answer
    if (!r.success) return r
    const text = field ? textMember(r.fullText, field) : r.fullText
    cb.onDone?.(r.modelLabel, text)
    return { ...r, fullText: text }
  }

  return { isGenerating, cancel, run }
}

export interface ChapterRequest extends GeneratorCallbacks {
  projectCode: string
  chapterIndex: unknown
  title?: string | null
  sceneText: string
}

export function createOutlineGenerator(options: Pick<GeneratorOptions, 'timers' | 'silenceMs'> = {}) {
  const g = createStreamGenerator(STREAM_FLOWS.outline, { ...options, jsonField: 'outline' })
  return {
    isGenerating: g.isGenerating,
    cancel: g.cancel,
    // onDelta receives (piece, the copy recognised so far); onDone (modelLabel, copy).
    generateOutlineForChapter(o: ChapterRequest & { wordCount?: string }): Promise<GeneratorResult> {
      return g.run(
        {
          project_code: o.projectCode,
          chapter_index: o.chapterIndex,
          title: o.title ?? '',
          scene_text: o.sceneText,
          word_count: o.wordCount ?? '',
        },
        o,
      )
    },
  }
}

export function createScriptGenerator(options: Pick<GeneratorOptions, 'timers' | 'silenceMs'> = {}) {
  const g = createStreamGenerator(STREAM_FLOWS.script, options)
  return {
    isGenerating: g.isGenerating,
    cancel: g.cancel,
    // onDelta receives (piece, the raw answer so far); "fullText" is the raw answer.
    generateScriptForChapter(o: ChapterRequest & { summary?: string | null }): Promise<GeneratorResult> {
      return g.run(
        {
          project_code: o.projectCode,
          chapter_index: o.chapterIndex,
          title: o.title ?? '',
          scene_text: o.sceneText,
          summary: o.summary ?? '',
        },
        o,
      )
    },
  }
}

// ---- titles ---------------------------------------------------------------------------------

export interface TitleItem {
  title: string
  content: string
}

export type TitlesResult =
  | { success: true; titles: TitleItem[] }
  | { success: false; error?: string; insufficientTokens: boolean }

function asText(v: unknown): string {
  if (v === null || v === undefined) return ''
  return typeof v === 'string' ? v : typeof v === 'object' ? JSON.stringify(v) : String(v)
}

// The title items of a parsed answer: its "json" array, else its "title" array.
export function titleItemsOf(answer: unknown): TitleItem[] {
  if (!answer || typeof answer !== 'object') return []
  const a = answer as Record<string, unknown>
  const fromJson = Array.isArray(a.json)
  const list = fromJson ? (a.json as unknown[]) : Array.isArray(a.title) ? (a.title as unknown[]) : []
  const out: TitleItem[] = []
  for (const e of list) {
    if (typeof e === 'string') {
      out.push({ title: fromJson ? e : e.trim(), content: '' })
    } else if (e && typeof e === 'object') {
      const o = e as Record<string, unknown>
      const title = asText(o.title).trim()
      if (title) out.push({ title, content: asText(o.content).trim() })
    }
  }
  return out
}

// Best effort: neither the answer nor a failure matters to the caller.
export async function persistTitles(projectCode: string, titles: TitleItem[]): Promise<void> {
  if (!projectCode || !Array.isArray(titles) || titles.length === 0) return
  try {
    await apiRequest('POST', '/desktop/project/saveTitles', { project_code: projectCode, titles, append: true })
  } catch {
    // ignored
  }
}

export async function generateTitles(o: {
  projectCode: string
  sceneText: string
  onDelta?: (titles: string[]) => void
  signal?: AbortSignal
  silenceMs?: number
}): Promise<TitlesResult> {
  if (!o.sceneText || o.sceneText.trim() === '') return { success: false, error: '场景剧情为空', insufficientTokens: false }
  const r = await streamAiRequest(
    STREAM_FLOWS.titles,
    { scene_text: o.sceneText },
    {
      onDelta: (_piece, text) => {
        const titles = extractTitleMembers(text)
        if (titles.length > 0) o.onDelta?.(titles)
      },
    },
    { signal: o.signal, silenceMs: o.silenceMs },
  )
  if (!r.success) return { success: false, error: r.error, insufficientTokens: r.insufficientTokens }
  const answer = r.fullText
  if (answer.trim() === '') return { success: false, error: '模型未返回有效内容', insufficientTokens: false }
  let parsed: unknown
  try {
    parsed = JSON.parse(answer)
  } catch {
    return { success: false, error: '标题解析失败，原始内容：' + answer.slice(0, 200), insufficientTokens: false }
  }
  const titles = titleItemsOf(parsed)
  if (titles.length === 0) return { success: false, error: '模型未返回有效标题', insufficientTokens: false }
  await persistTitles(o.projectCode, titles)
  return { success: true, titles }
}
