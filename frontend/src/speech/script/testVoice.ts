// Test helper: a script screen context over the fake chapter store.
import { computed, ref, shallowRef } from 'vue'
import type { ScriptScreenContext } from '../../writing/script/screenContext'
import { entriesFromChapters, type ChapterRecord, type TimelineEntry } from '../../writing/script/timelineModel'
import type { StoredChapter } from '../../writing/script/testChapters'
import type { ProjectStyle } from './narration'

export function testContext(chapters: ChapterRecord[], dir = '/p') {
  const notices: [string, string][] = []
  let n = 0
  const timeline = ref<TimelineEntry[]>(entriesFromChapters(chapters, () => `gen${++n}`))
  const selectedIndex = ref(-1)
  const regenerating = ref(false)
  const batchDubbing = ref(false)
  const ctx: ScriptScreenContext = {
    projectCode: () => 'P1',
    projectId: () => 1,
    projectDir: async () => dir,
    timeline,
    selectedIndex,
    multiSelected: ref(new Set()),
    lastChapters: shallowRef(chapters),
    select: (i) => (selectedIndex.value = i),
    reloadTimeline: async () => undefined,
    showNotice: (k, t) => void notices.push([k, t]),
    isSilent: () => true,
    regenerating,
    batchDubbing,
    aligning: ref(false),
    saving: ref(false),
    busy: computed(() => regenerating.value || batchDubbing.value),
  }
  return { ctx, notices }
}

export const backendStyle: ProjectStyle = { styleId: 9, engine: 'qwen', voice: '', speechRate: 0 }
export const localStyle: ProjectStyle = { styleId: 9, engine: 'local', voice: 'vits:0', speechRate: 20 }

export const item = (clip: string, start: string, end: string, more: Record<string, unknown> = {}) => ({ clip_id: clip, shot_id: `S-${clip}`, text: `文${clip}`, start, end, ...more })
export const chapter = (index: number, items: object[]): StoredChapter => ({ chapter_index: index, title: `t${index}`, summary: `s${index}`, script: JSON.stringify(items) })
