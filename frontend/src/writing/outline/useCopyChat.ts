// The outline screen's chat with the copywriting agent: bubbles, the agent history and the
// previous run's tool results; copies the agent writes become versions.
import { ref } from 'vue'
import { callApp } from '../../bridge'
import { errorText, readFailedText, readStore } from '../../shell/answers'
import { createCopywritingAgent, type ToolResult } from '../agent'
import { loadRoleMap, persistTitles, withPartial } from '../ai'
import { bubble, chatJsonOf, historyEntryOf, historyFromBubbles, readChat, THINKING, toolCard, toolSummary, type CopyBubble, type HistoryMessage } from './copyChat'
import type { useCopyVersions } from './useCopyVersions'

type Versions = ReturnType<typeof useCopyVersions>

export interface ChatDeps {
  projectCode: () => string
  projectDir: () => string
  versions: Versions
  toast: { success(m: string): void; error(m: string): void; warn?(m: string): void }
}

const TOOL_STATUS_SILENT = new Set(['generate_script', 'generate_titles'])
const SUMMARY_WHILE_RUNNING = new Set(['generate_script', 'generate_titles', 'generate_music'])

export function useCopyChat(d: ChatDeps) {
  const bubbles = ref<CopyBubble[]>([])
  const history = ref<HistoryMessage[]>([])
  const toolResults = ref<ToolResult[]>([])
  const agent = createCopywritingAgent()
  const busy = agent.isGenerating

  const chatJson = () => chatJsonOf(bubbles.value, history.value)

  function clear(): void {
    bubbles.value = []
    history.value = []
    toolResults.value = []
  }

  // The project's stored chat could not be read: what is shown now is not saved over it.
  let storedUnreadable = false

  async function saveChat(): Promise<void> {
    const dir = d.projectDir()
    if (!dir || storedUnreadable) return
    try {
      await callApp('SaveCopywritingChat', dir, chatJson())
    } catch {
      // best effort
    }
  }

  async function loadChat(): Promise<void> {
    const dir = d.projectDir()
    if (!dir) return
    const read = await readStore('LoadCopywritingChat', dir)
    storedUnreadable = !read.ok
    if (!read.ok) {
      d.toast.error(readFailedText('读取对话记录失败', read.error))
      return
    }
    const chat = readChat(read.answer?.chat ?? read.answer)
    if (chat) {
      bubbles.value = chat.bubbles
      history.value = chat.history
    }
  }

  function showVersionChat(index: number | null): void {
    clear()
    const v = index === null ? null : d.versions.versions.value[index]
    const chat = v ? readChat({ chatMessages: v.chatMessages, conversationHistory: v.conversationHistory }) : null
    if (chat) {
      bubbles.value = chat.bubbles
      history.value = chat.history
    }
  }

  const roleMap = () => loadRoleMap(d.projectDir(), (m) => (d.toast.warn ? d.toast.warn(m) : d.toast.error(m)))

  async function send(text: string): Promise<void> {
    const t = text.trim()
    if (busy.value || t === '') return
    if (!d.projectCode()) {
      bubbles.value.push(bubble(false, t))
      d.toast.error('缺少项目标识，无法使用文案助手')
      return
    }
    bubbles.value.push(bubble(false, t))
    history.value.push({ role: 'user', content: t })
    const runBubbles: CopyBubble[] = []
    // what the live bubble showed of its reply: a failure keeps it beneath the warning
    let shown = ''
    const open = () => {
      shown = ''
      const b = bubble(true, THINKING)
      bubbles.value.push(b)
      runBubbles.push(bubbles.value[bubbles.value.length - 1])
    }
    const live = () => runBubbles[runBubbles.length - 1]
    open()
    let savedCopy = false
    let result: Awaited<ReturnType<typeof agent.chat>> | null = null
    try {
      result = await agent.chat({
        projectCode: d.projectCode(),
        chapterIndex: 0,
        messages: [...history.value],
        previousToolResults: [...toolResults.value],
        onDelta: (_p, display) => {
          shown = display
          live().text = display
        },
        onToolStart: (tool, query) => {
          const card = toolCard(tool, 'running', SUMMARY_WHILE_RUNNING.has(tool) ? '生成中…' : '')
          live().toolCalls.push(card)
          if (!TOOL_STATUS_SILENT.has(tool)) live().toolQuery = `${card.label}…`
          void query
        },
        onToolEnd: (tool, _query, res) => {
          const card = [...live().toolCalls].reverse().find((c) => c.name === tool && c.status === 'running')
          live().toolQuery = undefined
          if (!card || tool === 'generate_script') return
          card.status = 'done'
          card.summary = toolSummary(tool, res)
          card.detail = res
        },
        onTitles: (titles) => {
          live().titles = titles
          void persistTitles(d.projectCode(), titles)
        },
        onOptions: (opts) => (live().options = opts.map((o) => ({ ...o, checked: false }))),
        onScriptProgress: (n) => {
          const card = [...live().toolCalls].reverse().find((c) => c.name === 'generate_script' && c.status === 'running')
          if (card) card.summary = `生成中…（已生成 ${n} 字）`
        },
        onScript: async (copyText) => {
          const card = [...live().toolCalls].reverse().find((c) => c.name === 'generate_script') ?? toolCard('generate_script')
          if (!live().toolCalls.includes(card)) live().toolCalls.push(card)
          const saved = await d.versions.saveVersion(copyText, chatJson())
          card.status = 'done'
          if (!saved.ok) {
            // nothing was added to the list: say so instead of the success text
            card.failed = true
            card.summary = '生成失败'
            card.detail = `文案保存失败：${saved.error}`
            d.toast.error(`文案保存失败：${saved.error}`)
            return
          }
          savedCopy = true
          d.versions.current.value = d.versions.versions.value.length - 1
          d.versions.copy.value = copyText
          await d.versions.saveCopyToChapter()
          const stamp = saved.version.timestamp
          card.summary = stamp ? `已生成文案 · ${stamp}` : '已生成文案'
          card.detail = stamp ? `已生成完整文案，版本时间：${stamp}\n已添加到你的文案列表，可在右侧查看。` : '已生成完整文案，已添加到你的文案列表。'
        },
        getLatestScript: () => d.versions.currentVersion()?.content ?? d.versions.copy.value,
        getRoleMap: roleMap,
        onRoundStart: open,
        onRoundEnd: (raw) => (live().rawText = raw),
        onError: (e) => (live().text = withPartial(`⚠ ${e}`, shown)),
      })
      if (result.success) {
        if ('toolResults' in result) toolResults.value = result.toolResults
        for (const b of runBubbles) {
          const h = historyEntryOf(b)
          if (h) history.value.push(h)
        }
      } else if (result.error) {
        for (const b of runBubbles) if (b.text === THINKING || b.text === '') b.text = result.error.startsWith('⚠') ? result.error : `⚠ ${result.error}`
        // a copy or titles card still running was cut with its reply: nothing of it was kept
        for (const b of runBubbles) {
          for (const card of b.toolCalls) {
            if (card.status !== 'running') continue
            Object.assign(card, { status: 'done', failed: true, summary: '生成失败', detail: result.error })
          }
        }
      } else {
        const b = live()
        b.text = b.text && b.text !== THINKING ? `${b.text}\n\n[已终止生成]` : '已终止生成'
        d.toast.error('已终止生成')
      }
    } catch (e) {
      live().text = `文案助手异常：${errorText(e)}`
    } finally {
      for (const b of runBubbles) b.toolQuery = undefined
      await saveChat()
      if (savedCopy) await d.versions.updateVersionChat(chatJson(), d.versions.versions.value.length - 1)
      else await d.versions.updateVersionChat(chatJson())
    }
  }

  async function resetChat(): Promise<void> {
    if (busy.value) return
    clear()
    await saveChat()
    await d.versions.updateVersionChat(chatJson())
  }

  // The user bubble at i with the assistant bubbles after it, or the one reply.
  function deletionSpan(i: number): number {
    const b = bubbles.value[i]
    if (!b || b.isAi) return 1
    let n = 1
    while (bubbles.value[i + n]?.isAi) n++
    return n
  }

  async function deleteBubbles(i: number, count: number): Promise<void> {
    bubbles.value.splice(i, count)
    history.value = historyFromBubbles(bubbles.value)
    toolResults.value = []
    await saveChat()
    await d.versions.updateVersionChat(chatJson())
  }

  return { bubbles, history, toolResults, busy, agent, chatJson, clear, saveChat, loadChat, showVersionChat, send, resetChat, deletionSpan, deleteBubbles }
}
