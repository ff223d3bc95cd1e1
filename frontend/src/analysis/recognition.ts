// The video recognition step of the pipeline screen: its state rebuilt from the stored scenes,
// and the chunked run's progress events applied to it.
import { markRaw } from 'vue'
import { numberOf, textOf } from '../shell/answers'
import { EndTimeScanner } from './endTimes'
import { formatTimeText, parseTimeText } from './times'

export type StepStatus = 'pending' | 'active' | 'done'

// Less than this much film left unanalysed counts as complete.
export const TAIL_TOLERANCE_SEC = 300

export interface SubStep {
  key: 'scene' | 'segment' | 'export'
  name: string
  status: StepStatus
  progress: number
  log: string
}

export function initialSubSteps(): SubStep[] {
  return [
    { key: 'scene', name: '场景分割', status: 'pending', progress: 0, log: '' },
    { key: 'segment', name: '视频分段分析', status: 'pending', progress: 0, log: '' },
    { key: 'export', name: '视频分段导出', status: 'pending', progress: 0, log: '' },
  ]
}

export function freshSubSteps(): SubStep[] {
  return [
    { key: 'scene', name: '场景列表写入', status: 'active', progress: 0, log: '每个chunk返回后立即写入场景列表' },
    { key: 'segment', name: '片段API识别', status: 'active', progress: 0, log: '提交已有片段分析API并等待返回' },
    { key: 'export', name: '10分钟chunk导出', status: 'active', progress: 0, log: '' },
  ]
}

export interface Piece {
  segStart: number
  subStart: number
  duration: number
  scanner: EndTimeScanner
  chunkSec: number
}

export interface Recognition {
  status: StepStatus
  progress: number
  // from the start or resume click until its call has answered
  starting: boolean
  // what the run does now, while it runs ("正在切分第 1 段视频…")
  stage: string
  paused: boolean
  stopping: boolean
  error: boolean
  position: string
  statusText: string
  current: number
  total: number
  sceneCount: number
  base: number
  pieces: Map<number, Piece>
  milestone: number
  subSteps: SubStep[]
}

export function newRecognition(): Recognition {
  return {
    status: 'pending',
    progress: 0,
    starting: false,
    stage: '',
    paused: false,
    stopping: false,
    error: false,
    position: '',
    statusText: '',
    current: 0,
    total: 0,
    sceneCount: 0,
    base: 0,
    // pieces in flight are not shown; their scanners stay plain objects
    pieces: markRaw(new Map()),
    milestone: 0,
    subSteps: initialSubSteps(),
  }
}

type Rec = Record<string, unknown>

export interface LatestEnd {
  seconds: number
  text: string
}

// The latest end of the stored scenes that are no violation and end above 0 and within 1.1x the
// film (any positive end while the duration is unknown).
export function latestSceneEnd(scenes: unknown, total: number): LatestEnd | null {
  if (!Array.isArray(scenes)) return null
  let best: LatestEnd | null = null
  for (const s of scenes) {
    if (!s || typeof s !== 'object') continue
    const r = s as Rec
    if (r.violation === true || r.violation === 1) continue
    const end = parseTimeText(r.end_time)
    if (!(end > 0)) continue
    if (total > 0 && end > total * 1.1) continue
    if (!best || end > best.seconds) best = { seconds: end, text: textOf(r.end_time) }
  }
  return best
}

export interface StoredProgress {
  complete: boolean
  paused: boolean
  progress: number
  position: string
  // set when a long film counts as complete with a remainder
  toleratedRemainder?: number
}

// The recognition's display from the latest end reached; null when nothing was reached.
export function progressFromLatest(latest: LatestEnd | null, total: number): StoredProgress | null {
  if (!latest || !(latest.seconds > 0)) return null
  const remainder = total - latest.seconds
  if (!(total > 0) || remainder < TAIL_TOLERANCE_SEC || latest.seconds >= total - 0.5) {
    const out: StoredProgress = { complete: true, paused: false, progress: 100, position: '' }
    if (total > 3600 && remainder > 0) out.toleratedRemainder = remainder
    return out
  }
  return {
    complete: false,
    paused: true,
    progress: Math.min(99, Math.round((latest.seconds / total) * 100)),
    position: latest.text || formatTimeText(latest.seconds),
  }
}

// The back end's resume point as a latest end: "nextStartSec", else "nextStart".
export function latestFromState(data: unknown): LatestEnd | null {
  if (!data || typeof data !== 'object') return null
  const d = data as Rec
  const sec = numberOf(d.nextStartSec) || parseTimeText(d.nextStart)
  return sec > 0 ? { seconds: sec, text: textOf(d.nextStart) } : null
}

// Seconds reached: the committed base plus each piece in flight's streamed end.
export function secondsReached(r: Recognition): number {
  let s = r.base
  for (const p of r.pieces.values()) s += Math.max(0, p.subStart - p.segStart) + Math.min(p.chunkSec, p.duration)
  return s
}

export interface Effects {
  filmDuration: () => number
  log: (level: 'info' | 'warn' | 'error' | 'success', text: string) => void
  debug: (level: string, text: string) => void
  streamLine: (text: string) => void
  onChunkDone?: (payload: Rec) => void
  onError?: (error: string, insufficient: boolean, payload: Rec) => void
  onDone?: (payload: Rec) => void
}

// Raises the progress from the pieces in flight; never divides by an unknown duration.
export function recomputeProgress(r: Recognition, fx: Effects): void {
  const total = fx.filmDuration()
  if (!(total > 0)) return
  const p = Math.min(99, Math.max(0, Math.round((secondsReached(r) / total) * 100)))
  if (p <= r.progress) return
  r.progress = p
  const seg = r.subSteps.find((s) => s.key === 'segment')
  if (seg) seg.progress = p
  if (p - r.milestone >= 5 || (p >= 99 && r.milestone < 99)) {
    r.milestone = p
    fx.log('info', `视频识别进度 ${p}%`)
  }
}

function setSubs(r: Recognition, status: StepStatus, keys: SubStep['key'][] = ['scene', 'segment', 'export']): void {
  for (const s of r.subSteps) if (keys.includes(s.key)) s.status = status
}

function nextStartSec(v: unknown): number {
  return parseTimeText(v)
}

// The run's stage from a progress event's status and piece number; '' for statuses without one.
export function stageOf(status: string, piece: number): string {
  const which = piece > 0 ? `第 ${piece} 段` : '当前段'
  switch (status) {
    case 'running':
      return '正在准备视频分段…'
    case 'exporting':
      return `正在切分${which}视频…`
    case 'annotating':
      return `正在标注${which}的人物…`
    case 'analyzing':
      return `正在识别${which}…`
    default:
      return ''
  }
}

// A progress event after which the back end's scene list may differ: the run's start (its clears
// are behind it), a committed piece, its end.
export function changesScenes(d: Rec): boolean {
  const status = textOf(d.status)
  return status === 'running' || status === 'chunk_done' || d.done === true || d.paused === true || (d.error !== undefined && d.error !== null && d.error !== '')
}

export function applyChunkedProgress(r: Recognition, d: Rec, fx: Effects): void {
  const status = textOf(d.status)
  const index = typeof d.segmentIndex === 'number' ? d.segmentIndex : -1
  r.status = 'active'
  if (status === 'analyzing_delta') {
    const delta = textOf(d.delta)
    const piece = r.pieces.get(index)
    if (!delta || !piece) return
    for (const v of piece.scanner.push(delta)) fx.debug('info', `[LLM end_time] ${v}  (分段 ${index + 1})`)
    if (piece.scanner.last > 0) piece.chunkSec = piece.scanner.last
    recomputeProgress(r, fx)
    fx.streamLine('[LLM 增量输出] ' + (delta.length > 200 ? delta.slice(0, 200) + '…' : delta))
    return
  }
  if (status === 'analyzing' && index >= 0) {
    const old = r.pieces.get(index)
    const chunkStart = numberOf(d.chunkStart)
    r.pieces.set(index, {
      segStart: old ? old.segStart : chunkStart,
      subStart: chunkStart,
      duration: numberOf(d.duration),
      scanner: new EndTimeScanner(),
      chunkSec: 0,
    })
  }
  if (status === 'chunk_error' || status === 'export_error') {
    fx.log('error', '✗ ' + (textOf(d.message) || textOf(d.segError) || '段落处理失败'))
    if (status === 'chunk_error') {
      r.pieces.delete(index)
      r.base = Math.max(r.base, nextStartSec(d.nextStart))
      r.progress = Math.max(r.progress, numberOf(d.progress))
      recomputeProgress(r, fx)
    }
    return
  }
  if (d.error !== undefined && d.error !== null && d.error !== '') {
    const error = textOf(d.error) || JSON.stringify(d.error)
    r.stopping = false
    r.stage = ''
    r.paused = true
    if (textOf(d.nextStart)) r.position = textOf(d.nextStart)
    r.statusText = '错误'
    r.error = true
    r.status = 'pending'
    for (const s of r.subSteps) if (s.status === 'active') s.status = 'pending'
    fx.log('error', '✗ API 错误: ' + error)
    if (textOf(d.message)) fx.log('warn', textOf(d.message))
    fx.onError?.(error, d.insufficient_tokens === true, d)
    return
  }
  if (d.paused === true) {
    r.stopping = false
    r.paused = true
    r.statusText = '已暂停'
    r.stage = ''
    r.position = textOf(d.nextStart)
    // pieces in flight are dropped by the pause: the next 继续 starts at the position, so the
    // figure is the position's, not what the streamed pieces had reached
    r.pieces.clear()
    if (r.position) {
      r.base = parseTimeText(r.position)
      const total = fx.filmDuration()
      r.progress = total > 0 ? Math.min(99, Math.round((r.base / total) * 100)) : Math.max(0, numberOf(d.progress))
      r.milestone = r.progress
    }
    r.status = 'pending'
    setSubs(r, 'pending', ['export', 'segment'])
    setSubs(r, 'done', ['scene'])
    fx.log('warn', '⏸ 已暂停，继续时将从 ' + (textOf(d.nextStart) || '上次位置') + ' 开始')
    return
  }
  if (status === 'running' && textOf(d.nextStart)) {
    r.pieces.clear()
    r.base = nextStartSec(d.nextStart)
    const total = fx.filmDuration()
    if (total > 0) r.progress = Math.min(99, Math.round((r.base / total) * 100))
    r.milestone = r.progress
    if (typeof d.totalSegments === 'number') r.total = d.totalSegments
  }
  if (typeof d.progress === 'number' && Number.isFinite(d.progress)) {
    if ((status === 'running' || status === 'chunk_done') && d.progress > r.progress) r.progress = Math.min(d.progress, 99)
    const sub = status === 'exporting' ? 'export' : status === 'analyzing' ? 'segment' : ''
    const s = r.subSteps.find((x) => x.key === sub)
    if (s) s.progress = d.progress
  }
  const stage = stageOf(status, numberOf(d.current))
  if (stage) r.stage = stage
  if (status === 'chunk_done') {
    r.pieces.delete(index)
    r.base = Math.max(r.base, nextStartSec(d.nextStart))
    recomputeProgress(r, fx)
    for (const s of r.subSteps) if (s.key !== 'export') s.progress = Math.max(s.progress, r.progress)
    // a committed piece was cut before it was analysed: its share of the pieces is exported
    const exp = r.subSteps.find((s) => s.key === 'export')
    if (exp && typeof d.progress === 'number') exp.progress = Math.max(exp.progress, Math.min(100, d.progress))
    r.statusText = '识别完成'
    r.current = numberOf(d.current) || r.current
    if (typeof d.total === 'number') r.total = d.total
    const count = numberOf(d.sceneCount)
    r.sceneCount += count
    fx.log('success', `✓ 第 ${r.current} 段完成，+ ${count} 个场景`)
    if (Array.isArray(d.scenes) && index >= 0) fx.onChunkDone?.(d)
  } else if (status === 'exporting' || status === 'analyzing') {
    r.statusText = status === 'exporting' ? '导出中' : '分析中'
    r.current = numberOf(d.current) || r.current
  } else if (status !== '' && status !== 'running' && textOf(d.message)) {
    fx.log('info', textOf(d.message))
  }
  if (d.done === true) {
    r.stopping = false
    r.paused = false
    r.position = ''
    r.statusText = '完成'
    fx.log('success', `✓ 全部完成，共识别 ${r.sceneCount} 个场景`)
    if (textOf(d.message)) fx.log('info', textOf(d.message))
    if (Array.isArray(d.failed_segments) && d.failed_segments.length > 0) {
      fx.log('warn', `⚠ 有 ${d.failed_segments.length} 个段落识别失败，可在识别结果页重试失败段落`)
    }
    r.progress = 100
    r.status = 'done'
    r.stage = ''
    setSubs(r, 'done')
    for (const s of r.subSteps) s.progress = 100
    fx.onDone?.(d)
  }
}

// A run that was going before the page was loaded, shown from its last report (the native
// running jobs keep it): active at its position, with its stage; later reports go on from there.
export function showRunningRun(r: Recognition, last: Rec | null, total: number): void {
  const d = last ?? {}
  const status = textOf(d.status)
  Object.assign(r, { status: 'active', paused: false, stopping: false, error: false, position: '', statusText: '' })
  r.pieces.clear()
  r.subSteps = freshSubSteps()
  r.base = parseTimeText(d.nextStart)
  let progress = total > 0 ? Math.round((r.base / total) * 100) : 0
  if ((status === 'running' || status === 'chunk_done') && typeof d.progress === 'number') progress = Math.max(progress, d.progress)
  r.progress = Math.min(99, Math.max(0, progress))
  r.milestone = r.progress
  if (typeof d.totalSegments === 'number') r.total = d.totalSegments
  if (typeof d.current === 'number') r.current = d.current
  r.stage = stageOf(status, numberOf(d.current)) || '识别进行中…'
}

// "已处理到-<position>/<total>(<percent>)" while paused or complete, both times in the one time
// text form (00:01:30.000). The total is the film's length (its duration text when the length is
// unknown); the percent is the position's share of the film to one decimal (the step's progress
// figure is rounded to whole points and would read 93.0 for 92.6).
export function progressLine(r: Recognition, complete: boolean, total: { text: string; seconds: number }): string {
  const inForm = (t: string) => formatTimeText(parseTimeText(t))
  const totalText = total.seconds > 0 ? formatTimeText(total.seconds) : inForm(total.text)
  const position = complete ? totalText : r.position ? inForm(r.position) : '00:00:00.000'
  // a known position, 0 included, is where 继续 starts: the figure is its share
  const reached = parseTimeText(r.position)
  const share = total.seconds > 0 && (reached > 0 || r.position !== '') ? Math.min(100, (reached / total.seconds) * 100) : r.progress
  const pct = complete || share >= 99.95 ? '100%' : share.toFixed(1) + '%'
  return `已处理到-${position}/${totalText}(${pct})`
}
