// How a film lookup's detail record is written into the details form, and how the cast's
// translated role names come back. Pure functions over a form object (the page passes its own).
import {
  castEntry,
  cutChars,
  posterList,
  splitTextList,
  tmdbPicture,
  type CastEntry,
  type DetailsForm,
  type PosterEntry,
} from './projectDetails'
import { urlList } from './projectCards'

// A film-database candidate of a lookup: tmdb_id, title, original_title, year, vote_average,
// overview, poster_path.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Candidate = Record<string, any>

export const MAX_CAST = 10
export const MAX_STILLS = 16

// 'entries': a list of records (the cast), taken as it is
type Kind = 'text' | 'number' | 'list' | 'entries'

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Detail = Record<string, any>

function holds(v: unknown): boolean {
  if (Array.isArray(v)) return v.length > 0
  if (typeof v === 'number') return v !== 0 && !Number.isNaN(v)
  if (typeof v === 'string') return v.trim() !== ''
  return false
}

function same(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b)
}

// The new value in the field's form, or undefined when it is empty (null, missing, an empty text
// or an empty list).
function newValue(kind: Kind, v: unknown): unknown {
  if (v === null || v === undefined) return undefined
  switch (kind) {
    case 'text': {
      const s = typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : ''
      return s === '' ? undefined : s
    }
    case 'number': {
      if (typeof v === 'string' && v.trim() === '') return undefined
      const n = typeof v === 'number' ? v : typeof v === 'string' ? Number(v) : NaN
      return Number.isFinite(n) ? n : undefined
    }
    case 'list': {
      if (!Array.isArray(v) && typeof v !== 'string') return undefined
      const list = splitTextList(v).filter((s) => s.trim() !== '')
      return list.length === 0 ? undefined : list
    }
    case 'entries':
      return Array.isArray(v) && v.length > 0 ? v : undefined
  }
}

// One field by the merge rule; answers whether the field changed.
function writeField(form: DetailsForm, key: keyof DetailsForm, kind: Kind, raw: unknown, keepExisting: boolean): boolean {
  const value = newValue(kind, raw)
  if (value === undefined) return false
  const current = form[key] as unknown
  let next: unknown
  if (keepExisting && holds(current)) {
    if (kind === 'list' || kind === 'entries') {
      if ((value as unknown[]).length <= (current as unknown[]).length) return false
      next = [...(value as unknown[])]
    } else if (kind === 'number') {
      if (!((value as number) > 0)) return false
      next = value
    } else {
      return false
    }
  } else {
    next = kind === 'list' || kind === 'entries' ? [...(value as unknown[])] : value
  }
  if (same(current, next)) return false
  ;(form as unknown as Record<string, unknown>)[key] = next
  return true
}

// The lookup's cast: the first ten credits, else its cast list. An actor already in the form
// keeps the still uploaded for him.
function castFrom(detail: Detail, current: readonly CastEntry[]): CastEntry[] | undefined {
  const credits = detail.raw_credits?.cast
  let list: CastEntry[] = []
  if (Array.isArray(credits) && credits.length > 0) {
    list = credits.slice(0, MAX_CAST).map((c: Detail) =>
      castEntry({ name: c?.name, character: c?.character, profile_path: c?.profile_path, id: c?.id }),
    )
  } else if (Array.isArray(detail.cast_list) && detail.cast_list.length > 0) {
    list = detail.cast_list.map((c: Detail) => castEntry({ name: c?.name, character: c?.character, profile_path: c?.profile_path }))
  }
  if (list.length === 0) return undefined
  const stills = new Map<string, string>()
  for (const c of current) {
    const name = (c.name ?? '').trim()
    if (name && c.still_path && !stills.has(name)) stills.set(name, c.still_path)
  }
  for (const c of list) {
    const kept = stills.get(c.name.trim())
    if (kept && !c.still_path) c.still_path = kept
  }
  return list
}

function pathsOf(entries: unknown): string[] {
  if (!Array.isArray(entries)) return []
  return entries
    .map((e) => (e && typeof e === 'object' && typeof (e as Detail).file_path === 'string' ? ((e as Detail).file_path as string).trim() : ''))
    .filter((p) => p !== '')
}

const SCALARS: [keyof DetailsForm, string, Kind][] = [
  ['tmdbId', 'tmdb_id', 'number'],
  ['imdbId', 'imdb_id', 'text'],
  ['originalLanguage', 'original_language', 'text'],
  ['tagline', 'tagline', 'text'],
  ['runtime', 'runtime', 'number'],
  ['releaseDate', 'release_date', 'text'],
  ['releaseYear', 'release_year', 'number'],
  ['voteAverage', 'vote_average', 'number'],
  ['voteCount', 'vote_count', 'number'],
  ['popularity', 'popularity', 'number'],
  ['status', 'status', 'text'],
  ['homepage', 'homepage', 'text'],
  ['collectionName', 'collection_name', 'text'],
  ['backdropPath', 'backdrop_path', 'text'],
]

export interface AppliedDetail {
  changed: number
  posters: PosterEntry[] | null // the new poster list, or null to keep it
}

// Writes a detail record into `form` (in place) and counts the fields that changed.
export function applyDetailToForm(form: DetailsForm, detail: unknown, keepExisting = true): AppliedDetail | null {
  if (!detail || typeof detail !== 'object' || Array.isArray(detail)) return null
  const d = detail as Detail
  let changed = 0
  const count = (b: boolean) => {
    if (b) changed++
  }

  const title = (typeof d.title === 'string' && d.title.trim() ? d.title : typeof d.original_title === 'string' ? d.original_title : '').trim()
  if (title) form.movieTitle = title

  if (typeof d.overview === 'string' && d.overview !== '' && (!keepExisting || form.synopsis.trim() === '')) {
    const next = cutChars(d.overview, 1000)
    if (next !== form.synopsis) {
      form.synopsis = next
      changed++
    }
  }

  count(writeField(form, 'directors', 'list', d.directors, keepExisting))
  const cast = castFrom(d, form.castList)
  if (cast) count(writeField(form, 'castList', 'entries', cast, keepExisting))

  count(writeField(form, 'writers', 'list', d.writers, keepExisting))
  count(writeField(form, 'genres', 'list', d.genres, keepExisting))
  count(writeField(form, 'productionCountries', 'list', d.production_countries, keepExisting))
  count(writeField(form, 'productionCompanies', 'list', d.production_companies, keepExisting))
  for (const [key, source, kind] of SCALARS) count(writeField(form, key, kind, d[source], keepExisting))

  if (form.coverImage.trim() === '') {
    const first = pathsOf(d.raw_images?.posters)[0]
    const cover = first ? tmdbPicture('w1280', first) : typeof d.poster_url === 'string' ? d.poster_url.trim() : ''
    if (cover) {
      form.coverImage = cover
      changed++
    }
  }

  const backdrops = pathsOf(d.raw_images?.backdrops).slice(0, MAX_STILLS)
  const stills = backdrops.length > 0 ? backdrops.map((p) => tmdbPicture('w1280', p)) : urlList(d.stills)
  if (stills.length > 0 && (!keepExisting || form.stills.length === 0 || stills.length > form.stills.length)) {
    if (!same(stills, form.stills)) {
      form.stills = stills
      changed++
    }
  }

  const posters = Array.isArray(d.raw_images?.posters) && d.raw_images.posters.length > 0 ? posterList(d.raw_images.posters) : null

  if (form.projectType.trim() === '') {
    form.projectType = 'movie'
    changed++
  }
  return { changed, posters: posters && posters.length > 0 ? posters : null }
}

// The content and source texts of a lookup answer; what is not a text reads as empty.
export function lookupTexts(r: object): { content: string; source: string } {
  const o = r as Record<string, unknown>
  return { content: typeof o.content === 'string' ? o.content : '', source: typeof o.source === 'string' ? o.source : '' }
}

// ---- cast translation ----

export function castNeedsTranslation(cast: readonly CastEntry[]): boolean {
  return cast.some((c) => /[A-Za-z]/.test((c.character ?? '').trim()))
}

export function translationTitle(detail: unknown, formTitle: string): string {
  const d = (detail && typeof detail === 'object' ? detail : {}) as Detail
  const pick = (v: unknown) => (typeof v === 'string' && v.trim() ? v : '')
  return pick(d.original_title) || pick(d.title) || formTitle
}

// The translated role names laid over the form's cast, when it still has as many entries as the
// list sent; null when nothing is to change.
export function withTranslatedRoles(current: readonly CastEntry[], sentLength: number, translated: unknown): CastEntry[] | null {
  if (!Array.isArray(translated) || translated.length === 0) return null
  if (current.length !== sentLength) return null
  let any = false
  const out = current.map((c, i) => {
    const t = translated[i]
    const role = t && typeof t === 'object' && typeof (t as Detail).character === 'string' ? ((t as Detail).character as string).trim() : ''
    if (!role || role === c.character) return c
    any = true
    return { ...c, character: role }
  })
  return any ? out : null
}
