// The one-shot export of a single entry as a finished clip through the native clip export job,
// with its progress dialog.
import { ref } from 'vue'
import { callApp, onEvent } from '../../bridge'
import { errorText } from '../../shell/answers'
import { emptyProgress, statusText, takeEvent } from '../../export/clipProgress'
import type { DialogService } from '../../ui/dialog'
import type { DialogueSource } from './highlightLines'
import { appearSeconds } from './highlightLines'
import type { ScriptScreenContext } from './screenContext'
import { currentOffset, type PlayerSettings } from './subtitleLayout'
import type { TimelineEntry } from './timelineModel'

type Rec = Record<string, unknown>

export const EXPORT_EVENT = 'clip-export-progress'

export interface ExportDeps {
  ctx: ScriptScreenContext
  dialog: Pick<DialogService, 'alert'>
  dialogue: DialogueSource
  filmPath: () => string
  settings: () => PlayerSettings
}

export interface DialogueSec {
  appearSec: number
  content: string
}

// The entry's own lines when it has any, else the scenes' lines of its span.
export async function exportDialogues(e: TimelineEntry, dialogue: DialogueSource): Promise<DialogueSec[]> {
  const start = e.startSec ?? 0
  const end = e.endSec ?? 0
  if (Array.isArray(e.subtitle) && e.subtitle.length > 0) {
    const out: DialogueSec[] = []
    for (const l of e.subtitle as Rec[]) {
      const at = appearSeconds(l?.appear_time)
      if (at !== null && at >= start && at < end) out.push({ appearSec: at, content: String(l.content ?? '') })
    }
    return out
  }
  const lines = (await dialogue.span(start, end)) ?? []
  return lines.map((l) => ({ appearSec: appearSeconds(l.appear_time) ?? 0, content: l.content }))
}

export function exportRequest(e: TimelineEntry, o: { inputPath: string; outputPath: string; projectDir: string; dialogues: DialogueSec[]; settings: PlayerSettings }): Rec {
  const s = o.settings
  const n = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d)
  return {
    inputPath: o.inputPath,
    outputPath: o.outputPath,
    projectDir: o.projectDir,
    shots: [
      {
        clip_id: e.clip_id || '',
        shot_id: String(e.shot_id ?? ''),
        type: typeof e.type === 'string' && e.type ? e.type : 'video',
        imagePath: e.type === 'image' ? String(e.image_path ?? '') : '',
        start: e.start_time || '',
        end: e.end_time || '',
        startSec: e.startSec,
        endSec: e.endSec,
        text: e.text || '',
        audio: typeof e.audio === 'string' ? e.audio : '',
        highlight: typeof e.highlight === 'string' ? e.highlight : 'false',
        dialogues: o.dialogues,
      },
    ],
    subtitle: {
      maskHeight: n(s.subtitle_mask_height, 0),
      videoZoomExtra: n(s.video_zoom_extra, 35),
      fontColor: s.subtitle_font_color,
      strokeColor: s.subtitle_stroke_color,
      fontSize: n(s.subtitle_font_size, 22),
      bottomOffset: n(currentOffset(s), 0),
      previewRefHeight: n(s.subtitle_preview_ref_height, 360),
      subtitleMode: s.subtitle_mode,
    },
  }
}

export function useShotExport(d: ExportDeps) {
  const state = ref({ visible: false, running: false, progress: 0, status: '', output: '', jobId: '' })
  // the job's stages as the export screen reads them: a preparing job says what it prepares
  let job = emptyProgress()
  let unsubscribe: (() => void) | null = null

  function stopListening(): void {
    unsubscribe?.()
    unsubscribe = null
  }

  function onProgress(ev: Rec): void {
    takeEvent(job, ev)
    state.value.progress = job.progress
    if (!ev.done) {
      state.value.status = statusText(job)
      return
    }
    stopListening()
    job.exporting = false
    state.value.running = false
    if (ev.cancelled) {
      job.cancelled = true
      state.value.status = statusText(job)
      return
    }
    state.value.progress = 100
    if (ev.failed) state.value.status = `导出失败: ${ev.error || '未知错误'}`
    else if (ev.success) state.value.status = `导出完成: ${ev.output ?? state.value.output}`
    else state.value.status = '导出完成'
  }

  async function exportEntry(e: TimelineEntry, index: number): Promise<void> {
    if (state.value.running) return
    const times = typeof e.startSec === 'number' && typeof e.endSec === 'number' && e.endSec > e.startSec
    if (!times) {
      await d.dialog.alert('该分镜时间无效，无法导出')
      return
    }
    const defaultName = `shot_${e.clip_id || e.shot_id || index}.mp4`
    let output = ''
    try {
      const r = await callApp('SelectVideoSavePath', defaultName)
      output = typeof r === 'string' ? r : ''
    } catch (err) {
      await d.dialog.alert(`选择输出路径失败: ${errorText(err)}`)
      return
    }
    if (!output) return
    const input = d.filmPath()
    if (!input) {
      await d.dialog.alert('未找到原视频路径，请先在项目主页加载视频')
      return
    }
    const dir = await d.ctx.projectDir()
    if (!dir) {
      await d.dialog.alert('未找到项目目录')
      return
    }
    job = { ...emptyProgress(), exporting: true, stage: 'start' }
    state.value = { visible: true, running: true, progress: 0, status: statusText(job), output, jobId: '' }
    const dialogues = await exportDialogues(e, d.dialogue)
    const request = exportRequest(e, { inputPath: input, outputPath: output, projectDir: dir, dialogues, settings: d.settings() })
    // Subscribed before the call: a refused request sends its last event before the call
    // answers. Events wait until the job id is known, then only that job's are replayed.
    const held: Rec[] = []
    let jobId = ''
    stopListening()
    unsubscribe = onEvent(EXPORT_EVENT, (raw: unknown) => {
      const ev = raw && typeof raw === 'object' ? (raw as Rec) : null
      if (!ev) return
      if (!jobId) held.push(ev)
      else if (ev.jobId === jobId) onProgress(ev)
    })
    try {
      const id = await callApp('ExportClipVideo', JSON.stringify(request))
      jobId = typeof id === 'string' ? id : String(id ?? '')
      state.value.jobId = jobId
      for (const ev of held.splice(0)) if (ev.jobId === jobId && state.value.running) onProgress(ev)
    } catch (err) {
      stopListening()
      state.value.running = false
      state.value.status = `启动导出失败: ${errorText(err)}`
    }
  }

  async function cancel(): Promise<void> {
    if (!state.value.running || !state.value.jobId) return
    try {
      await callApp('CancelExportClipVideo', state.value.jobId)
    } catch {
      // the job's last event ends the export either way
    }
  }

  function close(): void {
    if (!state.value.running) state.value.visible = false
  }

  return { state, exportEntry, cancel, close, dispose: stopListening }
}

export type ShotExport = ReturnType<typeof useShotExport>
