// The pipeline's writing steps: chapter 0's copy and edit script from the streamed generators,
// their deletion, and the smart edit that has the script screen dub and align every shot. Run by
// the step buttons and by the one-click run. Every wait goes through the injected timers.
import { reactive, ref } from 'vue'
import { callApp } from '../bridge'
import { apiRequest } from '../services/backendApi'
import { errorText, parseJson, textOf } from '../shell/answers'
import { addDebugLog } from '../ui/debugLog'
import { askWhileRunning, type DialogService } from '../ui/dialog'
import type { ToastService } from '../ui/toast'
import { createOutlineGenerator, createScriptGenerator, generateTitles, type GeneratorResult } from '../writing/ai/generators'
import { fetchSceneText } from '../writing/ai/sceneText'
import { normalizeScriptItems, resolveWordCount } from '../writing/ai/scriptItems'
import { realTimers, type Timers } from '../writing/ai/timers'
import { buildVersionContent, detectLanguage, listChapters, saveChapter } from '../writing/script/chapterApi'
import { analysisApi } from './analysisApi'
import type { GenerateOptions, GenerationState, PipelineWriting } from './pipelineWriting'
import { useSmartEdit } from './useSmartEdit'
import type { Pipeline } from './usePipeline'
import { chapterZero, holdsNewScript, insertMusicFirst, scriptTextOf, shotTimesOf } from './writingSteps'

type Rec = Record<string, unknown>
type Call = (name: string, ...args: unknown[]) => Promise<unknown>

export interface WritingOptions {
  dialog: DialogService
  workspace: { autoCallScriptPage: Call }
  timers?: Timers
}


// The scene text's own notices go to the debug log; the steps say what failed.
const sceneToast: ToastService = {
  success: (m) => addDebugLog('info', m),
  info: (m) => addDebugLog('info', m),
  warn: (m) => addDebugLog('warn', m),
  error: (m) => addDebugLog('warn', m),
}

// The target length as the copy generator takes it; a length outside the preset list (the
// one-click dialog offers 40 minutes) still goes as its minutes.
function wordCountOf(minutes: string): string {
  return resolveWordCount(minutes) || resolveWordCount('manual', minutes)
}

export function usePipelineWriting(p: Pipeline, opts: WritingOptions): PipelineWriting {
  const timers = opts.timers ?? realTimers
  const dialog = opts.dialog
  // shown without waiting: a run counts as ended (not busy) while its message is still open
  const alert = (m: string) => void dialog.alert(m)
  const script = opts.workspace.autoCallScriptPage
  const copy = reactive<GenerationState>({ busy: false, progress: 0, text: '' })
  const scr = reactive<GenerationState>({ busy: false, progress: 0, text: '' })
  const { smart, runSmartEdit } = useSmartEdit(p, { dialog, script, timers })
  const targetMinutes = ref('10')
  const outlineGen = createOutlineGenerator({ timers })
  const scriptGen = createScriptGenerator({ timers })
  let copyAbort: AbortController | null = null
  let scriptAbort: AbortController | null = null

  const code = () => p.projectCode()
  const dir = () => p.projectDirResolved.value || p.project.dir
  // a project change replaced the steps: an older run leaves them alone
  const watcher = () => {
    const g = p.currentGeneration()
    return () => p.currentGeneration() !== g
  }

  async function readChapterZero(): Promise<Rec | null> {
    return chapterZero(await listChapters(code()))
  }

  async function readStoredScript(): Promise<string> {
    try {
      return scriptTextOf(await readChapterZero())
    } catch {
      return ''
    }
  }

  async function backendScriptValid(before: string): Promise<boolean> {
    try {
      return holdsNewScript(await readChapterZero(), before)
    } catch {
      return false
    }
  }

  // The checks both generations share; false when the step does not start.
  async function mayGenerate(state: GenerationState, name: '撰写文案' | '生成剪辑脚本', what: string): Promise<boolean> {
    if (state.busy) return false
    if (!code()) {
      alert(`缺少项目标识，无法生成${what}`)
      return false
    }
    if (!p.recognitionComplete()) {
      alert(`视频识别尚未完成，请先完成「视频识别」步骤后再生成${what}`)
      return false
    }
    if (p.step(name).status === 'done' && !(await dialog.confirm(`重新生成将覆盖当前${what}，且无法撤销。是否继续？`))) return false
    return !state.busy
  }

  // Progress of a streamed generation: thinking lifts it to `thinkingFloor`, each delta by 1 to 90.
  function streamCallbacks(state: GenerationState, thinkingFloor: number, frames: string[], step: string) {
    return {
      onThinking: (s: number) => {
        state.text = `AI 思考中（${s}s）…`
        state.progress = Math.max(state.progress, thinkingFloor)
      },
      onDelta: () => {
        state.text = 'AI 生成中…'
        state.progress = Math.min(90, state.progress + 1)
      },
      onError: (t: string) => {
        frames.push(t)
        addDebugLog('warn', `【${step}】${t}`)
      },
    }
  }

  // A failed request: stopped, out of credit (the stream raised the notice), or an error.
  async function requestFailed(state: GenerationState, r: GeneratorResult, aborted: boolean, alertText: string): Promise<void> {
    if (aborted || r.error === undefined) state.text = '已终止生成'
    else if (r.insufficientTokens) state.text = '积分余额不足'
    else {
      state.text = '生成失败：' + r.error
      alert(alertText + r.error)
    }
  }

  async function sceneTextOrAlert(state: GenerationState, withStoryboard: boolean): Promise<string | null> {
    const scenes = await fetchSceneText(code(), dir(), withStoryboard, sceneToast)
    if (scenes && scenes.text) return scenes.text
    state.text = '场景原文提取失败'
    alert('场景原文提取失败，请先完成「视频识别」步骤')
    return null
  }

  // ---- copy ------------------------------------------------------------------------------------

  async function generateCopy(_o: GenerateOptions = {}): Promise<void> {
    if (!(await mayGenerate(copy, '撰写文案', '解说文案'))) return
    const gone = watcher()
    const step = p.step('撰写文案')
    const abort = new AbortController()
    copyAbort = abort
    Object.assign(copy, { busy: true, progress: 0, text: '正在提取场景原文…' })
    step.status = 'active'
    let done = false
    try {
      const chapters = await listChapters(code())
      if (!chapters) addDebugLog('warn', '【撰写文案】读取章节失败，按无标题继续')
      const ch0 = chapterZero(chapters)
      if (gone() || abort.signal.aborted) return
      const sceneText = await sceneTextOrAlert(copy, false)
      if (sceneText === null || gone() || abort.signal.aborted) return
      Object.assign(copy, { text: '正在调用 AI 模型生成解说文案…', progress: 5 })
      const frames: string[] = []
      const r = await outlineGen.generateOutlineForChapter({
        projectCode: code(),
        chapterIndex: 0,
        title: textOf(ch0?.title),
        sceneText,
        wordCount: wordCountOf(targetMinutes.value),
        signal: abort.signal,
        ...streamCallbacks(copy, 10, frames, '撰写文案'),
      })
      if (gone()) return
      if (!r.success) return await requestFailed(copy, r, abort.signal.aborted, '解说文案生成失败：')
      const text = r.fullText
      if (text.trim() === '') {
        // saving it would wipe the stored copy and still report a copy written
        copy.text = '生成失败：AI 未返回解说文案'
        alert('解说文案生成失败：AI 未返回解说文案')
        return
      }
      Object.assign(copy, { text: '正在保存解说文案…', progress: 95 })
      const fields: Rec = { chapter_index: 0, summary: text }
      if (textOf(ch0?.title)) fields.title = textOf(ch0?.title)
      if (scriptTextOf(ch0)) fields.script = scriptTextOf(ch0)
      if (!(await saveChapter(code(), fields as { chapter_index: number }))) addDebugLog('warn', '【撰写文案】保存到章节失败')
      if (gone()) return
      if (abort.signal.aborted) {
        copy.text = '已终止生成'
        return
      }
      if (frames.length > 0) {
        copy.text = '生成失败，请查看日志'
        return
      }
      await saveCopyVersion(text)
      if (gone()) return
      Object.assign(copy, { text: '解说文案已生成', progress: 100 })
      done = true
      void titlesInBackground(sceneText)
    } catch (e) {
      copy.text = '生成失败：' + errorText(e)
      alert('解说文案生成失败：' + errorText(e))
    } finally {
      if (copyAbort === abort) copyAbort = null
      copy.busy = false
      if (!gone()) step.status = done ? 'done' : 'pending'
    }
  }

  async function saveCopyVersion(text: string): Promise<void> {
    try {
      const language = await detectLanguage(text)
      const r = parseJson<Rec>(await callApp('SaveCopywritingVersion', dir(), text, '', language))
      if (r?.success !== true) addDebugLog('warn', '【撰写文案】保存文案版本失败: ' + textOf(r?.error))
    } catch (e) {
      addDebugLog('warn', '【撰写文案】保存文案版本失败: ' + errorText(e))
    }
  }

  async function titlesInBackground(sceneText: string): Promise<void> {
    try {
      const t = await generateTitles({ projectCode: code(), sceneText })
      if (t.success) addDebugLog('info', `【撰写文案】已生成 ${t.titles.length} 个标题`)
      else addDebugLog('warn', '【撰写文案】标题生成失败: ' + (t.error ?? ''))
    } catch (e) {
      addDebugLog('warn', '【撰写文案】标题生成失败: ' + errorText(e))
    }
  }

  // ---- edit script -----------------------------------------------------------------------------

  async function generateScript(o: GenerateOptions = {}): Promise<void> {
    if (!(await mayGenerate(scr, '生成剪辑脚本', '剪辑脚本'))) return
    const gone = watcher()
    const step = p.step('生成剪辑脚本')
    const abort = new AbortController()
    scriptAbort = abort
    Object.assign(scr, { busy: true, progress: 0, text: '正在加载解说文案…' })
    step.status = 'active'
    let done = false
    let followUps = false
    try {
      const ch0 = await readChapterZero()
      if (gone() || abort.signal.aborted) return
      const summary = textOf(ch0?.summary).trim()
      if (!summary) {
        scr.text = '解说文案尚未生成'
        alert('解说文案尚未生成，请先完成「撰写文案」步骤后再生成剪辑脚本')
        return
      }
      const before = scriptTextOf(ch0)
      Object.assign(scr, { text: '正在提取场景原文（含分镜列表）…', progress: 5 })
      const sceneText = await sceneTextOrAlert(scr, true)
      if (sceneText === null || gone() || abort.signal.aborted) return
      Object.assign(scr, { text: '正在调用 AI 模型生成剪辑脚本…', progress: 10 })
      const frames: string[] = []
      const r = await scriptGen.generateScriptForChapter({
        projectCode: code(),
        chapterIndex: 0,
        title: textOf(ch0?.title),
        sceneText,
        summary,
        signal: abort.signal,
        ...streamCallbacks(scr, 15, frames, '生成剪辑脚本'),
      })
      if (gone()) return
      const aborted = abort.signal.aborted || (!r.success && r.error === undefined)
      if (aborted || (!r.success && r.insufficientTokens)) return await requestFailed(scr, r, aborted, '剪辑脚本生成失败：')
      if (!r.success || frames.length > 0) {
        // the back end may have stored this run's script before the stream broke
        if (await backendScriptValid(before)) {
          Object.assign(scr, { text: '剪辑脚本已生成', progress: 100 })
          done = true
        } else if (!r.success) await requestFailed(scr, r, false, '剪辑脚本生成失败：')
        else scr.text = '生成失败，请查看日志'
        return
      }
      Object.assign(scr, { text: '正在保存剪辑脚本…', progress: 92 })
      const shots = await analysisApi.shots(code()).catch(() => null)
      const times = shotTimesOf(shots?.success ? shots.data?.shots : null)
      Object.assign(scr, { text: '正在规范化脚本…', progress: 96 })
      const saved = await saveNormalised(times, r.fullText)
      if (gone()) return
      if (!saved && !(await backendScriptValid(before))) {
        scr.text = '生成失败：剪辑脚本保存失败'
        alert('剪辑脚本生成失败：剪辑脚本保存失败')
        return
      }
      Object.assign(scr, { text: '剪辑脚本已生成', progress: 100 })
      await saveScriptVersion()
      done = !gone()
      followUps = done
    } catch (e) {
      scr.text = '生成失败：' + errorText(e)
      alert('剪辑脚本生成失败：' + errorText(e))
    } finally {
      if (scriptAbort === abort) scriptAbort = null
      scr.busy = false
      if (!gone()) step.status = done ? 'done' : 'pending'
    }
    if (!followUps || gone()) return
    p.subtitleMaskAfterScript()
    // the one-click run chooses the music itself: two choices would race
    if (!o.oneClick) void autoMusic(gone)
  }

  // Chapter 0's stored script normalised and saved back; when that cannot be done, the text the
  // request returned instead. True when one of them was saved.
  async function saveNormalised(times: ReturnType<typeof shotTimesOf>, returned: string): Promise<boolean> {
    const ch0 = await readChapterZero().catch(() => null)
    const stored = scriptTextOf(ch0)
    const fields = (s: string): { chapter_index: number } & Rec => {
      const f: { chapter_index: number } & Rec = { chapter_index: 0, script: s }
      if (textOf(ch0?.title)) f.title = textOf(ch0?.title)
      if (textOf(ch0?.summary)) f.summary = textOf(ch0?.summary)
      return f
    }
    if (stored.trim() !== '' && (await saveChapter(code(), fields(normalizeScriptItems(stored, times))))) return true
    if (returned.trim() === '') return false
    addDebugLog('warn', '【生成剪辑脚本】读回脚本失败，改用返回内容规范化保存')
    return saveChapter(code(), fields(normalizeScriptItems(returned, times)))
  }

  async function saveScriptVersion(): Promise<void> {
    try {
      const built = await buildVersionContent(code())
      if (!built) throw new Error('章节列表为空')
      const r = parseJson<Rec>(await callApp('SaveScriptVersion', dir(), built.content, built.language))
      if (r?.success !== true) throw new Error(textOf(r?.error) || '未知错误')
    } catch (e) {
      addDebugLog('warn', '【生成剪辑脚本】保存脚本版本失败: ' + errorText(e))
    }
  }

  async function autoMusic(gone: () => boolean): Promise<void> {
    try {
      const { success, material, message } = await analysisApi.autoBgm(code())
      if (!success || !material || typeof material !== 'object') {
        addDebugLog('warn', '【自动配乐】挑选失败: ' + (message || '未知'))
        return
      }
      if (gone()) return
      await insertMusicFirst(material, {
        insert: (m) => script('insertAutoBgmToFront', m),
        timers,
        log: (level, text) => addDebugLog(level, text),
        cancelled: gone,
      })
    } catch (e) {
      addDebugLog('warn', '【自动配乐】执行异常: ' + errorText(e))
    }
  }

  // the question closes by itself when the generation ends first
  async function stopGeneration(state: GenerationState, abort: AbortController | null, gen: { cancel(): void }, question: string): Promise<void> {
    if (!abort || !(await askWhileRunning(dialog, () => state.busy, question))) return
    gen.cancel()
    abort.abort()
  }

  function cancelGenerators(): void {
    outlineGen.cancel()
    scriptGen.cancel()
    copyAbort?.abort()
    scriptAbort?.abort()
  }

  // ---- deletion --------------------------------------------------------------------------------

  async function clearChapter(field: 'both' | 'script', question: string): Promise<boolean> {
    if (!(await dialog.confirm(question))) return false
    const env = await apiRequest('POST', '/desktop/chapter/clear', { project_code: code(), field })
    if (!env.success) {
      await dialog.alert('删除失败: ' + textOf(env.message))
      return false
    }
    return true
  }

  async function afterClear(names: ('撰写文案' | '生成剪辑脚本' | '智能剪辑')[]): Promise<void> {
    for (const n of names) p.step(n).status = 'pending'
    Object.assign(scr, { progress: 0, text: '' })
    if (names.includes('撰写文案')) Object.assign(copy, { progress: 0, text: '' })
    smart.text = ''
    smart.error = ''
    await p.syncRecognition(false)
    await p.syncRecognition(true)
  }

  async function deleteCopy(): Promise<void> {
    if (await clearChapter('both', '删除后解说文案和已生成的剪辑脚本将被清空（版本回溯文件保留），步骤将回到未完成状态。是否继续？')) {
      await afterClear(['撰写文案', '生成剪辑脚本', '智能剪辑'])
    }
  }

  async function deleteScript(): Promise<void> {
    if (await clearChapter('script', '删除后剪辑脚本将被清空（版本回溯文件保留），步骤将回到未完成状态。是否继续？')) {
      await afterClear(['生成剪辑脚本', '智能剪辑'])
    }
  }

  return {
    copy,
    script: scr,
    smart,
    targetMinutes,
    generateCopy,
    generateScript,
    stopCopy: () => stopGeneration(copy, copyAbort, outlineGen, '确定要终止生成解说文案吗？'),
    stopScript: () => stopGeneration(scr, scriptAbort, scriptGen, '确定要终止生成剪辑脚本吗？'),
    cancelGenerators,
    readStoredScript,
    backendScriptValid,
    runSmartEdit,
    deleteCopy,
    deleteScript,
  }
}
