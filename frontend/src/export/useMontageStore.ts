// The montage document held by the time line: its lists, the auto-save under the host's key,
// loading a saved text, the save through the dialog, and the export job followed by its id.
import { reactive, ref, watch, type Ref } from 'vue'
import { callApp, onEvent } from '../bridge'
import { createJobFollower, isSecondClick, type JobEvent } from './jobEvents'
import { DocFormatError, autoSaveKey, emptyDoc, exportFileName, layOut, montageRequest, readDoc, saveFileName, savedDoc, type MontageDoc } from './montageDoc'
import { errorText, parseJson, readFailedText, readStore, textOf } from '../shell/answers'

export interface MontageHost {
  inputPath: Ref<string>
  fileName: Ref<string>
  projectKey: Ref<string>
}

export interface ExportState {
  open: boolean
  running: boolean
  // The start call has answered: the job can be stopped from now on.
  started: boolean
  progress: number
  stage: string
  current: number
  total: number
  message: string
  success: boolean
  output: string
}

export function useMontageStore(host: MontageHost, toastError: (m: string) => void) {
  const doc = reactive<MontageDoc>(emptyDoc())
  const loading = ref(false)
  const exp = reactive<ExportState>({ open: false, running: false, started: false, progress: 0, stage: '', current: 0, total: 0, message: '', success: false, output: '' })
  let saveTimer: ReturnType<typeof setTimeout> | null = null
  // The key whose save could not be read: what is shown is not saved over it.
  let unreadableKey = ''
  // The key whose saved text the document was loaded from: a stored project is loaded once per
  // open, so an edit made meanwhile is never replaced by the text read before it.
  let loadedKey = ''

  const key = () => autoSaveKey(host.projectKey.value, host.fileName.value)
  const text = (indent?: number) => JSON.stringify(savedDoc(doc, { inputPath: host.inputPath.value, fileName: host.fileName.value }), null, indent)

  async function saveNow(): Promise<void> {
    const k = key()
    if (!k || loading.value || k === unreadableKey) return
    try {
      await callApp('SaveMontageAutoJSON', k, text())
    } catch {
      // skipped: the next change saves again
    }
  }

  function scheduleSave(): void {
    if (loading.value) return
    if (saveTimer) clearTimeout(saveTimer)
    saveTimer = setTimeout(() => {
      saveTimer = null
      void saveNow()
    }, 400)
  }

  watch(() => [doc.segments, doc.videoFiles, doc.audios, doc.subtitles, doc.mosaics, doc.bgms], scheduleSave, { deep: true })
  watch(host.projectKey, (k) => {
    if (k) void saveNow()
  })

  function replace(next: MontageDoc): void {
    doc.videoFiles = next.videoFiles
    doc.segments = next.segments
    doc.audios = next.audios
    doc.subtitles = next.subtitles
    doc.mosaics = next.mosaics
    doc.bgms = next.bgms
  }

  // Reads a saved text without an auto-save; throws DocFormatError for a wrong shape.
  function load(content: string): void {
    const raw: unknown = JSON.parse(content)
    loading.value = true
    try {
      replace(readDoc(raw, host.inputPath.value))
    } finally {
      // The watchers of this change run before the flag goes down.
      setTimeout(() => {
        loading.value = false
      }, 0)
    }
  }

  function tryLoad(content: string): boolean {
    try {
      load(content)
      return true
    } catch {
      return false
    }
  }

  async function loadAutoSave(): Promise<boolean> {
    const k = key()
    if (!k || k === loadedKey) return false
    const read = await readStore('LoadMontageAutoJSON', k)
    // Loaded by the host meanwhile, or another project opened: this text is not the one to show.
    if (k === loadedKey || k !== key()) return false
    // "success": false without a reason: nothing saved yet
    if (!read.ok && read.error) {
      // A damaged save already set aside ("keptAs") is said; the key then starts again.
      unreadableKey = textOf(read.answer?.keptAs) ? '' : k
      toastError(readFailedText('读取剪辑工程失败', read.error))
      return false
    }
    unreadableKey = ''
    const r = read.ok ? read.answer : null
    if (r?.success === true && typeof r.content === 'string' && r.content !== '' && tryLoad(r.content)) {
      loadedKey = k
      return true
    }
    return false
  }

  // The stored project's text the host read when it opened it: 'kept' when the document was
  // loaded from that project already (its edits stay).
  function loadStored(content: string): 'loaded' | 'kept' | 'failed' {
    const k = key()
    if (k && k === loadedKey) return 'kept'
    if (!tryLoad(content)) return 'failed'
    loadedKey = k
    return 'loaded'
  }

  function clear(): void {
    loadedKey = ''
    replace(emptyDoc())
  }

  function relayout(): void {
    layOut(doc.segments)
  }

  const follower = createJobFollower(onExportEvent)

  // The press of the export button, for the stop control shown after it.
  let pressedAt = -Infinity

  function onExportEvent(e: JobEvent): void {
    // A cancelled or failed end reports 100: the bar stays where the job stopped.
    const stopped = e.cancelled === true || e.failed === true
    if (typeof e.progress === 'number' && !stopped) exp.progress = e.progress
    if (typeof e.stage === 'string' && e.stage) exp.stage = e.stage
    if (typeof e.current === 'number') exp.current = e.current
    if (typeof e.total === 'number') exp.total = e.total
    if (e.cancelled === true) {
      exp.message = '已取消导出'
      exp.running = false
    } else if (e.failed === true) {
      exp.message = typeof e.error === 'string' && e.error ? e.error : '导出失败'
      exp.running = false
      exp.stage = 'done'
    } else if (e.success === true) {
      exp.success = true
      exp.progress = 100
      exp.stage = 'done'
      exp.output = typeof e.output === 'string' ? e.output : exp.output
      exp.running = false
    } else if (e.done === true) exp.running = false
  }

  const off = onEvent('montage-export-progress', (payload: unknown) => follower.handle((payload ?? {}) as JobEvent))

  // Writes the document where the save dialog says; the path written, '' for a cancel. A write
  // that failed is told.
  async function saveToFile(): Promise<string> {
    let r: Record<string, unknown>
    try {
      r = parseJson<Record<string, unknown>>(await callApp('SaveMontageJSON', saveFileName(host.fileName.value), text(2))) ?? {}
    } catch (e) {
      r = { error: errorText(e) }
    }
    const path = textOf(r.path)
    if (r.success === true && path) return path
    if (textOf(r.error)) toastError(textOf(r.error))
    return ''
  }

  async function exportMontage(opts: { width?: number; height?: number; fps?: number }, alert: (m: string) => Promise<unknown>): Promise<void> {
    if (doc.segments.length === 0 || exp.running) return
    pressedAt = performance.now()
    let path = ''
    try {
      path = await callApp<string>('SelectVideoSavePath', exportFileName(host.fileName.value, new Date()))
    } catch {
      await alert('保存对话框不可用')
      return
    }
    if (typeof path !== 'string' || !path) return
    Object.assign(exp, { open: true, running: true, started: false, progress: 0, stage: 'start', current: 0, total: 0, message: '', success: false, output: '' })
    const request = montageRequest(doc, { inputPath: host.inputPath.value, outputPath: path, ...opts })
    follower.begin()
    try {
      const id = await callApp<string>('ExportMontageVideo', JSON.stringify(request))
      follower.started(String(id ?? ''))
      exp.started = true
    } catch (e) {
      follower.abort()
      exp.running = false
      exp.message = '启动导出失败：' + (e instanceof Error ? e.message : String(e))
    }
  }

  async function cancelExport(): Promise<void> {
    if (!exp.running || !exp.started || isSecondClick(pressedAt, performance.now())) return
    try {
      await callApp('CancelMontageVideo', follower.jobId)
    } catch {
      // the job ends on its own
    }
  }

  function dispose(): void {
    off()
    if (saveTimer) clearTimeout(saveTimer)
  }

  return { doc, loading, exp, key, text, load, tryLoad, loadAutoSave, loadStored, clear, relayout, exportMontage, cancelExport, dispose, saveNow, saveToFile, DocFormatError }
}
