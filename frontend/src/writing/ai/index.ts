// The page's AI writing: the streamed request, the generators and their helpers.
export { ERROR_PATTERNS, PARTIAL_HEAD, silenceText, STREAM_CUT_TEXT, STREAM_FLOWS, STREAM_SILENCE_MS, streamAiRequest, withPartial } from './stream'
export type { StreamFlow, StreamHandlers, StreamOptions, StreamResult } from './stream'
export {
  createOutlineGenerator,
  createScriptGenerator,
  createStreamGenerator,
  generateTitles,
  persistTitles,
  titleItemsOf,
} from './generators'
export type { GeneratorCallbacks, GeneratorResult, TitleItem, TitlesResult } from './generators'
export { extractPartialJsonString, extractTitleMembers, PartialJsonString } from './partialJson'
export { buildSceneText, fetchSceneText, groupShotsByScene, loadRoleMap } from './sceneText'
export type { SceneTextResult } from './sceneText'
export { newClipId, normalizeScriptItems, resolveWordCount, WORD_COUNT_CHOICES } from './scriptItems'
export { codeWithName, nameInBrackets, replaceRoleCodes, roleMapOf } from './roleCodes'
export type { RoleFormat, RoleMap } from './roleCodes'
export { realTimers, sleep } from './timers'
export type { Timers } from './timers'
