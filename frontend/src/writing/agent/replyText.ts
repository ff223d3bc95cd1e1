// What the copywriting agent reads in a reply of the assistant: tool tokens, a finished copy,
// title suggestions and choice options, what the chat bubble shows while the reply streams, and
// the wording rules that add tool calls the assistant announced in words only.

export type ToolName = 'get_scenes' | 'get_movie_info' | 'get_style' | 'get_script' | 'generate_music'

export interface ToolCall {
  tool: ToolName
  query: string
  supplemented?: boolean // added by the wording rules
}

export interface ToolResult {
  tool: string
  query: string
  result: string
}

export interface TitleSuggestion {
  title: string
  content: string
}

export interface ChoiceOption {
  group: number
  groupTitle: string
  mode: 'single' | 'multi'
  title: string
  desc: string
}

export interface ChatMessage {
  role: string
  content: string
}

export const SCRIPT_START = '{{SCRIPT_START}}'
export const SCRIPT_END = '{{SCRIPT_END}}'
export const TITLES_START = '{{TITLES_START}}'
export const TITLES_END = '{{TITLES_END}}'
export const END_OPTIONS = '{{END_OPTIONS}}'
export const SCRIPT_SLOT = 'SCRIPT_TOOL_SLOT'
export const TITLES_SLOT = 'TITLES_TOOL_SLOT'

const READ_TOKENS: [string, ToolName][] = [
  ['{{GET_SCENES}}', 'get_scenes'],
  ['{{GET_MOVIE_INFO}}', 'get_movie_info'],
  ['{{GET_STYLE}}', 'get_style'],
  ['{{GET_SCRIPT}}', 'get_script'],
]
const MUSIC_OPEN = '{{GENERATE_MUSIC|'
// Where a half-written tool token would begin: the bubble never shows from there on.
const TOOL_TOKEN_HEADS = ['{{GET_SCENES', '{{GET_MOVIE_INFO', '{{GET_STYLE', '{{GET_SCRIPT', '{{GENERATE_MUSIC']

const OPTIONS_BLOCK = /\{\{OPTIONS(?:\|(single|multi))?\}\}([\s\S]*?)\{\{END_OPTIONS\}\}/g
const OPTIONS_TOKEN = /\{\{OPTIONS(?:\|(?:single|multi))?\}\}/g

function includesAny(text: string, phrases: readonly string[]): boolean {
  return phrases.some((p) => text.includes(p))
}

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
}

function alt(phrases: readonly string[]): string {
  return `(?:${phrases.map(escapeRegExp).join('|')})`
}

// One of `first`, then within `gap` characters one of `second` (and so on for further pairs).
function near(...parts: (readonly string[] | number)[]): RegExp {
  let src = ''
  for (const p of parts) src += typeof p === 'number' ? `[\\s\\S]{0,${p}}?` : alt(p)
  return new RegExp(src, 'u')
}

function endsWithQuestion(text: string): boolean {
  const t = text.trimEnd()
  return t.endsWith('?') || t.endsWith('？')
}

// ---- tokens -------------------------------------------------------------------------------

// Every tool token of the reply, each occurrence once, in the order they stand.
export function findToolCalls(reply: string): ToolCall[] {
  const found: { at: number; call: ToolCall }[] = []
  for (const [token, tool] of READ_TOKENS) {
    for (let at = reply.indexOf(token); at >= 0; at = reply.indexOf(token, at + token.length)) {
      found.push({ at, call: { tool, query: '' } })
    }
  }
  for (let at = reply.indexOf(MUSIC_OPEN); at >= 0; at = reply.indexOf(MUSIC_OPEN, at + 1)) {
    const close = reply.indexOf('}}', at + MUSIC_OPEN.length)
    if (close < 0) break
    const prompt = reply.slice(at + MUSIC_OPEN.length, close).trim()
    if (prompt) found.push({ at, call: { tool: 'generate_music', query: prompt } })
  }
  return found.sort((a, b) => a.at - b.at).map((f) => f.call)
}

// The text of the first complete copy block, trimmed; null when there is none or it is blank.
export function finishedCopy(reply: string): string | null {
  const start = reply.indexOf(SCRIPT_START)
  if (start < 0) return null
  const end = reply.indexOf(SCRIPT_END, start + SCRIPT_START.length)
  if (end < 0) return null
  const copy = reply.slice(start + SCRIPT_START.length, end).trim()
  return copy === '' ? null : copy
}

// How many characters at the end of `text` begin `token` (from "{{" on): a token still arriving.
function partialTokenAtEnd(text: string, token: string): number {
  for (let len = token.length - 1; len >= 2; len--) if (text.endsWith(token.slice(0, len))) return len
  return 0
}

// Characters other than white space written into the copy so far.
export function copyProgress(reply: string): number | null {
  const start = reply.indexOf(SCRIPT_START)
  if (start < 0) return null
  const from = start + SCRIPT_START.length
  const end = reply.indexOf(SCRIPT_END, from)
  let body = reply.slice(from, end < 0 ? undefined : end)
  if (end < 0) body = body.slice(0, body.length - partialTokenAtEnd(body, SCRIPT_END))
  let n = 0
  for (const ch of body) if (!/\s/u.test(ch)) n++
  return n
}

// The title suggestions of the first titles block: "标题——说明" lines, split at the last "——".
export function parseTitles(reply: string): TitleSuggestion[] {
  const start = reply.indexOf(TITLES_START)
  if (start < 0) return []
  const end = reply.indexOf(TITLES_END, start + TITLES_START.length)
  if (end < 0) return []
  const out: TitleSuggestion[] = []
  for (const raw of reply.slice(start + TITLES_START.length, end).trim().split('\n')) {
    const line = raw.trim().replace(/^[0-9]+[.、]\s*/u, '')
    if (!line) continue
    const at = line.lastIndexOf('——')
    if (at <= 0) continue
    const title = line.slice(0, at).trimEnd()
    const content = line.slice(at + 2).trimStart()
    if (title && content) out.push({ title, content })
  }
  return out
}

const NUMBERED = /^[0-9]+[.、]\s*(.+)$/u
const BOLD = /^\*\*(.+)\*\*$/u

function groupTitleBefore(text: string): string {
  const lines = text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '')
  for (let i = lines.length - 1; i >= 0; i--) {
    const numbered = NUMBERED.exec(lines[i])
    if (numbered) return numbered[1]
    const bold = BOLD.exec(lines[i])
    if (bold) return bold[1].replace(/^[0-9]+[.、]\s*/u, '')
  }
  return ''
}

function optionOf(line: string): { title: string; desc: string } {
  const colon = /^(.+?)\s*[:：]\s*(.+)$/u.exec(line)
  if (colon) return { title: colon[1], desc: colon[2] }
  const dash = /^(.+?)\s+[-—]\s+(.+)$/u.exec(line)
  if (dash) return { title: dash[1], desc: dash[2] }
  return { title: line, desc: '' }
}

// Every complete options block, numbered from 0, flattened into one list of options.
export function parseOptions(reply: string): ChoiceOption[] {
  const out: ChoiceOption[] = []
  let group = 0
  for (const m of reply.matchAll(OPTIONS_BLOCK)) {
    const mode = m[1] === 'single' ? 'single' : 'multi'
    const groupTitle = groupTitleBefore(reply.slice(0, m.index))
    for (const raw of m[2].split('\n')) {
      const line = raw.trim()
      if (line) out.push({ group, groupTitle, mode, ...optionOf(line) })
    }
    group++
  }
  return out
}

function replaceBlock(text: string, start: string, end: string, slot: string): string {
  let out = ''
  let rest = text
  for (;;) {
    const s = rest.indexOf(start)
    if (s < 0) break
    const e = rest.indexOf(end, s + start.length)
    out += rest.slice(0, s) + slot
    if (e < 0) {
      rest = ''
      break
    }
    rest = rest.slice(e + end.length)
  }
  return (out + rest).split(end).join('')
}

// What the chat bubble shows of a reply, also while it is still arriving.
export function displayText(reply: string): string {
  let t = reply.replace(OPTIONS_BLOCK, '').replace(OPTIONS_TOKEN, '').split(END_OPTIONS).join('')
  t = replaceBlock(t, SCRIPT_START, SCRIPT_END, SCRIPT_SLOT)
  t = replaceBlock(t, TITLES_START, TITLES_END, TITLES_SLOT)
  let cut = t.length
  for (const head of TOOL_TOKEN_HEADS) {
    const at = t.indexOf(head)
    if (at >= 0 && at < cut) cut = at
  }
  // A token still being written at the end ("{{GET_SC") is cut as well.
  for (const head of TOOL_TOKEN_HEADS) {
    const len = partialTokenAtEnd(t, head)
    if (len > 0) cut = Math.min(cut, t.length - len)
  }
  return t.slice(0, cut).trimEnd()
}

// ---- wording rules ------------------------------------------------------------------------

const NEW_COPY_PHRASES = ['从头创作', '从头开始', '重新生成', '全新文案', '新文案', '全新一篇', '重新写一篇', '从零开始', '创作为新', '全新创作', '全新解说']

const SCRIPT_ALREADY_READ = ['都拿到了', '已拿到', '已经拿到', '已读取', '已经读取', '已获取', '已经获取', '拿到了', '读过了', '已经看过', '已经分析过', '已经对照过', '已分析', '已对照', '都读到了', '都获取了', '文案已', '拿到了文案', '读到了']
const SCRIPT_WRITING_ANEW = [...NEW_COPY_PHRASES, '生成一篇', '写一篇', '创作一篇', '帮我写解说', '帮我写文案', '写解说文案', '生成解说文案', '创作解说文案', '写一篇解说', '生成文案', '创作文案', '帮我生成', '帮我写', '给我写', '给我生成']
const SCRIPT_GATHERING = ['拉取项目资料', '拉取资料', '整体框架']
const SCRIPT_GATHERING_PATTERNS = [/梳理[\s\S]*框架/u, /查一下[\s\S]*资料[\s\S]*项目配置/u, /资料和[\s\S]*项目配置/u, /项目资料[\s\S]*项目配置/u]
const SCRIPT_ANNOUNCED = near(['让我', '我来', '我先', '这就', '现在', '马上', '我读', '我查', '我来看', '我来读', '帮你看', '帮你读'], 15, ['读取', '查一下', '查看', '核实', '获取', '看看', '看一下', '读一下'])
const SCRIPT_WORDS = ['文案', '脚本', '解说词', '当前文案', '已有文案', '现有文案', '正文']

const INFO_ALREADY_READ = ['已查询', '已经查询', '已获取', '已经获取', '查到了', '拿到了资料', '查过了', '已经看过资料', '资料已', '读到了资料', '资料都拿到', '资料都获取', '资料都读到', '都拿到了资料', '都拿到了', '资料已经拿到', '资料已经获取', '资料已经读到']
const INFO_QUESTIONS = ['谁导演', '导演是谁', '是谁导演', '有哪些演员', '主演是谁', '是谁演的', '主演有哪些', '是哪部片子', '是哪部电影', '片名是什么', '叫什么名字', '哪一年', 'tagline是什么', '宣传语是什么']
const INFO_PATTERNS = [/能不能告诉我[\s\S]*电影/u, /介绍一下[\s\S]*电影/u, /介绍一下[\s\S]*剧情/u, /这部片子[\s\S]*什么/u, /上映[\s\S]*什么时候/u]

const SCENES_ALREADY_READ = ['已查询', '已经查询', '已获取', '已经获取', '拿到了分镜', '查过分镜', '已经看过分镜', '分镜已', '读到了分镜', '已经分析过分镜', '已经对照过分镜', '分镜都拿到', '分镜都获取', '分镜都读到', '都拿到了分镜', '都拿到了', '分镜已经拿到', '分镜已经获取', '分镜已经读到', '资料都拿到', '资料都获取']
const SCENES_ANNOUNCED = near(['先让我', '我先', '我来', '这就', '现在'], 15, ['了解', '查', '查看', '获取', '拉取', '读取'], 10, ['片子', '项目', '资料', '结构', '分镜', '场景'])
const SCENES_WORDS = ['分镜结构', '分镜数据', '分镜点阵', '场景结构', '场景列表', '画面结构', '场景划分', '故事板', 'storyboard']

function announcesReadingTheCopy(reply: string): boolean {
  if (reply.includes('{{GET_SCRIPT}}') || endsWithQuestion(reply)) return false
  if (includesAny(reply, SCRIPT_ALREADY_READ) || includesAny(reply, SCRIPT_WRITING_ANEW)) return false
  if (includesAny(reply, SCRIPT_GATHERING) || SCRIPT_GATHERING_PATTERNS.some((p) => p.test(reply))) return false
  return SCRIPT_ANNOUNCED.test(reply) && includesAny(reply, SCRIPT_WORDS)
}

function asksForFilmDetails(reply: string, firstOfFresh: boolean): boolean {
  if (reply.includes('{{GET_MOVIE_INFO}}')) return false
  if (firstOfFresh) return true
  if (endsWithQuestion(reply) || includesAny(reply, INFO_ALREADY_READ)) return false
  return includesAny(reply, INFO_QUESTIONS) || INFO_PATTERNS.some((p) => p.test(reply))
}

function asksForScenes(reply: string, firstOfFresh: boolean): boolean {
  if (reply.includes('{{GET_SCENES}}')) return false
  if (firstOfFresh) return true
  if (endsWithQuestion(reply) || includesAny(reply, SCENES_ALREADY_READ)) return false
  return SCENES_ANNOUNCED.test(reply) || includesAny(reply, SCENES_WORDS)
}

// The calls the wording of a reply adds to its tokens. `firstOfFresh`: round 0 of a conversation
// that has no assistant message yet.
export function supplementedCalls(reply: string, firstOfFresh: boolean): ToolCall[] {
  const out: ToolCall[] = []
  if (announcesReadingTheCopy(reply)) out.push({ tool: 'get_script', query: '', supplemented: true })
  if (asksForFilmDetails(reply, firstOfFresh)) out.push({ tool: 'get_movie_info', query: '', supplemented: true })
  if (asksForScenes(reply, firstOfFresh)) out.push({ tool: 'get_scenes', query: '', supplemented: true })
  return out
}

const ONCE_PER_CONVERSATION: ReadonlySet<string> = new Set(['get_scenes', 'get_movie_info', 'get_style'])

// Reading the scenes, the film's details or the style again gives nothing new.
export function dropKnownCalls(calls: ToolCall[], results: readonly ToolResult[]): ToolCall[] {
  const known = new Set(results.map((r) => r.tool))
  return calls.filter((c) => !(ONCE_PER_CONVERSATION.has(c.tool) && known.has(c.tool)))
}

const NEW_COPY_VERBS = ['生成', '写', '创作', '给我写', '帮我写', '帮我生成', '给我生成', '来一篇', '写一篇', '生成一篇', '创作一篇']
const NEW_COPY_OBJECTS = ['文案', '解说', '解说文案', '解说词']
const NEW_COPY_ASKED = near(NEW_COPY_VERBS, 10, NEW_COPY_OBJECTS)
const REVISING = ['精简', '修改', '改一下', '改改', '优化', '打磨', '调整', '缩减', '字数控制', '开头改', '结尾改', '润色', '提炼金句', '优化节奏', '加强', '减弱', '提升']

// Does the user's last message ask for a copy written from nothing?
export function asksForBrandNewCopy(messages: readonly ChatMessage[]): boolean {
  let last = ''
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i]?.role === 'user') {
      last = typeof messages[i].content === 'string' ? messages[i].content : ''
      break
    }
  }
  if (includesAny(last, NEW_COPY_PHRASES)) return true
  return NEW_COPY_ASKED.test(last) && !includesAny(last, REVISING)
}
