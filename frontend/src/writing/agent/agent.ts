// The copywriting agent: one user message starts a run of up to six streamed rounds with the
// back end's writing assistant; between rounds the page runs the tools the assistant asked for
// and sends their results back.
import { ref } from 'vue'
import type { RoleMap } from '../ai/roleCodes'
import { streamAiRequest, STREAM_FLOWS, type StreamResult } from '../ai/stream'
import type { Timers } from '../ai/timers'
import {
  asksForBrandNewCopy,
  copyProgress,
  displayText,
  dropKnownCalls,
  findToolCalls,
  finishedCopy,
  parseOptions,
  parseTitles,
  SCRIPT_START,
  supplementedCalls,
  TITLES_START,
  type ChatMessage,
  type ChoiceOption,
  type TitleSuggestion,
  type ToolCall,
  type ToolName,
  type ToolResult,
} from './replyText'
import { generateMusic, getMovieInfo, getScenes, getScript, getStyle, type ToolContext } from './tools'

export const MAX_ROUNDS = 6
export const COPY_DONE = '已生成完整文案，已添加到你的文案列表。'
export const SKIPPED_OLD_COPY =
  '用户要求从头创作文案，已跳过读取老文案。请直接用 {{SCRIPT_START}}...{{SCRIPT_END}} 标记基于讨论方向和分镜结构生成全新文案，不要参考老文案。'
// Each music call starts a paid job on the back end: one per run.
export const MUSIC_ALREADY_SUBMITTED = '本轮已提交过配乐任务，未重复提交。'

const TOOL_ORDER: ToolName[] = ['get_script', 'get_scenes', 'get_movie_info', 'get_style', 'generate_music']

export interface ChatRequest {
  projectCode: string
  chapterIndex: unknown
  messages: ChatMessage[]
  previousToolResults?: ToolResult[]
  onReady?: () => void
  onDelta?: (piece: string, displayText: string) => void
  onError?: (text: string) => void
  onDone?: () => void
  onToolStart?: (tool: string, query: string) => void
  onToolEnd?: (tool: string, query: string, result: string) => void
  onRoundStart?: () => void
  onRoundEnd?: (replyText: string) => void
  onTitles?: (titles: TitleSuggestion[]) => void
  onScript?: (copy: string) => void | Promise<void>
  onScriptProgress?: (characters: number) => void
  onOptions?: (options: ChoiceOption[]) => void
  getLatestScript?: () => unknown
  getRoleMap?: () => RoleMap | Promise<RoleMap>
}

export type ChatResult = (StreamResult & { toolResults: ToolResult[] }) | StreamResult

export interface AgentOptions {
  timers?: Timers
  silenceMs?: number
}

export function createCopywritingAgent(options: AgentOptions = {}) {
  const isGenerating = ref(false)
  let stopped = false
  let controller: AbortController | null = null

  function cancel(): void {
    stopped = true
    controller?.abort()
  }

  async function runTool(call: ToolCall, ctx: ToolContext, skipOldCopy: boolean, music: { submitted: boolean }) {
    switch (call.tool) {
      case 'get_script':
        return skipOldCopy ? SKIPPED_OLD_COPY : getScript(ctx)
      case 'get_scenes':
        return getScenes(ctx)
      case 'get_movie_info':
        return getMovieInfo(ctx)
      case 'get_style':
        return getStyle(ctx)
      case 'generate_music':
        if (music.submitted) return MUSIC_ALREADY_SUBMITTED
        music.submitted = true
        return generateMusic(ctx, call.query)
    }
  }

  async function round(o: ChatRequest, messages: ChatMessage[], toolResults: ToolResult[]): Promise<StreamResult> {
    let reply = ''
    let copyStarted = false
    let titlesStarted = false
    controller = new AbortController()
    try {
      return await streamAiRequest(
        STREAM_FLOWS.agent,
        { project_code: o.projectCode, chapter_index: o.chapterIndex, messages, tool_results: toolResults },
        {
          onReady: o.onReady,
          onError: o.onError,
          onDelta: (piece) => {
            reply += piece
            if (!copyStarted && reply.includes(SCRIPT_START)) {
              copyStarted = true
              o.onToolStart?.('generate_script', '')
            }
            if (!titlesStarted && reply.includes(TITLES_START)) {
              titlesStarted = true
              o.onToolStart?.('generate_titles', '')
            }
            if (copyStarted) o.onScriptProgress?.(copyProgress(reply) ?? 0)
            o.onDelta?.(piece, displayText(reply))
          },
        },
        { signal: controller.signal, timers: options.timers, silenceMs: options.silenceMs },
      )
    } finally {
      controller = null
    }
  }

  async function chat(o: ChatRequest): Promise<ChatResult> {
    stopped = false
    isGenerating.value = true
    const fresh = !o.messages.some((m) => m?.role === 'assistant')
    const messages = [...o.messages]
    const toolResults = [...(o.previousToolResults ?? [])]
    const music = { submitted: false }
    const ctx: ToolContext = {
      projectCode: o.projectCode,
      getLatestScript: o.getLatestScript,
      getRoleMap: o.getRoleMap,
      isStopped: () => stopped,
      timers: options.timers,
    }
    try {
      for (let n = 0; n < MAX_ROUNDS && !stopped; n++) {
        if (n > 0) o.onRoundStart?.()
        const r = await round(o, messages, toolResults)
        if (!r.success) {
          o.onDone?.()
          return r
        }
        const reply = r.fullText
        o.onRoundEnd?.(reply)
        let calls = [...findToolCalls(reply), ...supplementedCalls(reply, n === 0 && fresh)]
        calls = dropKnownCalls(calls, toolResults)

        const choices = parseOptions(reply)
        if (choices.length > 0) o.onOptions?.(choices)
        const copy = finishedCopy(reply)
        if (copy !== null) {
          o.onToolEnd?.('generate_script', '', COPY_DONE)
          await o.onScript?.(copy)
        }
        const titles = parseTitles(reply)
        if (titles.length > 0) {
          o.onToolEnd?.('generate_titles', '', `已生成 ${titles.length} 个爆款标题候选，已添加到你的标题卡片。`)
          o.onTitles?.(titles)
        }
        if (calls.length === 0) {
          o.onDone?.()
          return { ...r, toolResults }
        }
        messages.push({ role: 'assistant', content: reply })
        const skipOldCopy = asksForBrandNewCopy(messages)
        for (const tool of TOOL_ORDER) {
          for (const call of calls.filter((c) => c.tool === tool)) {
            if (stopped) break
            o.onToolStart?.(call.tool, call.query)
            const result = await runTool(call, ctx, skipOldCopy, music)
            toolResults.push({ tool: call.tool, query: call.query, result })
            o.onToolEnd?.(call.tool, call.query, result)
          }
        }
      }
      o.onDone?.()
      return { success: true, fullText: '', modelLabel: '', insufficientTokens: false, toolResults }
    } finally {
      isGenerating.value = false
    }
  }

  return { chat, cancel, isGenerating }
}
