// The project details form: its record, how a back-end project fills it, its checks and the body
// it saves. Pure functions; the page holds the state.
import { tmdbImageUrl, type TmdbImageSize } from '../services/config'
import { numberOf, textOf } from './answers'

export interface CastEntry {
  name: string
  character: string
  profile_path: string
  still_path: string
  [more: string]: unknown
}

export interface PosterEntry {
  file_path: string
  width: number
  height: number
  iso_639_1: string | null
  vote_average: number
  vote_count: number
  thumb_url: string
  mid_url: string
  full_url: string
}

export interface DetailsForm {
  projectName: string
  movieTitle: string
  synopsis: string
  directors: string[]
  stills: string[]
  coverImage: string
  tmdbId: number
  imdbId: string
  originalLanguage: string
  tagline: string
  runtime: number
  releaseDate: string
  releaseYear: number
  genres: string[]
  voteAverage: number
  voteCount: number
  popularity: number
  status: string
  homepage: string
  collectionName: string
  backdropPath: string
  productionCompanies: string[]
  productionCountries: string[]
  writers: string[]
  castList: CastEntry[]
  projectType: string
  themeTone: string
}

export const LIMITS = {
  projectName: 100,
  movieTitle: 150,
  synopsis: 1000,
  director: 80,
  imdbId: 50,
  originalLanguage: 20,
  tagline: 500,
  releaseDate: 20,
  genre: 40,
  homepage: 500,
  collectionName: 255,
  company: 120,
  country: 60,
  writer: 80,
  castName: 80,
  castCharacter: 80,
  themeTone: 500,
} as const

// Several directors travel in the one "director" text, joined by this mark.
export const DIRECTOR_JOINER = '、'

export function emptyForm(): DetailsForm {
  return {
    projectName: '',
    movieTitle: '',
    synopsis: '',
    directors: [],
    stills: [],
    coverImage: '',
    tmdbId: 0,
    imdbId: '',
    originalLanguage: '',
    tagline: '',
    runtime: 0,
    releaseDate: '',
    releaseYear: 0,
    genres: [],
    voteAverage: 0,
    voteCount: 0,
    popularity: 0,
    status: '',
    homepage: '',
    collectionName: '',
    backdropPath: '',
    productionCompanies: [],
    productionCountries: [],
    writers: [],
    castList: [],
    projectType: '',
    themeTone: '',
  }
}

// Characters as the user counts them (a pair of surrogates is one).
export function charCount(s: string): number {
  let n = 0
  for (const _ of s ?? '') n++
  return n
}

export function cutChars(s: string, max: number): string {
  if (s.length <= max) return s
  return Array.from(s).slice(0, max).join('')
}

// ---- pictures of the film database ----

// A film-database picture path at a size; a path that already is an address stays as it is.
export function tmdbPicture(size: TmdbImageSize, path: unknown): string {
  const p = typeof path === 'string' ? path.trim() : ''
  if (!p) return ''
  if (/^(https?:|data:|blob:)/i.test(p)) return p
  return tmdbImageUrl(size, p)
}

// A cast row's profile picture at a size.
export function castPhoto(c: CastEntry, size: 'w45' | 'w300' = 'w45'): string {
  return tmdbPicture(size, c.profile_path)
}

// What stands in for a cast row's missing photo: the name's first character, capitalised.
export function castInitial(c: CastEntry): string {
  const first = Array.from((c.name ?? '').trim())[0]
  return first ? first.toUpperCase() : '?'
}

export function posterOf(entry: unknown): PosterEntry | null {
  if (typeof entry === 'string') {
    const p = entry.trim()
    if (!p) return null
    return {
      file_path: p,
      width: 0,
      height: 0,
      iso_639_1: null,
      vote_average: 0,
      vote_count: 0,
      thumb_url: tmdbPicture('w185', p),
      mid_url: tmdbPicture('w342', p),
      full_url: tmdbPicture('original', p),
    }
  }
  if (!entry || typeof entry !== 'object' || Array.isArray(entry)) return null
  const e = entry as Record<string, unknown>
  const path = textOf(e.file_path)
  const iso = e.iso_639_1
  return {
    file_path: path,
    width: numberOf(e.width),
    height: numberOf(e.height),
    iso_639_1: typeof iso === 'string' && iso !== '' ? iso : null,
    vote_average: numberOf(e.vote_average),
    vote_count: numberOf(e.vote_count),
    thumb_url: textOf(e.thumb_url) || tmdbPicture('w185', path),
    mid_url: textOf(e.mid_url) || tmdbPicture('w342', path),
    full_url: textOf(e.full_url) || tmdbPicture('original', path),
  }
}

// ---- loading ----

function decodedList(v: unknown): unknown[] | null {
  if (Array.isArray(v)) return v
  if (typeof v === 'string') {
    try {
      const parsed: unknown = JSON.parse(v)
      return Array.isArray(parsed) ? parsed : null
    } catch {
      return null
    }
  }
  return null
}

function entryText(e: unknown): string | null {
  if (typeof e === 'string') return e
  if (typeof e === 'number' && Number.isFinite(e)) return String(e)
  if (e && typeof e === 'object' && typeof (e as { name?: unknown }).name === 'string') return (e as { name: string }).name
  return null
}

// A list of texts from a list or a JSON text; a text that does not decode is an empty list.
export function textList(v: unknown): string[] {
  const list = decodedList(v) ?? []
  return list.map(entryText).filter((s): s is string => s !== null)
}

// As textList, but a plain text is split at "、" and "," into trimmed non-empty parts.
export function splitTextList(v: unknown): string[] {
  const list = decodedList(v)
  if (list) return list.map(entryText).filter((s): s is string => s !== null)
  if (typeof v !== 'string') return []
  return v
    .split(/[、,]/)
    .map((s) => s.trim())
    .filter((s) => s !== '')
}

export function castEntry(e: unknown): CastEntry {
  const o = e && typeof e === 'object' && !Array.isArray(e) ? (e as Record<string, unknown>) : {}
  return { ...o, name: textOf(o.name), character: textOf(o.character), profile_path: textOf(o.profile_path), still_path: textOf(o.still_path) }
}

export function castList(v: unknown): CastEntry[] {
  return (decodedList(v) ?? []).filter((e) => e && typeof e === 'object' && !Array.isArray(e)).map(castEntry)
}

export function posterList(v: unknown): PosterEntry[] {
  return (decodedList(v) ?? []).map(posterOf).filter((p): p is PosterEntry => p !== null)
}

// "director" holds one name, or several joined by "、"; a list is taken as it is.
export function directorList(v: unknown): string[] {
  if (Array.isArray(v)) return v.map(entryText).filter((s): s is string => s !== null && s.trim() !== '')
  const s = textOf(v)
  if (s.trim() === '') return []
  return s
    .split(DIRECTOR_JOINER)
    .map((x) => x.trim())
    .filter((x) => x !== '')
}

// Without a project: the film facts, directors, stills and cover emptied; the rest stays.
export function resetFilmFacts(form: DetailsForm): DetailsForm {
  const e = emptyForm()
  return {
    ...e,
    projectName: form.projectName,
    movieTitle: form.movieTitle,
    synopsis: form.synopsis,
    themeTone: form.themeTone,
    projectType: form.projectType,
  }
}

export interface LoadedProject {
  form: DetailsForm
  posters: PosterEntry[] | null // null: keep the poster list
  fileInfo: unknown
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function formFromProject(p: Record<string, any>): LoadedProject {
  const form: DetailsForm = {
    projectName: textOf(p.project_name),
    movieTitle: textOf(p.original_title),
    synopsis: textOf(p.original_description),
    directors: directorList(p.director),
    stills: textList(p.stills).filter((s) => s.trim() !== ''),
    coverImage: textOf(p.cover_image),
    tmdbId: numberOf(p.tmdb_id),
    imdbId: textOf(p.imdb_id),
    originalLanguage: textOf(p.original_language),
    tagline: textOf(p.tagline),
    runtime: numberOf(p.runtime),
    releaseDate: textOf(p.release_date),
    releaseYear: numberOf(p.release_year),
    genres: splitTextList(p.genres),
    voteAverage: numberOf(p.vote_average),
    voteCount: numberOf(p.vote_count),
    popularity: numberOf(p.popularity),
    status: textOf(p.status),
    homepage: textOf(p.homepage),
    collectionName: textOf(p.collection_name),
    backdropPath: textOf(p.backdrop_path),
    productionCompanies: textList(p.production_companies),
    productionCountries: splitTextList(p.production_countries),
    writers: textList(p.writers),
    castList: castList(p.cast_list),
    projectType: textOf(p.project_type),
    themeTone: textOf(p.theme_tone),
  }
  const posters = posterList(p.posters)
  return { form, posters: posters.length > 0 ? posters : null, fileInfo: p.file_info ?? null }
}

// ---- numbers in inputs: 0 shows as an empty box ----

export function numberShown(n: number): string {
  return n ? String(n) : ''
}

// An emptied box or text that is no finite number reads as 0.
export function numberFromInput(raw: string): number {
  const n = raw.trim() === '' ? 0 : Number(raw)
  return Number.isFinite(n) ? n : 0
}

// ---- checking and saving ----

export interface FieldErrors {
  projectName: string
  movieTitle: string
  synopsis: string
}

export function noErrors(): FieldErrors {
  return { projectName: '', movieTitle: '', synopsis: '' }
}

export function validateForm(form: DetailsForm): FieldErrors {
  const e = noErrors()
  if ((form.projectName ?? '').trim() === '') e.projectName = '项目名称不能为空，请输入合法的项目标记名称'
  if ((form.movieTitle ?? '').trim() === '') e.movieTitle = '电影原片名称不能为空，这协助AI匹配正确的媒体元资源'
  const n = charCount(form.synopsis ?? '')
  if (n > LIMITS.synopsis) e.synopsis = `电影简介字数不能超过 1000 字。（当前字数：${n}字）`
  return e
}

export function hasErrors(e: FieldErrors): boolean {
  return e.projectName !== '' || e.movieTitle !== '' || e.synopsis !== ''
}

function trimmedTexts(list: readonly string[]): string[] {
  return list.map((s) => (typeof s === 'string' ? s.trim() : '')).filter((s) => s !== '')
}

function fileInfoPresent(v: unknown): boolean {
  if (v === null || v === undefined) return false
  if (typeof v === 'string') return v.trim() !== ''
  if (typeof v === 'object') return Object.keys(v as object).length > 0
  return true
}

export function saveBody(form: DetailsForm, posters: readonly PosterEntry[], fileInfo: unknown): Record<string, unknown> {
  const stills = trimmedTexts(form.stills)
  const body: Record<string, unknown> = {
    project_name: form.projectName,
    original_title: form.movieTitle,
    original_description: form.synopsis,
    director: trimmedTexts(form.directors).join(DIRECTOR_JOINER),
    stills: stills.length > 0 ? JSON.stringify(stills) : '',
    cover_image: form.coverImage,
    tmdb_id: numberOf(form.tmdbId),
    imdb_id: form.imdbId,
    original_language: form.originalLanguage,
    tagline: form.tagline,
    runtime: numberOf(form.runtime),
    release_date: form.releaseDate,
    release_year: numberOf(form.releaseYear),
    genres: trimmedTexts(form.genres),
    vote_average: numberOf(form.voteAverage),
    vote_count: numberOf(form.voteCount),
    popularity: numberOf(form.popularity),
    status: form.status,
    homepage: form.homepage,
    collection_name: form.collectionName,
    backdrop_path: form.backdropPath,
    production_companies: trimmedTexts(form.productionCompanies),
    production_countries: trimmedTexts(form.productionCountries),
    writers: trimmedTexts(form.writers),
    cast_list: form.castList
      .map((c) => ({
        name: textOf(c.name).trim(),
        character: textOf(c.character).trim(),
        profile_path: textOf(c.profile_path).trim(),
        still_path: textOf(c.still_path).trim(),
      }))
      .filter((c) => c.name !== '' || c.character !== '' || c.profile_path !== '' || c.still_path !== ''),
    project_type: form.projectType,
    theme_tone: form.themeTone,
    posters: posters
      .filter((p) => textOf(p.file_path).trim() !== '')
      .map((p) => ({
        file_path: textOf(p.file_path).trim(),
        width: numberOf(p.width),
        height: numberOf(p.height),
        iso_639_1: typeof p.iso_639_1 === 'string' && p.iso_639_1 !== '' ? p.iso_639_1 : null,
        vote_average: numberOf(p.vote_average),
        vote_count: numberOf(p.vote_count),
      })),
  }
  if (fileInfoPresent(fileInfo)) body.file_info = fileInfo
  return body
}

// ---- field anchors ----

export const FIELD_ANCHORS = [
  { id: 'field-project-name', label: '项目名称' },
  { id: 'field-movie-title', label: '电影名称' },
  { id: 'field-synopsis', label: '剧情简介' },
  { id: 'field-tmdb', label: '电影资料' },
  { id: 'field-directors', label: '导演列表' },
  { id: 'field-cover', label: '项目封面' },
  { id: 'field-stills', label: '电影剧照' },
] as const

// The anchor of the last field whose top is at most `slack` pixels below the form area's top,
// else the first; scrolled to the end, the last field (it cannot reach the top). `tops` are the
// fields' tops relative to that area, in anchor order.
export function activeAnchorIndex(tops: readonly number[], slack = 24, atEnd = false): number {
  if (atEnd && tops.length > 0) return tops.length - 1
  let found = -1
  tops.forEach((t, i) => {
    if (t <= slack) found = i
  })
  return found < 0 ? 0 : found
}

// What a load that answers shows: the stored record, except the fields the user changed while it
// was on its way (`before` is the form as the load began), which stay as typed.
export function keepEdited(before: DetailsForm, current: DetailsForm, loaded: DetailsForm): DetailsForm {
  const out = { ...loaded } as Record<keyof DetailsForm, unknown>
  for (const key of Object.keys(loaded) as (keyof DetailsForm)[]) {
    if (JSON.stringify(current[key]) !== JSON.stringify(before[key])) out[key] = current[key]
  }
  return out as DetailsForm
}
