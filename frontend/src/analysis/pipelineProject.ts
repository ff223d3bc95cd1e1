// The pipeline screen's project record and step list, rebuilt from the back end on every opening.
import { ref, watch, type WatchSource } from 'vue'
import { numberOf, parseJson, textOf } from '../shell/answers'
import type { StepStatus } from './recognition'

export const STEP_NAMES = ['导入项目', '风格设置', '角色库提取', '视频识别', '撰写文案', '生成剪辑脚本', '智能剪辑'] as const
export type StepName = (typeof STEP_NAMES)[number]

export const STEP_DESCRIPTIONS: Record<StepName, string> = {
  导入项目: '导入视频素材并建立项目结构',
  风格设置: '选择解说风格，默认使用风格设置的默认风格',
  角色库提取: '从已识别的人物中提取并构建角色库',
  视频识别: '场景分割与视频分段合并处理',
  撰写文案: '基于场景原文生成解说文案',
  生成剪辑脚本: '基于解说文案生成剪辑分镜脚本',
  智能剪辑: '生成完整解说词与配音方案',
}

export interface ProjectRecord {
  name: string
  typeLabel: string
  code: string
  originalTitle: string
  frameDelay: string
  dir: string
  fileDir: string
  fileLine: string
  fps: string
  duration: string
  codec: string
  bitRate: string
  castList: unknown
  styleId: number
}

export function emptyRecord(): ProjectRecord {
  return { name: '', typeLabel: '', code: '', originalTitle: '', frameDelay: '', dir: '', fileDir: '', fileLine: '', fps: '', duration: '', codec: '', bitRate: '', castList: null, styleId: 0 }
}

const TYPE_LABELS: Record<string, string> = { movie: '电影解说', tv: '电视剧解说', video: '视频翻译' }

export function typeLabel(type: unknown): string {
  const t = textOf(type)
  return TYPE_LABELS[t] ?? t
}

export function fileInfoOf(project: Record<string, unknown>): Record<string, unknown> {
  const info = parseJson<Record<string, unknown>>(project.file_info)
  return info && typeof info === 'object' && !Array.isArray(info) ? info : {}
}

export function recordFromProject(project: Record<string, unknown>, code: string): ProjectRecord {
  const info = fileInfoOf(project)
  const line = [textOf(info.original_name), textOf(info.file_size), textOf(info.resolution)].filter((s) => s !== '').join('  ·  ')
  return {
    name: textOf(project.project_name) || textOf(project.name),
    typeLabel: typeLabel(project.project_type ?? project.type),
    code: textOf(project.project_id) || code,
    originalTitle: textOf(project.original_title) || textOf(project.movie_title),
    frameDelay: textOf(project.frame_delay),
    dir: '',
    fileDir: textOf(info.path) || textOf(info.video_path),
    fileLine: line,
    fps: textOf(info.fps),
    duration: textOf(info.duration),
    codec: textOf(info.codec),
    bitRate: textOf(info.bit_rate),
    castList: project.cast_list ?? null,
    styleId: numberOf(project.style_id),
  }
}

export interface ChapterSteps {
  copyDone: boolean
  scriptStored: boolean
}

// Chapter 0's summary marks the copy written; with a non-empty script array the script too.
export function chapterSteps(chapters: unknown[]): ChapterSteps {
  const ch0 = chapters.find((c) => c && typeof c === 'object' && numberOf((c as Record<string, unknown>).chapter_index) === 0) as
    | Record<string, unknown>
    | undefined
  const summary = textOf(ch0?.summary).trim()
  const script = parseJson<unknown>(ch0?.script)
  return { copyDone: summary !== '', scriptStored: summary !== '' && Array.isArray(script) && script.length > 0 }
}

export interface Step {
  name: StepName
  status: StepStatus
}

export function newSteps(): Step[] {
  return STEP_NAMES.map((name) => ({ name, status: 'pending' as StepStatus }))
}

export interface TaskLogEntry {
  time: string
  level: 'info' | 'warn' | 'error' | 'success'
  text: string
}

export const TASK_LOG_LIMIT = 50

export function pushTaskLog(list: TaskLogEntry[], entry: TaskLogEntry): void {
  list.push(entry)
  if (list.length > TASK_LOG_LIMIT) list.splice(0, list.length - TASK_LOG_LIMIT)
}

// The film's duration in seconds from the probe's display text ("01:30:00", "5400", "5400.0s").
export function durationSeconds(text: string): number {
  const t = text.trim().replace(/s$/i, '')
  if (t === '') return 0
  if (/^\d+(\.\d+)?$/.test(t)) return Number(t)
  const parts = t.split(':').map(Number)
  if (parts.some((p) => !Number.isFinite(p))) return 0
  return parts.reduce((acc, p) => acc * 60 + p, 0)
}

// The second click of a double click comes this soon after the first.
export const DOUBLE_CLICK_MS = 500

// A start button's stop control takes the button's place under the pointer: a click on it this
// soon after the start is the start's double click, never a stop.
export function startClock(now: () => number = () => Date.now()) {
  let at = Number.NEGATIVE_INFINITY
  return {
    started(): void {
      at = now()
    },
    tooSoon(): boolean {
      return now() - at < DOUBLE_CLICK_MS
    },
  }
}

// A row whose control changes in place (终止 becoming 重跑 as its job ends, 开始 becoming 终止):
// a click this soon after the change was aimed at the control before it, and is dropped.
// `shown` names the control the row shows now; while `settling` (the screen still reading what
// its rows show as it opens) a change is the row taking its first state, not one under a pointer.
// `dropping` is true while clicks are dropped (the row marks itself `data-settling` then, which is
// what a test driving the page waits out).
export function useControlChange(shown: WatchSource<unknown>, now: () => number = () => Date.now(), settling: () => boolean = () => false) {
  let changedAt = Number.NEGATIVE_INFINITY
  const dropping = ref(false)
  let timer: ReturnType<typeof setTimeout> | null = null
  watch(
    shown,
    () => {
      if (settling()) return
      changedAt = now()
      dropping.value = true
      if (timer) clearTimeout(timer)
      timer = setTimeout(() => {
        timer = null
        dropping.value = false
      }, DOUBLE_CLICK_MS)
    },
    { flush: 'sync' },
  )
  const tooSoon = () => now() - changedAt < DOUBLE_CLICK_MS
  return {
    tooSoon,
    dropping,
    // the click handler, run only when the click is the control's own
    guard<A extends unknown[]>(fn: (...a: A) => unknown): (...a: A) => void {
      return (...a) => {
        if (!tooSoon()) void fn(...a)
      }
    },
  }
}
