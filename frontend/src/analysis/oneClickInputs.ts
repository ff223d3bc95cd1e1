// The one-click dialog's inputs: the film title with the AI identification, and the style list
// with its voice preview.
import { reactive, ref } from 'vue'
import { callApp } from '../bridge'
import { projectService } from '../services/backendApi'
import { errorText, numberOf, parseJson, textOf } from '../shell/answers'
import { LOCAL_PREVIEW_TEXT } from '../speech/style/useStyleScreen'
import { audioMimeOf, base64Blob, voiceRequest } from '../speech/voiceApi'
import type { DialogService } from '../ui/dialog'

type Rec = Record<string, unknown>
type Call = (name: string, ...args: unknown[]) => Promise<unknown>

export interface StyleItem {
  id: number
  name: string
  isDefault: boolean
  voice: string
  engine: string
  speechRate: number
}

export function styleItemOf(s: Rec): StyleItem {
  return {
    id: numberOf(s.id),
    name: textOf(s.name),
    isDefault: s.is_default === true || s.is_default === 1,
    voice: textOf(s.voice),
    engine: textOf(s.tts_engine),
    speechRate: numberOf(s.speech_rate),
  }
}

// The title a detail answer names: its "title", else "original_title", else the answer's, else
// the typed one.
export function titleOfDetail(detail: unknown, answerTitle: string, typed: string): string {
  const d = detail && typeof detail === 'object' ? (detail as Rec) : {}
  return textOf(d.title) || textOf(d.original_title) || answerTitle || typed
}

export interface TitleDeps {
  projectId: () => unknown
  projectName: () => string
  setProject: (fields: { originalTitle?: string; name?: string }) => void
  detailsPage: Call
  api?: Pick<typeof projectService, 'extractMovieTitle' | 'searchMovieDetail' | 'getMovieDetail' | 'update'>
}

export function useTitleIdentification(title: { value: string }, deps: TitleDeps) {
  const api = deps.api ?? projectService
  const state = reactive({ status: '', error: false, busy: false, candidates: [] as Rec[], picking: false })

  function show(text: string, error = false): void {
    state.status = text
    state.error = error
  }

  async function applyDetail(detail: unknown, name: string): Promise<void> {
    // the form reloads first: one loaded before the import would send the old film's "file_info" back
    await deps.detailsPage('loadProject')
    await deps.detailsPage('applyTmdbDetailToForm', detail, { keepExisting: true })
    await deps.detailsPage('validateAndSave')
    const rename = !deps.projectName() || deps.projectName() === '电影解说'
    const renamed = rename && (await api.update(deps.projectId(), { project_name: name }).catch(() => ({ success: false }))).success
    deps.setProject({ originalTitle: name, ...(renamed ? { name } : {}) })
  }

  async function identify(): Promise<void> {
    const typed = title.value.trim()
    if (!typed) return show('请先填写电影名称，再使用 AI 识别', true)
    if (state.busy) return
    state.busy = true
    try {
      const r = await api.searchMovieDetail(typed)
      if (!r.success) return show('AI识别失败：' + r.message, true)
      if (r.selectionRequired) {
        state.candidates = (r.candidates as unknown[]).filter((c): c is Rec => !!c && typeof c === 'object')
        return show(`返回 ${r.candidates.length} 个候选结果，请在弹窗中选择`)
      }
      const name = titleOfDetail(r.detail, r.movieTitle, typed)
      title.value = name
      show('资料获取成功，已写入项目资料')
      await applyDetail(r.detail, name)
    } catch (e) {
      show('AI识别异常：' + errorText(e), true)
    } finally {
      state.busy = false
    }
  }

  async function pick(c: Rec): Promise<void> {
    if (state.picking) return
    state.picking = true
    const typed = title.value.trim()
    try {
      const r = await api.getMovieDetail(typed, c.tmdb_id)
      if (!r.success) return show('获取详情失败：' + r.message, true)
      const name = titleOfDetail(r.detail, r.movieTitle, typed)
      title.value = name
      show(`已选择：${name}（来源: ${textOf((r as Rec).source) || 'tmdb'}）`)
      state.candidates = []
      await applyDetail(r.detail, name)
    } catch (e) {
      show('获取详情异常：' + errorText(e), true)
    } finally {
      state.picking = false
    }
  }

  // After an import while the dialog is open.
  async function fromFileName(fileName: string): Promise<void> {
    if (state.busy) return
    show('正在从文件名识别电影名称…')
    try {
      const r = await api.extractMovieTitle(fileName)
      if (!r.success) return show('')
      if (!r.movieTitle) {
        show(title.value.trim() ? '' : '未能从文件名识别出电影名称，请手动填写后使用 AI 识别')
        return
      }
      title.value = r.movieTitle
      show(`已从文件名识别电影名称「${r.movieTitle}」，正在自动 AI 识别…`)
      await identify()
    } catch {
      show('')
    }
  }

  function reset(): void {
    Object.assign(state, { status: '', error: false, busy: false, candidates: [], picking: false })
  }

  return { state, identify, pick, fromFileName, reset }
}

export interface PreviewPlayer {
  play(src: string): Promise<void>
  stop(): void
}

function audioPlayer(onEnd: () => void): PreviewPlayer {
  let audio: HTMLAudioElement | null = null
  return {
    async play(src) {
      audio?.pause()
      audio = new Audio(src)
      audio.onended = onEnd
      await audio.play()
    },
    stop() {
      audio?.pause()
      audio = null
    },
  }
}

export function useStylePreview(dialog: DialogService, call: Call = callApp, player?: PreviewPlayer) {
  const playing = ref(0)
  const out = player ?? audioPlayer(() => (playing.value = 0))
  let url = ''

  function stop(): void {
    out.stop()
    if (url) URL.revokeObjectURL(url)
    url = ''
    playing.value = 0
  }

  const fail = (m: string) => dialog.alert(m, '试听失败')

  async function preview(style: StyleItem): Promise<void> {
    if (!style.voice) return void fail('该风格未配置音色，无法试听')
    if (playing.value === style.id) return stop()
    stop()
    try {
      let data = ''
      let format = ''
      let address = ''
      if (style.engine.toLowerCase() === 'local') {
        const r = parseJson<Rec>(await call('LocalTtsSynthesize', LOCAL_PREVIEW_TEXT, style.voice, style.speechRate))
        if (r?.success !== true) return void fail(textOf(r?.error) || '本地试听生成失败')
        data = textOf(r.audio_data)
        format = textOf(r.audio_format) || 'wav'
      } else {
        const r = await voiceRequest('POST', '/desktop/style/previewVoice', { voice_id: style.voice })
        if (r.thrown) return void fail('网络错误：' + r.message)
        if (!r.ok) return void fail(r.message || '生成失败')
        const d = (r.data ?? {}) as Rec
        data = textOf(d.audio_data)
        format = textOf(d.audio_format) || 'mp3'
        if ((d.from_cache === true || d.from_trial === true) && textOf(d.audio_url)) address = textOf(d.audio_url)
      }
      if (!address) {
        if (!data) return void fail('未返回音频数据')
        url = URL.createObjectURL(base64Blob(data, audioMimeOf(format)))
        address = url
      }
      playing.value = style.id
      try {
        await out.play(address)
      } catch (e) {
        playing.value = 0
        await fail('播放失败：' + errorText(e))
      }
    } catch (e) {
      await fail('网络错误：' + errorText(e))
    }
  }

  return { playing, preview, stop }
}
