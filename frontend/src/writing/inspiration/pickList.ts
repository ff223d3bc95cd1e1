// The pick list's rules: entry ids, the project a picked film is made into, and which entries
// already have a project. Entries keep the film's remote poster address: a cached local copy is
// only for showing (its address holds this process's token and a local path).
import type { PickEntry } from '../inspirationStore'

type Rec = Record<string, unknown>

function text(v: unknown): string {
  return typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : ''
}

function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : []
}

export function nextEntryId(entries: readonly PickEntry[], addsSoFar: number): number {
  let max = 0
  for (const e of entries) if (Number.isFinite(e.id) && e.id > max) max = e.id
  return Math.max(max, addsSoFar) + 1
}

export function entryTitle(detail: Rec, query: string): string {
  return text(detail.title) || text(detail.original_title) || query
}

export function hasFilm(entries: readonly PickEntry[], detail: Rec): boolean {
  const id = text(detail.tmdb_id)
  return id !== '' && entries.some((e) => text(e.detail?.tmdb_id) === id)
}

export function isRemotePoster(url: unknown): url is string {
  return typeof url === 'string' && /^https?:\/\//i.test(url)
}

export function coverKey(detail: Rec, title: string, id: number): string {
  return text(detail.tmdb_id) || text(detail.id) || title || String(id)
}

export function nameKey(name: unknown): string {
  return text(name).trim().toLowerCase()
}

// Project name (trimmed, lower case) -> project id, from the project list.
export function projectNameMap(projects: readonly unknown[]): Map<string, unknown> {
  const m = new Map<string, unknown>()
  for (const p of projects) {
    if (!p || typeof p !== 'object') continue
    const r = p as Rec
    const k = nameKey(text(r.project_name) || text(r.original_title))
    if (k) m.set(k, r.id)
  }
  return m
}

export function markExisting(entries: readonly PickEntry[], names: Map<string, unknown>): PickEntry[] {
  return entries.map((e) => {
    const k = nameKey(e.title || text(e.detail?.title) || text(e.detail?.original_title))
    const has = k !== '' && names.has(k)
    return { ...e, existsInProject: has, projectId: has ? names.get(k) : undefined }
  })
}

export function projectName(detail: Rec, entry: PickEntry): string {
  return text(detail.title) || text(detail.original_title) || entry.title
}

// The film's fields for the new project; the cover is the remote poster address.
export function projectFields(detail: Rec): Rec {
  const t = (k: string) => text(detail[k])
  const directors = list(detail.directors)
  return {
    original_title: t('title') || t('original_title'),
    original_description: t('overview').slice(0, 1000),
    director: directors.length > 0 ? text(directors[0]) : '',
    tmdb_id: t('tmdb_id'),
    imdb_id: t('imdb_id'),
    original_language: t('original_language'),
    tagline: t('tagline'),
    runtime: t('runtime'),
    release_date: t('release_date'),
    release_year: t('release_year'),
    genres: list(detail.genres),
    vote_average: t('vote_average'),
    vote_count: t('vote_count'),
    popularity: t('popularity'),
    status: t('status'),
    homepage: t('homepage'),
    collection_name: t('collection_name'),
    backdrop_path: t('backdrop_path'),
    cover_image: t('poster_url'),
    production_companies: list(detail.production_companies),
    production_countries: list(detail.production_countries),
    writers: list(detail.writers),
    cast_list: list(detail.cast_list),
    posters: list(detail.posters),
    stills: JSON.stringify(list(detail.backdrops).map((b) => (b && typeof b === 'object' ? (b as Rec).full_url : undefined)).filter((u) => u !== undefined)),
  }
}

export function conversationTime(at: number, now = Date.now()): string {
  const diff = now - at
  if (diff < 60_000) return '刚刚'
  if (diff < 3_600_000) return `${Math.floor(diff / 60_000)} 分钟前`
  const a = new Date(at)
  const n = new Date(now)
  const two = (x: number) => String(x).padStart(2, '0')
  if (a.toDateString() === n.toDateString()) return `今天 ${two(a.getHours())}:${two(a.getMinutes())}`
  return `${a.getMonth() + 1}/${a.getDate()}`
}
