// The copy chat's records: bubbles as shown and as stored, the agent history they make, the
// tool cards' labels and summaries, and the topic cards.
import type { ChoiceOption, TitleSuggestion } from '../agent'

type Rec = Record<string, unknown>

export const THINKING = '正在思考中…'

export interface ToolCard {
  name: string
  label: string
  icon: string
  status: 'running' | 'done'
  summary: string
  detail: string
  expanded: boolean
  failed?: boolean
}

export interface CopyBubble {
  isAi: boolean
  text: string
  time: string
  rawText?: string
  toolQuery?: string
  toolCalls: ToolCard[]
  titles: TitleSuggestion[]
  options: (ChoiceOption & { checked: boolean })[]
  suggestions: { text: string; checked: boolean }[]
  suggestionsSubmitted?: boolean
}

export interface HistoryMessage {
  role: string
  content: string
}

export const TOOL_LABELS: Record<string, [string, string]> = {
  get_script: ['读取当前文案', '📄'],
  get_scenes: ['读取分镜数据', '🎬'],
  get_movie_info: ['读取影视资料', '🎥'],
  get_style: ['读取风格配置', '🎨'],
  generate_titles: ['生成爆款标题', '✨'],
  generate_script: ['生成解说文案', '📝'],
  generate_music: ['生成配乐', '🎵'],
  translation: ['翻译文案', '🌐'],
}

export function toolCard(name: string, status: 'running' | 'done' = 'running', summary = ''): ToolCard {
  const [label, icon] = TOOL_LABELS[name] ?? ['工具调用', '🔧']
  return { name, label, icon, status, summary, detail: '', expanded: false }
}

function two(n: number): string {
  return String(n).padStart(2, '0')
}

export function bubbleTime(d = new Date()): string {
  return `${two(d.getFullYear() % 100)}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}

export function bubble(isAi: boolean, text: string): CopyBubble {
  return { isAi, text, time: bubbleTime(), toolCalls: [], titles: [], options: [], suggestions: [] }
}

export function toolSummary(tool: string, result: string): string {
  const r = result ?? ''
  switch (tool) {
    case 'get_scenes': {
      const m = /共\s*(\d+)\s*个场景/.exec(r)
      return m ? `已读取 ${m[1]} 场分镜` : '已读取分镜数据'
    }
    case 'get_script': {
      if (r.includes('还未生成') || r.includes('暂无')) return '暂无文案'
      const m = /共\s*(\d+)\s*章/.exec(r)
      return m ? `已读取 ${m[1]} 章文案` : '已读取当前文案'
    }
    case 'get_movie_info':
      return '已读取影视资料'
    case 'get_style':
      return '已读取风格配置'
    case 'generate_music': {
      // the music tool says "已生成并加入音乐素材库"; "已加入音乐素材库" alone would never match it
      if (r.includes('加入音乐素材库')) {
        const name = /素材名「([^」]*)」/.exec(r)
        const secs = /时长约\s*(\d+)\s*秒/.exec(r)
        return `已生成配乐${name ? `「${name[1]}」` : ''}${secs ? ` ${secs[1]}s` : ''}`
      }
      if (['失败', '超时', '耗时较长', '终止', '出错'].some((w) => r.includes(w))) return '生成失败'
      return '已生成配乐'
    }
    case 'generate_titles': {
      const m = /已生成\s*(\d+)\s*个/.exec(r)
      return m ? `已生成 ${m[1]} 个标题` : '已生成标题'
    }
    case 'generate_script':
      if (r.includes('已生成完整文案') || r.includes('已添加到你的文案列表')) return '已生成文案'
      if (r.includes('失败') || r.includes('出错')) return '生成失败'
      return '已生成文案'
    default:
      if (!r) return '完成'
      return [...r].length > 20 ? `${[...r].slice(0, 20).join('')}…` : r
  }
}

export function storedBubble(b: CopyBubble): Rec {
  const out: Rec = { isAi: b.isAi, text: b.text }
  if (b.rawText) out.rawText = b.rawText
  if (b.titles.length) out.titles = b.titles
  if (b.options.length) out.options = b.options.map((o) => ({ group: o.group ?? 0, groupTitle: o.groupTitle, mode: o.mode ?? 'multi', title: o.title, desc: o.desc, checked: o.checked }))
  if (b.suggestions.length) {
    out.suggestions = b.suggestions.map((s) => ({ text: s.text, checked: s.checked }))
    out.suggestionsSubmitted = !!b.suggestionsSubmitted
  }
  if (b.toolCalls.length) out.toolCalls = b.toolCalls.map((t) => ({ name: t.name, label: t.label, icon: t.icon, status: 'done', summary: t.summary, detail: t.detail }))
  return out
}

function list(v: unknown): Rec[] {
  return Array.isArray(v) ? (v.filter((x) => x && typeof x === 'object') as Rec[]) : []
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

export function bubbleFromStored(r: Rec): CopyBubble {
  return {
    isAi: !!r.isAi,
    text: text(r.text),
    time: text(r.time),
    rawText: typeof r.rawText === 'string' ? r.rawText : undefined,
    titles: list(r.titles).map((t) => ({ title: text(t.title), content: text(t.content) })),
    options: list(r.options).map((o) => ({ group: Number(o.group) || 0, groupTitle: text(o.groupTitle), mode: o.mode === 'single' ? 'single' : 'multi', title: text(o.title), desc: text(o.desc), checked: !!o.checked })),
    suggestions: list(r.suggestions).map((s) => ({ text: text(s.text), checked: !!s.checked })),
    suggestionsSubmitted: !!r.suggestionsSubmitted,
    toolCalls: list(r.toolCalls).map((t) => ({ name: text(t.name), label: text(t.label), icon: text(t.icon), status: 'done', summary: text(t.summary), detail: text(t.detail), expanded: false })),
  }
}

export function chatJsonOf(bubbles: readonly CopyBubble[], history: readonly HistoryMessage[]): string {
  return JSON.stringify({ chatMessages: bubbles.map(storedBubble), conversationHistory: history })
}

// A stored chat: its bubbles and history, or null when it holds no bubbles.
export function readChat(v: unknown): { bubbles: CopyBubble[]; history: HistoryMessage[] } | null {
  let o: unknown = v
  if (typeof v === 'string') {
    try {
      o = JSON.parse(v)
    } catch {
      return null
    }
  }
  if (!o || typeof o !== 'object') return null
  const msgs = (o as Rec).chatMessages
  if (!Array.isArray(msgs) || msgs.length === 0) return null
  const history = list((o as Rec).conversationHistory).map((h) => ({ role: text(h.role), content: text(h.content) }))
  return { bubbles: list(msgs).map(bubbleFromStored), history }
}

export function historyEntryOf(b: CopyBubble): HistoryMessage | null {
  if (!b.isAi) return { role: 'user', content: b.text }
  const content = b.rawText || b.text
  if (content === THINKING || content.startsWith('⚠ ') || content === '') return null
  return { role: 'assistant', content }
}

export function historyFromBubbles(bubbles: readonly CopyBubble[]): HistoryMessage[] {
  return bubbles.map(historyEntryOf).filter(Boolean) as HistoryMessage[]
}

export interface TopicCard {
  icon: string
  text: string
  enable_without_script: 0 | 1
}

export const DEFAULT_TOPICS: TopicCard[] = [
  { icon: '🪝', text: '帮我想几个开头钩子的方向，要能抓住观众注意力', enable_without_script: 1 },
  { icon: '⚡', text: '帮我分析当前文案的节奏，哪些地方可以加快或放慢', enable_without_script: 0 },
  { icon: '💎', text: '帮我从文案中提炼几句有传播力的金句', enable_without_script: 0 },
  { icon: '🎬', text: '我想从头开始创作一篇解说文案，先帮我梳理思路', enable_without_script: 1 },
]

export function topicCardsOf(cards: unknown): TopicCard[] | null {
  const out = list(cards)
    .map((c) => ({ icon: text(c.icon) || '💬', text: text(c.text), enable_without_script: (c.enable_without_script === 0 ? 0 : 1) as 0 | 1 }))
    .filter((c) => c.text !== '')
  return out.length > 0 ? out : null
}

export const QUICK_ACTIONS: [string, string][] = [
  ['优化节奏', '帮我分析当前文案的节奏，哪些地方可以加快或放慢'],
  ['提炼金句', '帮我从文案中提炼几句有传播力的金句'],
  ['设计结尾', '帮我设计一个有升华感的结尾'],
  ['爆款标题', '帮我为这篇解说文案设计几个爆款标题，要有传播力和吸引力'],
  ['生成配乐', '根据这部电影的氛围基调，为我生成一段纯音乐无人声的配乐BGM'],
]

export const LANGUAGES = ['中文', '英语', '日语', '韩语', '印尼语', '西班牙语', '马来语', '俄语', '泰语', '菲律宾语', '越南语', '意大利语', '阿拉伯语', '德语', '墨西哥语', '法语', '葡萄牙语', '繁体中文']

export function hasCjk(s: string): boolean {
  return /[\u3400-\u9fff\uf900-\ufaff]/u.test(s)
}
