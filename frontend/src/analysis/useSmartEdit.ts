// The smart edit: the narrative script screen dubs what lacks a narration (or everything) and
// fits each picture to its narration, polled through the workspace bridge on the given timers.
import { reactive } from 'vue'
import { errorText } from '../shell/answers'
import { addDebugLog } from '../ui/debugLog'
import type { DialogService } from '../ui/dialog'
import type { Timers } from '../writing/ai/timers'
import type { SmartEditOptions, SmartEditState } from './pipelineWriting'
import type { Pipeline } from './usePipeline'
import { alignProgress, dubbingProgress, waitForStart, waitWhileRunning, watchCall } from './writingSteps'

type Call = (name: string, ...args: unknown[]) => Promise<unknown>

const THIRTY_MIN = 30 * 60_000
const DUB_START_FAILED = '配音启动失败：请检查是否已选择解说风格，或分镜文案是否为空'
export const SMART_NO_STYLE = '未选择解说风格，无法配音：请先在「风格设置」中选择解说风格'
export const SMART_UNVOICED = '智能剪辑未完成：部分分镜未生成语音'

export function useSmartEdit(p: Pipeline, { dialog, script, timers }: { dialog: DialogService; script: Call; timers: Timers }) {
  const smart = reactive<SmartEditState>({ busy: false, text: '', error: '' })
  const watcher = () => {
    const g = p.currentGeneration()
    return () => p.currentGeneration() !== g
  }

  async function runSmartEdit(o: SmartEditOptions = {}): Promise<void> {
    if (smart.busy) return
    const step = p.step('智能剪辑')
    if (p.step('生成剪辑脚本').status !== 'done') {
      const m = '剪辑脚本尚未生成，请先完成「生成剪辑脚本」步骤'
      if (o.silent) throw new Error(m)
      await dialog.alert(m)
      return
    }
    // the script screen dubs nothing without a style and says so only there
    if (p.step('风格设置').status !== 'done') {
      smart.error = SMART_NO_STYLE
      if (o.silent) throw new Error(SMART_NO_STYLE)
      await dialog.alert(SMART_NO_STYLE, '智能剪辑')
      return
    }
    let force = o.forceRegenerate === true
    if (!o.silent && step.status === 'done') {
      if (!(await dialog.confirm('智能剪辑已完成，重新执行将重新配音并覆盖已有语音。确定重跑吗？'))) return
      // what the question promised
      force = true
    }
    if (smart.busy) return
    const gone = watcher()
    const show = (progress: number, text: string) => {
      smart.text = text
      o.onProgress?.(progress, text)
    }
    Object.assign(smart, { busy: true, text: '', error: '' })
    step.status = 'active'
    let failure: unknown = null
    let done = false
    try {
      await script('setSilentMode', true)
      show(2, '加载脚本…')
      await script('reloadTimeline')
      if (!force && (await script('allShotsHaveAudio')) === true) show(50, '跳过配音（已全部配音）')
      else await dub(force, show)
      show(55, '对齐画面中…')
      await align(show)
      done = (await script('allShotsHaveAudio')) === true
      if (!done) {
        p.log('warn', '智能剪辑结束，但仍有分镜未生成语音')
        if (!o.silent) failure = new Error(SMART_UNVOICED)
      }
    } catch (e) {
      failure = e
    } finally {
      smart.busy = false
      if (!gone()) step.status = done ? 'done' : 'pending'
      if (failure !== null) smart.error = errorText(failure) || '智能剪辑失败'
      try {
        await script('setSilentMode', false)
      } catch (e) {
        addDebugLog('warn', 'setSilentMode 恢复失败: ' + errorText(e))
      }
    }
    if (failure === null) return
    if (o.silent) throw failure instanceof Error ? failure : new Error(smart.error)
    await dialog.alert(smart.error === SMART_UNVOICED ? SMART_UNVOICED : '智能剪辑失败: ' + smart.error, '智能剪辑')
  }

  async function dub(force: boolean, show: (progress: number, text: string) => void): Promise<void> {
    show(5, '一键配音中…')
    const call = watchCall(script('batchGenerateAudio', force ? true : 'missing'))
    const started = await waitForStart(call, () => script('isBatchAudioGenerating'), timers)
    const ended = () => {
      const s = call.state()
      if (s.done && s.failed) throw s.error instanceof Error ? s.error : new Error(errorText(s.error))
      if (s.done && s.value === false) throw new Error(DUB_START_FAILED)
    }
    ended()
    if (started === 'timeout') throw new Error(DUB_START_FAILED)
    await waitWhileRunning(() => script('isBatchAudioGenerating'), timers, { limitMs: THIRTY_MIN, pollMs: 500 }, async () => {
      show(dubbingProgress(await script('getBatchAudioProgress')), '一键配音中…')
    })
    await call.wait(200, timers)
    ended()
  }

  async function align(show: (progress: number, text: string) => void): Promise<void> {
    const call = watchCall(script('smartAlign'))
    const started = await waitForStart(call, () => script('isSmartAligning'), timers)
    const s = call.state()
    if (s.done && s.failed) throw s.error instanceof Error ? s.error : new Error(errorText(s.error))
    if (started === 'timeout') throw new Error('对齐画面启动超时')
    await waitWhileRunning(() => script('isSmartAligning'), timers, { limitMs: THIRTY_MIN, pollMs: 1000 }, (seconds) => {
      show(alignProgress(seconds), '对齐画面中…')
    })
  }

  return { smart, runSmartEdit }
}
