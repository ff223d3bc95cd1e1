// Inserting storyboard shots, advert videos and still images before an entry, and replacing an
// entry's shot (one shot here; several make a merged entry), an advert's video or an image.
import { ref } from 'vue'
import { callApp } from '../../bridge'
import { getStoredUser } from '../../services/session'
import { errorText, parseJson, readStoredList } from '../../shell/answers'
import { addDebugLog } from '../../ui/debugLog'
import { newClipId } from '../ai/scriptItems'
import type { PickerShot } from '../shots/shotPicker'
import { chapterRequest, updateChapterItem, type ItemUpdate } from './chapterApi'
import { isAdvert, isImage, isMerged } from './entryEditing'
import { parseScriptTime } from './scriptTime'
import type { ScriptScreenContext } from './screenContext'
import { isMusic, renumber, type ScriptItem, type TimelineEntry } from './timelineModel'
import type { EntryEditing } from './useEntryEditing'

type Rec = Record<string, unknown>

export interface Material {
  file_path?: string
  name?: string
  [k: string]: unknown
}

export interface InsertDeps {
  ctx: ScriptScreenContext
  editing: EntryEditing
  confirm: (message: string, title: string, options: Rec) => Promise<boolean>
  filmPath?: () => string
  previewAddress?: () => string
  // several shots picked for a replacement (merged entries)
  replaceWithShots?: (entry: TimelineEntry, shots: PickerShot[]) => Promise<void>
  openBgmInsert?: (anchorIndex: number) => Promise<void>
  // the preview plays a changed entry
  playEntry?: (index: number) => void
}

export function userIdText(): string {
  const id = getStoredUser()?.id
  return id === undefined || id === null ? '' : String(id)
}

// The message of a failed chapter write, by what stopped it; `verb` is "插入" or "更换".
export function writeFailureText(r: ItemUpdate, verb: string): string {
  switch (r.failure) {
    case 'list':
      return `拉取章节失败，${verb}失败`
    case 'chapter':
      return `章节不存在，${verb}失败`
    case 'change':
      return `分镜数据不存在，${verb}失败`
    default:
      return `${verb}失败，请重试`
  }
}

function secondsOf(sec: unknown, text: unknown): number | null {
  if (typeof sec === 'number' && Number.isFinite(sec)) return sec
  return parseScriptTime(text)
}

// The user's stored materials; a list that could not be read is said through `failed`.
async function listOf(kind: 'video' | 'image', label: string, failed: (message: string) => void): Promise<Material[]> {
  const r = await readStoredList<Material>(`${label}加载失败`, kind === 'video' ? 'GetVideoMaterials' : 'GetImageMaterials', userIdText())
  if (r.error === undefined) return r.rows
  addDebugLog('error', `【${label}】${r.error}`)
  failed(r.error)
  return []
}

export function useInsertReplace(d: InsertDeps) {
  const { ctx, editing } = d
  const anchor = ref(-1)
  const picker = ref({
    visible: false,
    mode: 'insert' as 'insert' | 'replace',
    multi: false,
    scenes: [] as unknown[],
    shots: [] as PickerShot[],
    currentShotId: '',
    currentShotText: '',
    selectedShotIds: [] as string[],
    videoUrl: '',
    projectDir: '',
    loading: false,
  })
  const materials = ref({
    visible: false,
    kind: 'video' as 'video' | 'image',
    purpose: 'insert' as 'insert' | 'replace',
    items: [] as Material[],
    loading: false,
    uploading: false,
  })
  let replaceTarget: TimelineEntry | null = null

  function busyRefused(text: string): boolean {
    if (!ctx.busy.value) return false
    ctx.showNotice('warn', text)
    return true
  }

  async function filmAddress(): Promise<string> {
    const shown = d.previewAddress?.() ?? ''
    if (shown) return shown
    const path = d.filmPath?.() ?? ''
    if (!path) return ''
    try {
      const url = await callApp('GetOriginalVideoURL', path)
      return typeof url === 'string' ? url : ''
    } catch {
      return ''
    }
  }

  async function loadPickerData(): Promise<void> {
    picker.value.loading = true
    const code = encodeURIComponent(ctx.projectCode())
    const [dir, shots, scenes] = await Promise.all([
      ctx.projectDir(),
      chapterRequest('GET', `/desktop/video/analysis/storyboardList?project_code=${code}`),
      chapterRequest('GET', `/desktop/video/analysis/scenes?project_code=${code}`),
    ])
    picker.value.projectDir = dir
    picker.value.shots = shots.ok && Array.isArray(shots.data?.shots) ? (shots.data!.shots as PickerShot[]) : []
    picker.value.scenes = scenes.ok && Array.isArray(scenes.data?.scenes) ? (scenes.data!.scenes as unknown[]) : []
    picker.value.loading = false
  }

  async function openShotPicker(mode: 'insert' | 'replace', index?: number, busyText = '生成流程进行中，请等待完成后再操作'): Promise<void> {
    if (busyRefused(busyText)) return
    const i = mode === 'insert' ? anchor.value : index ?? ctx.selectedIndex.value
    const e = ctx.timeline.value[i]
    if (!e) return ctx.showNotice('warn', '请先选中一个分镜')
    if (mode === 'insert' && isMusic(e)) return ctx.showNotice('warn', '不能在 BGM 分镜前插入')
    if (mode === 'replace') {
      if (isMusic(e) || isAdvert(e)) return ctx.showNotice('warn', '仅普通分镜支持更换')
      if (editing.panel.dirty) {
        const go = await d.confirm('当前分镜有未保存的修改，更换分镜将丢弃修改，是否继续？', '更换分镜', { variant: 'danger', confirmText: '更换', cancelText: '取消' })
        if (!go) return
        editing.discard()
      }
      if (i !== ctx.selectedIndex.value) await editing.selectEntry(i)
      replaceTarget = e
    }
    const preselected = mode !== 'replace' ? [] : isMerged(e) ? e.shots!.map((s) => s.shot_id).filter((s) => s !== '') : e.shot_id ? [e.shot_id] : []
    picker.value = {
      ...picker.value,
      visible: true,
      mode,
      multi: mode === 'replace',
      selectedShotIds: preselected,
      currentShotId: mode === 'replace' ? e.shot_id : '',
      currentShotText: mode === 'replace' ? e.text : '',
      videoUrl: await filmAddress(),
    }
    await loadPickerData()
  }

  async function onPicked(answer: PickerShot | PickerShot[]): Promise<void> {
    const list = Array.isArray(answer) ? answer : [answer]
    const mode = picker.value.mode
    if (mode === 'insert') {
      if (list[0]) await insertShot(list[0])
      return
    }
    picker.value.visible = false
    const target = replaceTarget
    if (!target) return
    if (list.length >= 2) await d.replaceWithShots?.(target, list)
    else if (list[0]) await replaceOneShot(target, list[0])
  }

  // Insert menu: the selected entry becomes the anchor.
  function openInsert(kind: 'bgm' | 'video' | 'image' | 'shot'): void {
    if (busyRefused('生成流程进行中，请等待完成后再插入')) return
    const i = ctx.selectedIndex.value
    const e = ctx.timeline.value[i]
    if (!e) return ctx.showNotice('warn', '请先选中一个分镜')
    if (isMusic(e)) return ctx.showNotice('warn', '不能在 BGM 分镜前插入')
    anchor.value = i
    if (kind === 'bgm') void d.openBgmInsert?.(i)
    else if (kind === 'shot') void openShotPicker('insert')
    else void openMaterials(kind === 'video' ? 'video' : 'image', 'insert')
  }

  // The new item goes right before the anchor's item, the new entry at the anchor's index.
  async function insertBefore(item: ScriptItem, entry: TimelineEntry, closePicker: () => void): Promise<boolean> {
    const a = ctx.timeline.value[anchor.value]
    if (!a || a.chapter_index < 0) {
      ctx.showNotice('error', '分镜章节信息缺失，插入失败')
      closePicker()
      return false
    }
    const code = ctx.projectCode()
    if (!code) {
      ctx.showNotice('error', '缺少项目标识，插入失败')
      closePicker()
      return false
    }
    const r = await updateChapterItem(code, a, (items, index) => (index < 0 ? null : [...items.slice(0, index), item, ...items.slice(index)]))
    if (!r.ok) {
      ctx.showNotice('error', writeFailureText(r, '插入'))
      return false
    }
    const at = ctx.timeline.value.indexOf(a)
    const list = [...ctx.timeline.value]
    list.splice(at, 0, { ...entry, chapter_index: a.chapter_index, local_index: a.local_index })
    renumber(list)
    ctx.timeline.value = list
    anchor.value = -1
    closePicker()
    return true
  }

  function entryFor(item: ScriptItem, startSec: number | null, endSec: number | null): TimelineEntry {
    return {
      ...item,
      clip_id: String(item.clip_id),
      shot_id: typeof item.shot_id === 'string' ? item.shot_id : '',
      text: String(item.text ?? ''),
      chapter_index: -1,
      local_index: 0,
      start_time: typeof item.start === 'string' ? item.start : '',
      end_time: typeof item.end === 'string' ? item.end : '',
      startSec,
      endSec,
      shots: null,
    }
  }

  async function insertShot(shot: PickerShot): Promise<void> {
    try {
      const s = shot as unknown as Rec
      const item: ScriptItem = { clip_id: newClipId(), shot_id: String(s.shot_id ?? ''), text: '请填写文案', start: s.start_time ?? '', end: s.end_time ?? '' }
      const at = anchor.value
      const sel = ctx.selectedIndex.value
      const ok = await insertBefore(item, entryFor(item, secondsOf(s.start_sec, s.start_time), secondsOf(s.end_sec, s.end_time)), () => (picker.value.visible = false))
      if (!ok) return
      if (sel >= 0 && at <= sel) ctx.selectedIndex.value = sel + 1
      ctx.showNotice('success', '分镜已插入')
    } catch (e) {
      ctx.showNotice('error', `插入分镜失败: ${errorText(e)}`)
    }
  }

  async function insertMaterial(m: Material): Promise<void> {
    const kind = materials.value.kind
    try {
      const at = anchor.value
      const item: ScriptItem =
        kind === 'video'
          ? { clip_id: newClipId(), text: '', audio: '', type: 'ad', video_path: m.file_path ?? '', name: m.name ?? '' }
          : { clip_id: newClipId(), text: '请输入文案', audio: '', type: 'image', image_path: m.file_path ?? '', name: m.name ?? '', duration: 10 }
      const entry = kind === 'video' ? entryFor(item, null, null) : entryFor(item, 0, 10)
      const ok = await insertBefore(item, entry, () => (materials.value.visible = false))
      if (!ok) return
      await editing.selectEntry(at)
      if (kind === 'video') d.playEntry?.(at)
      ctx.showNotice('success', kind === 'video' ? '视频素材分镜已插入' : '图片分镜已插入')
    } catch (e) {
      ctx.showNotice('error', `${kind === 'video' ? '插入视频素材失败' : '插入图片失败'}: ${errorText(e)}`)
    }
  }

  async function replaceOneShot(e: TimelineEntry, shot: PickerShot): Promise<void> {
    try {
      if (e.chapter_index < 0) return ctx.showNotice('error', '分镜章节信息缺失，更换失败')
      const code = ctx.projectCode()
      if (!code) return ctx.showNotice('error', '缺少项目标识，更换失败')
      const s = shot as unknown as Rec
      const start = typeof s.start_time === 'string' ? s.start_time : ''
      const end = typeof s.end_time === 'string' ? s.end_time : ''
      const r = await updateChapterItem(code, e, (items, index) => {
        if (index < 0) return null
        const next = [...items]
        next[index] = { ...items[index], shot_id: String(s.shot_id ?? ''), start, end }
        return next
      })
      if (!r.ok) return ctx.showNotice('error', writeFailureText(r, '更换'))
      e.shot_id = String(s.shot_id ?? '')
      e.start_time = start
      e.end_time = end
      e.startSec = secondsOf(s.start_sec, start)
      e.endSec = secondsOf(s.end_sec, end)
      editing.loadPanel(e)
      d.playEntry?.(ctx.timeline.value.indexOf(e))
      ctx.showNotice('success', '分镜已更换')
    } catch (err) {
      ctx.showNotice('error', `更换分镜失败: ${errorText(err)}`)
    }
  }

  async function openMaterials(kind: 'video' | 'image', purpose: 'insert' | 'replace'): Promise<void> {
    materials.value = { ...materials.value, visible: true, kind, purpose, items: [], loading: true }
    const label = purpose === 'replace' ? (kind === 'video' ? '更换视频' : '更换图片') : kind === 'video' ? '视频素材' : '图片素材'
    materials.value.items = await listOf(kind, label, (m) => ctx.showNotice('error', m))
    materials.value.loading = false
  }

  // The panel's replace button acts by the entry's type.
  function replaceSelected(): void {
    const e = editing.selected()
    if (!e) return ctx.showNotice('warn', '请先选中一个分镜')
    if (isAdvert(e)) {
      if (busyRefused('生成流程进行中，请等待后再更换视频')) return
      void openMaterials('video', 'replace')
    } else if (isImage(e)) {
      if (busyRefused('生成流程进行中，请等待完成后再更换图片')) return
      void openMaterials('image', 'replace')
    } else void openShotPicker('replace', undefined, '生成流程进行中，请等待完成后再更换分镜')
  }

  async function replaceMaterial(m: Material): Promise<void> {
    const e = editing.selected()
    const video = materials.value.kind === 'video'
    if (!e) return
    if (video ? !isAdvert(e) : !isImage(e)) return ctx.showNotice('warn', video ? '仅视频素材分镜支持更换视频' : '仅图片分镜支持更换图片')
    try {
      const code = ctx.projectCode()
      if (!code) return ctx.showNotice('error', '缺少项目标识，更换失败')
      const key = video ? 'video_path' : 'image_path'
      // by clip id only: adverts and images have no shot to fall back on
      const r = await updateChapterItem(code, { chapter_index: e.chapter_index, clip_id: e.clip_id }, (items, index) => {
        if (index < 0) return null
        const next = [...items]
        next[index] = { ...items[index], [key]: m.file_path ?? '', name: m.name ?? '' }
        return next
      })
      if (!r.ok) return ctx.showNotice('error', writeFailureText(r, '更换'))
      materials.value.visible = false
      e[key] = m.file_path ?? ''
      e.name = m.name ?? ''
      if (video) {
        e.startSec = e.endSec = null
        e.start_time = e.end_time = ''
      }
      d.playEntry?.(ctx.timeline.value.indexOf(e))
      ctx.showNotice('success', video ? '视频素材已更换' : '图片已更换')
    } catch (err) {
      ctx.showNotice('error', `${video ? '更换视频失败' : '更换图片失败'}: ${errorText(err)}`)
    }
  }

  function pickMaterial(m: Material): Promise<void> {
    return materials.value.purpose === 'insert' ? insertMaterial(m) : replaceMaterial(m)
  }

  async function uploadImages(): Promise<void> {
    materials.value.uploading = true
    try {
      const sel = parseJson<{ cancelled?: boolean; paths?: unknown }>(await callApp('SelectImageFiles'))
      const paths = sel && !sel.cancelled && Array.isArray(sel.paths) ? sel.paths.filter((p): p is string => typeof p === 'string') : []
      if (paths.length === 0) return
      let added = 0
      let lastError = ''
      for (const p of paths) {
        const r = parseJson<{ success?: boolean; error?: string }>(await callApp('AddImageMaterial', userIdText(), p, ''))
        if (r?.success) added++
        else if (r?.error !== undefined) lastError = r.error || '未知'
        else lastError = '未知'
      }
      if (added > 0) {
        if (materials.value.visible && materials.value.kind === 'image') materials.value.items = await listOf('image', '图片素材', (m) => ctx.showNotice('error', m))
        ctx.showNotice('success', `已上传 ${added} 张图片`)
      } else if (lastError) ctx.showNotice('error', `上传失败: ${lastError}`)
    } catch (e) {
      ctx.showNotice('error', `上传图片失败: ${errorText(e)}`)
    } finally {
      materials.value.uploading = false
    }
  }

  return { anchor, picker, materials, openShotPicker, onPicked, openInsert, insertShot, replaceOneShot, replaceSelected, pickMaterial, uploadImages, openMaterials }
}

export type InsertReplace = ReturnType<typeof useInsertReplace>
