// Script versions of the narrative script screen: the list, the selected one, autosave of the
// timeline into it, switching and deleting. A version's content is read from the back end's
// chapters at save time, never from the screen's memory. The selected version is one whose
// scripts the chapters hold: a save goes into another version only when the user chose it, so
// no version is overwritten by a script it never held.
import { ref, type Ref } from 'vue'
import { watchEdits } from './watchEdits'
import { callApp } from '../../bridge'
import { errorText, parseJson, readFailedText, readStore } from '../../shell/answers'
import { buildVersionContent, clearChapters, saveChapter } from './chapterApi'
import type { ChapterRecord, TimelineEntry } from './timelineModel'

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
  // the chapters the timeline was last read from
  shownChapters?: () => readonly ChapterRecord[]
}

function versionOf(v: unknown): ScriptVersion | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as ScriptVersion) : null
}

// The scripts of chapter rows (a version's content, or chapters as read) as one text: rows with
// the same scripts show the same timeline, whatever their titles and copies. "" for none.
export function scriptsKey(rows: unknown): string {
  const list = Array.isArray(rows) ? rows : []
  const scripts: [number, string][] = []
  for (const r of list) {
    if (!r || typeof r !== 'object') continue
    const row = r as Rec
    const script = typeof row.script === 'string' ? row.script.trim() : ''
    if (script) scripts.push([typeof row.chapter_index === 'number' ? row.chapter_index : 0, script])
  }
  scripts.sort((a, b) => a[0] - b[0])
  return scripts.length > 0 ? JSON.stringify(scripts) : ''
}

export function versionScriptsKey(v: ScriptVersion): string {
  try {
    return scriptsKey(JSON.parse(typeof v.content === 'string' ? v.content : ''))
  } catch {
    return ''
  }
}

function builtScriptsKey(built: { content: string }): string {
  try {
    return scriptsKey(JSON.parse(built.content))
  } catch {
    return ''
  }
}

// The newest version holding the scripts `key`; -1 when none does.
export function newestHolding(versions: readonly ScriptVersion[], key: string): number {
  if (!key) return -1
  for (let i = versions.length - 1; i >= 0; i--) if (versionScriptsKey(versions[i]) === key) return i
  return -1
}

export function useScriptVersions(d: VersionDeps) {
  const versions = ref<ScriptVersion[]>([])
  const selected = ref<number | null>(null)
  let creatingFirst = false
  let timer: ReturnType<typeof setTimeout> | null = null

  function select(i: number | null): void {
    selected.value = i
    if (i !== null) d.takeVoice?.(versions.value[i])
  }

  // The version the timeline shows: none for an empty timeline (a version chosen then loads its
  // entries), the one selected while it holds the shown scripts, else the newest that does (one
  // another writer stored meanwhile); at mount, when none does, the last (the edits made since
  // its last save go on into it).
  function selectShown(atMount: boolean): void {
    const key = scriptsKey(d.shownChapters?.() ?? [])
    if (d.timeline.value.length === 0 || !key) {
      if (selected.value !== null) selected.value = null
      return
    }
    const current = selected.value === null ? null : versions.value[selected.value]
    if (current && versionScriptsKey(current) === key) return
    const i = newestHolding(versions.value, key)
    if (i >= 0) select(i)
    else if (atMount && selected.value === null && versions.value.length > 0) select(versions.value.length - 1)
  }

  // False when the stored versions could not be read: said, and the list stays as it was.
  // `selectShown`: then select the version the timeline shows.
  async function loadVersions({ selectShown: shown = false, atMount = false } = {}): Promise<boolean> {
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
    if (selected.value !== null && selected.value >= versions.value.length) selected.value = null
    if (shown) selectShown(atMount)
    return true
  }

  type Built = { content: string; language: string }

  async function saveNewVersion(given?: Built | null): Promise<boolean> {
    const dir = await d.projectDir()
    const built = given ?? (await buildVersionContent(d.projectCode()))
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

  // The timeline has entries but no version is selected: select and update the newest version
  // holding the chapters' scripts (one the pipeline's script step stored meanwhile), else make a
  // new one and select it.
  async function ensureFirstVersion(): Promise<void> {
    if (selected.value !== null || creatingFirst || d.timeline.value.length === 0) return
    creatingFirst = true
    try {
      // a version is never made on a list that could not be read
      if (!(await loadVersions())) return
      const built = await buildVersionContent(d.projectCode())
      if (!built || selected.value !== null) return
      const i = newestHolding(versions.value, builtScriptsKey(built))
      if (i >= 0) {
        select(i)
        await updateSelectedVersion(i, built)
      } else if (await saveNewVersion(built)) selected.value = versions.value.length - 1
    } finally {
      creatingFirst = false
    }
  }

  async function updateSelectedVersion(i: number | null, given?: Built | null): Promise<boolean> {
    if (i === null || i < 0 || i >= versions.value.length) return false
    const dir = await d.projectDir()
    const built = given ?? (await buildVersionContent(d.projectCode()))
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

  // A change waiting for its save is saved now.
  async function flushAutosave(): Promise<void> {
    if (timer) await autosaveNow()
  }

  // The selected version gets the chapters as they are now, unless another writer (the pipeline's
  // script step) has stored them with a version of their own since: that one is selected and
  // saved into, and the selected one keeps its script.
  async function autosaveNow(): Promise<void> {
    if (timer) clearTimeout(timer)
    timer = null
    if (selected.value === null) return ensureFirstVersion()
    if (!(await loadVersions())) return
    const built = await buildVersionContent(d.projectCode())
    const current = selected.value === null ? null : versions.value[selected.value]
    if (!built || !current) return
    const key = builtScriptsKey(built)
    const theirs = newestHolding(versions.value, key)
    if (theirs >= 0 && versionScriptsKey(current) !== key) select(theirs)
    await updateSelectedVersion(selected.value, built)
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

  return {
    versions,
    selected,
    loadVersions,
    saveNewVersion,
    ensureFirstVersion,
    updateSelectedVersion,
    autosaveNow,
    flushAutosave,
    scheduleAutosave,
    switchVersion,
    deleteVersion,
    stop,
  }
}
