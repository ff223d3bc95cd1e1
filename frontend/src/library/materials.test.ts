import { afterEach, describe, expect, it, vi } from 'vitest'
import { JobTracker, LoadGate, jobLabel, musicListQuery, pageCount, remoteImageRow, type JobEnd, type PollAnswer, type TrackedJob } from './materials'

afterEach(() => vi.useRealTimers())

function deferred<T>() {
  let resolve!: (v: T) => void
  const promise = new Promise<T>((r) => (resolve = r))
  return { promise, resolve }
}

const job = (id: string): TrackedJob => ({ job_id: id, name: 'n', status: 'pending', queue_position: 0 })

describe('AI job tracking', () => {
  it('polls at once and then 5 s after each answer, never two polls of one job at a time', async () => {
    vi.useFakeTimers()
    const answers: ReturnType<typeof deferred<PollAnswer>>[] = []
    const ends: JobEnd[] = []
    const t = new JobTracker([], () => {
      const d = deferred<PollAnswer>()
      answers.push(d)
      return d.promise
    }, (e) => ends.push(e))
    t.track(job('a'))
    expect(answers).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(30000) // a slow back end: still one poll in flight
    expect(answers).toHaveLength(1)
    answers[0].resolve({ success: true, data: { status: 'pending', queue_position: 3 } })
    await vi.advanceTimersByTimeAsync(0)
    expect(t.jobs[0].queue_position).toBe(3)
    await vi.advanceTimersByTimeAsync(4999)
    expect(answers).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(answers).toHaveLength(2)
    answers[1].resolve({ success: true, data: { status: 'done', name: '新名' } })
    await vi.advanceTimersByTimeAsync(20000)
    expect(ends.map((e) => [e.kind, e.job.name])).toEqual([['done', '新名']])
    expect(t.jobs).toEqual([])
    expect(answers).toHaveLength(2)
  })

  it('drops an answer for a job that was cancelled or whose screen was left', async () => {
    vi.useFakeTimers()
    const pending = new Map<string, ReturnType<typeof deferred<PollAnswer>>>()
    const ends: JobEnd[] = []
    const t = new JobTracker([], (id) => {
      const d = deferred<PollAnswer>()
      pending.set(id, d)
      return d.promise
    }, (e) => ends.push(e))
    t.track(job('a'))
    t.track(job('b'))
    t.track(job('a')) // already tracked
    expect(t.jobs.map((j) => j.job_id)).toEqual(['a', 'b'])
    t.forget('a')
    t.stopAll()
    pending.get('a')!.resolve({ success: true, data: { status: 'done' } })
    pending.get('b')!.resolve({ success: true, data: { status: 'fail', error_msg: 'x' } })
    await vi.advanceTimersByTimeAsync(10000)
    expect(ends).toEqual([])
    t.track(job('c'))
    expect(t.jobs).toEqual([])
  })

  it.each([
    ['no success', { success: false, data: { status: 'done' } }, 'lost', ''],
    ['no data', { success: true, data: null }, 'lost', ''],
    ['failed', { success: true, data: { status: 'fail', error_msg: '超时' } }, 'fail', '超时'],
    ['cancelled', { success: true, data: { status: 'canceled' } }, 'canceled', ''],
  ])('an answer with %s ends the tracking', async (_w, answer, kind, error) => {
    const ends: JobEnd[] = []
    const t = new JobTracker([], async () => answer, (e) => ends.push(e))
    t.track(job('a'))
    await vi.waitFor(() => expect(ends).toHaveLength(1))
    expect([ends[0].kind, ends[0].error, t.jobs.length]).toEqual([kind, error, 0])
  })

  it('a thrown poll keeps the job and tries again on the next tick', async () => {
    vi.useFakeTimers()
    let n = 0
    const errors: unknown[] = []
    const t = new JobTracker([], async () => {
      n++
      throw new Error('offline')
    }, () => {}, (e) => errors.push(e))
    t.track(job('a'))
    await vi.advanceTimersByTimeAsync(5000)
    expect([n, errors.length, t.jobs.length]).toEqual([2, 2, 1])
    t.stopAll()
  })

  it.each([
    ['pending', 2, '排队中（前面还有 2 个）'],
    ['pending', 0, '排队中'],
    ['processing', 0, '正在生成...'],
    ['weird', 0, 'weird'],
  ])('job label %s %d', (s, p, label) => expect(jobLabel(s, p)).toBe(label))
})

describe('loads', () => {
  it('a newer load or the unmount drops the older answer', () => {
    const g = new LoadGate()
    const first = g.begin()
    const second = g.begin()
    expect([first(), second()]).toEqual([false, true])
    g.close()
    expect(second()).toBe(false)
  })

  it.each([
    ['platform with tags', 'platform', { style: ['摇滚', '轻快'], emotion: [], instrument: ['钢琴'] }, { page: '2', pageSize: '24', user_scope: 'public', style_tag: '摇滚,轻快', instrument_tag: '钢琴' }],
    ['platform without tags', 'platform', { style: [], emotion: [], instrument: [] }, { page: '2', pageSize: '24', user_scope: 'public' }],
    ['user library ignores tags', 'user', { style: ['摇滚'], emotion: ['悲伤'], instrument: [] }, { page: '2', pageSize: '24', user_scope: 'private' }],
  ] as const)('music query: %s', (_w, lib, tags, want) => {
    const u = new URL(musicListQuery(2, 24, lib, { style: [...tags.style], emotion: [...tags.emotion], instrument: [...tags.instrument] }), 'http://x')
    expect(u.pathname).toBe('/desktop/voice-material/list')
    expect(Object.fromEntries(u.searchParams)).toEqual(want)
  })

  it.each([
    [0, 1],
    [24, 1],
    [25, 2],
  ])('%d rows make %d pages', (total, pages) => expect(pageCount(total)).toBe(pages))

  it.each([
    [{ id: 5, original_name: 'cat.photo.png', url: 'https://h/c.png', file_size: 10, mime_type: 'image/png' }, { name: 'cat.photo.png', editName: 'cat.photo', format: 'png', file_size: 10, thumbnail: 'https://h/c.png' }],
    [{ id: 6, url: 'https://h/d' }, { name: 'AI 图片', editName: '', format: 'jpeg', file_size: 0 }],
  ])('remote image row %j', (item, want) => {
    expect(remoteImageRow(item)).toMatchObject({ ...want, _source: 'remote', width: 0, height: 0, file_path: '' })
  })
})
