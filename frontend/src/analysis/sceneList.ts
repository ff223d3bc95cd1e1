// The scene list screen's data: the flat scene list, its groups by segment, the violation marks,
// the scene detail and the shots' dialogue.
import { numberOf, textOf } from '../shell/answers'
import { replaceRoleCodes, type RoleMap } from '../writing/ai/roleCodes'
import { formatClock, sceneSeconds } from './times'

type Rec = Record<string, unknown>

export interface Scene extends Rec {
  source: 'scene'
  index: number
  start_time: string
  end_time: string
  duration: string
}

export function completeScenes(list: unknown): Scene[] {
  if (!Array.isArray(list)) return []
  return list
    .filter((s) => s && typeof s === 'object')
    .map((s, i) => {
      const r = s as Rec
      return {
        ...r,
        source: 'scene',
        index: typeof r.index === 'number' ? r.index : i,
        start_time: textOf(r.start_time) || textOf(r.start) || '00:00:00',
        end_time: textOf(r.end_time) || textOf(r.end) || '00:00:00',
        duration: textOf(r.duration) || '-',
      } as Scene
    })
}

export function segmentOf(scene: Rec): number {
  return typeof scene.segmentIndex === 'number' ? scene.segmentIndex : numberOf(scene.segmentIndex)
}

export function localIndexOf(scene: Rec): number {
  return numberOf(scene.localSceneIndex)
}

export function segmentRecordIndex(seg: Rec): number | null {
  for (const k of ['index', 'segmentIndex', 'segment_index']) {
    const v = seg[k]
    if (typeof v === 'number' && Number.isFinite(v)) return v
    if (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v))) return Number(v)
  }
  return null
}

export interface GroupScene {
  scene: Scene
  flatIndex: number
}

export interface Group {
  segmentIndex: number
  scenes: GroupScene[]
}

export type SegmentStatus = Record<string, Rec>

export function statusOf(status: SegmentStatus, index: number): Rec {
  const s = status[String(index)]
  return s && typeof s === 'object' ? s : {}
}

export function isTrue(v: unknown): boolean {
  return v === true || v === 1 || v === '1' || v === 'true'
}

// Scenes by segment in list order, plus an empty group for each analysed or violating segment
// without scenes; ordered by segment index.
export function groupScenes(scenes: Scene[], status: SegmentStatus): Group[] {
  const by = new Map<number, Group>()
  scenes.forEach((scene, flatIndex) => {
    const seg = segmentOf(scene)
    let g = by.get(seg)
    if (!g) by.set(seg, (g = { segmentIndex: seg, scenes: [] }))
    g.scenes.push({ scene, flatIndex })
  })
  for (const [k, v] of Object.entries(status)) {
    const i = Number(k)
    if (!Number.isInteger(i) || by.has(i) || !v || typeof v !== 'object') continue
    if (isTrue(v.analyzed) || isTrue(v.violation)) by.set(i, { segmentIndex: i, scenes: [] })
  }
  return [...by.values()].sort((a, b) => a.segmentIndex - b.segmentIndex)
}

// Segments that have scenes in the new list get exactly their new marks; others keep theirs.
export function rebuildViolationMarks(scenes: Scene[], old: Map<number, Set<number>>): Map<number, Set<number>> {
  const out = new Map<number, Set<number>>()
  const present = new Set<number>()
  for (const s of scenes) {
    const seg = segmentOf(s)
    present.add(seg)
    if (isTrue(s.violation)) {
      if (!out.has(seg)) out.set(seg, new Set())
      out.get(seg)!.add(localIndexOf(s))
    }
  }
  for (const [seg, marks] of old) if (!present.has(seg)) out.set(seg, new Set(marks))
  return out
}

export function hasPlot(scene: Rec): boolean {
  return textOf(scene.plot).trim() !== ''
}

// A scene is rejected when it says so, or when its segment is violating and it has no plot.
export function isRejectedScene(scene: Rec, segmentViolating: boolean, marked: boolean): boolean {
  return isTrue(scene.violation) || marked || (segmentViolating && !hasPlot(scene))
}

export function roleNamesFromRoles(answer: unknown): RoleMap {
  const map: RoleMap = {}
  const roles = answer && typeof answer === 'object' ? (answer as Rec).roles : null
  if (!Array.isArray(roles)) return map
  for (const r of roles) {
    if (!r || typeof r !== 'object') continue
    const code = textOf((r as Rec).roleCode).trim()
    const name = textOf((r as Rec).name).trim()
    if (code && name) map[code] = name
  }
  return map
}

export function withRoleNames(text: string, roles: RoleMap): string {
  return replaceRoleCodes(text, roles)
}

export interface Shot extends Rec {
  shot_id?: unknown
  start_time?: unknown
  end_time?: unknown
  visual_description?: unknown
}

export interface Subtitle {
  appear_time: string
  content: string
}

export interface SceneDetail {
  id: string
  start: string
  end: string
  length: string
  location: string
  timeOfDay: string
  atmosphere: string
  plot: string
  subtitles: Subtitle[]
  storyboard: Shot[]
}

function timeOrMs(text: unknown, ms: unknown): string {
  const t = textOf(text)
  if (t) return t
  return typeof ms === 'number' && Number.isFinite(ms) ? formatClock(ms / 1000) : ''
}

export function sceneStartSeconds(r: Rec): number {
  if (textOf(r.start_time)) return sceneSeconds(r.start_time)
  return typeof r.start_ms === 'number' ? r.start_ms / 1000 : 0
}

export function sceneEndSeconds(r: Rec): number {
  if (textOf(r.end_time)) return sceneSeconds(r.end_time)
  return typeof r.end_ms === 'number' ? r.end_ms / 1000 : 0
}

export function subtitlesOf(v: unknown): Subtitle[] {
  if (!Array.isArray(v)) return []
  return v
    .filter((s) => s && typeof s === 'object')
    .map((s) => ({ appear_time: textOf((s as Rec).appear_time), content: textOf((s as Rec).content) }))
}

export function buildDetail(record: Rec, id: string): SceneDetail {
  const len = sceneEndSeconds(record) - sceneStartSeconds(record)
  return {
    id,
    start: timeOrMs(record.start_time, record.start_ms),
    end: timeOrMs(record.end_time, record.end_ms),
    length: len >= 0 ? len.toFixed(1) + 's' : '-',
    location: textOf(record.location),
    timeOfDay: textOf(record.time_of_day),
    atmosphere: textOf(record.atmosphere),
    plot: textOf(record.visual_description) || textOf(record.summary),
    subtitles: subtitlesOf(record.subtitles),
    storyboard: Array.isArray(record.storyboard) ? (record.storyboard as Shot[]) : [],
  }
}

export function sceneId(flatListIndex: number): string {
  return 'SCN-' + String(flatListIndex).padStart(4, '0')
}

// The scene's lines that appear within [shot start, shot end), by time.
export function shotSubtitles(shot: Shot, subtitles: Subtitle[]): Subtitle[] {
  const a = sceneSeconds(shot.start_time)
  const b = sceneSeconds(shot.end_time)
  return subtitles
    .map((s) => ({ s, t: sceneSeconds(s.appear_time) }))
    .filter((x) => x.t >= a && x.t < b)
    .sort((x, y) => x.t - y.t)
    .map((x) => x.s)
}

// The id sent when saving a scene: the cached record's "scene_id", its "scene_index", the
// scene's "scene_index", else local index + 1.
export function saveSceneId(cached: Rec | null, scene: Rec): unknown {
  for (const v of [cached?.scene_id, cached?.scene_index, scene.scene_index]) {
    if (v !== undefined && v !== null && v !== '') return v
  }
  return localIndexOf(scene) + 1
}

export interface InfoPanel {
  segmentIndex: number
  start: string
  end: string
  length: string
  sceneCount: number
}

export function infoPanelOf(group: Group, record: Rec | undefined): InfoPanel {
  if (group.scenes.length > 0) {
    const first = group.scenes[0].scene
    const last = group.scenes[group.scenes.length - 1].scene
    const len = sceneSeconds(last.end_time) - sceneSeconds(first.start_time)
    const hms = (s: number) => {
      const t = Math.max(0, Math.floor(s))
      const p = (n: number) => String(n).padStart(2, '0')
      return `${p(Math.floor(t / 3600))}:${p(Math.floor((t % 3600) / 60))}:${p(t % 60)}`
    }
    return { segmentIndex: group.segmentIndex, start: first.start_time, end: last.end_time, length: hms(len), sceneCount: group.scenes.length }
  }
  const r = record ?? {}
  return {
    segmentIndex: group.segmentIndex,
    start: textOf(r.start_time) || textOf(r.startTime) || '-',
    end: textOf(r.end_time) || textOf(r.endTime) || '-',
    length: textOf(r.duration) || '-',
    sceneCount: 0,
  }
}
