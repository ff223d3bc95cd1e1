import { describe, expect, it } from 'vitest'
import { EndTimeScanner } from './endTimes'
import { applyChunkedProgress, latestSceneEnd, newRecognition, progressFromLatest, progressLine, showRunningRun, stageOf, type Effects } from './recognition'
import { formatTimeText, parseTimeText, sceneSeconds } from './times'

describe('time texts', () => {
  it.each([
    [12.5, 12.5], ['', 0], ['90.5', 90.5], ['01:30:05', 5405], ['1:30', 90], ['7', 7], ['1:x', 0], ['1:2:3:4', 0], [null, 0],
  ])('parseTimeText(%j) = %s', (v, want) => expect(parseTimeText(v)).toBe(want))
  it.each([
    [307.25, '00:05:07.250'], [0, '00:00:00.000'], [5400, '01:30:00.000'],
  ])('formatTimeText(%s)', (v, want) => expect(formatTimeText(v)).toBe(want))
  it.each([['00:00:06.500', 6.5], ['65', 65], ['a:b', 0], ['1:2:3:4', 0]])('sceneSeconds(%j)', (v, want) => expect(sceneSeconds(v)).toBe(want))
})

describe('recognition state from stored scenes', () => {
  const scenes = (...ends: (string | [string, unknown])[]) =>
    ends.map((e) => (typeof e === 'string' ? { end_time: e } : { end_time: e[0], violation: e[1] }))
  it.each([
    ['5150 of 5400 is complete', scenes('01:00:00', '01:25:50'), 5400, { complete: true, progress: 100, paused: false, position: '', toleratedRemainder: 250 }],
    ['5000 of 5400 pauses at 93', scenes('01:23:20'), 5400, { complete: false, progress: 93, paused: true, position: '01:23:20' }],
    ['violations and ends beyond 1.1x do not count', scenes('00:10:00', ['01:25:50', true], '02:00:00'), 5400, { complete: false, progress: 11, paused: true, position: '00:10:00' }],
    ['unknown duration counts as complete', scenes('00:10:00'), 0, { complete: true, progress: 100, paused: false, position: '' }],
    ['end within half a second of the film', scenes('00:04:59.6'), 300, { complete: true, progress: 100, paused: false, position: '' }],
  ])('%s', (_n, list, total, want) => expect(progressFromLatest(latestSceneEnd(list, total), total)).toEqual(want))
  it('no stored end is "not started"', () => {
    expect(progressFromLatest(latestSceneEnd([], 5400), 5400)).toBeNull()
    expect(progressFromLatest({ seconds: 0, text: '' }, 5400)).toBeNull()
  })
})

describe('the paused or complete line', () => {
  const film = { text: '01:30:00', seconds: 5400 }
  // [what, position, rounded progress, complete, line]
  it.each([
    // both times in one form; the percent the unrounded share, not the rounded 93
    ['paused at 5000 of 5400', '01:23:20.000', 93, false, '已处理到-01:23:20.000/01:30:00.000(92.6%)'],
    ['paused a tenth in', '00:09:00', 10, false, '已处理到-00:09:00.000/01:30:00.000(10.0%)'],
    ['a share that rounds to 100.0 reads 100%', '01:29:57.5', 99, false, '已处理到-01:29:57.500/01:30:00.000(100%)'],
    ['just under that keeps its decimal', '01:29:57', 99, false, '已处理到-01:29:57.000/01:30:00.000(99.9%)'],
    ['complete shows the total', '', 100, true, '已处理到-01:30:00.000/01:30:00.000(100%)'],
    // a pause that names no position falls back to the step's figure
    ['paused without a position', '', 45, false, '已处理到-00:00:00.000/01:30:00.000(45.0%)'],
  ])('%s', (_what, position, progress, complete, line) => {
    const r = newRecognition()
    Object.assign(r, { paused: !complete, position, progress })
    expect(progressLine(r, complete, film)).toBe(line)
  })

  it('the stored scenes of the 5400-second film give that line', () => {
    const stored = progressFromLatest(latestSceneEnd([{ end_time: '01:00:00.000' }, { end_time: '01:23:20.000' }], 5400), 5400)!
    const r = newRecognition()
    Object.assign(r, { paused: stored.paused, position: stored.position, progress: stored.progress })
    expect(r.progress).toBe(93)
    expect(progressLine(r, stored.complete, film)).toBe('已处理到-01:23:20.000/01:30:00.000(92.6%)')
  })

  it('an unknown duration shows the formatted total and the step figure', () => {
    const r = newRecognition()
    Object.assign(r, { paused: true, position: '00:10:00', progress: 12 })
    expect(progressLine(r, false, { text: '00:00:00.000', seconds: 0 })).toBe('已处理到-00:10:00.000/00:00:00.000(12.0%)')
  })
})

describe('EndTimeScanner', () => {
  it('finds values split across deltas, logs each value once and keeps the last above 0', () => {
    const s = new EndTimeScanner()
    const seen: string[] = []
    const text = '{"scenes":[{"end_time":"00:00:10"},{"end_time": "00:00:10"},{"end_time":"00:01:05.5"},{"end_time":"0"}]}'
    for (let i = 0; i < text.length; i += 7) seen.push(...s.push(text.slice(i, i + 7)))
    expect(seen).toEqual(['00:00:10', '00:01:05.5', '0'])
    expect(s.last).toBe(65.5)
    expect(s.largest).toBe(65.5)
  })
  it('a buffer past 20000 characters keeps its last 10000 and keeps reading', () => {
    const s = new EndTimeScanner()
    s.push('x'.repeat(19980) + '{"end_time":"')
    expect(s.buffer.length).toBe(19993)
    s.push('00:02:00"}')
    expect(s.buffer.length).toBe(10000)
    expect(s.last).toBe(120)
  })
})

function effects(duration: number) {
  const logs: string[] = []
  const chunks: unknown[] = []
  const fx: Effects = {
    filmDuration: () => duration,
    log: (l, t) => logs.push(`${l}:${t}`),
    debug: (_l, t) => logs.push(`debug:${t}`),
    streamLine: () => {},
    onChunkDone: (d) => chunks.push(d),
    onDone: () => logs.push('done'),
  }
  return { fx, logs, chunks }
}

describe('applyChunkedProgress', () => {
  it('pieces in flight move the progress by their streamed ends; milestones every 5 points', () => {
    const r = newRecognition()
    const { fx, logs } = effects(1000)
    applyChunkedProgress(r, { status: 'running', nextStart: '00:00:00.000', totalSegments: 3, progress: 0 }, fx)
    expect(r.total).toBe(3)
    applyChunkedProgress(r, { status: 'analyzing', segmentIndex: 0, chunkStart: 0, duration: 600 }, fx)
    applyChunkedProgress(r, { status: 'analyzing_delta', segmentIndex: 0, delta: '{"end_time":"00:01:40"}' }, fx)
    expect(r.progress).toBe(10)
    applyChunkedProgress(r, { status: 'analyzing_delta', segmentIndex: 0, delta: '{"end_time":"00:01:40"},{"end_time":"00:20:00"}' }, fx)
    // a piece's stream never counts beyond the piece
    expect(r.progress).toBe(60)
    applyChunkedProgress(r, { status: 'analyzing_delta', segmentIndex: 5, delta: '{"end_time":"00:30:00"}' }, fx)
    expect(r.progress).toBe(60)
    expect(logs.filter((l) => l.startsWith('debug:[LLM end_time] 00:01:40'))).toHaveLength(1)
    expect(logs.filter((l) => l.startsWith('info:视频识别进度'))).toEqual(['info:视频识别进度 10%', 'info:视频识别进度 60%'])
  })

  it('an unknown film duration never moves the progress', () => {
    const r = newRecognition()
    const { fx } = effects(0)
    applyChunkedProgress(r, { status: 'running', nextStart: '00:10:00.000' }, fx)
    applyChunkedProgress(r, { status: 'analyzing', segmentIndex: 1, chunkStart: 600, duration: 600 }, fx)
    applyChunkedProgress(r, { status: 'analyzing_delta', segmentIndex: 1, delta: '"end_time":"00:05:00"' }, fx)
    expect(r.progress).toBe(0)
    expect(Number.isNaN(r.progress)).toBe(false)
  })

  it('chunk_done with scenes is handed on; error, pause and done set the step', () => {
    const r = newRecognition()
    const { fx, chunks, logs } = effects(1250)
    applyChunkedProgress(r, { status: 'chunk_done', segmentIndex: 0, current: 1, sceneCount: 4, scenes: [{}], nextStart: '00:10:00.000', progress: 48 }, fx)
    applyChunkedProgress(r, { status: 'chunk_done', segmentIndex: 1, current: 2, sceneCount: 0, nextStart: '00:20:00.000', progress: 96 }, fx)
    expect(chunks).toHaveLength(1)
    expect(r.sceneCount).toBe(4)
    expect(r.progress).toBe(96)
    applyChunkedProgress(r, { paused: true, nextStart: '00:20:00.000', progress: 96 }, fx)
    expect([r.paused, r.status, r.position]).toEqual([true, 'pending', '00:20:00.000'])
    expect(progressLine(r, false, { text: '00:20:50', seconds: 1250 })).toBe('已处理到-00:20:00.000/00:20:50.000(96.0%)')
    applyChunkedProgress(r, { error: '服务不可用', done: true }, fx)
    expect([r.error, r.status, r.statusText]).toEqual([true, 'pending', '错误'])
    applyChunkedProgress(r, { done: true, progress: 100, failed_segments: [2] }, fx)
    expect([r.status, r.progress, r.paused]).toEqual(['done', 100, false])
    expect(logs).toContain('warn:⚠ 有 1 个段落识别失败，可在识别结果页重试失败段落')
    expect(logs.at(-1)).toBe('done')
  })

  it('a stop while the only piece streams: the line, the bar and 继续 all start from the position', () => {
    const r = newRecognition()
    const { fx, logs } = effects(240)
    applyChunkedProgress(r, { status: 'running', nextStart: '00:00:00.000', totalSegments: 1 }, fx)
    applyChunkedProgress(r, { status: 'analyzing', segmentIndex: 0, chunkStart: 0, duration: 240 }, fx)
    applyChunkedProgress(r, { status: 'analyzing_delta', segmentIndex: 0, delta: '{"end_time":"00:03:00"}' }, fx)
    expect(r.progress).toBe(75)
    applyChunkedProgress(r, { paused: true, nextStart: '00:00:00.000', progress: 0 }, fx)
    expect([r.progress, r.base, r.pieces.size, r.stage]).toEqual([0, 0, 0, ''])
    expect(progressLine(r, false, { text: '00:04:00', seconds: 240 })).toBe('已处理到-00:00:00.000/00:04:00.000(0.0%)')
    expect(logs.at(-1)).toBe('warn:⏸ 已暂停，继续时将从 00:00:00.000 开始')
  })

  it('each sub-step reaches 100 % when its part is done', () => {
    const r = newRecognition()
    const { fx } = effects(240)
    const subs = () => r.subSteps.map((s) => s.progress)
    applyChunkedProgress(r, { status: 'exporting', current: 1, progress: 0 }, fx)
    applyChunkedProgress(r, { status: 'chunk_done', segmentIndex: 0, current: 1, sceneCount: 2, nextStart: '00:04:00.000', progress: 100 }, fx)
    // the one piece is cut and analysed: "完成 1/1" with its export at 100
    expect([r.statusText, subs()[2]]).toEqual(['识别完成', 100])
    applyChunkedProgress(r, { done: true, progress: 100 }, fx)
    expect(subs()).toEqual([100, 100, 100])
  })

  it.each([
    ['running', 0, '正在准备视频分段…'],
    ['exporting', 1, '正在切分第 1 段视频…'],
    ['annotating', 2, '正在标注第 2 段的人物…'],
    ['analyzing', 3, '正在识别第 3 段…'],
    ['analyzing', 0, '正在识别当前段…'],
    ['chunk_done', 1, ''],
  ])('the stage of %s (piece %s) reads %j', (status, piece, want) => expect(stageOf(status, piece)).toBe(want))
})

describe('a run from before the page was loaded', () => {
  it.each([
    ['at a piece\'s analysis', { status: 'analyzing', current: 2, nextStart: '00:10:00.000', totalSegments: 3 }, 1800, { progress: 33, stage: '正在识别第 2 段…', total: 3 }],
    ['after a commit, its count ahead of the position', { status: 'chunk_done', current: 2, progress: 67, nextStart: '00:10:00.000' }, 1800, { progress: 67, stage: '识别进行中…', total: 0 }],
    ['at its start, the film\'s length unknown', { status: 'running', nextStart: '00:00:00.000' }, 0, { progress: 0, stage: '正在准备视频分段…', total: 0 }],
    ['with no report yet', null, 1800, { progress: 0, stage: '识别进行中…', total: 0 }],
  ])('%s', (_n, last, total, want) => {
    const r = newRecognition()
    Object.assign(r, { paused: true, position: '00:05:00.000', error: true })
    showRunningRun(r, last, total)
    expect({ progress: r.progress, stage: r.stage, total: r.total }).toEqual(want)
    expect([r.status, r.paused, r.error, r.position, r.subSteps.every((s) => s.status === 'active')]).toEqual(['active', false, false, '', true])
  })
})
