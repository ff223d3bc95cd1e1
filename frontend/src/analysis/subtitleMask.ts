// The project's subtitle mask from the film's own burnt-in subtitles: dialogue times of the
// analysed scenes, up to five picked at random, one frame each asked of the vision service.
import { callApp } from '../bridge'
import { apiConfig, authService, projectService } from '../services/backendApi'
import { errorText, numberOf, parseJson, textOf } from '../shell/answers'
import { analysisApi } from './analysisApi'
import { clamp, roundHalfUp, type Level, type Outcome } from './filmImport'
import { appearTimeSeconds } from './times'

// Distinct appear times (seconds) of every dialogue line, in first-seen order.
export function collectAppearTimes(scenes: unknown): number[] {
  const seen = new Set<number>()
  if (!Array.isArray(scenes)) return []
  for (const s of scenes) {
    const subs = s && typeof s === 'object' ? (s as Record<string, unknown>).subtitles : null
    if (!Array.isArray(subs)) continue
    for (const line of subs) {
      const t = line && typeof line === 'object' ? appearTimeSeconds((line as Record<string, unknown>).appear_time) : null
      if (t !== null) seen.add(t)
    }
  }
  return [...seen]
}

// Up to n values uniformly at random without repetition, in the order picked.
export function pickRandom<T>(values: readonly T[], n: number, random: () => number = Math.random): T[] {
  const pool = [...values]
  const out: T[] = []
  while (out.length < n && pool.length > 0) {
    const i = Math.min(pool.length - 1, Math.floor(random() * pool.length))
    out.push(pool.splice(i, 1)[0])
  }
  return out
}

export interface MaskSettings {
  raw: number
  mask: number
  offsetBlack: number
  zoom: number
}

export function maskFromPercent(maskPercent: number): MaskSettings {
  const raw = roundHalfUp(maskPercent)
  const mask = clamp(raw + 2, 8, 100)
  return { raw, mask, offsetBlack: clamp(roundHalfUp(mask / 2), 0, 100), zoom: clamp(roundHalfUp(2 * raw + 2), 20, 100) }
}

export interface MaskDeps {
  projectDetail(projectId: unknown): Promise<{ success: boolean; project?: Record<string, unknown>; message?: string }>
  // GET /desktop/video/analysis/scenes: the stored scenes, or a thrown failure
  fetchScenes(projectCode: string): Promise<unknown[]>
  token(): Promise<string>
  apiBase: string
  callApp(name: string, ...args: unknown[]): Promise<unknown>
  updateProject(projectId: unknown, fields: Record<string, unknown>): Promise<Outcome>
  random?: () => number
}

export interface MaskArgs {
  projectCode: string
  projectId: unknown
  log: (level: Level, text: string) => void
  onApplied?: () => Promise<void> | void
}

export function filmPathOf(fileInfo: unknown): string {
  const info = parseJson<Record<string, unknown>>(fileInfo)
  if (!info || typeof info !== 'object') return ''
  return textOf(info.path) || textOf(info.video_path)
}

// The page's own services; tests pass their own.
export function pageMaskDeps(random?: () => number): MaskDeps {
  return {
    projectDetail: (id) => projectService.detail(id) as Promise<{ success: boolean; project?: Record<string, unknown>; message?: string }>,
    fetchScenes: (code) => analysisApi.scenes(code),
    token: () => authService.getValidToken(),
    apiBase: apiConfig.baseURL,
    callApp,
    updateProject: (id, fields) => projectService.update(id, fields),
    random,
  }
}

export async function autoDetectSubtitleMask(args: MaskArgs, deps: MaskDeps = pageMaskDeps()): Promise<void> {
  const { projectCode, projectId, log } = args
  if (!projectCode) {
    log('warn', '【字幕检测】缺少项目编码（projectCode=' + (projectCode || '(空)') + '），跳过')
    return
  }
  log('info', '【字幕检测】开始基于识别结果时间戳识别字幕位置')
  let path = ''
  try {
    const d = await deps.projectDetail(projectId)
    if (d.success && d.project) path = filmPathOf(d.project.file_info)
    else log('warn', '【字幕检测】读取项目信息失败: ' + (d.message ?? ''))
  } catch (e) {
    log('warn', '【字幕检测】读取项目信息失败: ' + errorText(e))
  }
  if (!path) {
    log('info', '【字幕检测】无视频路径，跳过')
    return
  }
  let times: number[]
  try {
    times = collectAppearTimes(await deps.fetchScenes(projectCode))
  } catch (e) {
    log('warn', '【字幕检测】拉取场景台词字幕失败: ' + errorText(e))
    return
  }
  if (times.length < 3) {
    log('info', `【字幕检测】识别结果中的字幕时间戳不足（${times.length} 条），跳过`)
    return
  }
  const picks = pickRandom(times, 5, deps.random)
  log('info', `【字幕检测】抽取 ${picks.length} 条字幕时间戳（共 ${times.length} 条），开始本地截帧 + 视觉识别…`)
  let answer: Record<string, unknown> | null
  try {
    let token = ''
    try {
      token = await deps.token()
    } catch {
      token = ''
    }
    answer = parseJson<Record<string, unknown>>(await deps.callApp('DetectSubtitlePosition', path, JSON.stringify(picks), token, deps.apiBase))
  } catch (e) {
    log('warn', '【字幕检测】本地截帧识别异常: ' + errorText(e))
    return
  }
  const maskPercent = numberOf(answer?.maskPercent)
  if (!answer || answer.success !== true || !(maskPercent > 0)) {
    log('info', '【字幕检测】未识别到字幕位置: ' + (textOf(answer?.log) || textOf(answer?.error) || '未知原因'))
    return
  }
  try {
    const m = maskFromPercent(maskPercent)
    const r = await deps.updateProject(projectId, {
      subtitle_mask_height: m.mask,
      subtitle_mask_auto: 1,
      subtitle_mode: 'black_bar',
      subtitle_bottom_offset_black: m.offsetBlack,
      subtitle_bottom_offset_zoom: m.mask,
      video_zoom_extra: m.zoom,
    })
    log(
      'info',
      `【字幕检测】识别到字幕位置 position=${numberOf(answer.position)}%（${numberOf(answer.frames)} 帧 positions=${JSON.stringify(answer.positions ?? [])}）→ rawMask=${m.raw}% mask=${m.mask}%(+2) offsetBlack=${m.offsetBlack}% offsetZoom=${m.mask}% | success=${r.success}`,
    )
    if (r.success) await args.onApplied?.()
  } catch (e) {
    log('warn', '【字幕检测】自动设置蒙层失败: ' + errorText(e))
  }
}
