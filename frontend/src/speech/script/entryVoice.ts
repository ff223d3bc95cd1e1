// One entry's narration by hand: synthesise, record with the microphone, delete.
import { reactive } from 'vue'
import { callApp } from '../../bridge'
import { notifyInsufficientTokens } from '../../services/backendApi'
import { errorText, parseJson, textOf } from '../../shell/answers'
import { addDebugLog } from '../../ui/debugLog'
import { updateChapterItem } from '../../writing/script/chapterApi'
import type { ScriptScreenContext } from '../../writing/script/screenContext'
import { formatScriptTime } from '../../writing/script/scriptTime'
import type { TimelineEntry } from '../../writing/script/timelineModel'
import { audioMimeOf, base64Blob, withClock } from '../voiceApi'
import { saveAudio } from './dubbing'
import { audioOf, setEntryAudio } from './entryAudio'
import { narrationName, synthesizeNarration, usesLocal, type ProjectStyle } from './narration'

export const RECORDER_TYPES = ['audio/webm;codecs=opus', 'audio/webm', 'audio/mp4', 'audio/ogg']

export function pickRecorderType(supported: (t: string) => boolean, types: readonly string[] = RECORDER_TYPES): string {
  return types.find((t) => supported(t)) ?? ''
}

export function isPermissionRefusal(message: string): boolean {
  return /denied|permission|NotAllowed/i.test(message)
}

export interface EntryVoiceDeps {
  ctx: ScriptScreenContext
  projectStyle: () => Promise<ProjectStyle>
  versionVoice: () => string
  localIds: () => Promise<Set<string>>
  alertInsufficient: (message: string) => Promise<void>
  confirm: (message: string, title: string) => Promise<boolean>
}

export function useEntryVoice(d: EntryVoiceDeps) {
  const { ctx } = d
  const state = reactive({ generating: false, recording: false, saving: false, url: '', duration: 0 })
  const player = typeof Audio === 'undefined' ? null : new Audio()
  let recorder: MediaRecorder | null = null
  let stream: MediaStream | null = null
  let chunks: Blob[] = []
  let startedAt = 0
  let blobUrl = ''

  function play(url: string): void {
    state.url = url
    if (!player) return
    player.src = url
    void player.play().catch(() => undefined)
  }

  function stopPlayer(): void {
    player?.pause()
    if (blobUrl) URL.revokeObjectURL(blobUrl)
    blobUrl = ''
  }

  async function generate(entry: TimelineEntry, edited: string = entry.text): Promise<void> {
    const text = edited.trim()
    if (!text) return ctx.showNotice('warn', '请先输入分镜描述')
    const style = await d.projectStyle()
    if (!style.styleId) return ctx.showNotice('warn', '请先在项目主页选择解说风格')
    state.generating = true
    try {
      const voice = d.versionVoice()
      const r = await synthesizeNarration(style, text, voice, usesLocal(voice, style, await d.localIds()))
      if (r.insufficient) {
        notifyInsufficientTokens(r.error)
        await d.alertInsufficient(r.error)
        return
      }
      if (!r.ok) return ctx.showNotice('error', r.error || '语音合成失败')
      const dir = await ctx.projectDir()
      const name = narrationName(entry.clip_id, r.format)
      const url = dir ? await saveAudio(dir, name, r.audio) : ''
      if (url && url !== name) {
        await setEntryAudio(ctx, entry, name)
        play(withClock(url))
      } else {
        stopPlayer()
        blobUrl = URL.createObjectURL(base64Blob(r.audio, audioMimeOf(r.format)))
        play(blobUrl)
      }
    } catch (e) {
      ctx.showNotice('error', `语音生成失败: ${errorText(e)}`)
    } finally {
      state.generating = false
    }
  }

  async function startRecording(): Promise<void> {
    if (state.recording) return
    if (typeof navigator === 'undefined' || !navigator.mediaDevices?.getUserMedia || typeof MediaRecorder === 'undefined') {
      return ctx.showNotice('error', '当前环境不支持麦克风录制')
    }
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true })
      const type = pickRecorderType((t) => MediaRecorder.isTypeSupported(t))
      recorder = type ? new MediaRecorder(stream, { mimeType: type }) : new MediaRecorder(stream)
      chunks = []
      recorder.ondataavailable = (ev) => {
        if (ev.data && ev.data.size > 0) chunks.push(ev.data)
      }
      recorder.start()
      startedAt = Date.now()
      state.recording = true
      ctx.showNotice('info', '录制中... 点击按钮停止')
    } catch (e) {
      releaseStream()
      const m = errorText(e)
      ctx.showNotice('error', isPermissionRefusal(m) || (e instanceof DOMException && isPermissionRefusal(e.name)) ? '麦克风权限被拒绝，请在系统设置中允许访问' : `启动录制失败: ${m}`)
    }
  }

  function releaseStream(): void {
    stream?.getTracks().forEach((t) => t.stop())
    stream = null
  }

  async function stopRecording(entry: TimelineEntry): Promise<void> {
    const rec = recorder
    if (!rec || !state.recording) return
    const stopped = new Promise<void>((r) => (rec.onstop = () => r()))
    rec.stop()
    await stopped
    releaseStream()
    recorder = null
    state.recording = false
    const length = (Date.now() - startedAt) / 1000
    const blob = new Blob(chunks, { type: rec.mimeType || 'audio/webm' })
    chunks = []
    if (blob.size === 0) return ctx.showNotice('warn', '录制内容为空，已放弃')
    state.saving = true
    try {
      const base64 = await blobBase64(blob)
      const dir = await ctx.projectDir()
      if (!dir) return ctx.showNotice('error', '保存录制失败：项目目录不可用')
      const name = narrationName(entry.clip_id, 'mp3')
      let r: { success?: boolean; url?: string; duration?: number; error?: string } | null
      try {
        r = parseJson(await callApp('SaveRecordedAudioAsMp3', dir, name, base64))
      } catch (e) {
        if (/no such operation/.test(errorText(e))) return ctx.showNotice('error', '保存录制失败：项目目录不可用')
        throw e
      }
      if (!r?.success || !r.url) return ctx.showNotice('error', `保存录制失败: ${textOf(r?.error)}`)
      await setEntryAudio(ctx, entry, name)
      state.duration = typeof r.duration === 'number' && r.duration > 0 ? r.duration : length
      ctx.showNotice('info', '录制已保存')
      play(withClock(r.url))
    } catch (e) {
      ctx.showNotice('error', `保存录制失败: ${errorText(e)}`)
    } finally {
      state.saving = false
    }
  }

  // The chapter is saved first and the file deleted after: a failed save then leaves both.
  async function deleteNarration(entry: TimelineEntry, edited: { text?: string; start?: number; end?: number } = {}): Promise<boolean> {
    const code = ctx.projectCode()
    if (typeof entry.chapter_index !== 'number' || entry.chapter_index < 0 || !code) return false
    if (!(await d.confirm('确定删除该分镜的语音吗？删除后不可恢复。', '删除语音'))) return false
    try {
      stopPlayer()
      state.url = ''
      const audio = audioOf(entry)
      const text = edited.text ?? entry.text
      const start = edited.start && edited.start > 0 ? formatScriptTime(edited.start) : entry.start_time
      const end = edited.end && edited.end > 0 ? formatScriptTime(edited.end) : entry.end_time
      const r = await updateChapterItem(code, entry, (items, index) => {
        if (index >= 0) {
          const { audio: _gone, ...rest } = items[index]
          items[index] = { ...rest, clip_id: entry.clip_id, shot_id: entry.shot_id, text, start, end }
        } else items.push({ clip_id: entry.clip_id, shot_id: entry.shot_id, text, start, end })
        return items
      })
      if (!r.ok) {
        ctx.showNotice('error', '删除失败，请重试')
        return false
      }
      const dir = await ctx.projectDir()
      if (audio && dir) {
        try {
          await callApp('DeleteAudioFile', dir, audio)
        } catch (e) {
          addDebugLog('warn', `删除语音文件失败: ${errorText(e)}`)
        }
      }
      delete entry.audio
      entry.text = text
      entry.start_time = start
      entry.end_time = end
      ctx.showNotice('info', '语音已删除')
      return true
    } catch (e) {
      ctx.showNotice('error', `删除语音失败: ${errorText(e)}`)
      return false
    }
  }

  function dispose(): void {
    stopPlayer()
    if (recorder && recorder.state !== 'inactive') recorder.stop()
    recorder = null
    releaseStream()
    state.recording = false
  }

  return { state, generate, startRecording, stopRecording, deleteNarration, dispose }
}

export function blobBase64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const fr = new FileReader()
    fr.onload = () => {
      const s = String(fr.result ?? '')
      resolve(s.slice(s.indexOf(',') + 1))
    }
    fr.onerror = () => reject(fr.error ?? new Error('读取录音失败'))
    fr.readAsDataURL(blob)
  })
}
