// The shot picker's model: shots grouped by scene in a stable order, the preselection, the
// shot spans and the request for the back end's automatic match.
import { replaceRoleCodes, type RoleMap } from '../ai/roleCodes'
import { parseScriptTime } from '../script/scriptTime'

type Rec = Record<string, unknown>

export interface PickerShot {
  shot_id: string
  scene_index?: unknown
  shot_index?: unknown
  start_time?: unknown
  end_time?: unknown
  start_sec?: unknown
  end_sec?: unknown
  visual_description?: unknown
  [key: string]: unknown
}

export interface SceneGroup {
  sceneIndex: number
  plot: string
  shots: PickerShot[]
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : ''
}

function sceneNumber(v: unknown): number | null {
  if (v === undefined || v === null || v === '') return null
  const n = Number(v)
  return Number.isFinite(n) ? n : null
}

// By the number the digits of the id form when both have digits, else by the id as text.
export function compareShotIds(a: unknown, b: unknown): number {
  const sa = text(a)
  const sb = text(b)
  const da = sa.replace(/\D/g, '')
  const db = sb.replace(/\D/g, '')
  if (da !== '' && db !== '') return Number(da) - Number(db)
  return sa < sb ? -1 : sa > sb ? 1 : 0
}

export function groupShotsByScene(scenes: unknown, shots: readonly PickerShot[]): SceneGroup[] {
  const plots = new Map<number, string>()
  if (Array.isArray(scenes)) {
    for (const s of scenes) {
      const i = sceneNumber(s && typeof s === 'object' ? (s as Rec).scene_index : undefined)
      if (i !== null && !plots.has(i)) plots.set(i, text((s as Rec).plot))
    }
  }
  const groups = new Map<number, PickerShot[]>()
  for (const shot of shots) {
    const i = sceneNumber(shot.scene_index)
    if (i === null) continue
    const list = groups.get(i) ?? []
    list.push(shot)
    groups.set(i, list)
  }
  return [...groups.entries()]
    .sort((a, b) => a[0] - b[0])
    .map(([sceneIndex, list]) => ({ sceneIndex, plot: plots.get(sceneIndex) ?? '', shots: [...list].sort((x, y) => compareShotIds(x.shot_id, y.shot_id)) }))
}

// The picked list from preselected ids: in the order of the ids, unknown ids skipped.
export function preselectedShots(ids: unknown, shots: readonly PickerShot[]): PickerShot[] {
  if (!Array.isArray(ids)) return []
  const byId = new Map(shots.map((s) => [text(s.shot_id), s]))
  const out: PickerShot[] = []
  for (const id of ids) {
    const s = byId.get(text(id))
    if (s && !out.includes(s)) out.push(s)
  }
  return out
}

export function shotStart(shot: PickerShot): number {
  const s = Number(shot.start_sec)
  if (shot.start_sec !== undefined && shot.start_sec !== null && shot.start_sec !== '' && Number.isFinite(s)) return s
  return parseScriptTime(text(shot.start_time)) ?? 0
}

export function shotEnd(shot: PickerShot): number | null {
  const s = Number(shot.end_sec)
  if (shot.end_sec !== undefined && shot.end_sec !== null && shot.end_sec !== '' && Number.isFinite(s)) return s
  return parseScriptTime(text(shot.end_time))
}

export function clockText(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`
}

export function withRoleNames(t: unknown, roles: RoleMap): string {
  return replaceRoleCodes(text(t), roles)
}

export function autoMatchBody(projectCode: string, copyText: string, scenes: unknown, shots: readonly PickerShot[], roles: RoleMap) {
  return {
    project_code: projectCode,
    copy_text: copyText,
    scenes: (Array.isArray(scenes) ? scenes : []).map((s: Rec) => ({ scene_index: s?.scene_index, plot: withRoleNames(s?.plot, roles) })),
    shots: shots.map((s) => ({
      shot_id: s.shot_id,
      scene_index: s.scene_index,
      shot_index: s.shot_index,
      visual_description: withRoleNames(s.visual_description, roles),
    })),
  }
}

// Toggling a shot in the multi-pick list; answers the list and what is focused after it.
export function togglePicked(list: readonly PickerShot[], shot: PickerShot): { list: PickerShot[]; focus: PickerShot | null } {
  const at = list.findIndex((s) => text(s.shot_id) === text(shot.shot_id))
  if (at < 0) return { list: [...list, shot], focus: shot }
  const next = list.filter((_, i) => i !== at)
  return { list: next, focus: next.at(-1) ?? null }
}
