// The cover screen's rules that need no screen: the prompt built from the project, the template
// lists, the ratio choice and what one status answer of a cover job means.

type Rec = Record<string, unknown>

export const DEFAULT_RATIOS = ['16:9', '3:2', '4:3', '1:1', '2:3', '9:16']
export const PROMPT_LIMIT = 800

export interface CoverTemplate {
  id: unknown
  title: string
  prompt: string
  image_url: string
  category_id: unknown
}

export interface CoverCategory {
  id: unknown
  name: string
  sort: number
}

function text(v: unknown): string {
  return typeof v === 'string' ? v.trim() : typeof v === 'number' ? String(v) : ''
}

function genresText(v: unknown): string {
  if (Array.isArray(v)) return v.map(text).filter(Boolean).join('、')
  return text(v)
}

export function coverPromptFromProject(p: Rec): string {
  const parts: string[] = []
  const title = text(p.project_name) || text(p.original_title)
  if (title) parts.push('电影感海报，主题：《' + title + '》')
  const genres = genresText(p.genres)
  if (genres) parts.push('风格：' + genres)
  const desc = text(p.original_description) || text(p.tagline)
  // a sentence's own end mark before the joining "，" would read "。，"
  const mood = Array.from(desc).slice(0, 80).join('').replace(/[\s。．.，,、；;！!？?…]+$/u, '')
  if (mood) parts.push('氛围：' + mood)
  parts.push('16:9 构图，高清，质感强烈，适合作为解说视频封面')
  return parts.join('，')
}

// "file_info" is a JSON text or an object; the film is its "video_path", else "path".
export function filmPathOf(fileInfo: unknown): string {
  let info: unknown = fileInfo
  if (typeof info === 'string') {
    try {
      info = JSON.parse(info)
    } catch {
      return ''
    }
  }
  if (!info || typeof info !== 'object') return ''
  const r = info as Rec
  return text(r.video_path) || text(r.path)
}

export function templatesOf(data: unknown): { templates: CoverTemplate[]; categories: CoverCategory[]; ratios: string[] } {
  const d = (data && typeof data === 'object' ? data : {}) as Rec
  const templates = (Array.isArray(d.templates) ? d.templates : [])
    .filter((t): t is Rec => !!t && typeof t === 'object')
    .map((t) => ({ id: t.id, title: text(t.title), prompt: typeof t.prompt === 'string' ? t.prompt : '', image_url: text(t.image_url), category_id: t.category_id }))
  const categories = (Array.isArray(d.categories) ? d.categories : [])
    .filter((c): c is Rec => !!c && typeof c === 'object')
    .map((c) => ({ id: c.id, name: text(c.name), sort: Number(c.sort) || 0 }))
    .sort((a, b) => b.sort - a.sort)
  const ratios = (Array.isArray(d.aspect_ratios) ? d.aspect_ratios : []).map(text).filter(Boolean)
  return { templates, categories, ratios }
}

// The ratio kept after the back end's list arrives.
export function keptRatio(offered: string[], chosen: string): string {
  return offered.length === 0 || offered.includes(chosen) ? chosen : offered[0]
}

export type PollStep =
  | { kind: 'stop' }
  | { kind: 'wait'; status: string; queue: number }
  | { kind: 'done'; url: string }
  | { kind: 'fail'; error: string }
  | { kind: 'canceled' }

// One status answer. An answer without success or data stops following the job.
export function coverPollStep(env: { success?: unknown; data?: unknown }): PollStep {
  if (env.success !== true || !env.data || typeof env.data !== 'object') return { kind: 'stop' }
  const d = env.data as Rec
  const status = text(d.status)
  const queue = typeof d.queue_position === 'number' && Number.isFinite(d.queue_position) ? d.queue_position : 0
  const url = text(d.result_image_url)
  if (status === 'done' && url) return { kind: 'done', url }
  if (status === 'fail') return { kind: 'fail', error: text(d.error_msg) || '未知错误' }
  if (status === 'canceled') return { kind: 'canceled' }
  return { kind: 'wait', status, queue }
}

export function coverWaitText(status: string, queue: number): string {
  if (status === 'pending') return queue > 0 ? '排队中（前面还有 ' + queue + ' 个任务）' : '已提交，等待 worker 拾取...'
  return '生图通常需要 10-30 秒，请耐心等待'
}

// The job of this project to follow again: the first pending or processing one.
export function resumableJob(list: unknown, projectId: unknown): { jobId: string; status: string } | null {
  if (!Array.isArray(list)) return null
  const id = Number(projectId)
  for (const j of list) {
    if (!j || typeof j !== 'object') continue
    const r = j as Rec
    const status = text(r.status)
    if (Number(r.project_id) === id && (status === 'pending' || status === 'processing') && text(r.job_id)) {
      return { jobId: text(r.job_id), status }
    }
  }
  return null
}

export function referenceLabel(roleName: string, fileName: string): string {
  return roleName ? roleName + ' · ' + fileName : fileName
}
