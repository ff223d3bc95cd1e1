import { describe, expect, test } from 'vitest'
import {
  ageText,
  cardOf,
  clampPercent,
  kindLabel,
  orderProjects,
  overallProgress,
  placeholderCount,
  projectIdText,
  stageTimeText,
  withDetail,
  clearedSelection,
} from './projectCards'

describe('strip placeholders', () => {
  // [row width, projects, placeholders]
  test.each([
    [1190, 0, 7], // 1070 spare: an eighth placeholder would need 1,192 px
    [1191, 0, 7],
    [1192, 0, 8],
    [1190, 3, 3], // n = 5: 656 used, 534 spare
    [656, 3, 0], // exactly as wide as the cards: none
    [655, 3, 0],
    [789, 3, 0], // 133 spare
    [790, 3, 1], // 134 spare
    [120, 0, 0],
    [253, 0, 0], // 133 spare: a card and its gap need 134
    [254, 0, 1],
    [0, 2, 0],
  ])('row %i px with %i projects: %i', (width, projects, want) => {
    expect(placeholderCount(width, projects)).toBe(want)
  })
})

describe('age texts', () => {
  const now = new Date(2025, 2, 20, 12, 0, 0)
  test.each([
    ['', ''],
    ['not a time', ''],
    ['2025-03-20 11:59:30', '刚刚'],
    ['2025-03-20 12:00:40', '刚刚'], // a clock ahead of ours
    ['2025-03-20 11:59:00', '1分钟前'],
    ['2025-03-20 11:00:01', '59分钟前'],
    ['2025-03-20 11:00:00', '1小时前'],
    ['2025-03-19 12:00:01', '23小时前'],
    ['2025-03-19 12:00:00', '1天前'],
    ['2025-03-13 12:00:01', '6天前'],
    ['2025-03-13 12:00:00', '2025/3/13'],
    ['2024-11-07 08:00:00', '2024/11/7'],
    ['2025-03-07', '2025/3/7'],
  ])('%j -> %j', (t, want) => {
    expect(ageText(t, now)).toBe(want)
  })
})

test('stage creation time', () => {
  expect(stageTimeText('2025-03-07 09:05:33')).toBe('2025年03月07日 09:05')
  expect(stageTimeText('昨天')).toBe('昨天')
  expect(stageTimeText('')).toBe('')
})

test('kind labels', () => {
  expect([kindLabel('movie'), kindLabel('tv'), kindLabel('video'), kindLabel('anime'), kindLabel(''), kindLabel(null)]).toEqual([
    '电影解说',
    '电视剧解说',
    '视频翻译',
    'anime',
    '未分类',
    '未分类',
  ])
})

test('recent projects first, each once, unknown ids skipped, then the back end order', () => {
  const list = [{ id: 1 }, { id: 2 }, { id: 3 }, { id: 4 }]
  const ids = (l: Record<string, unknown>[]) => l.map((p) => p.id)
  expect(ids(orderProjects(list, ['3', 9, 3, '1']))).toEqual([3, 1, 2, 4])
  expect(ids(orderProjects(list, []))).toEqual([1, 2, 3, 4])
  expect(ids(orderProjects([], ['1']))).toEqual([])
})

test('cards: names, ages, colours cycled by position, cover before first still', () => {
  const now = new Date(2025, 2, 20, 12, 0, 0)
  const c = cardOf({ id: 5, project_name: '', project_type: 'tv', update_time: '', create_time: '2025-03-20 10:00:00', first_still: 's.jpg' }, 9, now)
  expect(c).toEqual({ id: 5, title: '未命名项目', owner: '电视剧解说', meta: '2小时前', color: '#F18C32', image: 's.jpg' })
  const d = cardOf({ id: 6, project_name: 'A', update_time: '2025-03-20 11:58:00', cover_image: 'c.jpg', first_still: 's.jpg' }, 0, now)
  expect([d.owner, d.meta, d.color, d.image]).toEqual(['未分类', '2分钟前', '#617581', 'c.jpg'])
})

test('progress: roles, preprocess, outline and script, halves up', () => {
  // [progress answer, role status, want]
  const rows: [unknown, { framesDone: boolean; rolesDone: boolean } | null, number][] = [
    [{ preprocess: 100, outline: 0, script: 0 }, { framesDone: true, rolesDone: false }, 38],
    [{ preprocess: 100, outline: 100, script: 100 }, { framesDone: true, rolesDone: true }, 100],
    [{ preprocess: 50 }, null, 13], // 12.5 up
    [null, { framesDone: false, rolesDone: true }, 0],
    [{ preprocess: '30', outline: 'x' }, null, 8],
  ]
  for (const [p, r, want] of rows) expect(overallProgress(p, r)).toBe(want)
  expect([clampPercent(140), clampPercent(-3), clampPercent(null), clampPercent(42)]).toEqual([100, 0, 0, 42])
})

test('project id text', () => {
  expect([projectIdText('P-1', 7), projectIdText('', 42), projectIdText('', 12345), projectIdText('', null)]).toEqual([
    'P-1',
    '#0042',
    '#12345',
    '—',
  ])
})

test('a detail fills the selected record from texts or objects', () => {
  const base = clearedSelection(3, 'B', '电影解说')
  expect(base.progress).toBe(0)
  const withText = withDetail(base, {
    project_id: 'PB',
    original_title: 'Blade',
    create_time: '2025-01-02 03:04:05',
    stills: '["a.jpg","","b.jpg"]',
    file_info: '{"original_name":"b.mp4","video_path":"C:\\\\films\\\\b.mp4","path":"C:\\\\films","file_size":"1.2 GB","resolution":"1920x1080","duration":"01:40:00"}',
  })
  expect(withText).toMatchObject({
    id: 3,
    title: 'B',
    projectCode: 'PB',
    originalTitle: 'Blade',
    stills: ['a.jpg', 'b.jpg'],
    stillImage: 'a.jpg',
    fileInfo: 'b.mp4',
    videoPath: 'C:\\films\\b.mp4',
    videoName: 'b.mp4',
    fileDir: 'C:\\films',
    fileSize: '1.2 GB',
  })
  const withObject = withDetail(base, { stills: ['x.jpg'], file_info: { video_path: '/m/x/y.mkv' } })
  expect([withObject.videoName, withObject.stillImage, withObject.originalTitle]).toEqual(['y.mkv', 'x.jpg', ''])
  expect(withDetail(base, { stills: 'not json', file_info: 'nope' }).stills).toEqual([])
})
