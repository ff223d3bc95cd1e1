// Importing the project's film: pick, probe, store its "file_info", derive the subtitle settings
// from the bars or the burnt-in band the probe found, and record the "video_path" setting.
import { errorText, numberOf, parseJson, textOf } from '../shell/answers'

// Halves round upward; percentages are then limited to the range.
export function roundHalfUp(x: number): number {
  return Math.floor(x + 0.5)
}

export function clamp(x: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, x))
}

export function fileNameOf(path: string): string {
  return path.split(/[\\/]/).pop() ?? path
}

export type Meta = Record<string, unknown>

const TEXT_KEYS = ['file_size', 'resolution', 'fps', 'duration', 'codec', 'bit_rate'] as const
const NUMBER_KEYS = ['raw_width', 'raw_height', 'black_bar_top', 'black_bar_bottom', 'subtitle_top', 'subtitle_bottom'] as const

export function buildFileInfo(path: string, meta: Meta): Record<string, unknown> {
  const info: Record<string, unknown> = { video_path: path, path, original_name: fileNameOf(path) }
  for (const k of TEXT_KEYS) info[k] = textOf(meta[k])
  for (const k of NUMBER_KEYS) info[k] = numberOf(meta[k])
  return info
}

export interface SubtitleDefaults {
  reason: '黑边检测' | '硬字幕检测' | '默认字幕模式'
  fields: Record<string, unknown>
}

export function subtitleDefaults(meta: Meta): SubtitleDefaults {
  const H = numberOf(meta.raw_height)
  const t = numberOf(meta.black_bar_top)
  const b = numberOf(meta.black_bar_bottom)
  const st = numberOf(meta.subtitle_top)
  const sb = numberOf(meta.subtitle_bottom)
  const pct = (x: number) => clamp(roundHalfUp(x), 0, 100)
  if (H > 0 && (t > 0 || b > 0)) {
    const picture = H - t - b
    return {
      reason: '黑边检测',
      fields: {
        subtitle_mask_height: pct((b / H) * 100),
        subtitle_mask_auto: 1,
        subtitle_mode: b > 0 ? 'black_bar' : 'video_zoom',
        video_zoom_extra: picture > 0 ? pct(((t + b) / picture) * 100) : 0,
        subtitle_bottom_offset_black: pct((b * 50) / H),
        subtitle_bottom_offset_zoom: 3,
      },
    }
  }
  if (H > 0 && sb > st && st > 0) {
    const mask = pct(((H - st) / H) * 100)
    return {
      reason: '硬字幕检测',
      fields: {
        subtitle_mask_height: mask,
        subtitle_mask_auto: 1,
        subtitle_mode: 'video_zoom',
        subtitle_bottom_offset_black: pct(mask / 2),
        subtitle_bottom_offset_zoom: mask,
        video_zoom_extra: pct(2 * mask + 2),
      },
    }
  }
  return { reason: '默认字幕模式', fields: { subtitle_mode: 'video_zoom', subtitle_bottom_offset_zoom: 3 } }
}

export type Level = 'info' | 'warn' | 'error' | 'success'

export interface Outcome {
  success: boolean
  message?: string
}

export interface ImportDeps {
  projectId(): unknown
  projectCode(): string
  callApp(name: string, ...args: unknown[]): Promise<unknown>
  updateProject(projectId: unknown, fields: Record<string, unknown>): Promise<Outcome>
  // POST /desktop/project/setting; the envelope's outcome
  saveVideoPathSetting(code: string, path: string): Promise<Outcome>
  log(level: Level, text: string): void
  alert(message: string, title?: string): Promise<unknown>
  settingsChanged(reason: string): Promise<void>
  // the screen's own reload, then the other screens that hold the film's path
  loadProjectData(): Promise<void>
  notifyFilmChanged(): Promise<void>
  afterImport?(fileName: string): void
}

export interface ImportState {
  busy: boolean
  // what the import does now, while busy
  stage?: string
  // the last import's failure in the user's words, and the tool's own text for the details
  error?: string
  detail?: string
}

export const IMPORT_UNREADABLE = '导入失败：无法读取该视频文件，文件可能已损坏、不完整或格式不受支持'

// One import at a time; a project switched away from mid-way drops every later write.
export async function importFilmIntoProject(deps: ImportDeps, state: ImportState): Promise<void> {
  const id = deps.projectId()
  if (id === undefined || id === null || id === '') {
    await deps.alert('项目信息未加载，无法导入视频')
    return
  }
  if (state.busy) return
  state.busy = true
  const code = deps.projectCode()
  const current = () => deps.projectId() === id && deps.projectCode() === code
  const stage = (text: string) => (state.stage = text)
  // the import's own failure, on its own row: no other step's state changes
  const failed = async (error: string, detail: string, alert: string) => {
    state.error = error
    state.detail = detail
    await deps.alert(alert)
  }
  stage('正在选择视频文件…')
  try {
    const chosen = parseJson<Record<string, unknown>>(await deps.callApp('SelectVideoFile'))
    const path = chosen && chosen.cancelled !== true ? textOf(chosen.path) : ''
    if (!path) {
      deps.log('info', '用户取消了视频文件选择')
      return
    }
    state.error = ''
    state.detail = ''
    deps.log('info', '开始解析视频元数据: ' + path)
    stage('正在解析视频信息（时长、画面黑边与字幕位置）…')
    let meta: Meta | null
    try {
      meta = parseJson<Meta>(await deps.callApp('GetVideoMetadata', path))
    } catch (e) {
      deps.log('error', '解析视频元数据异常: ' + errorText(e))
      await failed(IMPORT_UNREADABLE, errorText(e), IMPORT_UNREADABLE)
      return
    }
    const metaError = meta ? textOf(meta.error) : ''
    if (!meta || typeof meta !== 'object' || meta.status === 'error' || metaError) {
      const cause = metaError || '未知错误'
      deps.log('error', '解析视频元数据失败: ' + cause)
      await failed(IMPORT_UNREADABLE, cause, IMPORT_UNREADABLE)
      return
    }
    if (!current()) return
    const top = numberOf(meta.black_bar_top)
    const bottom = numberOf(meta.black_bar_bottom)
    deps.log('info', `[黑边识别] 顶部 ${top}px / 底部 ${bottom}px` + (top === 0 && bottom === 0 ? '（未检测到黑边）' : ''))
    const report = textOf(meta.subtitle_detect_log)
    deps.log(
      'info',
      `[字幕识别] 顶部 ${numberOf(meta.subtitle_top)}px / 底部 ${numberOf(meta.subtitle_bottom)}px` + (report ? ' | ' + report : ''),
    )

    const fileInfo = JSON.stringify(buildFileInfo(path, meta))
    deps.log('info', '视频元数据解析完成，写回后端 file_info: ' + fileInfo)
    stage('正在保存视频信息…')
    const saved = await deps.updateProject(id, { file_info: fileInfo })
    deps.log('info', `update 返回: success=${saved.success} msg=${saved.message || '(无)'}`)
    if (!saved.success) {
      deps.log('error', '保存视频信息失败: ' + (saved.message || '未知错误'))
      await failed('导入失败：视频信息未能保存到项目', saved.message || '未知错误', '保存视频信息失败: ' + (saved.message || '未知错误'))
      return
    }
    if (report) deps.log('info', '硬字幕检测诊断: ' + report)
    if (!current()) return

    const defaults = subtitleDefaults(meta)
    stage('正在设置字幕参数…')
    try {
      const r = await deps.updateProject(id, defaults.fields)
      deps.log('info', `${defaults.reason}自动设置字幕参数: ${JSON.stringify(defaults.fields)} | success=${r.success}`)
      if (r.success && current()) await deps.settingsChanged(defaults.reason)
    } catch (e) {
      deps.log('warn', `${defaults.reason}自动设置字幕参数失败: ` + errorText(e))
    }
    if (!current()) return

    if (code) {
      // Native reads prefer this setting to "file_info": a refusal would keep the old film in use.
      try {
        const r = await deps.saveVideoPathSetting(code, path)
        if (!r.success) {
          deps.log('error', '保存video_path设置失败: ' + (r.message || '未知错误'))
          await deps.alert('保存video_path设置失败: ' + (r.message || '未知错误'))
        }
      } catch (e) {
        deps.log('warn', '保存video_path设置异常: ' + errorText(e))
      }
    }
    if (!current()) return
    stage('正在刷新项目数据…')
    await deps.loadProjectData()
    await deps.notifyFilmChanged()
    deps.log('success', '✓ 视频导入完成：' + fileNameOf(path))
    deps.afterImport?.(fileNameOf(path))
  } finally {
    state.busy = false
    state.stage = ''
  }
}
