// The film lookups the inspiration assistant's tools run, with the texts sent back to it.
import { apiRequest } from '../../services/backendApi'

type Rec = Record<string, unknown>

export interface Candidate {
  tmdb_id: string
  title: string
  query: string
}

export interface SearchOutcome {
  ok: boolean // a detail or at least one candidate
  text: string
  detail: Rec | null
  candidates: Candidate[]
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : ''
}

function rec(v: unknown): Rec | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Rec) : null
}

function candidateLine(c: Rec, i: number): string {
  const date = text(c.release_date)
  const year = date ? date.slice(0, 4) : '未知'
  const overview = text(c.overview)
  return `候选${i + 1}: tmdb_id=${text(c.tmdb_id)}, ${text(c.title)} (${year}), ${overview ? overview.slice(0, 80) : '暂无简介'}`
}

export async function searchMovie(query: string): Promise<SearchOutcome> {
  try {
    const env = await apiRequest('POST', '/desktop/movie/searchDetail', { movie_title: query })
    const data = rec(env.data) ?? {}
    const detail = env.success ? rec(data.detail) : null
    const raw = env.success && Array.isArray(data.candidates) ? (data.candidates.map(rec).filter(Boolean) as Rec[]) : []
    const candidates = raw.map((c) => ({ tmdb_id: text(c.tmdb_id), title: text(c.title), query }))
    let t: string
    if (env.success && data.selection_required && raw.length > 0) {
      t = `搜索"${query}"找到 ${raw.length} 个结果，请根据上下文选择正确的一个：\n${raw.map(candidateLine).join('\n')}\n\n请使用 {{SELECT_MOVIE|tmdb_id}} 标记选择正确的电影。`
    } else {
      t = env.success && text(data.content) ? text(data.content) : '未找到相关影视资料'
    }
    return { ok: !!detail || candidates.length > 0, text: t, detail, candidates }
  } catch {
    return { ok: false, text: '查询影视资料时出错', detail: null, candidates: [] }
  }
}

export async function movieDetail(query: string, tmdbId: string): Promise<{ text: string; detail: Rec | null }> {
  try {
    const env = await apiRequest('POST', '/desktop/movie/getDetail', { movie_title: query, tmdb_id: tmdbId })
    if (!env.success) return { text: '获取电影详情失败', detail: null }
    const data = rec(env.data) ?? {}
    return { text: text(data.content) || '获取详情失败', detail: rec(data.detail) }
  } catch {
    return { text: '获取电影详情时出错', detail: null }
  }
}

// What the add tool knows of films: details by query and title, candidates by tmdb id.
export class FilmMemory {
  readonly details = new Map<string, Rec>()
  readonly candidates: Candidate[] = []
  readonly queryOf = new Map<string, string>()

  remember(c: Candidate): void {
    if (!this.queryOf.has(c.tmdb_id)) {
      this.queryOf.set(c.tmdb_id, c.query)
      this.candidates.push(c)
    }
  }

  cache(key: string, detail: Rec): void {
    if (key) this.details.set(key, detail)
  }

  cacheDetail(query: string, detail: Rec): void {
    this.cache(query, detail)
    this.cache(text(detail.title), detail)
    this.cache(text(detail.original_title), detail)
  }

  // A cached detail: the query itself, else one whose key, title or original title contains
  // the query or is contained in it.
  cachedFor(query: string): Rec | null {
    const exact = this.details.get(query)
    if (exact) return exact
    const near = (s: string) => s !== '' && (s.includes(query) || query.includes(s))
    for (const [key, d] of this.details) {
      if (near(key) || near(text(d.title)) || near(text(d.original_title))) return d
    }
    return null
  }

  // The remembered candidate that matches the query: same title, else a containing one.
  candidateFor(query: string): Candidate | null {
    const same = this.candidates.find((c) => c.title === query)
    if (same) return same
    const near = (s: string) => s !== '' && (s.includes(query) || query.includes(s))
    return this.candidates.find((c) => near(c.title) || near(c.query)) ?? null
  }
}

// The add tool: find the film's detail with as few lookups as possible.
export async function detailForAdd(query: string, memory: FilmMemory): Promise<Rec | null> {
  const cached = memory.cachedFor(query)
  if (cached) return cached
  const viaCandidate = async (): Promise<Rec | null> => {
    const c = memory.candidateFor(query)
    if (!c) return null
    const d = (await movieDetail(c.query, c.tmdb_id)).detail
    if (d) memory.cache(c.query || c.title, d)
    return d
  }
  if (memory.candidates.length > 0) {
    const d = await viaCandidate()
    if (d) return d
  }
  const s = await searchMovie(query)
  if (s.detail) {
    memory.cache(query, s.detail)
    return s.detail
  }
  const known = new Set(memory.candidates.map((c) => c.tmdb_id))
  for (const c of s.candidates) if (!known.has(c.tmdb_id)) memory.remember(c)
  return viaCandidate()
}
