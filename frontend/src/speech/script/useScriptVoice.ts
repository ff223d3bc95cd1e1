// The voicing side of the script screen: dubbing, music entries and picture alignment.
import { reactive, ref, shallowRef, watch } from 'vue'
import { callApp } from '../../bridge'
import { parseJson } from '../../shell/answers'
import { useDialog } from '../../ui/dialog'
import type { ScriptScreenContext } from '../../writing/script/screenContext'
import { isMusic, type TimelineEntry } from '../../writing/script/timelineModel'
import { useAlignment } from './align'
import { useDubbing, type AudioFilesCheck } from './dubbing'
import { useEntryVoice } from './entryVoice'
import { makeMeasurer, type Measurer } from './measure'
import { useMusic, type InsertBgmAnswer } from './music'
import type { Material } from './musicModel'
import { localVoiceIds, makeProjectStyle } from './narration'

export type { InsertBgmAnswer } from './music'
export type { AudioFilesCheck } from './dubbing'

export interface ScriptVoiceOptions {
  // the alignment's narration lengths (tests measure without an audio element)
  measure?: Measurer
}

export function useScriptVoice(ctx: ScriptScreenContext, options: ScriptVoiceOptions = {}) {
  const dialog = useDialog()
  const projectStyle = makeProjectStyle(ctx.projectId)
  const versionVoice = ref('')
  let localIdsCache: Promise<Set<string>> | null = null
  const localIds = () => (localIdsCache ??= localVoiceIds())
  const alertInsufficient = (m: string) => dialog.alertInsufficient(m || undefined, '积分余额不足')
  const confirm = (m: string, t: string) => dialog.confirm(m, t, { variant: 'danger', confirmText: '删除', cancelText: '取消' })

  // the batch's "how" question, answered by the voice bar's dialog
  const ask = reactive({ visible: false, voiced: 0, unvoiced: 0 })
  let answerAsk: ((v: 'all' | 'missing' | null) => void) | null = null
  function askMode(voiced: number, unvoiced: number): Promise<'all' | 'missing' | null> {
    Object.assign(ask, { visible: true, voiced, unvoiced })
    return new Promise((resolve) => (answerAsk = resolve))
  }
  function answerMode(v: 'all' | 'missing' | null): void {
    ask.visible = false
    const f = answerAsk
    answerAsk = null
    f?.(v)
  }

  const measure = options.measure ?? makeMeasurer(ctx.projectDir)
  const alignment = useAlignment({ ctx, measure, projectStyle, versionVoice: () => versionVoice.value, localIds, alertInsufficient })
  const dubbing = useDubbing({
    ctx,
    projectStyle,
    versionVoice: () => versionVoice.value,
    localIds,
    alertInsufficient,
    askMode,
    align: alignment.smartAlign,
    refreshSelected: () => void refreshSelected(),
  })
  const entry = useEntryVoice({ ctx, projectStyle, versionVoice: () => versionVoice.value, localIds, alertInsufficient, confirm })
  const music = useMusic(ctx)

  // reactive: the voice button is enabled once a version is selected
  const version = shallowRef<{ v: { voice_id?: unknown }; index: number } | null>(null)
  async function chooseVersionVoice(id: string): Promise<boolean> {
    const dir = await ctx.projectDir()
    const taken = version.value
    if (!taken || !dir) return false
    try {
      const r = parseJson<{ success?: boolean }>(await callApp('SetScriptVersionVoice', dir, taken.index, id))
      if (!r?.success) return false
      taken.v.voice_id = id
      versionVoice.value = id
      return true
    } catch {
      return false
    }
  }

  // the BGM picker: insert before an anchor, or replace the selected music entry's music
  const picker = reactive<{ visible: boolean; mode: 'insert' | 'replace'; anchor: number }>({ visible: false, mode: 'insert', anchor: -1 })

  async function pick(material: Material): Promise<void> {
    const mode = picker.mode
    const anchor = picker.anchor
    picker.visible = false
    if (mode === 'insert') await music.insertBgmBefore(anchor, material)
    else {
      const sel = ctx.timeline.value[ctx.selectedIndex.value]
      if (sel && isMusic(sel)) await music.replaceMusic(sel, material)
    }
  }

  // the selected entry's narration length ("音频时长"), read again after a batch
  const selectedLength = ref(0)
  let lengthToken = 0
  async function refreshSelected(): Promise<void> {
    const mine = ++lengthToken
    const e = ctx.timeline.value[ctx.selectedIndex.value]
    const name = e && !isMusic(e) && typeof e.audio === 'string' ? e.audio : ''
    const n = name ? await measure(name) : 0
    if (mine === lengthToken) selectedLength.value = n
  }

  // a pending volume save goes out before another entry is edited
  watch(ctx.selectedIndex, () => {
    void music.flushVolume()
    void refreshSelected()
  })
  watch(() => ctx.timeline.value[ctx.selectedIndex.value]?.audio, () => void refreshSelected())

  let normalised = false
  async function afterLoad(entries: TimelineEntry[]): Promise<void> {
    const dir = await ctx.projectDir()
    if (dir && !normalised) {
      normalised = true
      void callApp('NormalizeProjectTtsAudio', dir).catch(() => undefined)
    }
    await dubbing.afterLoad(entries)
  }

  return {
    batchGenerateAudio: dubbing.batchGenerateAudio,
    isBatchAudioGenerating: dubbing.isBatchAudioGenerating,
    getBatchAudioProgress: dubbing.getBatchAudioProgress,
    stopBatchAudio: dubbing.stopBatchAudio,
    smartAlign: alignment.smartAlign,
    isSmartAligning: alignment.isSmartAligning,
    insertAutoBgmToFront: (material?: unknown): Promise<InsertBgmAnswer> => music.insertAutoBgmToFront((material ?? {}) as Material),
    // the automatic music choice after a regeneration that ended without failure or abort
    autoBgmAfterRegeneration: (): Promise<void> => music.autoBgmAfterRegeneration(),
    checkAudioFilesExist: (): Promise<AudioFilesCheck> => dubbing.checkAudioFilesExist(),
    // the insert menu's "BGM" above the anchor entry
    openBgmInsert: async (anchorIndex: number): Promise<void> => {
      const a = ctx.timeline.value[anchorIndex]
      if (!a || isMusic(a)) return
      Object.assign(picker, { visible: true, mode: 'insert', anchor: anchorIndex })
    },
    openBgmReplace: (): void => {
      Object.assign(picker, { visible: true, mode: 'replace', anchor: -1 })
    },
    // a music entry's delete (its own confirmation and chapter write)
    deleteMusicEntry: (e: TimelineEntry): Promise<boolean> =>
      music.deleteMusicEntry(e, (m, t) => dialog.confirm(m, t, { variant: 'danger', confirmText: '删除', cancelText: '取消' })),
    // the address the preview plays a music entry from ('' when none)
    musicAddress: (e: TimelineEntry): Promise<string> => music.musicAddress(e),
    setMusicVolume: music.setVolume,
    // after a timeline load (missing-audio sweep)
    afterLoad,
    // the selected script version's voice ('' follows the project style)
    setVersionVoice: (v: unknown) => {
      versionVoice.value = typeof v === 'string' ? v : ''
    },
    // the version the screen selected (its object, whose "voice_id" follows a choice, and index)
    takeVersion: (v: { voice_id?: unknown } | null, index: number) => {
      version.value = v && index >= 0 ? { v, index } : null
      versionVoice.value = typeof v?.voice_id === 'string' ? v.voice_id : ''
    },
    hasVersion: () => version.value !== null,
    chooseVersionVoice,
    versionVoice,
    projectStyle,
    reloadVersions: undefined as undefined | (() => void),
    dubbingState: dubbing.state,
    ask,
    answerMode,
    picker,
    pick,
    entryVoice: entry,
    selectedLength,
    ctx,
    // pending volume save flushed, previews and recordings stopped
    dispose: (): void => {
      void music.flushVolume()
      dubbing.dispose()
      entry.dispose()
      if (ask.visible) answerMode(null)
    },
  }
}

export type ScriptVoice = ReturnType<typeof useScriptVoice>
