// Generating (again) every chapter's script from its copy, keeping the dubbing of entries whose
// narration did not change and deleting dubbing no entry uses any more.
import { ref } from 'vue'
import { callApp } from '../../bridge'
import { errorText, parseJson } from '../../shell/answers'
import { addDebugLog } from '../../ui/debugLog'
import type { DialogService } from '../../ui/dialog'
import { createScriptGenerator } from '../ai/generators'
import { fetchSceneText } from '../ai/sceneText'
import { estimateSpokenDuration, matchProgressInText, scriptNarrationLength, scriptNarrationText } from '../ai/scriptMeasures'
import { normalizeScriptItems, type ShotTimes } from '../ai/scriptItems'
import { chapterRequest, listChapters, saveChapter } from './chapterApi'
import { withChapterQueue } from './chapterQueue'
import { audioNames, oldAudioNames, reuseDubbing, snapshotByChapter, type OldEntry } from './reuseDubbing'
import type { ScriptScreenContext } from './screenContext'
import { chapterIndexOf, scriptItemsOf, type ScriptItem } from './timelineModel'

type Rec = Record<string, unknown>

// true once it has stored new subtitle settings
export type DetectSubtitleMask = (o: { projectCode: string; projectId: unknown; log: (level: 'info' | 'warn' | 'error' | 'success', text: string) => void }) => Promise<boolean>

export interface RegenerationDeps {
  ctx: ScriptScreenContext
  dialog: Pick<DialogService, 'alert' | 'confirm' | 'alertInsufficient'>
  isPreprocessCompleted: () => unknown
  hasSelectedVersion: () => boolean
  saveNewVersion: () => Promise<unknown>
  clearVersionSelection: () => void
  selectLastVersion: () => void
  stopNarration?: () => void
  fillAllHighlights?: () => Promise<void>
  autoMusic?: () => Promise<unknown>
  detectSubtitleMask?: DetectSubtitleMask | null
  afterMaskDetected?: () => Promise<void>
  // selects the first entry without starting playback
  selectFirstQuietly?: () => void
  generator?: ReturnType<typeof createScriptGenerator>
  sceneText?: typeof fetchSceneText
}

const STATE_REASONS: Record<string, string> = {
  paused: '视频识别已暂停，请先在「识别结果」页面继续识别并完成后再生成剪辑脚本',
  insufficient_tokens: '视频识别因积分不足中断，请充值后继续识别完成后再生成剪辑脚本',
  error: '视频识别过程中出错，请先在「识别结果」页面重试并完成后再生成剪辑脚本',
}
export const NOT_DONE_REASON = '视频识别尚未完成，请先在「识别结果」页面完成视频识别后再生成剪辑脚本'

function violations(status: unknown): number {
  if (!status || typeof status !== 'object') return 0
  return Object.values(status as Rec).filter((r) => r && typeof r === 'object' && (r as Rec).violation).length
}

export async function checkRecognitionState(projectCode: string, preprocessed: () => unknown): Promise<{ completed: boolean; reason: string; violationCount: number }> {
  if (!projectCode) return { completed: false, reason: '缺少项目标识，无法检测视频识别状态', violationCount: 0 }
  const code = encodeURIComponent(projectCode)
  try {
    const status = async () => violations((await chapterRequest('GET', `/desktop/video/analysis/status?project_code=${code}`)).data?.status)
    if (preprocessed() === true) return { completed: true, reason: '', violationCount: await status() }
    const r = await chapterRequest('GET', `/desktop/chunkedState/get?project_code=${code}`)
    const s = r.data?.status
    if (s !== 'done') return { completed: false, reason: STATE_REASONS[String(s)] ?? NOT_DONE_REASON, violationCount: 0 }
    return { completed: true, reason: '', violationCount: await status() }
  } catch (e) {
    return { completed: false, reason: `检测视频识别状态失败: ${errorText(e)}`, violationCount: 0 }
  }
}

export function useRegeneration(d: RegenerationDeps) {
  const { ctx } = d
  const generator = d.generator ?? createScriptGenerator()
  const sceneText = d.sceneText ?? fetchSceneText
  const dialog = ref({ visible: false, progress: 0, status: '', label: '', chars: 0, spoken: '00:00' })
  let controller: AbortController | null = null

  function status(t: string): void {
    dialog.value.status = t
  }

  async function regenerateScript(): Promise<void> {
    if (ctx.regenerating.value) return
    if (ctx.batchDubbing.value) return ctx.showNotice('warn', '一键配音正在进行中，请等待完成或终止后再重新生成脚本')
    const code = ctx.projectCode()
    if (!code) return
    const state = await checkRecognitionState(code, d.isPreprocessCompleted)
    if (!state.completed) {
      await d.dialog.alert(state.reason || NOT_DONE_REASON, '视频识别未完成', { variant: 'danger' })
      return
    }
    if (state.violationCount > 0) {
      await d.dialog.alert(`检测到 ${state.violationCount} 个违规段落未处理，请先在「识别结果」页面打码并重新识别后再生成剪辑脚本`, '存在违规段落', { variant: 'danger' })
      return
    }
    const empty = ctx.timeline.value.length === 0
    const ok = empty
      ? await d.dialog.confirm('将根据解说文案生成剪辑脚本。是否继续？', '生成剪辑脚本', { variant: 'primary' })
      : await d.dialog.confirm(
          '重新生成将覆盖当前所有剪辑脚本，且无法撤销。文案未变化的场景将自动复用原有配音与分镜时间，仅文案有变动的场景需要重新配音。是否继续？',
          '重新生成剪辑脚本',
          { variant: 'danger' },
        )
    if (!ok) return
    if (!empty && !d.hasSelectedVersion()) await d.saveNewVersion()
    d.clearVersionSelection()
    const snapshot = snapshotByChapter(ctx.timeline.value)
    d.stopNarration?.()
    for (const e of ctx.timeline.value) e.audio = ''
    ctx.regenerating.value = true
    dialog.value = { visible: true, progress: 0, status: '正在加载数据…', label: '', chars: 0, spoken: estimateSpokenDuration(0) }
    controller = new AbortController()
    const signal = controller.signal
    let failed = false
    let aborted = false
    let finished = false // step 13 ran
    try {
      const chapters = await listChapters(code)
      if (!chapters) return status('加载数据失败')
      if (chapters.length === 0) return status('暂无剪辑脚本数据，请先在「解说文案」中创建')
      const sorted = [...chapters].sort((a, b) => (typeof a.chapter_index === 'number' ? a.chapter_index : 0) - (typeof b.chapter_index === 'number' ? b.chapter_index : 0))
      const N = sorted.length
      const dir = await ctx.projectDir()
      const generated = new Set<number>()
      let doneChars = 0
      for (let i = 0; i < N && !signal.aborted; i++) {
        const ch = sorted[i]
        const index = typeof ch.chapter_index === 'number' ? ch.chapter_index : i
        const summary = typeof ch.summary === 'string' ? ch.summary.trim() : ''
        if (summary === '') continue
        status(`正在提取第 ${i + 1}/${N} 段场景原文…`)
        const scene = await sceneText(code, dir, true)
        if (!scene) {
          status(`第 ${i + 1} 段场景原文提取失败，跳过`)
          failed = true
          continue
        }
        status(`正在生成第 ${i + 1}/${N} 段…`)
        const sceneLen = scene.text.replace(/\s/g, '').length
        const r = await generator.generateScriptForChapter({
          projectCode: code,
          chapterIndex: index,
          title: typeof ch.title === 'string' ? ch.title : '',
          sceneText: scene.text,
          summary,
          signal,
          onThinking: (s) => status(`AI 正在思考中（已等待 ${s}s），首 token 较慢属于正常现象…`),
          onDelta: (_p, full) => {
            status('AI 正在生成剪辑脚本…')
            dialog.value.chars = doneChars + scriptNarrationLength(full)
            dialog.value.spoken = estimateSpokenDuration(dialog.value.chars)
            const covered = matchProgressInText(scene.text, scriptNarrationText(full))
            if (covered > 0 && sceneLen > 0) {
              const p = Math.min(100, ((i + Math.min(1, covered / sceneLen)) / N) * 100)
              if (p > dialog.value.progress) dialog.value.progress = p
              dialog.value.label = `第 ${i + 1}/${N} 段`
            }
          },
          onError: (m) => {
            failed = true
            status(`生成失败：${m}`)
          },
        })
        if (!r.success && !r.error) {
          aborted = true
          status('已终止生成')
          break
        }
        if (!r.success && r.insufficientTokens) {
          await d.dialog.alertInsufficient(r.error, '积分余额不足')
          status('积分余额不足，已终止')
          break
        }
        if (!r.success) {
          // also when the stream ended without an error frame reaching onError
          failed = true
          status(`生成失败：${r.error}`)
          continue
        }
        doneChars += scriptNarrationLength(r.fullText)
        generated.add(index)
      }
      if (aborted || signal.aborted) {
        aborted = true
        return
      }
      if (!failed) {
        dialog.value.progress = 100
        dialog.value.label = `第 ${N}/${N} 段`
        status('正在保存剪辑脚本…')
      }
      const { reused, deleted, candidates } = await saveGenerated(code, dir, generated, snapshot)
      if (reused > 0 || deleted > 0) addDebugLog('info', `【重新生成】复用 ${reused} 个场景的旧配音，清理作废配音文件 ${deleted}/${candidates} 个`)
      finished = true
      await ctx.reloadTimeline()
      if (!failed) {
        status('正在处理精彩场景字幕…')
        try {
          await d.fillAllHighlights?.()
        } catch {
          // the lines can be filled later by toggling
        }
      }
      if (ctx.timeline.value.length > 0) d.selectFirstQuietly?.()
      if (!failed) {
        await d.saveNewVersion()
        d.selectLastVersion()
        status(reused > 0 ? `剪辑脚本已重新生成（${reused} 个场景复用了原配音）` : '剪辑脚本已重新生成')
        if (reused > 0) ctx.showNotice('info', `已复用 ${reused} 个文案未变化场景的原配音与分镜时间，其余场景请用「一键配音」补齐`)
        void runMaskDetection(code)
      }
    } catch (e) {
      if (signal.aborted || (e instanceof Error && e.name === 'AbortError')) {
        aborted = true
        status('已终止生成')
      } else {
        failed = true
        status(`生成异常：${errorText(e)}`)
      }
    } finally {
      // step 6 emptied the audio on screen: the stored one must come back before any edit
      if (!finished) await ctx.reloadTimeline()
      ctx.regenerating.value = false
      controller = null
      if (!failed && !aborted && finished) await d.autoMusic?.()
    }
  }

  // Normalises, reuses and stores the chapters generated in this run; deletes the dubbing their
  // old entries had and no stored item names any more, for confirmed saves only.
  async function saveGenerated(code: string, dir: string, generated: ReadonlySet<number>, snapshot: Map<number, OldEntry[]>) {
    let reused = 0
    let deleted = 0
    let candidates = 0
    const times: ShotTimes = {}
    const board = await chapterRequest('GET', `/desktop/video/analysis/storyboardList?project_code=${encodeURIComponent(code)}`)
    if (board.ok && Array.isArray(board.data?.shots)) {
      for (const s of board.data!.shots as Rec[]) if (s && s.shot_id !== undefined) times[String(s.shot_id)] = { start: s.start_time, end: s.end_time }
    }
    const stillNamed = new Set<string>()
    const savedChapters: number[] = []
    await withChapterQueue(async () => {
      const chapters = (await listChapters(code)) ?? []
      for (const ch of chapters) {
        const index = chapterIndexOf(ch)
        if (!generated.has(index) || typeof ch.script !== 'string' || ch.script.trim() === '') continue
        try {
          const normal = normalizeScriptItems(ch.script, times)
          const items: unknown = JSON.parse(normal)
          if (!Array.isArray(items) || items.length === 0) continue
          reused += reuseDubbing(items as ScriptItem[], snapshot.get(index) ?? [])
          for (const a of audioNames(items as ScriptItem[])) stillNamed.add(a)
          const ok = await saveChapter(code, {
            chapter_index: index,
            title: typeof ch.title === 'string' ? ch.title : '',
            summary: typeof ch.summary === 'string' ? ch.summary : '',
            script: JSON.stringify(items, null, 2),
            script_source: typeof ch.summary === 'string' ? ch.summary : '',
          })
          if (ok) savedChapters.push(index)
        } catch {
          // this chapter stays as stored
        }
      }
    })
    if (dir) {
      // a name another chapter still holds stays too
      for (const ch of (await listChapters(code)) ?? []) for (const a of audioNames(scriptItemsOf(ch.script))) stillNamed.add(a)
      const gone = new Set<string>()
      for (const index of savedChapters) for (const a of oldAudioNames(snapshot.get(index) ?? [])) if (!stillNamed.has(a)) gone.add(a)
      candidates = gone.size
      for (const a of gone) {
        try {
          const r = parseJson<{ success?: boolean }>(await callApp('DeleteAudioFile', dir, a))
          if (r?.success !== false) deleted++
        } catch {
          // a leftover file is harmless
        }
      }
    }
    return { reused, deleted, candidates }
  }

  async function runMaskDetection(code: string): Promise<void> {
    if (!d.detectSubtitleMask) return
    try {
      const wrote = await d.detectSubtitleMask({ projectCode: code, projectId: ctx.projectId(), log: (level, text) => addDebugLog(level, text) })
      if (wrote) await d.afterMaskDetected?.()
    } catch (e) {
      addDebugLog('error', `【字幕检测】执行异常: ${errorText(e)}`)
    }
  }

  function abort(): void {
    generator.cancel()
    controller?.abort()
    status('已终止生成')
  }

  function close(): void {
    if (!ctx.regenerating.value) dialog.value.visible = false
  }

  return { dialog, regenerateScript, abort, close }
}

export type Regeneration = ReturnType<typeof useRegeneration>
