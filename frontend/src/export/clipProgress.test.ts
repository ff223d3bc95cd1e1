import { describe, expect, it } from 'vitest'
import { emptyProgress, statusText, stepIndex, takeEvent, type ClipProgress } from './clipProgress'
import type { JobEvent } from './jobEvents'

// The page's own start, then the job's events in order.
function run(events: JobEvent[], end?: Partial<ClipProgress>): ClipProgress {
  const p = { ...emptyProgress(), exporting: true, stage: 'start', total: 3 }
  for (const e of events) takeEvent(p, e)
  if (end) Object.assign(p, { exporting: false }, end)
  return p
}

const prepare = { stage: 'prepare', current: 0, total: 3, msg: '准备导出 3 个分镜' }
const pieceStarts = [1, 2, 3].map((k) => ({ stage: 'segment-start', current: k, total: 3 }))
const firstDone = [{ stage: 'segment-info', current: 1, total: 3 }, { stage: 'segment', progress: 28, current: 1, total: 3 }]

describe('the clip export dialog', () => {
  // While the first shots render nothing reports a percent: the status names the stage.
  it.each([
    ['before the first event', [], '准备中...', 0],
    ['reading the sources', [prepare], '读取素材信息...', 0],
    ['the shots started side by side', [prepare, ...pieceStarts], '切片中... 0/3', 1],
    ['the first shot done', [prepare, ...pieceStarts, ...firstDone], '切片中... 1/3', 1],
    ['a warning after it', [prepare, ...pieceStarts, ...firstDone, { stage: 'output-params-warn', warn: 'x' }], '切片中... 1/3', 1],
    ['joining', [prepare, ...firstDone, { stage: 'concat', progress: 85, current: 3, total: 3 }], '拼合分镜中...', 2],
  ])('%s: %s', (_, events, status, step) => {
    const p = run(events as JobEvent[])
    expect([statusText(p), stepIndex(p)]).toEqual([status, step])
  })

  it('a cancelled job keeps the percent and the step it stopped at', () => {
    const p = run([prepare, ...pieceStarts, ...firstDone, { cancelled: true, progress: 100, done: true }], { cancelled: true })
    expect([statusText(p), p.progress, stepIndex(p)]).toEqual(['导出已取消（停在切片分镜 1/3）', 28, 1])
    const early = run([prepare, { cancelled: true, progress: 100, done: true }], { cancelled: true })
    expect([statusText(early), early.progress]).toEqual(['导出已取消（停在准备环境）', 0])
  })

  it('a finished job shows its end', () => {
    const p = run([prepare, ...firstDone, { stage: 'done', success: true, progress: 100, done: true }], { succeeded: true, progress: 100 })
    expect([statusText(p), stepIndex(p)]).toEqual(['导出完成', 5])
  })
})
