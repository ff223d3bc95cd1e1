// What the export screen's progress dialog shows of one clip export: the step it is in, the
// shots done, the percent, and, for a cancelled job, where it stopped.
import type { JobEvent } from './jobEvents'

export interface ClipProgress {
  exporting: boolean
  progress: number
  stage: string
  // shots rendered so far, of total
  current: number
  total: number
  succeeded: boolean
  failed: boolean
  cancelled: boolean
}

export const STEPS = [
  { key: 'start', label: '准备环境' },
  { key: 'segment', label: '切片分镜' },
  { key: 'concat', label: '拼合视频' },
  { key: 'bgm-mix', label: '混入 BGM' },
  { key: 'done', label: '完成' },
]

// The shown stage each job stage moves to; warnings and unknown stages move nothing.
const SHOWN: Record<string, string> = {
  start: 'start',
  prepare: 'prepare',
  'segment-start': 'segment',
  'segment-info': 'segment',
  segment: 'segment',
  concat: 'concat',
  'bgm-mix': 'bgm-mix',
  done: 'done',
}

export function emptyProgress(): ClipProgress {
  return { exporting: false, progress: 0, stage: '', current: 0, total: 0, succeeded: false, failed: false, cancelled: false }
}

// Takes one event of the job, short of its end. The end's percent is not taken: a cancelled or
// failed job reports 100 there, which is not where it stopped.
export function takeEvent(p: ClipProgress, e: JobEvent): void {
  const ending = e.done === true || e.stage === 'done'
  if (typeof e.progress === 'number' && !ending) p.progress = e.progress
  const st = typeof e.stage === 'string' ? e.stage : ''
  // A shot's start carries the shot's number, not the count done: shots render side by side.
  if (typeof e.current === 'number' && st !== 'segment-start') p.current = e.current
  if (typeof e.total === 'number') p.total = e.total
  const shown = SHOWN[st]
  if (shown && !ending) p.stage = shown
}

export function stepIndex(p: ClipProgress): number {
  if (p.succeeded) return STEPS.length
  const key = p.stage === 'prepare' ? 'start' : p.stage
  const i = STEPS.findIndex((s) => s.key === key)
  return i < 0 ? 0 : i
}

export function statusText(p: ClipProgress): string {
  if (p.exporting) {
    if (p.stage === 'start') return '准备中...'
    if (p.stage === 'prepare') return '读取素材信息...'
    if (p.stage === 'segment') return `切片中... ${p.current}/${p.total}`
    if (p.stage === 'concat') return '拼合分镜中...'
    if (p.stage === 'bgm-mix') return '混入 BGM 中...'
    return '处理中...'
  }
  if (p.succeeded) return '导出完成'
  if (p.failed) return '导出失败'
  if (p.cancelled) {
    const step = STEPS[Math.min(stepIndex(p), STEPS.length - 1)]
    return `导出已取消（停在${step.label}${step.key === 'segment' ? ` ${p.current}/${p.total}` : ''}）`
  }
  return '等待开始'
}
