import { expect, it } from 'vitest'
import { conversationTime, markExisting, nextEntryId, projectFields, projectNameMap } from './pickList'

it.each([
  [30_000, '刚刚'],
  [5 * 60_000 + 10, '5 分钟前'],
])('a conversation %s ms old reads %s', (age, want) => {
  const now = new Date(2026, 5, 10, 12, 0, 0).getTime()
  expect(conversationTime(now - age, now)).toBe(want)
})

it('same-day and older conversation times', () => {
  const now = new Date(2026, 5, 10, 12, 0, 0).getTime()
  expect(conversationTime(new Date(2026, 5, 10, 8, 5).getTime(), now)).toBe('今天 08:05')
  expect(conversationTime(new Date(2026, 4, 3, 8, 5).getTime(), now)).toBe('5/3')
})

it('entry ids pass the greatest id and the count of adds', () => {
  expect(nextEntryId([{ id: 4, title: '', detail: {} }], 2)).toBe(5)
  expect(nextEntryId([{ id: 1, title: '', detail: {} }], 7)).toBe(8)
})

it('entries are marked against the project names', () => {
  const names = projectNameMap([{ id: 9, project_name: ' 沙丘 ' }, { id: 10, project_name: '', original_title: 'Dune 2' }])
  const marked = markExisting([{ id: 1, title: '沙丘', detail: {} }, { id: 2, title: '', detail: { title: 'dune 2' } }, { id: 3, title: '别的', detail: {} }], names)
  expect(marked.map((e) => [e.existsInProject, e.projectId])).toEqual([[true, 9], [true, 10], [false, undefined]])
})

it('the project gets the remote poster and the stills list', () => {
  const f = projectFields({ title: '沙丘', poster_url: 'https://img/p.jpg', overview: 'x'.repeat(1200), directors: ['甲', '乙'], backdrops: [{ full_url: 'https://img/b.jpg' }, {}], runtime: 155 })
  expect(f.cover_image).toBe('https://img/p.jpg')
  expect(f.director).toBe('甲')
  expect((f.original_description as string).length).toBe(1000)
  expect(f.stills).toBe('["https://img/b.jpg"]')
  expect(f.runtime).toBe('155')
  expect(f.genres).toEqual([])
})
