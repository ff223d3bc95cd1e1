// Bundled by timeline_trim.bench.ts for Chromium: the script screen's timeline rows with the
// editing panel's trim, on a timeline of any length, with the screen's autosave watch.
import { computed, createApp, h, nextTick, ref } from 'vue'
import TimelineList from '../../frontend/src/writing/script/TimelineList.vue'
import { createDialogueSource } from '../../frontend/src/writing/script/highlightLines'
import type { ScriptScreenContext } from '../../frontend/src/writing/script/screenContext'
import { entriesFromChapters, type TimelineEntry } from '../../frontend/src/writing/script/timelineModel'
import { useEntryEditing } from '../../frontend/src/writing/script/useEntryEditing'
import { watchEdits } from '../../frontend/src/writing/script/watchEdits'

function items(n: number): unknown[] {
  const t = (s: number) => `00:${String(Math.floor(s / 60) % 60).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}.000`
  return Array.from({ length: n }, (_, i) => ({ clip_id: `c${i}`, shot_id: `S${i}`, text: `第${i}段解说，雨夜里他推开门。`, start: t(i * 4), end: t(i * 4 + 3), audio: `a${i}.mp3`, highlight: i % 7 === 0 ? 'true' : 'false' }))
}

let app: ReturnType<typeof createApp> | null = null
let press: (() => Promise<void>) | null = null

;(window as unknown as Record<string, unknown>).__trim = {
  async setup(n: number) {
    app?.unmount()
    const timeline = ref<TimelineEntry[]>(entriesFromChapters([{ chapter_index: 0, script: JSON.stringify(items(n)) }]))
    const selectedIndex = ref(Math.floor(n / 2))
    const regenerating = ref(false)
    const batchDubbing = ref(false)
    const ctx = {
      projectCode: () => 'B',
      projectId: () => 1,
      projectDir: async () => '',
      timeline,
      selectedIndex,
      multiSelected: ref(new Set<string>()),
      lastChapters: ref([]),
      select: (i: number) => (selectedIndex.value = i),
      reloadTimeline: async () => {},
      showNotice: () => {},
      isSilent: () => false,
      regenerating,
      batchDubbing,
      aligning: ref(false),
      saving: ref(false),
      busy: computed(() => false),
    } as unknown as ScriptScreenContext
    const editing = useEntryEditing({ ctx, dialog: { confirm: async () => true }, dialogue: createDialogueSource(() => ''), saveVersionNow: async () => {} })
    let edits = 0
    watchEdits(timeline, () => edits++)
    const root = document.getElementById('app')!
    app = createApp({ render: () => h(TimelineList, { entries: timeline.value, selected: selectedIndex.value, multi: ctx.multiSelected.value }) })
    app.mount(root)
    await editing.selectEntry(selectedIndex.value)
    let dir: 1 | -1 = 1
    press = async () => {
      editing.trim('end', dir)
      dir = dir === 1 ? -1 : 1
      await nextTick()
      void root.offsetHeight
    }
    return edits
  },
  async presses(k: number) {
    const t0 = performance.now()
    for (let i = 0; i < k; i++) await press!()
    return (performance.now() - t0) / k
  },
}
