// The subtitle mask detection as the script screen's regeneration runs it: the film's own
// burnt-in subtitles measured from the analysed scenes, answering whether new settings were
// stored. It needs no other screen mounted.
import { autoDetectSubtitleMask, pageMaskDeps, type MaskDeps } from '../../analysis/subtitleMask'
import type { DetectSubtitleMask } from './useRegeneration'

export function subtitleMaskDetection(deps: () => MaskDeps = () => pageMaskDeps()): DetectSubtitleMask {
  return async ({ projectCode, projectId, log }) => {
    let wrote = false
    await autoDetectSubtitleMask(
      {
        projectCode,
        projectId,
        log,
        onApplied: () => {
          wrote = true
        },
      },
      deps(),
    )
    return wrote
  }
}
