// The voice style screen's state and operations: list, edit, save, delete, default, voices of
// each engine, previews and cloned voices.
import { computed, reactive, ref } from 'vue'
import { callApp } from '../../bridge'
import { errorText, parseJson, textOf } from '../../shell/answers'
import type { DialogService } from '../../ui/dialog'
import type { Engine } from '../script/narration'
import { audioMimeOf, base64Blob, INSUFFICIENT_CODE, voiceRequest, type Rec } from '../voiceApi'
import { engineLabel, matchVoice, newStyle, normalizeStyle, normalizedVoice, normalizeVoice, styleBody, visibleVoices, voiceLabel, type Style, type Voice, type VoiceName } from './styleModel'

export const LOCAL_PREVIEW_TEXT = '欢迎使用本地语音合成，这是一段试听文案，希望能为您带来不错的听觉体验。'

export function useStyleScreen(dialog: DialogService, navigateToTool: (key: string) => void) {
  const styles = ref<Style[]>([])
  const selected = ref(-1)
  const engine = ref<Engine>('doubao')
  const voices = ref<Voice[]>([])
  const names = reactive(new Map<string, VoiceName>())
  const aliases = reactive<Partial<Record<Engine, string>>>({})
  const localNotice = ref('')
  const language = ref('中文')
  const search = ref('')
  const previewing = ref<string>('')
  const preparing = ref<string>('')
  const busy = reactive({ list: false, saving: false, voices: false, cloning: false, deletingClone: '' })
  const player = typeof Audio === 'undefined' ? null : new Audio()
  let objectUrl = ''
  // an answer of an older preview (or one arriving after close) is dropped
  let previewToken = 0

  const current = computed(() => styles.value[selected.value] ?? null)
  const shown = computed(() => visibleVoices(voices.value, engine.value, language.value, search.value))
  const labelOf = (s: Style) => voiceLabel(s, names, aliases)

  function remember(list: Voice[], e: Engine): void {
    for (const v of list) names.set(String(v.id), { name: v.name, voice_id: v.voice_id, engine: e })
  }

  async function fetchVoices(e: Engine): Promise<Voice[]> {
    if (e === 'local') {
      try {
        const r = parseJson<Rec>(await callApp('LocalTtsVoices'))
        if (r?.success === true) {
          const list = Array.isArray(r.voices) ? (r.voices as Rec[]).map(normalizeVoice) : []
          if (textOf(r.engine_alias)) aliases.local = textOf(r.engine_alias)
          localNotice.value = list.length === 0 ? textOf(r.notice) : ''
          return list
        }
        localNotice.value = textOf(r?.error) || '本地引擎初始化失败'
      } catch (err) {
        localNotice.value = errorText(err) || '本地引擎初始化失败'
      }
      return []
    }
    const r = await voiceRequest('GET', `/desktop/style/voiceList?engine=${e}`)
    if (!r.ok) return []
    if (textOf(r.data?.engine_alias)) aliases[e] = textOf(r.data?.engine_alias)
    return Array.isArray(r.data?.voices) ? (r.data.voices as Rec[]).map(normalizeVoice) : []
  }

  async function loadVoices(e: Engine): Promise<void> {
    busy.voices = true
    engine.value = e
    voices.value = []
    try {
      const list = await fetchVoices(e)
      if (engine.value !== e) return
      voices.value = list
      remember(list, e)
    } finally {
      busy.voices = false
    }
  }

  function normaliseCurrentVoice(): void {
    const s = current.value
    if (!s || s.tts_engine !== engine.value || voices.value.length === 0) return
    const v = normalizedVoice(s.voice, voices.value)
    if (v !== s.voice) s.voice = v
  }

  async function loadStyles(keepKey = ''): Promise<void> {
    busy.list = true
    try {
      const r = await voiceRequest('GET', '/desktop/style/list')
      if (r.thrown) {
        await dialog.alert(`网络错误：${r.message}`, '加载失败')
        return
      }
      if (!r.ok) {
        await dialog.alert(r.message || '加载失败', '加载失败')
        return
      }
      const list = Array.isArray(r.data?.styles) ? (r.data.styles as Rec[]).map((x) => normalizeStyle(x)) : []
      styles.value = list
      const keep = keepKey ? list.findIndex((s) => s.__local_key === keepKey) : -1
      const def = list.findIndex((s) => s.is_default === 1)
      selected.value = keep >= 0 ? keep : def >= 0 ? def : list.length > 0 ? 0 : -1
      if (current.value && current.value.tts_engine !== engine.value) await loadVoices(current.value.tts_engine)
      normaliseCurrentVoice()
    } finally {
      busy.list = false
    }
  }

  async function open(pendingPrompt: { value: string }): Promise<void> {
    for (const e of ['doubao', 'qwen', 'clone'] as Engine[]) {
      void fetchVoices(e).then((list) => remember(list, e)).catch(() => undefined)
    }
    await loadVoices('doubao')
    await loadStyles()
    const prompt = pendingPrompt.value
    if (prompt && prompt.trim()) {
      await createStyle()
      const s = current.value
      if (s) Object.assign(s, { prompt_mode: 'custom', prompt, name: '新风格（来自分析）', __dirty: true })
      pendingPrompt.value = ''
    }
  }

  async function createStyle(): Promise<void> {
    await loadVoices('qwen')
    const s = newStyle(voices.value)
    styles.value.push(s)
    selected.value = styles.value.length - 1
  }

  function markDirty(): void {
    if (current.value) current.value.__dirty = true
  }

  async function changeEngine(e: Engine): Promise<void> {
    const s = current.value
    if (!s) return
    stopPreview()
    s.tts_engine = e
    s.voice = ''
    s.__dirty = true
    await loadVoices(e)
    normaliseCurrentVoice()
  }

  function chooseVoice(v: Voice): void {
    const s = current.value
    if (!s) return
    if (previewing.value && previewing.value !== String(v.id)) stopPreview()
    s.voice = v.id
    s.__dirty = true
  }

  function stopPreview(): void {
    previewToken += 1
    player?.pause()
    previewing.value = ''
    preparing.value = ''
  }

  async function preview(v: Voice): Promise<void> {
    const id = String(v.id)
    if (preparing.value === id) return
    if (previewing.value === id) return stopPreview()
    stopPreview()
    const token = previewToken
    preparing.value = id
    const fail = async (m: string) => {
      if (token !== previewToken) return
      preparing.value = ''
      await dialog.alert(m, '试听失败')
    }
    try {
      let data = ''
      let format = 'mp3'
      let url = ''
      if (engine.value === 'local') {
        const r = parseJson<Rec>(await callApp('LocalTtsSynthesize', LOCAL_PREVIEW_TEXT, v.id, current.value?.speech_rate ?? 0))
        if (token !== previewToken) return
        if (r?.success !== true) return fail(textOf(r?.error) || '本地试听生成失败')
        data = textOf(r.audio_data)
        format = 'wav'
      } else {
        const r = await voiceRequest('POST', '/desktop/style/previewVoice', { voice_id: v.id })
        if (token !== previewToken) return
        if (r.thrown) return fail(`网络错误：${r.message}`)
        if (!r.ok) return fail(r.message || '生成失败')
        data = textOf(r.data?.audio_data)
        format = textOf(r.data?.audio_format) || 'mp3'
        url = textOf(r.data?.audio_url)
        if (!(r.data?.from_cache === true || r.data?.from_trial === true)) url = url && !data ? url : ''
      }
      if (!data && !url) return fail('未返回音频数据')
      if (!url) {
        if (objectUrl) URL.revokeObjectURL(objectUrl)
        objectUrl = URL.createObjectURL(base64Blob(data, audioMimeOf(format)))
        url = objectUrl
      }
      preparing.value = ''
      previewing.value = id
      if (player) {
        player.src = url
        player.onended = () => {
          if (previewing.value === id) previewing.value = ''
        }
        try {
          await player.play()
        } catch (e) {
          if (token === previewToken) {
            previewing.value = ''
            await dialog.alert(`播放失败：${errorText(e)}`, '试听失败')
          }
        }
      }
    } catch (e) {
      await fail(`网络错误：${errorText(e)}`)
    }
  }

  function setSlider(key: 'speech_rate' | 'loudness_rate' | 'pitch', stored: number): void {
    const s = current.value
    if (!s) return
    s[key] = stored
    s.__dirty = true
  }

  // The save on its way: a pick made meanwhile waits for it rather than asking about changes
  // that are being saved.
  let saving: Promise<boolean> | null = null

  async function save(): Promise<boolean> {
    if (busy.saving) return false
    const run = saveCurrent()
    saving = run
    try {
      return await run
    } finally {
      if (saving === run) saving = null
    }
  }

  async function saveCurrent(): Promise<boolean> {
    const s = current.value
    if (!s) return false
    if (!s.name.trim()) {
      await dialog.alert('风格名称不能为空', '提示')
      return false
    }
    busy.saving = true
    try {
      const r = await voiceRequest('POST', '/desktop/style/save', styleBody(s))
      if (r.thrown) {
        await dialog.alert(`网络错误：${r.message}`, '保存失败')
        return false
      }
      if (!r.ok) {
        await dialog.alert(r.message || '保存失败', '保存失败')
        return false
      }
      const back = r.data?.style
      const i = styles.value.indexOf(s)
      if (back && typeof back === 'object') {
        const next = normalizeStyle(back as Rec, s.__local_key)
        if (i >= 0) styles.value[i] = next
        // compared by key: the list holds reactive copies, never `next` itself
        if (next.is_default === 1) for (const o of styles.value) if (o.__local_key !== next.__local_key) o.is_default = 0
      } else s.__dirty = false
      return true
    } finally {
      busy.saving = false
    }
  }

  async function select(i: number): Promise<void> {
    if (i === selected.value) return
    if (saving) await saving
    const s = current.value
    const target = styles.value[i]
    if (s?.__dirty) {
      const keep = await dialog.confirm('当前风格有未保存的修改，是否保存？', '未保存的修改', { confirmText: '保存', cancelText: '丢弃' })
      if (keep) {
        if (!(await save())) return
      } else if (s.id > 0) {
        await loadStyles(target?.__local_key)
      } else {
        styles.value = styles.value.filter((x) => x !== s)
      }
    }
    const at = target ? styles.value.findIndex((x) => x.__local_key === target.__local_key || (target.id > 0 && x.id === target.id)) : -1
    selected.value = at
    stopPreview()
    if (current.value && current.value.tts_engine !== engine.value) await loadVoices(current.value.tts_engine)
    normaliseCurrentVoice()
  }

  async function removeStyle(): Promise<void> {
    const s = current.value
    if (!s) return
    if (s.id <= 0) {
      styles.value = styles.value.filter((x) => x !== s)
      selected.value = styles.value.length > 0 ? 0 : -1
      return
    }
    if (!(await dialog.confirm(`确定删除风格「${s.name}」？此操作不可恢复。`, '删除确认', { variant: 'danger', confirmText: '删除', cancelText: '取消' }))) return
    const r = await voiceRequest('POST', '/desktop/style/delete', { id: s.id })
    if (!r.ok) {
      await dialog.alert(r.message || '删除失败', '删除失败')
      return
    }
    const wasDefault = s.is_default === 1
    styles.value = styles.value.filter((x) => x !== s)
    selected.value = styles.value.length > 0 ? Math.min(selected.value, styles.value.length - 1) : -1
    const now = current.value
    if (wasDefault && now && now.id > 0) {
      const d = await voiceRequest('POST', '/desktop/style/setDefault', { id: now.id })
      if (d.ok) for (const o of styles.value) o.is_default = o === now ? 1 : 0
    }
  }

  async function makeDefault(): Promise<void> {
    const s = current.value
    if (!s || s.id <= 0 || s.is_default === 1) return
    const r = await voiceRequest('POST', '/desktop/style/setDefault', { id: s.id })
    if (!r.ok) {
      await dialog.alert(r.message || '设置失败', '设置失败')
      return
    }
    for (const o of styles.value) o.is_default = o === s ? 1 : 0
  }

  async function createClone(file: Blob, fileName: string, name: string, description: string): Promise<boolean> {
    busy.cloning = true
    try {
      const form = new FormData()
      form.append('file', file, fileName || 'audio.wav')
      form.append('name', name.trim())
      form.append('description', description.trim())
      const r = await voiceRequest('POST', '/desktop/style/voiceCloneCreate', form)
      if (r.thrown) {
        await dialog.alert(`网络错误：${r.message}`, '创建失败')
        return false
      }
      if (r.code === INSUFFICIENT_CODE) {
        await dialog.alertInsufficient(r.message || '积分余额不足，请充值后再试', '积分余额不足')
        return false
      }
      const id = (r.data?.voice as Rec | undefined)?.id
      if (!r.ok) {
        await dialog.alert(r.message || '创建失败', '失败')
        return false
      }
      await loadVoices('clone')
      if (current.value && id !== undefined) {
        current.value.voice = typeof id === 'number' ? id : textOf(id)
        current.value.__dirty = true
      }
      return true
    } finally {
      busy.cloning = false
    }
  }

  async function deleteClone(v: Voice): Promise<void> {
    if (!v.is_private) return
    if (!(await dialog.confirm(`确认删除复刻音色「${v.name}」？此操作不可撤销。`, '删除确认', { variant: 'danger', confirmText: '删除', cancelText: '取消' }))) return
    busy.deletingClone = String(v.id)
    try {
      const r = await voiceRequest('POST', '/desktop/style/voiceCloneDelete', { id: v.id })
      if (!r.ok) {
        await dialog.alert(r.message || '删除失败', '失败')
        return
      }
      const s = current.value
      if (s && matchVoice(s.voice, [v])) {
        s.voice = ''
        s.__dirty = true
      }
      await loadVoices('clone')
    } finally {
      busy.deletingClone = ''
    }
  }

  function close(): void {
    stopPreview()
    if (objectUrl) URL.revokeObjectURL(objectUrl)
    objectUrl = ''
  }

  return {
    styles, selected, current, engine, voices, shown, names, aliases, localNotice, language, search, previewing, preparing, busy,
    labelOf, engineLabel: (e: Engine) => engineLabel(e, aliases),
    open, loadVoices, createStyle, markDirty, changeEngine, chooseVoice, preview, stopPreview, setSlider, save, select, removeStyle, makeDefault,
    createClone, deleteClone, close, navigateToTool,
  }
}

export type StyleScreen = ReturnType<typeof useStyleScreen>
