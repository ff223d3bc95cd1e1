import { expect, test } from 'vitest'
import { tmdbImageBase } from '../services/config'
import { applyDetailToForm, castNeedsTranslation, translationTitle, withTranslatedRoles } from './filmLookup'
import { emptyForm, type CastEntry, type DetailsForm } from './projectDetails'

const img = (size: string, p: string) => `${tmdbImageBase}/t/p/${size}${p}`
const cast = (name: string, character = '', more: Partial<CastEntry> = {}): CastEntry => ({ name, character, profile_path: '', still_path: '', ...more })
const backdrops = (n: number) => Array.from({ length: n }, (_, i) => ({ file_path: `/b${i}.jpg` }))

interface Row {
  name: string
  form?: Partial<DetailsForm>
  detail: unknown
  keep: boolean
  want: Partial<DetailsForm>
  changed: number | null
}

// Every row starts from a form of kind "movie", so the kind rule adds nothing unless a row says so.
const rows: Row[] = [
  { name: 'no record changes nothing', detail: null, keep: true, want: {}, changed: null },
  { name: 'empty record', detail: {}, keep: true, want: {}, changed: 0 },
  {
    name: 'title replaces the film title whenever given, uncounted',
    form: { movieTitle: '热火' },
    detail: { title: ' Heat ', original_title: 'Heat (1995)' },
    keep: true,
    want: { movieTitle: 'Heat' },
    changed: 0,
  },
  { name: 'original title when no title', form: { movieTitle: 'x' }, detail: { title: ' ', original_title: 'Heat' }, keep: true, want: { movieTitle: 'Heat' }, changed: 0 },
  { name: 'overview fills an empty synopsis', detail: { overview: '劫匪与警探' }, keep: true, want: { synopsis: '劫匪与警探' }, changed: 1 },
  { name: 'overview keeps a synopsis while keeping', form: { synopsis: '我的简介' }, detail: { overview: '劫匪与警探' }, keep: true, want: { synopsis: '我的简介' }, changed: 0 },
  { name: 'overview replaces without keeping, cut to 1000', form: { synopsis: '我的简介' }, detail: { overview: '字'.repeat(1200) }, keep: false, want: { synopsis: '字'.repeat(1000) }, changed: 1 },
  { name: 'a non-blank text stays while keeping', form: { tagline: '我的' }, detail: { tagline: 'theirs' }, keep: true, want: { tagline: '我的' }, changed: 0 },
  { name: 'a blank text is filled while keeping', form: { tagline: '  ' }, detail: { tagline: 'theirs' }, keep: true, want: { tagline: 'theirs' }, changed: 1 },
  { name: 'an empty new text is skipped', form: { tagline: '我的' }, detail: { tagline: '' }, keep: false, want: { tagline: '我的' }, changed: 0 },
  { name: 'a text is replaced without keeping', form: { tagline: '我的' }, detail: { tagline: 'theirs' }, keep: false, want: { tagline: 'theirs' }, changed: 1 },
  { name: 'the same value is no change', form: { tagline: 'same' }, detail: { tagline: 'same' }, keep: false, want: { tagline: 'same' }, changed: 0 },
  { name: 'a number only by a positive one while keeping', form: { runtime: 120, voteCount: 9 }, detail: { runtime: 170, vote_count: 0 }, keep: true, want: { runtime: 170, voteCount: 9 }, changed: 1 },
  { name: 'a zero number is filled', detail: { runtime: '170', tmdb_id: 949 }, keep: true, want: { runtime: 170, tmdbId: 949 }, changed: 2 },
  { name: 'a number is replaced without keeping, zero included', form: { voteCount: 9 }, detail: { vote_count: 0 }, keep: false, want: { voteCount: 0 }, changed: 1 },
  { name: 'a null number is skipped', form: { runtime: 120 }, detail: { runtime: null }, keep: false, want: { runtime: 120 }, changed: 0 },
  { name: 'a list only by a longer one while keeping', form: { genres: ['犯罪'], writers: ['A', 'B'] }, detail: { genres: ['犯罪', '剧情'], writers: ['C'] }, keep: true, want: { genres: ['犯罪', '剧情'], writers: ['A', 'B'] }, changed: 1 },
  { name: 'a list is replaced without keeping', form: { writers: ['A', 'B'] }, detail: { writers: ['C'] }, keep: false, want: { writers: ['C'] }, changed: 1 },
  { name: 'an empty list is skipped', form: { writers: ['A'] }, detail: { writers: [] }, keep: false, want: { writers: ['A'] }, changed: 0 },
  {
    name: 'directors, countries and companies by the rule',
    detail: { directors: ['Michael Mann'], production_countries: ['美国'], production_companies: ['Regency'] },
    keep: true,
    want: { directors: ['Michael Mann'], productionCountries: ['美国'], productionCompanies: ['Regency'] },
    changed: 3,
  },
  {
    name: 'cast: the first ten credits with their ids, before the cast list',
    detail: {
      raw_credits: { cast: Array.from({ length: 12 }, (_, i) => ({ name: `A${i}`, character: `R${i}`, profile_path: `/p${i}.jpg`, id: i, order: i })) },
      cast_list: [{ name: 'ignored' }],
    },
    keep: true,
    want: { castList: Array.from({ length: 10 }, (_, i) => cast(`A${i}`, `R${i}`, { profile_path: `/p${i}.jpg`, id: i })) },
    changed: 1,
  },
  {
    name: 'cast list when no credits; a shorter one keeps the cast while keeping',
    form: { castList: [cast('X'), cast('Y'), cast('Z')] },
    detail: { cast_list: [{ name: 'Al Pacino', character: '文森特' }] },
    keep: true,
    want: { castList: [cast('X'), cast('Y'), cast('Z')] },
    changed: 0,
  },
  {
    name: 'a replaced cast keeps the stills uploaded for its actors',
    form: { castList: [cast('Al Pacino', '', { still_path: 'https://s/al.jpg' })] },
    detail: { cast_list: [{ name: 'Al Pacino', character: '文森特' }, { name: 'Val Kilmer' }] },
    keep: true,
    want: { castList: [cast('Al Pacino', '文森特', { still_path: 'https://s/al.jpg' }), cast('Val Kilmer')] },
    changed: 1,
  },
  {
    name: 'scalar facts',
    detail: {
      imdb_id: 'tt0113277',
      original_language: 'en',
      release_date: '1995-12-15',
      release_year: 1995,
      vote_average: 7.9,
      popularity: 41.2,
      status: 'Released',
      homepage: 'https://h',
      collection_name: 'C',
      backdrop_path: '/bd.jpg',
    },
    keep: true,
    want: { imdbId: 'tt0113277', originalLanguage: 'en', releaseDate: '1995-12-15', releaseYear: 1995, voteAverage: 7.9, popularity: 41.2, status: 'Released', homepage: 'https://h', collectionName: 'C', backdropPath: '/bd.jpg' },
    changed: 10,
  },
  {
    name: 'cover from the first poster with a path at w1280',
    detail: { raw_images: { posters: [{ file_path: '' }, { file_path: '/p.jpg' }] }, poster_url: 'https://other/p.jpg' },
    keep: true,
    want: { coverImage: img('w1280', '/p.jpg') },
    changed: 1,
  },
  { name: 'cover from poster_url', detail: { poster_url: 'https://other/p.jpg' }, keep: false, want: { coverImage: 'https://other/p.jpg' }, changed: 1 },
  { name: 'a cover is never replaced', form: { coverImage: 'mine.jpg' }, detail: { poster_url: 'https://other/p.jpg' }, keep: false, want: { coverImage: 'mine.jpg' }, changed: 0 },
  {
    name: 'at most 16 stills from the backdrops',
    detail: { raw_images: { backdrops: backdrops(20) }, stills: ['ignored.jpg'] },
    keep: true,
    want: { stills: backdrops(16).map((b) => img('w1280', b.file_path)) },
    changed: 1,
  },
  { name: 'stills from the record when no backdrops', detail: { stills: ['s1.jpg', 's2.jpg'] }, keep: true, want: { stills: ['s1.jpg', 's2.jpg'] }, changed: 1 },
  { name: 'stills replace fewer stills while keeping', form: { stills: ['mine.jpg'] }, detail: { stills: ['s1.jpg', 's2.jpg'] }, keep: true, want: { stills: ['s1.jpg', 's2.jpg'] }, changed: 1 },
  { name: 'stills keep as many stills while keeping', form: { stills: ['m1.jpg', 'm2.jpg'] }, detail: { stills: ['s1.jpg', 's2.jpg'] }, keep: true, want: { stills: ['m1.jpg', 'm2.jpg'] }, changed: 0 },
  { name: 'stills replace any stills without keeping', form: { stills: ['m1.jpg', 'm2.jpg'] }, detail: { stills: ['s1.jpg'] }, keep: false, want: { stills: ['s1.jpg'] }, changed: 1 },
  { name: 'an empty kind becomes movie', form: { projectType: '' }, detail: {}, keep: true, want: { projectType: 'movie' }, changed: 1 },
  { name: 'another kind stays', form: { projectType: 'tv' }, detail: {}, keep: false, want: { projectType: 'tv' }, changed: 0 },
]

test.each(rows)('applyTmdbDetailToForm: $name', ({ form, detail, keep, want, changed }) => {
  const start: DetailsForm = { ...emptyForm(), projectType: 'movie', ...form }
  const f: DetailsForm = structuredClone(start)
  const r = applyDetailToForm(f, detail, keep)
  expect(r === null ? null : r.changed).toBe(changed)
  expect(f).toEqual({ ...start, ...want })
})

test('posters are replaced by the record posters with their three sizes, uncounted', () => {
  const f = emptyForm()
  f.coverImage = 'keep.jpg'
  f.projectType = 'movie'
  const r = applyDetailToForm(f, { raw_images: { posters: [{ file_path: '/p.jpg', width: 1000, height: 1500, iso_639_1: 'en', vote_average: 5.3, vote_count: 4 }] } })
  expect(r?.changed).toBe(0)
  expect(r?.posters).toEqual([
    { file_path: '/p.jpg', width: 1000, height: 1500, iso_639_1: 'en', vote_average: 5.3, vote_count: 4, thumb_url: img('w185', '/p.jpg'), mid_url: img('w342', '/p.jpg'), full_url: img('original', '/p.jpg') },
  ])
  expect(applyDetailToForm(f, { raw_images: { posters: [] } })?.posters).toBeNull()
})

test('cast translation: only Latin role names go, and only into a cast of the same length', () => {
  expect(castNeedsTranslation([cast('阿尔·帕西诺', '文森特'), cast('x', ' ')])).toBe(false)
  expect(castNeedsTranslation([cast('阿尔·帕西诺', '文森特'), cast('Val', 'Chris Shiherlis')])).toBe(true)
  expect(translationTitle({ original_title: 'Heat', title: '盗火线' }, 'f')).toBe('Heat')
  expect(translationTitle({ title: '盗火线' }, 'f')).toBe('盗火线')
  expect(translationTitle(null, 'f')).toBe('f')

  const current = [cast('A', 'Vincent Hanna'), cast('B', 'Neil McCauley'), cast('C', 'Chris')]
  const translated = [{ character: ' 文森特·汉纳 ' }, { character: '' }, { name: 'C' }]
  expect(withTranslatedRoles(current, 3, translated)).toEqual([cast('A', '文森特·汉纳'), cast('B', 'Neil McCauley'), cast('C', 'Chris')])
  expect(withTranslatedRoles(current, 2, translated)).toBeNull()
  expect(withTranslatedRoles(current, 3, [])).toBeNull()
  expect(withTranslatedRoles(current, 3, 'x')).toBeNull()
})
