// The editing panel of the selected entry (narration text, in and out points, image duration),
// the selection rules with the unsaved-edits question, and the context menu's state.
import { reactive, ref } from 'vue'
import type { DialogService } from '../../ui/dialog'
import { updateChapterItem } from './chapterApi'
import {
  applyTrim,
  hasHan,
  isAdvert,
  isImage,
  isMerged,
  isTimed,
  menuPosition,
  nextImageDuration,
  panelTimes,
  savedItem,
  TRIM_STEP,
  trimEnd,
  trimStart,
} from './entryEditing'
import type { DialogueSource } from './highlightLines'
import { formatScriptTime } from './scriptTime'
import type { ScriptScreenContext } from './screenContext'
import { isMusic, type TimelineEntry } from './timelineModel'

export interface EditingDeps {
  ctx: ScriptScreenContext
  dialog: Pick<DialogService, 'confirm'>
  dialogue: DialogueSource
  saveVersionNow: () => Promise<void>
  filmLength?: () => number | null
  // the preview follows the panel (moves to a changed end, stops on a delete)
  previewSeek?: (seconds: number) => void
}

export const IMAGE_SAVE_DELAY_MS = 600

export function useEntryEditing(d: EditingDeps) {
  const { ctx } = d
  const panel = reactive({
    text: '',
    start: null as number | null,
    end: null as number | null,
    rangeLo: 0,
    rangeHi: 0,
    snapshot: { text: '', start: null as number | null, end: null as number | null },
    dirty: false,
    sub: 0,
  })
  const menu = ref<{ index: number; x: number; y: number } | null>(null)
  let imageTimer: ReturnType<typeof setTimeout> | null = null

  function selected(): TimelineEntry | null {
    return ctx.timeline.value[ctx.selectedIndex.value] ?? null
  }

  // The panel takes the entry as it is now (after a selection, a save or a replacement).
  function loadPanel(e: TimelineEntry | null, sub = 0): void {
    panel.sub = sub
    panel.dirty = false
    if (!e || isMusic(e)) {
      panel.text = ''
      panel.start = panel.end = null
      panel.rangeLo = panel.rangeHi = 0
      panel.snapshot = { text: '', start: null, end: null }
      return
    }
    const t = panelTimes(e, sub)
    panel.text = e.text
    panel.start = t.start
    panel.end = t.end
    panel.rangeLo = t.start ?? 0
    panel.rangeHi = t.end ?? 0
    panel.snapshot = { text: e.text, start: t.start, end: t.end }
  }

  // The snapshot goes back into the panel and the entry.
  function discard(): void {
    const e = selected()
    if (e) {
      e.text = panel.snapshot.text
      if (panel.snapshot.start !== null && panel.snapshot.end !== null) applyTrim(e, panel.sub, panel.snapshot.start, panel.snapshot.end)
    }
    panel.text = panel.snapshot.text
    panel.start = panel.snapshot.start
    panel.end = panel.snapshot.end
    panel.dirty = false
  }

  // A plain selection (click without Ctrl, play-all moving on: `quiet` drops unsaved edits).
  async function selectEntry(i: number, quiet = false): Promise<void> {
    if (panel.dirty && i !== ctx.selectedIndex.value) {
      if (quiet) discard()
      else {
        const save = await d.dialog.confirm('当前分镜有未保存的修改，是否保存？', '未保存的修改', { confirmText: '保存', cancelText: '丢弃' })
        if (save) await saveEntryEdits()
        else discard()
      }
    }
    ctx.select(i)
    loadPanel(selected())
  }

  function toggleMulti(e: TimelineEntry): void {
    const next = new Set(ctx.multiSelected.value)
    if (next.has(e.clip_id)) next.delete(e.clip_id)
    else next.add(e.clip_id)
    ctx.multiSelected.value = next
  }

  async function clickEntry(i: number, ctrl: boolean): Promise<void> {
    const e = ctx.timeline.value[i]
    if (!e) return
    if (ctrl && isTimed(e)) {
      toggleMulti(e)
      return
    }
    if (!ctrl) ctx.multiSelected.value = new Set()
    await selectEntry(i)
  }

  function openMenu(i: number, x: number, y: number, ctrl: boolean, win = { width: window.innerWidth, height: window.innerHeight }): void {
    const e = ctx.timeline.value[i]
    if (!e) return
    if (ctrl) {
      void clickEntry(i, true)
      return
    }
    const multi = ctx.multiSelected.value
    if (multi.size > 0 && !multi.has(e.clip_id) && i !== ctx.selectedIndex.value) ctx.multiSelected.value = new Set()
    menu.value = { index: i, ...menuPosition(x, y, win.width, win.height) }
  }

  function closeMenu(): void {
    menu.value = null
  }

  async function saveEntryEdits(): Promise<boolean> {
    const e = selected()
    const code = ctx.projectCode()
    if (!e || e.chapter_index < 0 || !code) return false
    ctx.saving.value = true
    try {
      const edit = { text: panel.text, start: panel.start, end: panel.end, sub: panel.sub }
      const merged = isMerged(e)
      const linesBefore = await d.dialogue.span(e.startSec, e.endSec)
      let position = -1
      const r = await updateChapterItem(code, e, (items, index) => {
        const next = [...items]
        if (index >= 0) {
          next[index] = savedItem(items[index], e, edit, linesBefore)
          position = index
        } else {
          next.push(savedItem(null, e, edit, linesBefore))
          position = next.length - 1
        }
        return next
      })
      if (!r.ok) return false
      e.text = edit.text
      if (isAdvert(e)) {
        e.start_time = edit.start !== null ? formatScriptTime(edit.start) : e.start_time
        e.end_time = edit.end !== null ? formatScriptTime(edit.end) : e.end_time
      } else if (!merged) {
        if (edit.start !== null) {
          e.startSec = edit.start
          e.start_time = formatScriptTime(edit.start)
        }
        if (edit.end !== null) {
          e.endSec = edit.end
          e.end_time = formatScriptTime(edit.end)
        }
      }
      e.local_index = position
      panel.snapshot = { text: edit.text, start: edit.start, end: edit.end }
      panel.dirty = false
      if (e.highlight === 'true' && !merged && hasHan(edit.text)) {
        const lines = await d.dialogue.span(e.startSec, e.endSec)
        if (lines !== null) {
          if (lines.length > 0) e.subtitle = lines
          else delete e.subtitle
        }
      }
      await d.saveVersionNow()
      return true
    } finally {
      ctx.saving.value = false
    }
  }

  function typeText(t: string): void {
    panel.text = t
    panel.dirty = true
  }

  // One press of a trim button: `which` end moves by d seconds (±0.5).
  function trim(which: 'start' | 'end', dir: -1 | 1): void {
    const i = ctx.selectedIndex.value
    const e = ctx.timeline.value[i]
    if (!e || !isTimed(e) || isImage(e)) return
    const start = panel.start ?? 0
    const end = panel.end ?? start
    const d0 = dir * TRIM_STEP
    if (which === 'start') {
      const r = trimStart(ctx.timeline.value, i, panel.sub, start, end, d0)
      panel.start = r.value
      if (r.value < panel.rangeLo) panel.rangeLo = r.value
      if (panel.end === null) panel.end = end
    } else {
      const r = trimEnd(ctx.timeline.value, i, panel.sub, start, end, d0, d.filmLength?.() ?? null)
      panel.end = r.value
      if (r.value > panel.rangeHi) panel.rangeHi = r.value
      if (panel.start === null) panel.start = start
    }
    applyTrim(e, panel.sub, panel.start!, panel.end!)
    panel.dirty = true
    d.previewSeek?.(which === 'start' ? panel.start! : panel.end!)
  }

  function changeImageDuration(dir: -1 | 1): void {
    const e = selected()
    if (!e || !isImage(e)) return
    const next = nextImageDuration(e.duration, dir)
    if (next === Number(e.duration)) return
    e.duration = next
    e.endSec = next
    if (imageTimer) clearTimeout(imageTimer)
    imageTimer = setTimeout(() => {
      imageTimer = null
      const code = ctx.projectCode()
      if (!code) return
      void updateChapterItem(code, e, (items, index) => {
        if (index < 0) return null
        const next = [...items]
        next[index] = { ...items[index], duration: e.duration }
        return next
      })
    }, IMAGE_SAVE_DELAY_MS)
  }

  function selectSub(k: number): void {
    const e = selected()
    if (!e || !isMerged(e)) return
    loadPanel(e, Math.min(Math.max(k, 0), e.shots!.length - 1))
  }

  // Playback or a seek reached sub-shot k: the panel shows its times (trim steps then act on
  // it), keeping the typed text and the dirty flag.
  function followSub(k: number): void {
    const e = selected()
    if (!e || !isMerged(e) || k < 0 || k >= e.shots!.length || k === panel.sub) return
    const t = panelTimes(e, k)
    panel.sub = k
    panel.start = t.start
    panel.end = t.end
    panel.rangeLo = t.start ?? 0
    panel.rangeHi = t.end ?? 0
    panel.snapshot = { ...panel.snapshot, start: t.start, end: t.end }
  }

  function dispose(): void {
    if (imageTimer) clearTimeout(imageTimer)
    imageTimer = null
  }

  return { panel, menu, selected, loadPanel, selectEntry, clickEntry, toggleMulti, openMenu, closeMenu, saveEntryEdits, typeText, trim, changeImageDuration, selectSub, followSub, discard, dispose }
}

export type EntryEditing = ReturnType<typeof useEntryEditing>
