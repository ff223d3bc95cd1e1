// The script screen's timeline: the entries of every chapter, the selected entry and the
// multi-selection (clip ids, which stay true when entries are inserted, deleted or moved).
import { ref, shallowRef } from 'vue'
import { listChapters } from './chapterApi'
import { entriesFromChapters, firstSelectable, type ChapterRecord, type TimelineEntry } from './timelineModel'

export interface TimelineHooks {
  // after a load that replaced the timeline (missing-audio sweep, copy-changed check)
  afterLoad?: (entries: TimelineEntry[], chapters: ChapterRecord[]) => void | Promise<void>
}

export function useTimeline(projectCode: () => string, hooks: TimelineHooks = {}) {
  const timeline = ref<TimelineEntry[]>([])
  const selectedIndex = ref(-1)
  const multiSelected = ref<Set<string>>(new Set())
  const loading = ref(false)
  const lastChapters = shallowRef<ChapterRecord[]>([])

  function select(i: number): void {
    selectedIndex.value = i >= 0 && i < timeline.value.length ? i : -1
  }

  function toggleMulti(clipId: string): void {
    const next = new Set(multiSelected.value)
    if (next.has(clipId)) next.delete(clipId)
    else next.add(clipId)
    multiSelected.value = next
  }

  // Selected entries in timeline order; ids of entries that are gone are skipped.
  function multiEntries(): TimelineEntry[] {
    return timeline.value.filter((e) => multiSelected.value.has(e.clip_id))
  }

  function clearMulti(): void {
    multiSelected.value = new Set()
  }

  async function loadTimeline(): Promise<boolean> {
    const code = projectCode()
    if (!code) return false
    loading.value = true
    let loaded: { entries: TimelineEntry[]; chapters: ChapterRecord[] } | null = null
    try {
      const chapters = await listChapters(code)
      if (!chapters) return false
      const entries = entriesFromChapters(chapters)
      timeline.value = entries
      const alive = new Set(entries.map((e) => e.clip_id))
      multiSelected.value = new Set([...multiSelected.value].filter((id) => alive.has(id)))
      select(firstSelectable(entries))
      lastChapters.value = chapters
      loaded = { entries: timeline.value, chapters }
    } catch {
      return false
    } finally {
      loading.value = false
    }
    // what the sweep and the check change is an edit like any other (autosaved)
    if (loaded) await hooks.afterLoad?.(loaded.entries, loaded.chapters)
    return true
  }

  function clearTimeline(): void {
    timeline.value = []
    selectedIndex.value = -1
    multiSelected.value = new Set()
  }

  return { timeline, selectedIndex, multiSelected, loading, lastChapters, select, toggleMulti, multiEntries, clearMulti, loadTimeline, clearTimeline }
}
