// What the script screen hands to the composables mounted on it (editing, preview, export,
// regeneration, dubbing, music, alignment): its data, flags and services.
import type { ComputedRef, Ref } from 'vue'
import type { NoticeKind } from './useNotices'
import type { ChapterRecord, TimelineEntry } from './timelineModel'

export interface ScriptScreenContext {
  projectCode: () => string
  projectId: () => unknown
  // '' until the project folder is known
  projectDir: () => Promise<string>
  timeline: Ref<TimelineEntry[]>
  selectedIndex: Ref<number>
  multiSelected: Ref<Set<string>>
  lastChapters: Readonly<Ref<ChapterRecord[]>>
  select: (i: number) => void
  reloadTimeline: () => Promise<void>
  showNotice: (kind: NoticeKind, text: string) => void
  isSilent: () => boolean
  regenerating: Ref<boolean>
  batchDubbing: Ref<boolean>
  aligning: Ref<boolean>
  saving: Ref<boolean>
  // regenerating or batch dubbing: editing refuses
  busy: ComputedRef<boolean>
}
