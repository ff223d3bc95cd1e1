// Re-analysis from the scene list: a whole segment again (with its fallback for rejected content)
// and a rejected segment with the user's mosaic boxes. Results are stored in film times, and a
// result without scenes is never saved (it would wipe the segment's stored scenes).
import { reactive } from 'vue'
import { callApp, onEvent } from '../bridge'
import { apiConfig, authService } from '../services/backendApi'
import { errorText, numberOf, parseJson, textOf } from '../shell/answers'
import { addDebugLog } from '../ui/debugLog'
import type { DialogService } from '../ui/dialog'
import type { Timers } from '../writing/ai/timers'
import { realTimers } from '../writing/ai/timers'
import { analysisApi } from './analysisApi'
import { EndTimeScanner } from './endTimes'
import { keepViolatingBoxes, regionsOf, type Box } from './mosaicBoxes'
import {
  isViolationError,
  mergeReanalysis,
  mosaicStageLabel,
  normalizeAnalysisText,
  placeholderScenes,
  segmentStageLabel,
  shiftSceneTimes,
} from './reanalysis'
import { localIndexOf, segmentOf } from './sceneList'
import { formatClock, sceneSeconds } from './times'
import type { SceneListState } from './useSceneList'

type Rec = Record<string, unknown>

export interface ProgressDialog {
  open: boolean
  title: string
  subtitle: string
  percent: number
  stage: string
  detail: string
}

export function useReanalysis(list: SceneListState, dialog: DialogService, timers: Timers = realTimers, now: () => Date = () => new Date()) {
  const boxes = reactive(new Map<string, Box[]>())
  const job = reactive({ segment: null as number | null, stopping: false, start: 0, length: 0 })
  const mosaic = reactive({ running: null as number | null, cancelled: false, sceneLength: 0, base: 0, span: 0 })
  const progress = reactive<ProgressDialog>({ open: false, title: '', subtitle: '', percent: 0, stage: '', detail: '' })
  const scanner = new EndTimeScanner(sceneSeconds)

  const busy = () => job.segment !== null || progress.open

  function segmentRecord(index: number): { start: string; end: string } {
    const r = list.segments.value.get(index) ?? {}
    return { start: textOf(r.start_time) || textOf(r.startTime), end: textOf(r.end_time) || textOf(r.endTime) }
  }

  function openDialog(title: string, index: number, stage: string, detail: string): void {
    Object.assign(progress, { open: true, title, subtitle: `段落 ${index + 1}`, percent: 0, stage, detail })
    scanner.clear()
  }

  function closeDialog(): void {
    progress.open = false
    scanner.clear()
  }

  async function token(): Promise<string> {
    return authService.getValidToken().catch(() => '')
  }

  function setStatus(index: number, extra: Rec): void {
    const old = list.status.value[String(index)] ?? {}
    list.status.value = {
      ...list.status.value,
      [String(index)]: { segment_id: index, segment_index: index, analyzed: true, violation: old.violation ?? false, update_time: now().toISOString(), ...extra },
    }
  }

  // The whole-segment save; throws with the back end's words on failure.
  async function saveWhole(index: number, analysis: Rec): Promise<void> {
    const seg = segmentRecord(index)
    const env = await analysisApi.save({
      project_code: list.code(),
      segment_id: index,
      segment_index: index,
      segment_start_time: seg.start,
      segment_end_time: seg.end,
      result: analysis,
    })
    if (env.success !== true) throw new Error(textOf(env.message) || textOf((env as unknown as Rec).error) || '保存分析结果失败')
    const scenes = Array.isArray(analysis.scenes) ? analysis.scenes.length : 0
    setStatus(index, { scene_count: numberOf(env.data?.saved) || scenes })
  }

  async function reanalyzeSegment(index: number): Promise<void> {
    if (job.segment !== null) return
    const ok = await dialog.confirm(
      `确定要重新识别段落 ${index + 1} 吗？该段落的所有场景将被重新识别，原有场景内容会被覆盖。`,
      '整段重新识别确认',
      { confirmText: '重新识别', cancelText: '取消' },
    )
    if (!ok) return
    const g = list.generation()
    const seg = segmentRecord(index)
    list.cache.delete(index)
    openDialog('整段重新识别', index, '准备中', '正在初始化识别任务…')
    job.start = sceneSeconds(seg.start)
    job.length = Math.max(0, sceneSeconds(seg.end) - job.start)
    job.segment = index
    job.stopping = false
    try {
      const raw = await callApp<string>('AnalyzeSegmentVideo', list.code(), index, await token(), apiConfig.baseURL)
      if (g !== list.generation()) return
      addDebugLog('info', typeof raw === 'string' ? raw : JSON.stringify(raw))
      const r = parseJson<Rec>(raw) ?? {}
      if (r.success === true) {
        let analysis: Rec | null = null
        try {
          const v = JSON.parse(normalizeAnalysisText(r.data)) as unknown
          analysis = v && typeof v === 'object' && !Array.isArray(v) ? (v as Rec) : null
        } catch (e) {
          addDebugLog('warn', '解析识别结果失败: ' + errorText(e))
        }
        if (analysis && Array.isArray(analysis.scenes) && analysis.scenes.length > 0) {
          // This path answers in piece times; the stored scenes are in film times.
          shiftSceneTimes(analysis.scenes, job.start)
          try {
            await saveWhole(index, analysis)
            list.cache.set(index, analysis)
          } catch (e) {
            addDebugLog('warn', '保存分析结果失败: ' + errorText(e))
          }
        } else {
          list.cache.set(index, { scenes: [] })
          addDebugLog('warn', analysis && Array.isArray(analysis.scenes) ? '识别结果无场景，跳过保存避免误删数据' : '解析完成但无scenes字段')
        }
      } else if (r.violation === true || isViolationError(r.error)) {
        setStatus(index, { violation: true })
        await violationFallback(index, textOf(r.error), typeof raw === 'string' ? raw : JSON.stringify(raw), g)
      } else {
        addDebugLog('warn', '重新识别失败: ' + textOf(r.error))
      }
    } catch (e) {
      addDebugLog('warn', '重新识别异常: ' + errorText(e))
    } finally {
      job.segment = null
      job.stopping = false
      closeDialog()
      if (g === list.generation()) await list.loadScenes({ fresh: true })
    }
  }

  async function stopSegment(): Promise<void> {
    job.stopping = true
    progress.stage = '终止中'
    progress.detail = '正在终止识别任务，已识别的部分将被丢弃…'
    scanner.clear()
    await callApp('CancelAnalyzeSegmentVideo').catch(() => undefined)
  }

  async function violationFallback(index: number, error: string, raw: string, g: number): Promise<void> {
    const seg = segmentRecord(index)
    const code = list.code()
    try {
      const env = await analysisApi.saveViolation({
        project_code: code,
        segment_id: index,
        segment_index: index,
        error_message: error,
        raw_response: raw,
        start_time: seg.start,
        end_time: seg.end,
      })
      if (env.success === true) setStatus(index, { scene_count: 0, violation: true })
      else addDebugLog('warn', '记录违规失败: ' + (env.message ?? ''))
    } catch (e) {
      addDebugLog('warn', '记录违规失败: ' + errorText(e))
    }
    let detected: Rec | null
    try {
      detected = parseJson<Rec>(await callApp('DetectScenesInSegment', code, index, await token(), apiConfig.baseURL))
    } catch (e) {
      addDebugLog('warn', '场景检测失败: ' + errorText(e))
      return
    }
    if (g !== list.generation()) return
    if (!detected || detected.success !== true || !Array.isArray(detected.scenes) || detected.scenes.length === 0) {
      addDebugLog('warn', '场景检测失败: ' + textOf(detected?.error))
      return
    }
    try {
      await saveWhole(index, { scenes: placeholderScenes(detected.scenes) })
    } catch (e) {
      addDebugLog('warn', '保存占位场景失败: ' + errorText(e))
      return
    }
    const stored = new Map<number, Rec>()
    try {
      for (const s of await analysisApi.scenes(code)) {
        if (s && typeof s === 'object' && segmentOf(s as Rec) === index) stored.set(localIndexOf(s as Rec), s as Rec)
      }
    } catch {
      /* none kept */
    }
    const result = parseJson<Rec>(await callApp('ApplyMosaicAndAnalyzeScenes', code, index, await token(), apiConfig.baseURL, '[]').catch((e) => JSON.stringify({ success: false, error: errorText(e) })))
    if (g !== list.generation()) return
    if (!result || (result.success === false && textOf(result.error))) {
      addDebugLog('warn', '兜底重新识别失败: ' + textOf(result?.error))
      return
    }
    const merged = mergeReanalysis(result, stored, index, false)
    for (const l of merged.logs) addDebugLog('warn', l)
    applyMarks(index, merged.violating)
    const scenes = merged.analysis.scenes as Rec[]
    if (scenes.length === 0) {
      addDebugLog('warn', `段落 ${index + 1} 兜底重新识别结果为空，跳过保存避免误删数据`)
      return
    }
    const violation = merged.violating.length > 0 ? 1 : 0
    const env = await analysisApi.save({
      project_code: code,
      segment_id: index,
      segment_index: index,
      segment_start_time: seg.start,
      segment_end_time: seg.end,
      result: merged.analysis,
      violation,
    })
    if (env.success === true) {
      if (!violation) await analysisApi.clearViolation(code, index).catch((e) => addDebugLog('warn', errorText(e)))
    } else {
      addDebugLog('warn', '兜底保存失败: ' + JSON.stringify(env).slice(0, 200))
    }
    list.cache.set(index, merged.analysis)
  }

  function applyMarks(index: number, violating: number[]): void {
    const m = new Map(list.marks.value)
    m.set(index, new Set(violating))
    list.marks.value = m
  }

  async function mosaicReanalyze(index: number): Promise<void> {
    if (mosaic.running !== null) return
    const regions = regionsOf(boxes, index)
    if (regions.length === 0) {
      const ok = await dialog.confirm('你没有做任何改动，继续提交可能仍然命中违规，确定提交吗？', '未打码确认', { confirmText: '继续提交', cancelText: '取消' })
      if (!ok) return
    }
    const g = list.generation()
    const code = list.code()
    mosaic.running = index
    mosaic.cancelled = false
    openDialog('重新识别', index, '初始化', '正在准备打码重新识别...')
    let success = false
    let message = ''
    try {
      const raw = await callApp<string>('ApplyMosaicAndAnalyzeScenes', code, index, await token(), apiConfig.baseURL, JSON.stringify(regions))
      if (mosaic.cancelled || g !== list.generation()) return
      const r = parseJson<Rec>(raw) ?? {}
      if (r.success === true) {
        Object.assign(progress, { percent: 95, stage: '保存中', detail: '识别成功，正在保存结果...' })
        const stored = new Map<number, Rec>()
        for (const s of list.scenes.value) if (segmentOf(s) === index) stored.set(localIndexOf(s), s)
        const merged = mergeReanalysis(r, stored, index, true)
        for (const l of merged.logs) addDebugLog('warn', l)
        if ((merged.analysis.scenes as Rec[]).length === 0) {
          addDebugLog('warn', `段落 ${index + 1} 重新识别结果为空，跳过保存避免误删数据`)
          closeDialog()
          return
        }
        const count = merged.violating.length
        try {
          const env = await analysisApi.save({ project_code: code, segment_id: index, segment_index: index, result: merged.analysis, violation: count > 0 ? 1 : 0 })
          if (mosaic.cancelled || g !== list.generation()) return
          if (env.success === true) {
            success = true
            Object.assign(progress, { percent: 100, stage: '完成' })
            applyMarks(index, merged.violating)
            list.cache.delete(index)
            if (count > 0) {
              progress.detail = `重新识别完成，${count} 个场景仍命中违规（已标红）`
              keepViolatingBoxes(boxes, index, merged.violating)
              message = `段落 ${index + 1} 重新识别完成：${count} 个场景仍命中违规（卡片已标红），请针对红色卡片补充马赛克后再次重新识别。`
            } else {
              progress.detail = '重新识别完成，已清除违规标记'
              setStatus(index, { violation: false })
              list.contexts.delete(index)
              applyMarks(index, [])
              keepViolatingBoxes(boxes, index, [])
              list.mosaicScene.value = null
              const c = await analysisApi.clearViolation(code, index).catch((e) => ({ success: false, message: errorText(e) }))
              if (!c.success) addDebugLog('warn', `清除段落 ${index + 1} 违规标记失败: ` + (c.message ?? ''))
              message = `段落 ${index + 1} 重新识别成功，已清除违规标记。`
            }
            await list.loadScenes({ fresh: true })
          } else {
            const why = textOf(env.message) || '未知错误'
            Object.assign(progress, { stage: '保存失败', detail: why })
            message = '保存失败：' + why
          }
        } catch (e) {
          Object.assign(progress, { stage: '保存异常', detail: errorText(e) })
          message = '保存异常：' + errorText(e)
        }
      } else {
        const why = textOf(r.error) || '未知错误'
        Object.assign(progress, { stage: '识别失败', detail: why })
        message = `段落 ${index + 1} 重新识别失败：\n${why}`
      }
    } catch (e) {
      Object.assign(progress, { stage: '异常', detail: errorText(e) })
      message = '发生异常：' + errorText(e)
    } finally {
      const cancelled = mosaic.cancelled
      mosaic.running = null
      if (cancelled || g !== list.generation()) closeDialog()
      else if (progress.open) {
        if (message) void dialog.alert(message, success ? '识别成功' : '识别失败')
        timers.setTimeout(closeDialog, success ? 300 : 1500)
      }
    }
  }

  function cancelMosaic(): void {
    mosaic.cancelled = true
    Object.assign(progress, { stage: '已终止', detail: '正在终止，已识别的部分将被丢弃...' })
    scanner.clear()
    closeDialog()
  }

  function onSegmentProgress(payload: unknown): void {
    const d = parseJson<Rec>(payload)
    if (!d || job.segment === null || job.stopping) return
    const stage = textOf(d.stage)
    progress.stage = segmentStageLabel(stage)
    progress.detail = textOf(d.message)
    if (stage !== 'analyzing') progress.percent = Math.min(99, Math.max(0, numberOf(d.progress)))
  }

  function onMosaicProgress(payload: unknown): void {
    const d = parseJson<Rec>(payload)
    if (!d) return
    const stage = textOf(d.stage)
    addDebugLog('info', `[马赛克识别] 段落${textOf(d.segmentIndex)} | ${stage} | ${numberOf(d.progress)}% | ${textOf(d.message)}`)
    if (stage === 'violation' && textOf(d.violation_context) && typeof d.segmentIndex === 'number') list.contexts.set(d.segmentIndex, textOf(d.violation_context))
    if (!progress.open || mosaic.running === null) return
    progress.percent = Math.min(99, Math.max(0, numberOf(d.progress)))
    progress.stage = mosaicStageLabel(stage)
    progress.detail = textOf(d.message)
    if (stage === 'analyzing') {
      mosaic.sceneLength = numberOf(d.sceneDurationSec)
      mosaic.base = numberOf(d.progressBase)
      mosaic.span = numberOf(d.progressSpan)
      scanner.clear()
    }
  }

  function onDelta(payload: unknown): void {
    const d = parseJson<Rec>(payload)
    if (!d || textOf(d.code) !== list.code() || d.status !== 'analyzing_delta' || !textOf(d.delta)) return
    if (job.segment !== null && !job.stopping && progress.stage === 'AI识别中' && job.length > 0) {
      for (const v of scanner.push(textOf(d.delta))) addDebugLog('info', '[end_time] ' + v)
      const largest = scanner.largest
      if (largest > 0) {
        const pct = Math.min(99, Math.max(0, Math.round((largest / job.length) * 100)))
        if (pct > progress.percent) {
          progress.percent = pct
          progress.detail = `AI识别中 ${formatClock(largest)} / ${formatClock(job.length)}`
        }
      }
      return
    }
    if (progress.open && mosaic.running !== null && !mosaic.cancelled && progress.stage === 'AI识别中' && mosaic.sceneLength > 0) {
      for (const v of scanner.push(textOf(d.delta))) addDebugLog('info', '[end_time] ' + v)
      const largest = scanner.largest
      const fraction = Math.min(1, Math.max(0, largest / mosaic.sceneLength))
      const pct = Math.min(99, Math.round(mosaic.base + fraction * mosaic.span))
      if (pct > progress.percent) {
        progress.percent = pct
        const head = progress.detail.split(' AI识别中')[0]
        progress.detail = `${head} AI识别中 ${formatClock(largest)} / ${formatClock(mosaic.sceneLength)}`
      }
    }
  }

  const offs: (() => void)[] = []
  function attach(): void {
    offs.push(onEvent('segment-analysis-progress', onSegmentProgress))
    offs.push(onEvent('mosaic-analysis-progress', onMosaicProgress))
    offs.push(onEvent('chunked-analysis-progress', onDelta))
  }
  function detach(): void {
    for (const off of offs.splice(0)) off()
  }

  return { boxes, job, mosaic, progress, busy, reanalyzeSegment, stopSegment, mosaicReanalyze, cancelMosaic, attach, detach }
}

export type Reanalysis = ReturnType<typeof useReanalysis>
