// Re-analysis of scene list segments: the answer's analysis text, piece times moved to film
// times, the merge of a per-scene re-analysis with the stored scenes, and the progress labels.
import { textOf } from '../shell/answers'
import { formatSeconds, parseFlexibleTime, sceneSeconds } from './times'

type Rec = Record<string, unknown>

export const SEGMENT_STAGES: Record<string, string> = {
  start: '准备中',
  uploading: '上传中',
  analyzing: 'AI识别中',
  parsing: '解析结果',
  done: '完成',
}

export function segmentStageLabel(stage: string): string {
  return SEGMENT_STAGES[stage] ?? stage
}

const MOSAIC_STAGES: Record<string, string> = {
  slice: '切片中',
  slice_done: '切片完成',
  mosaic: '打码处理中',
  mosaic_done: '打码完成',
  mosaic_skipped: '跳过打码',
  concat: '拼合角色卡',
  uploading: '上传识别中',
  analyzing: 'AI识别中',
  retry: '重试中',
  done: '识别完成',
  error: '出错',
}

export function mosaicStageLabel(stage: string): string {
  return MOSAIC_STAGES[stage] ?? '处理中'
}

const VIOLATION_WORDS = ['datainspectionfailed', 'data_inspection_failed', 'inappropriate content', 'content security', '内容安全', '违规']

export function isViolationError(text: unknown): boolean {
  const t = textOf(text).toLowerCase()
  return VIOLATION_WORDS.some((w) => t.includes(w))
}

function stripFences(text: string): string {
  return text
    .trim()
    .replace(/^```(?:json|JSON)?\s*/, '')
    .replace(/\s*```$/, '')
    .trim()
}

function modelContent(v: unknown): string | null {
  if (!v || typeof v !== 'object') return null
  const o = v as Rec
  const pick = (x: unknown): unknown => {
    const choices = x && typeof x === 'object' ? (x as Rec).choices : null
    const first = Array.isArray(choices) ? choices[0] : null
    const msg = first && typeof first === 'object' ? (first as Rec).message : null
    return msg && typeof msg === 'object' ? (msg as Rec).content : undefined
  }
  const c = pick(o.output) ?? pick(o)
  if (typeof c === 'string') return c
  if (Array.isArray(c)) return c.map((m) => (m && typeof m === 'object' ? textOf((m as Rec).text) : '')).join('\n')
  return null
}

// The analysis text of a re-analysis answer's "data" (text or object).
export function normalizeAnalysisText(data: unknown, depth = 0): string {
  if (data !== null && typeof data === 'object') {
    const inner = depth < 4 ? modelContent(data) : null
    return inner !== null ? normalizeAnalysisText(inner, depth + 1) : JSON.stringify(data)
  }
  const text = stripFences(textOf(data))
  const attempt = (t: string): string | null => {
    try {
      const v: unknown = JSON.parse(t)
      if (v && typeof v === 'object') {
        const inner = depth < 4 ? modelContent(v) : null
        return inner !== null ? normalizeAnalysisText(inner, depth + 1) : JSON.stringify(v)
      }
      return t
    } catch {
      return null
    }
  }
  const first = attempt(text)
  if (first !== null) return first
  const a = text.indexOf('{')
  const b = text.lastIndexOf('}')
  if (a >= 0 && b > a) {
    const second = attempt(text.slice(a, b + 1))
    if (second !== null) return second
  }
  return text
}

function startOf(r: Rec): number {
  if (typeof r.start_time === 'string' && r.start_time !== '') return parseFlexibleTime(r.start_time)
  if (typeof r.start_ms === 'number') return r.start_ms / 1000
  if (typeof r.start_time === 'number') return r.start_time > 1000000 ? r.start_time / 1000 : r.start_time
  return 0
}

function shiftText(obj: Rec, key: string, offset: number, onlyNonNegative: boolean): void {
  const v = obj[key]
  if (typeof v !== 'string' || v === '') return
  const t = parseFlexibleTime(v)
  if (onlyNonNegative && t < 0) return
  obj[key] = formatSeconds(t + offset)
}

// Piece times to film times, in place; times that already read as film times are left, so the
// shift may run twice.
export function shiftSceneTimes(scenes: unknown, offset: number): void {
  if (!Array.isArray(scenes) || scenes.length === 0 || !(offset > 0)) return
  const first = scenes[0]
  const s = first && typeof first === 'object' ? startOf(first as Rec) : 0
  if (s > 1200 || s >= offset - 1) return
  for (const rec of scenes) {
    if (!rec || typeof rec !== 'object') continue
    const r = rec as Rec
    shiftText(r, 'start_time', offset, false)
    shiftText(r, 'end_time', offset, false)
    if (Array.isArray(r.storyboard)) {
      for (const shot of r.storyboard) {
        if (!shot || typeof shot !== 'object') continue
        shiftText(shot as Rec, 'start_time', offset, true)
        shiftText(shot as Rec, 'end_time', offset, true)
      }
    }
    if (Array.isArray(r.subtitles)) {
      for (const line of r.subtitles) if (line && typeof line === 'object') shiftText(line as Rec, 'appear_time', offset, true)
    }
  }
}

// Stable order by start in seconds: "00:00:30" comes after "00:00:06.500".
export function sortScenesBySeconds<T extends Rec>(scenes: T[]): T[] {
  return scenes
    .map((s, i) => ({ s, i, t: sceneSeconds(s.start_time) }))
    .sort((a, b) => a.t - b.t || a.i - b.i)
    .map((x) => x.s)
}

function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : []
}

function indexList(v: unknown): number[] {
  return list(v).filter((x): x is number => typeof x === 'number' && Number.isInteger(x))
}

// The per-scene re-analysis answer's analysis object: "data" decoded when it is non-blank text,
// else the object, else {}.
export function analysisObjectOf(data: unknown): Rec {
  if (typeof data === 'string' && data.trim() !== '') {
    try {
      const v: unknown = JSON.parse(normalizeAnalysisText(data))
      if (v && typeof v === 'object' && !Array.isArray(v)) return v as Rec
    } catch {
      return {}
    }
    return {}
  }
  return data && typeof data === 'object' && !Array.isArray(data) ? { ...(data as Rec) } : {}
}

export interface MergeResult {
  analysis: Rec
  violating: number[]
  logs: string[]
}

// The stored scenes kept for "skipped_scenes" and placeholders for "violating_scenes", merged into
// the answer's analysis and ordered by start.
export function mergeReanalysis(
  result: Rec,
  segmentScenes: Map<number, Rec>,
  segmentIndex: number,
  plotOnly: boolean,
): MergeResult {
  const analysis = analysisObjectOf(result.data)
  const scenes: Rec[] = list(analysis.scenes).filter((s): s is Rec => !!s && typeof s === 'object')
  const logs: string[] = []
  for (const local of indexList(result.skipped_scenes)) {
    const s = segmentScenes.get(local)
    if (!s) continue
    scenes.push({
      scene_id: s.scene_id,
      scene_index: s.scene_index,
      start_time: s.start_time ?? '',
      end_time: s.end_time ?? '',
      location: s.location ?? '',
      time_of_day: s.time_of_day ?? '',
      atmosphere: s.atmosphere ?? '',
      subtitles: list(s.subtitles),
      storyboard: list(s.storyboard),
      visual_description: plotOnly ? textOf(s.plot) : textOf(s.plot) || textOf(s.visual_description),
      description: s.description ?? '',
      summary: s.summary ?? '',
      keep_scene_id: 1,
      violation: 0,
    })
  }
  const violating: number[] = []
  for (const local of indexList(result.violating_scenes)) {
    const s = segmentScenes.get(local)
    if (!s || s.scene_id === undefined || s.scene_id === null) {
      logs.push(`[reanalyze] 段落 ${segmentIndex + 1} 违规场景 localIdx=${local} 无法匹配到原场景，跳过占位`)
      continue
    }
    violating.push(local)
    scenes.push({
      scene_id: s.scene_id,
      scene_index: s.scene_index,
      start_time: s.start_time ?? '',
      end_time: s.end_time ?? '',
      location: '',
      time_of_day: '',
      atmosphere: '',
      subtitles: [],
      storyboard: [],
      visual_description: '',
      description: '',
      summary: '',
      keep_scene_id: 1,
      violation: 1,
    })
  }
  analysis.scenes = scenes.length > 1 ? sortScenesBySeconds(scenes) : scenes
  return { analysis, violating, logs }
}

// The placeholders saved for a rejected segment's detected scenes.
export function placeholderScenes(detected: unknown): Rec[] {
  return list(detected)
    .filter((d): d is Rec => !!d && typeof d === 'object')
    .map((d, i) => ({
      scene_id: i + 1,
      scene_index: i + 1,
      start_time: d.Start ?? d.start ?? '',
      end_time: d.End ?? d.end ?? '',
      duration: d.Duration ?? d.duration ?? '',
      subtitles: [],
      visual_description: '',
      description: '',
      summary: '',
      location: '',
      time_of_day: '',
      atmosphere: '',
      keep_scene_id: 1,
      violation: 0,
    }))
}
