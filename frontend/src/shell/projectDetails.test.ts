import { describe, expect, test } from 'vitest'
import { tmdbImageBase } from '../services/config'
import {
  activeAnchorIndex,
  castInitial,
  emptyForm,
  formFromProject,
  hasErrors,
  keepEdited,
  numberFromInput,
  numberShown,
  resetFilmFacts,
  saveBody,
  validateForm,
  type DetailsForm,
} from './projectDetails'

const img = (size: string, p: string) => `${tmdbImageBase}/t/p/${size}${p}`

describe('loading normalises every field form', () => {
  // [field, value sent, form field, value read]
  const rows: [string, unknown, keyof DetailsForm, unknown][] = [
    ['project_name', '片A', 'projectName', '片A'],
    ['project_name', undefined, 'projectName', ''],
    ['original_title', 'Heat', 'movieTitle', 'Heat'],
    ['original_description', '故事', 'synopsis', '故事'],
    ['director', 'Michael Mann', 'directors', ['Michael Mann']],
    ['director', '', 'directors', []],
    ['director', '乔尔·科恩、伊桑·科恩', 'directors', ['乔尔·科恩', '伊桑·科恩']],
    ['director', ['A', ' ', 'B'], 'directors', ['A', 'B']],
    ['stills', ['a.jpg', 'b.jpg'], 'stills', ['a.jpg', 'b.jpg']],
    ['stills', '["a.jpg","b.jpg"]', 'stills', ['a.jpg', 'b.jpg']],
    ['stills', 'not json', 'stills', []],
    ['stills', '', 'stills', []],
    ['cover_image', 'c.jpg', 'coverImage', 'c.jpg'],
    ['project_type', 'movie', 'projectType', 'movie'],
    ['theme_tone', '冷峻', 'themeTone', '冷峻'],
    ['tmdb_id', 949, 'tmdbId', 949],
    ['tmdb_id', '949', 'tmdbId', 949],
    ['tmdb_id', null, 'tmdbId', 0],
    ['imdb_id', 'tt0113277', 'imdbId', 'tt0113277'],
    ['original_language', 'en', 'originalLanguage', 'en'],
    ['tagline', 'A Los Angeles crime saga', 'tagline', 'A Los Angeles crime saga'],
    ['runtime', 170, 'runtime', 170],
    ['runtime', undefined, 'runtime', 0],
    ['release_date', '1995-12-15', 'releaseDate', '1995-12-15'],
    ['release_year', 1995, 'releaseYear', 1995],
    ['genres', ['犯罪', '剧情'], 'genres', ['犯罪', '剧情']],
    ['genres', '["犯罪","剧情"]', 'genres', ['犯罪', '剧情']],
    ['genres', '犯罪、剧情, 动作 ,', 'genres', ['犯罪', '剧情', '动作']],
    ['genres', [{ id: 80, name: '犯罪' }], 'genres', ['犯罪']],
    ['vote_average', 7.9, 'voteAverage', 7.9],
    ['vote_count', '7000', 'voteCount', 7000],
    ['popularity', 41.234, 'popularity', 41.234],
    ['status', 'Released', 'status', 'Released'],
    ['homepage', 'https://heat.example', 'homepage', 'https://heat.example'],
    ['collection_name', '系列', 'collectionName', '系列'],
    ['backdrop_path', '/bd.jpg', 'backdropPath', '/bd.jpg'],
    ['production_companies', '["Regency","Forward Pass"]', 'productionCompanies', ['Regency', 'Forward Pass']],
    ['production_companies', 'Regency, Forward Pass', 'productionCompanies', []],
    ['production_countries', '美国、英国', 'productionCountries', ['美国', '英国']],
    ['production_countries', ['美国'], 'productionCountries', ['美国']],
    ['writers', ['Michael Mann'], 'writers', ['Michael Mann']],
    ['writers', '{"a":1}', 'writers', []],
    [
      'cast_list',
      '[{"name":"Al Pacino","character":"Vincent Hanna"},{"name":"Robert De Niro","profile_path":"/r.jpg","still_path":"s.jpg"}]',
      'castList',
      [
        { name: 'Al Pacino', character: 'Vincent Hanna', profile_path: '', still_path: '' },
        { name: 'Robert De Niro', character: '', profile_path: '/r.jpg', still_path: 's.jpg' },
      ],
    ],
    ['cast_list', [{ name: 'Val Kilmer', id: 5576 }], 'castList', [{ name: 'Val Kilmer', character: '', profile_path: '', still_path: '', id: 5576 }]],
    ['cast_list', 'nope', 'castList', []],
  ]
  test.each(rows)('%s = %j', (field, value, key, want) => {
    const project: Record<string, unknown> = {}
    if (value !== undefined) project[field] = value
    expect(formFromProject(project).form[key]).toEqual(want)
  })

  test('posters: paths get three sizes, records keep theirs, an empty list keeps the list', () => {
    const { posters } = formFromProject({
      posters: ['/p1.jpg', { file_path: '/p2.jpg', width: 2000, height: 3000, iso_639_1: 'en', mid_url: 'mid.jpg' }],
    })
    expect(posters).toEqual([
      { file_path: '/p1.jpg', width: 0, height: 0, iso_639_1: null, vote_average: 0, vote_count: 0, thumb_url: img('w185', '/p1.jpg'), mid_url: img('w342', '/p1.jpg'), full_url: img('original', '/p1.jpg') },
      { file_path: '/p2.jpg', width: 2000, height: 3000, iso_639_1: 'en', vote_average: 0, vote_count: 0, thumb_url: img('w185', '/p2.jpg'), mid_url: 'mid.jpg', full_url: img('original', '/p2.jpg') },
    ])
    expect(formFromProject({ posters: '[]' }).posters).toBeNull()
    expect(formFromProject({}).posters).toBeNull()
    expect(formFromProject({ posters: '["/p.jpg"]' }).posters?.length).toBe(1)
  })

  test('file information is held as it came', () => {
    expect(formFromProject({ file_info: '{"video_path":"/a.mp4"}' }).fileInfo).toBe('{"video_path":"/a.mp4"}')
    expect(formFromProject({}).fileInfo).toBeNull()
  })
})

test('without a project the film facts go and name, title, synopsis, tone and kind stay', () => {
  const full = formFromProject({
    project_name: 'N',
    original_title: 'T',
    original_description: 'S',
    theme_tone: 'tone',
    project_type: 'movie',
    director: 'D',
    stills: ['a'],
    cover_image: 'c',
    tmdb_id: 3,
    genres: ['g'],
    cast_list: [{ name: 'x' }],
  }).form
  const reset = resetFilmFacts(full)
  expect(reset).toEqual({ ...emptyForm(), projectName: 'N', movieTitle: 'T', synopsis: 'S', themeTone: 'tone', projectType: 'movie' })
})

describe('validation', () => {
  const form = (patch: Partial<DetailsForm>) => ({ ...emptyForm(), projectName: 'N', movieTitle: 'T', ...patch })
  test.each([
    [{}, { projectName: '', movieTitle: '', synopsis: '' }],
    [{ projectName: '  ' }, { projectName: '项目名称不能为空，请输入合法的项目标记名称', movieTitle: '', synopsis: '' }],
    [{ movieTitle: '' }, { projectName: '', movieTitle: '电影原片名称不能为空，这协助AI匹配正确的媒体元资源', synopsis: '' }],
    [{ synopsis: '字'.repeat(1000) }, { projectName: '', movieTitle: '', synopsis: '' }],
    [{ synopsis: '字'.repeat(1001) }, { projectName: '', movieTitle: '', synopsis: '电影简介字数不能超过 1000 字。（当前字数：1001字）' }],
    [{ synopsis: '😀'.repeat(1000) }, { projectName: '', movieTitle: '', synopsis: '' }],
    [
      { projectName: '', movieTitle: ' ', synopsis: 'a'.repeat(1200) },
      {
        projectName: '项目名称不能为空，请输入合法的项目标记名称',
        movieTitle: '电影原片名称不能为空，这协助AI匹配正确的媒体元资源',
        synopsis: '电影简介字数不能超过 1000 字。（当前字数：1200字）',
      },
    ],
  ])('%j', (patch, want) => {
    const e = validateForm(form(patch))
    expect(e).toEqual(want)
    expect(hasErrors(e)).toBe(Object.values(want).some((v) => v !== ''))
  })
})

test('the saved body', () => {
  const { form, posters, fileInfo } = formFromProject({
    project_name: '项目',
    original_title: 'Heat',
    original_description: '简介',
    director: 'Michael Mann',
    stills: ['a.jpg', ' '],
    cover_image: 'c.jpg',
    tmdb_id: 949,
    runtime: '170',
    genres: ' 犯罪 ,剧情',
    cast_list: [{ name: ' Al Pacino ', character: 'Vincent Hanna ', id: 1158 }, { name: ' ', character: '' }],
    posters: [{ file_path: ' /p.jpg ', width: 10, height: 15, iso_639_1: '', vote_average: '5.5' }, { width: 3 }],
    file_info: { video_path: '/f.mp4' },
  })
  form.directors.push('  ', 'Second Unit')
  form.writers = [' W ', '']
  expect(saveBody(form, posters ?? [], fileInfo)).toEqual({
    project_name: '项目',
    original_title: 'Heat',
    original_description: '简介',
    director: 'Michael Mann、Second Unit',
    stills: '["a.jpg"]',
    cover_image: 'c.jpg',
    tmdb_id: 949,
    imdb_id: '',
    original_language: '',
    tagline: '',
    runtime: 170,
    release_date: '',
    release_year: 0,
    genres: ['犯罪', '剧情'],
    vote_average: 0,
    vote_count: 0,
    popularity: 0,
    status: '',
    homepage: '',
    collection_name: '',
    backdrop_path: '',
    production_companies: [],
    production_countries: [],
    writers: ['W'],
    cast_list: [{ name: 'Al Pacino', character: 'Vincent Hanna', profile_path: '', still_path: '' }],
    project_type: '',
    theme_tone: '',
    posters: [{ file_path: '/p.jpg', width: 10, height: 15, iso_639_1: null, vote_average: 5.5, vote_count: 0 }],
    file_info: { video_path: '/f.mp4' },
  })
  const bare = saveBody(emptyForm(), [], '')
  expect([bare.stills, bare.director, 'file_info' in bare]).toEqual(['', '', false])
})

test('the marked anchor follows the scroll', () => {
  expect(activeAnchorIndex([0, 300, 600])).toBe(0)
  expect(activeAnchorIndex([-400, -100, 24, 25])).toBe(2)
  expect(activeAnchorIndex([30, 300])).toBe(0)
  expect(activeAnchorIndex([-900, -500, 200], 24, true)).toBe(2)
})

test.each([
  ['', 0],
  ['   ', 0],
  ['142', 142],
  [' 7.5 ', 7.5],
  ['-3', -3],
  ['abc', 0],
  ['1e400', 0],
])('the number box %j reads as %d', (raw, want) => {
  expect(numberFromInput(raw)).toBe(want)
})

test('a zero shows as an empty number box', () => {
  expect([numberShown(0), numberShown(2024), numberShown(0.5)]).toEqual(['', '2024', '0.5'])
})

test.each([
  ['al Pacino', 'A'],
  ['  kurt', 'K'],
  ['', '?'],
  ['   ', '?'],
  ['😀 Smile', '😀'],
  ['张国荣', '张'],
])('the photo stand-in of %j is %j', (name, want) => {
  expect(castInitial({ name, character: '', profile_path: '', still_path: '' })).toBe(want)
})

describe('a load that answers while the user types', () => {
  test('keeps the fields changed meanwhile and takes the stored record for the rest', () => {
    const before = { ...emptyForm(), projectName: '旧名', movieTitle: 'Old', directors: ['甲'] }
    const current = { ...before, projectName: '雨夜来客', directors: ['甲', '乙'] }
    const loaded = { ...emptyForm(), projectName: '旧名', movieTitle: '示例影片', directors: ['甲'], runtime: 48 }
    expect(keepEdited(before, current, loaded)).toEqual({ ...loaded, projectName: '雨夜来客', directors: ['甲', '乙'] })
    // nothing typed: the stored record whole
    expect(keepEdited(before, { ...before }, loaded)).toEqual(loaded)
  })
})
