// The one-click run's own step list, its progress, status line and summary, and the dialog's
// rules for the run mode and the expected length.

export type AutoStatus = 'pending' | 'active' | 'done' | 'error' | 'aborted'

export interface AutoStep {
  name: string
  detail: string
  status: AutoStatus
  progress: number
  skipped: boolean
}

export const AUTO_STEPS: readonly (readonly [string, string])[] = [
  ['角色库提取', '提取全片出场角色'],
  ['视频识别', '深度分析电影剧情'],
  ['撰写文案', '自动创作解说文案'],
  ['生成剪辑脚本', '自动生成剪辑脚本方案'],
  ['智能配乐', '自动从系统配乐库中选择合适的配乐'],
  ['智能剪辑', '生成配音，字幕和剪辑解说画面'],
]

export function newAutoSteps(): AutoStep[] {
  return AUTO_STEPS.map(([name, detail]) => ({ name, detail, status: 'pending', progress: 0, skipped: false }))
}

export type RunMode = 'incomplete' | 'all' | 'semi-auto'

export const MODE_LABELS: Record<RunMode, string> = {
  incomplete: '继续未完成任务',
  all: '全自动模式',
  'semi-auto': '半自动模式',
}

export type RunResult = 'none' | 'success' | 'failure'

export interface RunView {
  result: RunResult
  stopped: boolean
  message: string
  semiAutoFinished: boolean
  editFinished: boolean
}

export function overallProgress(steps: AutoStep[]): number {
  let sum = 0
  for (const s of steps) {
    if (s.status === 'done') sum += 100 / 6
    else if (s.status === 'active') sum += s.progress / 6
  }
  return Math.min(100, Math.round(sum))
}

export function statusLine(steps: AutoStep[], run: RunView): string {
  const active = steps.filter((s) => s.status === 'active').pop()
  if (active) return `正在执行：${active.name}（${Math.round(active.progress)}%）`
  if (steps.every((s) => s.status === 'done')) return '剪辑成功 — 可预览成片'
  if (run.semiAutoFinished) return '半自动模式已停止 — 请前往解说文案页'
  if (run.editFinished) return '剪辑成功 — 请前往智能剪辑页预览'
  if (run.result === 'success') return '全部任务已完成'
  if (run.stopped) return '任务已终止'
  if (run.result === 'failure') return run.message ? '任务失败：' + run.message : '任务失败'
  return '准备开始'
}

// What a step shows at its right edge.
export function stepBadge(s: AutoStep): string {
  if (s.status === 'active') return `${Math.round(s.progress)}%`
  if (s.skipped) return '已跳过'
  if (s.status === 'done') return '已执行'
  if (s.status === 'error') return '失败'
  if (s.status === 'aborted') return '已终止'
  return ''
}

export interface Summary {
  executed: number
  skipped: number
  failed: number
}

export function summaryOf(steps: AutoStep[]): Summary {
  return {
    executed: steps.filter((s) => s.status === 'done' && !s.skipped).length,
    skipped: steps.filter((s) => s.skipped).length,
    failed: steps.filter((s) => s.status === 'error').length,
  }
}

export interface DoneFacts {
  rolesComplete: boolean
  recognitionProgress: number
  copyDone: boolean
  scriptDone: boolean
}

export function somethingDone(f: DoneFacts): boolean {
  return f.rolesComplete || f.recognitionProgress > 0 || f.copyDone || f.scriptDone
}

export const SHORT_FILM_SECONDS = 600

export function filmTooShort(seconds: number): boolean {
  return seconds > 0 && seconds < SHORT_FILM_SECONDS
}

// The mode shown: a short film forces semi-auto; until the user picks, it follows what is done.
export function effectiveMode(picked: RunMode | null, done: boolean, filmSeconds: number): RunMode {
  if (filmTooShort(filmSeconds)) return 'semi-auto'
  if (picked === 'semi-auto') return picked
  if (picked === 'incomplete' && done) return picked
  if (picked === 'all') return picked
  return done ? 'incomplete' : 'all'
}

export function modeAllowed(mode: RunMode, done: boolean, filmSeconds: number): boolean {
  if (mode === 'all') return !filmTooShort(filmSeconds)
  if (mode === 'incomplete') return done && !filmTooShort(filmSeconds)
  return true
}

export function modeNotice(mode: RunMode, done: boolean): string {
  if (mode === 'semi-auto') return '只执行角色库提取和视频识别，随后请前往「解说文案」页与文案Agent讨论生成解说文案，文案质量更高。'
  if (mode === 'incomplete' && done) return '检测到部分步骤已完成，已完成步骤将自动跳过，未完成步骤将重新执行。'
  if (mode === 'all' && done) return '将清空所有步骤的结果（角色库、视频识别数据），从头开始执行全部 6 个步骤。'
  if (mode === 'all') return '立即开始无值守自动化工作流，除片段违规需要人工处理外将自动完成解说剪辑，剪辑成功后可预览成片再手动导出。'
  return ''
}

export const SHORT_FILM_WARNING = '导入的视频时长过短，全自动文案可能效果不佳，请选用半自动模式，使用文案Agent撰写文案。'
export const SHORT_FILM_LOG = '视频时长不足 10 分钟，已自动切换为半自动模式'

export const LENGTH_OPTIONS = ['5', '10', '15', '20', '30', '40'] as const

export function lengthAllowed(minutes: string, filmSeconds: number): boolean {
  return !(filmSeconds > 0) || Number(minutes) <= filmSeconds / 60
}

// The selection once the film's duration is known: kept when allowed, else the longest allowed
// option, else "5".
export function clampLength(minutes: string, filmSeconds: number): string {
  if (lengthAllowed(minutes, filmSeconds)) return minutes
  const allowed = LENGTH_OPTIONS.filter((m) => lengthAllowed(m, filmSeconds))
  return allowed.length ? allowed[allowed.length - 1] : '5'
}

export function lengthLocked(mode: RunMode, copyDone: boolean): boolean {
  return mode === 'incomplete' && copyDone
}

export const LENGTH_LOCK_HINT = '文案已生成，继续任务不会重新生成文案，预计视频长度不可修改'
