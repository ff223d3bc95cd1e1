// The voicing side of the script screen: dubbing, music entries and picture alignment.
import type { ScriptScreenContext } from '../../writing/script/screenContext'
import type { TimelineEntry } from '../../writing/script/timelineModel'

export interface InsertBgmAnswer {
  done: boolean
  inserted?: boolean
  reason?: string
}

export interface AudioFilesCheck {
  allExist: boolean
  missingCount: number
  loaded: boolean
}

export function useScriptVoice(_ctx: ScriptScreenContext) {
  return {
    batchGenerateAudio: async (_mode?: unknown): Promise<boolean> => false,
    isBatchAudioGenerating: (): boolean => false,
    getBatchAudioProgress: (): number => 0,
    stopBatchAudio: (): void => {},
    smartAlign: async (): Promise<void> => {},
    isSmartAligning: (): boolean => false,
    insertAutoBgmToFront: async (_material?: unknown): Promise<InsertBgmAnswer> => ({ done: false, reason: '' }),
    checkAudioFilesExist: async (): Promise<AudioFilesCheck> => ({ allExist: false, missingCount: 0, loaded: false }),
    // the insert menu's "BGM" above the anchor entry
    openBgmInsert: async (_anchorIndex: number): Promise<void> => {},
    // a music entry's delete (its own confirmation and chapter write)
    deleteMusicEntry: async (_entry: TimelineEntry): Promise<boolean> => false,
    // the address the preview plays a music entry from ('' when none)
    musicAddress: async (_entry: TimelineEntry): Promise<string> => '',
    // after a timeline load (missing-audio sweep)
    afterLoad: async (_entries: TimelineEntry[]): Promise<void> => {},
    // pending volume save flushed, previews and recordings stopped
    dispose: (): void => {},
  }
}

export type ScriptVoice = ReturnType<typeof useScriptVoice>
