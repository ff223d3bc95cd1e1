// Script versions of the narrative script screen: the list, the selected one, autosave of the
// timeline into it, switching and deleting. A version's content is read from the back end's
// chapters at save time, never from the screen's memory.
import { ref, type Ref } from 'vue'
import { watchEdits } from './watchEdits'
import { callApp } from '../../bridge'
import { errorText, parseJson, readFailedText, readStore } from '../../shell/answers'
import { buildVersionContent, clearChapters, saveChapter } from './chapterApi'
import type { TimelineEntry } from './timelineModel'

export interface ScriptVersion {
  timestamp: string
  content: string
  language: string
  voice_id?: string
  [key: string]: unknown
}

export const AUTOSAVE_MS = 600

type Rec = Record<string, unknown>

export interface VersionDeps {
  projectCode: () => string
  projectDir: () => Promise<string>
  timeline: Ref<TimelineEntry[]>
  loading: Ref<boolean>
  toast: { success(m: string): void; error(m: string): void }
  confirm: (message: string, title: string, options: Rec) => Promise<boolean>
  reloadTimeline: () => Promise<unknown>
  takeVoice?: (version: ScriptVersion) => void
  afterSwitch?: () => void | Promise<void>
  afterClear?: () => void
}

function versionOf(v: unknown): ScriptVersion | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as ScriptVersion) : null
}

export function useScriptVersions(d: VersionDeps) {
  const versions = ref<ScriptVersion[]>([])
  const selected = ref<number | null>(null)
  let creatingFirst = false
  let timer: ReturnType<typeof setTimeout> | null = null

  // False when the stored versions could not be read: said, and the list stays as it was.
  async function loadVersions({ selectLast = false } = {}): Promise<boolean> {
    const dir = await d.projectDir()
    if (!dir) return true
    const read = await readStore('LoadScriptVersions', dir)
    if (!read.ok) {
      d.toast.error(readFailedText('读取脚本版本失败', read.error))
      return false
    }
    const r = read.answer
    if (r?.success !== true) return true
    versions.value = Array.isArray(r.versions) ? (r.versions.map(versionOf).filter(Boolean) as ScriptVersion[]) : []
    if (selectLast && versions.value.length > 0 && selected.value === null) {
      selected.value = versions.value.length - 1
      d.takeVoice?.(versions.value[selected.value])
    }
    return true
  }

  async function saveNewVersion(): Promise<boolean> {
    const dir = await d.projectDir()
    const built = await buildVersionContent(d.projectCode())
    if (!dir || !built) return false
    try {
      const r = parseJson<Rec>(await callApp('SaveScriptVersion', dir, built.content, built.language))
      const v = versionOf(r?.version)
      if (r?.success !== true || !v) return false
      versions.value = [...versions.value, v]
      return true
    } catch {
      return false
    }
  }

  // The timeline has entries but no version is selected: make the first one and select it, or
  // select and update the last one stored meanwhile.
  async function ensureFirstVersion(): Promise<void> {
    if (selected.value !== null || creatingFirst || d.timeline.value.length === 0) return
    creatingFirst = true
    try {
      // another writer (the pipeline's script step) may have stored one since the screen loaded;
      // a first version is never made on a list that could not be read
      if (!(await loadVersions({ selectLast: true }))) return
      if (selected.value !== null) await updateSelectedVersion(selected.value)
      else if (await saveNewVersion()) selected.value = versions.value.length - 1
    } finally {
      creatingFirst = false
    }
  }

  async function updateSelectedVersion(i: number | null): Promise<boolean> {
    if (i === null || i < 0 || i >= versions.value.length) return false
    const dir = await d.projectDir()
    const built = await buildVersionContent(d.projectCode())
    if (!dir || !built) return false
    try {
      const r = parseJson<Rec>(await callApp('UpdateScriptVersion', dir, i, built.content, built.language))
      const v = versionOf(r?.version)
      if (r?.success !== true || !v) return false
      const list = [...versions.value]
      list[i] = v
      versions.value = list
      return true
    } catch {
      return false
    }
  }

  async function autosaveNow(): Promise<void> {
    if (timer) clearTimeout(timer)
    timer = null
    if (selected.value !== null) await updateSelectedVersion(selected.value)
    else await ensureFirstVersion()
  }

  function scheduleAutosave(): void {
    if (timer) clearTimeout(timer)
    timer = setTimeout(() => {
      timer = null
      void autosaveNow()
    }, AUTOSAVE_MS)
  }

  // Sync, so that the replacement made while loading is seen with the loading flag still set.
  const stopWatch = watchEdits(d.timeline, () => {
    if (!d.loading.value) scheduleAutosave()
  })

  async function switchVersion(i: number, skipSave = false): Promise<boolean> {
    try {
      const v = versions.value[i]
      if (!v) return false
      if (!skipSave && selected.value !== null && selected.value !== i) await updateSelectedVersion(selected.value)
      let rows: unknown
      try {
        rows = JSON.parse(typeof v.content === 'string' ? v.content : '')
      } catch {
        d.toast.error('切换版本失败')
        return false
      }
      if (!Array.isArray(rows)) return false
      const code = d.projectCode()
      for (const raw of rows) {
        const row = raw && typeof raw === 'object' ? (raw as Rec) : {}
        const ok = await saveChapter(code, {
          chapter_index: row.chapter_index as number,
          title: typeof row.title === 'string' ? row.title : '',
          summary: typeof row.summary === 'string' ? row.summary : '',
          script: typeof row.script === 'string' ? row.script : '',
        })
        if (!ok) {
          // some chapters may hold the other version now: show what the back end holds
          d.toast.error('切换版本失败')
          await d.reloadTimeline()
          return false
        }
      }
      selected.value = i
      d.takeVoice?.(v)
      d.toast.success('已切换到历史版本')
      await d.reloadTimeline()
      await d.afterSwitch?.()
      return true
    } catch {
      d.toast.error('切换版本失败')
      return false
    }
  }

  async function deleteVersion(i: number): Promise<boolean> {
    const ok = await d.confirm('确定删除该版本吗？此操作不可撤销。', '删除版本', { variant: 'danger', confirmText: '删除' })
    if (!ok) return false
    try {
      const dir = await d.projectDir()
      const r = parseJson<Rec>(await callApp('DeleteScriptVersion', dir, i))
      if (r?.success !== true) {
        d.toast.error(`删除版本失败：${typeof r?.error === 'string' && r.error ? r.error : '未知错误'}`)
        return false
      }
      const wasSelected = selected.value === i
      const list = [...versions.value]
      list.splice(i, 1)
      versions.value = list
      if (wasSelected) selected.value = null
      else if (selected.value !== null && selected.value > i) selected.value -= 1
      if (list.length === 0) {
        await clearChapters(d.projectCode())
        d.timeline.value = []
        d.afterClear?.()
      } else if (wasSelected) {
        await switchVersion(list.length - 1, true)
      }
      d.toast.success('版本已删除')
      return true
    } catch (e) {
      d.toast.error(`删除版本异常：${errorText(e)}`)
      return false
    }
  }

  function stop(): void {
    stopWatch()
    if (timer) clearTimeout(timer)
    timer = null
  }

  return { versions, selected, loadVersions, saveNewVersion, ensureFirstVersion, updateSelectedVersion, autosaveNow, scheduleAutosave, switchVersion, deleteVersion, stop }
}
