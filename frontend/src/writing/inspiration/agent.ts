// The inspiration agent: up to six streamed requests per user message; between them the page
// runs the film tools the answer asked for and sends their results back.
import { ref } from 'vue'
import { streamAiRequest, STREAM_FLOWS, type StreamResult } from '../ai/stream'
import type { Timers } from '../ai/timers'
import { detailForAdd, FilmMemory, movieDetail, searchMovie } from './movieTools'
import { displayText, findCalls, hasCalls, parseOptionBlocks, type InspirationOption, type InspirationTool } from './tokens'

type Rec = Record<string, unknown>

export const MAX_REQUESTS = 6

export interface InspirationToolResult {
  tool: 'movie_search' | 'movie_select' | 'add_to_list'
  query?: string
  tmdb_id?: string
  result: string
}

export interface InspirationChat {
  messages: { role: string; content: string }[]
  onReady?: () => void
  onDelta?: (piece: string, display: string, raw: string) => void
  onError?: (text: string) => void
  onDone?: () => void
  onToolStart?: (kind: InspirationTool, label: string) => void
  onToolEnd?: (kind: InspirationTool, label: string, ok: boolean) => void
  onRoundStart?: () => void
  onRoundEnd?: (raw: string) => void
  onAddToList?: (detail: Rec, query: string) => void | Promise<void>
  onOptions?: (options: InspirationOption[]) => void
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : ''
}

export function createInspirationAgent(options: { timers?: Timers; silenceMs?: number } = {}) {
  const isGenerating = ref(false)
  // Each run has its own flag and controller: a run cancelled by picking another conversation
  // must stay cancelled when the next run starts.
  let current: { cancelled: boolean; controller: AbortController | null } | null = null

  function cancel(): void {
    if (current) {
      current.cancelled = true
      current.controller?.abort()
    }
    current = null
    isGenerating.value = false
  }

  async function request(
    run: { controller: AbortController | null },
    o: InspirationChat,
    messages: Rec[],
    toolResults: InspirationToolResult[],
  ): Promise<StreamResult> {
    const controller = new AbortController()
    run.controller = controller
    let raw = ''
    try {
      return await streamAiRequest(
        STREAM_FLOWS.inspiration,
        { messages, tool_results: toolResults },
        {
          onReady: o.onReady,
          onError: o.onError,
          onDelta: (piece) => {
            raw += piece
            o.onDelta?.(piece, displayText(raw), raw)
          },
        },
        { signal: controller.signal, timers: options.timers, silenceMs: options.silenceMs },
      )
    } finally {
      run.controller = null
    }
  }

  async function chat(o: InspirationChat): Promise<{ success: boolean; cancelled: boolean }> {
    cancel()
    const run = { cancelled: false, controller: null as AbortController | null }
    current = run
    isGenerating.value = true
    const messages: Rec[] = o.messages.map((m) => ({ role: m.role, content: m.content }))
    const toolResults: InspirationToolResult[] = []
    const memory = new FilmMemory()
    try {
      for (let round = 0; round < MAX_REQUESTS && !run.cancelled; round++) {
        if (round > 0) o.onRoundStart?.()
        const r = await request(run, o, messages, toolResults)
        if (!r.success || run.cancelled) return { success: false, cancelled: run.cancelled }
        const raw = r.fullText
        o.onRoundEnd?.(raw)
        const calls = findCalls(raw)
        if (!hasCalls(calls)) {
          const opts = parseOptionBlocks(raw)
          if (opts.length > 0) o.onOptions?.(opts)
          break
        }
        messages.push({ role: 'assistant', content: raw })
        for (const query of calls.search) {
          if (run.cancelled) break
          o.onToolStart?.('search', query)
          const s = await searchMovie(query)
          for (const c of s.candidates) memory.remember(c)
          if (s.detail) memory.cacheDetail(query, s.detail)
          toolResults.push({ tool: 'movie_search', query, result: s.text })
          o.onToolEnd?.('search', query, s.ok)
        }
        for (const id of calls.select) {
          if (run.cancelled) break
          const query = memory.queryOf.get(id) ?? ''
          const label = query || `#${id}`
          o.onToolStart?.('select', label)
          const d = await movieDetail(query, id)
          if (d.detail && query) memory.cache(query, d.detail)
          toolResults.push({ tool: 'movie_select', tmdb_id: id, result: d.text })
          o.onToolEnd?.('select', label, !!d.detail)
        }
        for (const query of calls.add) {
          if (run.cancelled) break
          o.onToolStart?.('add', query)
          const detail = await detailForAdd(query, memory)
          if (detail) await o.onAddToList?.(detail, query)
          const title = detail ? text(detail.title) || query : query
          toolResults.push({
            tool: 'add_to_list',
            query,
            result: detail ? `已将《${title}》加入选片列表` : `无法获取《${query}》的资料，加入失败`,
          })
          o.onToolEnd?.('add', query, !!detail)
        }
      }
      return { success: !run.cancelled, cancelled: run.cancelled }
    } finally {
      o.onDone?.()
      if (current === run) {
        current = null
        isGenerating.value = false
      }
    }
  }

  return { chat, cancel, isGenerating }
}
