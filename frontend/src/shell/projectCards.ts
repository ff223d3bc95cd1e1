// The home page's arithmetic and texts: the card strip's order, placeholders and age texts, the
// project kinds, the selected project's facts and progress. Pure functions, tested by tables.
import { defaultSelectedProject, type SelectedProject } from './settings'
import { numberOf, textOf } from './answers'

export const CARD_WIDTH = 120
export const CARD_HEIGHT = 160
export const CARD_GAP = 14
export const CARD_ROW_GAP = 8

export const CARD_COLORS = ['#617581', '#F18C32', '#68A3EF', '#7A3D52', '#ED4FD2', '#16D6C0', '#F2A43A', '#8B5CF6'] as const

export interface ProjectKind {
  kind: string
  cardLabel: string
  createTitle: string
  creatable: boolean
  createName: string
  description: string
}

export const PROJECT_KINDS: readonly ProjectKind[] = [
  {
    kind: 'movie',
    cardLabel: '电影解说',
    createTitle: '电影解说项目',
    creatable: true,
    createName: '电影解说',
    description: '适合对院线大片及微电影进行深度剖析。支持点阵分镜拆解、高潮爆点智能提纯，并自动生成影评式配音文案。',
  },
  {
    kind: 'tv',
    cardLabel: '电视剧解说',
    createTitle: '电视剧解说项目',
    creatable: false,
    createName: '电视剧解说',
    description: '针对多集连续剧提供全自动打包解说方案。支持跨集剧情连贯性追踪，多声线AI旁白演绎及章节导引设计。',
  },
  {
    kind: 'video',
    cardLabel: '视频翻译',
    createTitle: '视频解说/翻译',
    creatable: false,
    createName: '视频解说/翻译',
    description: '聚焦跨国视频本地化译制与跨语种翻译。搭载人声克隆高还原音色合并，以及自适应时间轴字幕对齐。',
  },
]

// The card label of a kind; any other kind shows its own text, an empty one "未分类".
export function kindLabel(kind: unknown): string {
  const k = typeof kind === 'string' ? kind : kind === null || kind === undefined ? '' : String(kind)
  const known = PROJECT_KINDS.find((p) => p.kind === k)
  if (known) return known.cardLabel
  return k === '' ? '未分类' : k
}

// The label the home page gives a project it selects by itself: an empty kind has none.
export function selectionLabel(kind: unknown): string {
  const k = typeof kind === 'string' ? kind : kind === null || kind === undefined ? '' : String(kind)
  return k === '' ? '' : kindLabel(k)
}

export function cardColor(position: number): string {
  const n = CARD_COLORS.length
  return CARD_COLORS[((position % n) + n) % n]
}

// ---- project list ----

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type ProjectListItem = Record<string, any>

// Recently opened projects first (ids compared as text, each once, unknown ones skipped), then
// the others in the back end's order.
export function orderProjects(list: readonly ProjectListItem[], recentIds: readonly unknown[]): ProjectListItem[] {
  const byId = new Map<string, ProjectListItem>()
  for (const p of list) {
    const k = String(p?.id)
    if (!byId.has(k)) byId.set(k, p)
  }
  const taken = new Set<ProjectListItem>()
  const out: ProjectListItem[] = []
  for (const id of recentIds) {
    const p = byId.get(String(id))
    if (p && !taken.has(p)) {
      taken.add(p)
      out.push(p)
    }
  }
  for (const p of list) {
    if (!taken.has(p)) {
      taken.add(p)
      out.push(p)
    }
  }
  return out
}

export interface CardView {
  id: unknown
  title: string
  owner: string
  meta: string
  color: string
  image: string
}

export function cardOf(p: ProjectListItem, position: number, now: Date = new Date()): CardView {
  const name = textOf(p.project_name)
  const time = textOf(p.update_time) || textOf(p.create_time)
  return {
    id: p.id,
    title: name || '未命名项目',
    owner: kindLabel(p.project_type),
    meta: ageText(time, now),
    color: cardColor(position),
    image: textOf(p.cover_image) || textOf(p.first_still),
  }
}

// ---- time texts ----

// The back end writes "2025-03-07 14:03:22" in local time; an ISO text with a zone is read as such.
export function parseBackendTime(t: string): Date | null {
  const s = t.trim()
  if (!s) return null
  const m = /^(\d{4})[-/](\d{1,2})[-/](\d{1,2})(?:[ T](\d{1,2}):(\d{1,2})(?::(\d{1,2})(?:\.\d+)?)?)?$/.exec(s)
  if (m) {
    const [y, mo, d, h, mi, se] = m.slice(1).map((x) => (x === undefined ? 0 : Number(x)))
    const date = new Date(y, mo - 1, d, h, mi, se)
    if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null
    return date
  }
  if (/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})$/.test(s)) {
    const ms = Date.parse(s)
    return Number.isNaN(ms) ? null : new Date(ms)
  }
  return null
}

// "刚刚", "N分钟前", "N小时前", "N天前", else the local date as 2025/3/7; empty for no time.
export function ageText(t: string, now: Date = new Date()): string {
  const date = parseBackendTime(t ?? '')
  if (!date) return ''
  const secs = (now.getTime() - date.getTime()) / 1000
  if (secs < 60) return '刚刚'
  const mins = Math.floor(secs / 60)
  if (mins < 60) return `${mins}分钟前`
  const hours = Math.floor(mins / 60)
  if (hours < 24) return `${hours}小时前`
  const days = Math.floor(hours / 24)
  if (days < 7) return `${days}天前`
  return `${date.getFullYear()}/${date.getMonth() + 1}/${date.getDate()}`
}

const pad2 = (n: number) => String(n).padStart(2, '0')

// The stage panel's creation time: 2025年03月07日 14:03; a text that does not parse unchanged.
export function stageTimeText(t: string): string {
  const date = parseBackendTime(t ?? '')
  if (!date) return t ?? ''
  return `${date.getFullYear()}年${pad2(date.getMonth() + 1)}月${pad2(date.getDate())}日 ${pad2(date.getHours())}:${pad2(date.getMinutes())}`
}

// ---- the strip's placeholders ----

// Every placeholder needs its width and the gap before it, with projects or without.
export function placeholderCount(rowWidth: number, projectCount: number): number {
  const n = 1 + projectCount + (projectCount > 0 ? 1 : 0)
  const used = n * CARD_WIDTH + (n - 1) * CARD_GAP
  const spare = rowWidth - used
  if (!(spare > 0)) return 0
  return Math.floor(spare / (CARD_WIDTH + CARD_GAP))
}

// ---- the selected project ----

// A list of picture URLs from a list or a JSON text of one; anything else is an empty list.
export function urlList(v: unknown): string[] {
  let list: unknown = v
  if (typeof v === 'string') {
    try {
      list = JSON.parse(v)
    } catch {
      return []
    }
  }
  if (!Array.isArray(list)) return []
  return list.filter((s): s is string => typeof s === 'string' && s.trim() !== '')
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function objectOf(v: unknown): Record<string, any> {
  let o: unknown = v
  if (typeof v === 'string') {
    try {
      o = JSON.parse(v)
    } catch {
      return {}
    }
  }
  return o && typeof o === 'object' && !Array.isArray(o) ? (o as Record<string, unknown>) : {}
}

export function lastPathPart(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  return i >= 0 ? path.slice(i + 1) : path
}

// The record with a new selection's identity and every other field cleared.
export function clearedSelection(id: unknown, title: string, typeLabel: string): SelectedProject {
  return { ...defaultSelectedProject(), id, title: title ?? '', typeLabel: typeLabel ?? '', progress: 0 }
}

// The record with the facts of a project detail laid over it.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function withDetail(rec: SelectedProject, project: Record<string, any>): SelectedProject {
  const out: SelectedProject = { ...rec, stills: [...rec.stills] }
  if (project.project_id !== undefined && project.project_id !== null) out.projectCode = textOf(project.project_id)
  if (project.original_title !== undefined && project.original_title !== null) out.originalTitle = textOf(project.original_title)
  if (project.create_time !== undefined && project.create_time !== null) out.createTime = textOf(project.create_time)
  out.stills = urlList(project.stills)
  out.stillImage = out.stills[0] ?? ''
  const f = objectOf(project.file_info)
  out.fileInfo = textOf(f.original_name)
  out.videoPath = textOf(f.video_path)
  out.videoName = lastPathPart(out.videoPath)
  out.fileDir = textOf(f.path)
  out.fileSize = textOf(f.file_size)
  out.resolution = textOf(f.resolution)
  out.duration = textOf(f.duration)
  return out
}

export interface RoleStatus {
  framesDone: boolean
  rolesDone: boolean
}

// (roles + preprocess + outline + script) / 4, halves rounded up; roles count 100 when frames and
// roles are done, 50 for frames alone.
export function overallProgress(progress: unknown, roles: RoleStatus | null): number {
  const p = progress && typeof progress === 'object' ? (progress as Record<string, unknown>) : {}
  const r = roles?.framesDone ? (roles.rolesDone ? 100 : 50) : 0
  return Math.round((r + numberOf(p.preprocess) + numberOf(p.outline) + numberOf(p.script)) / 4)
}

export function clampPercent(v: unknown): number {
  const n = numberOf(v)
  return Math.min(100, Math.max(0, n))
}

// 项目ID: the code, else "#" and the id padded to four digits, "—" without an id.
export function projectIdText(code: string, id: unknown): string {
  if (code) return code
  if (id === null || id === undefined || id === '') return '—'
  return `#${String(id).padStart(4, '0')}`
}
