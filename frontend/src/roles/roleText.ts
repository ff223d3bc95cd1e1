// Pure pieces of the role screens: names, percents, row texts, de-duplication, shot matching and
// the picker's frame times and role search.

export type Rec = Record<string, unknown>

export interface RoleRecord {
  id: number
  name?: string
  faceCount?: number
  faces?: string[]
  representative?: string
  roleCode?: string
  [key: string]: unknown
}

export interface StepFlags {
  framesRunning: boolean
  facesRunning: boolean
  groupingRunning: boolean
  groupingInPipeline: boolean
  rolesDone: boolean
  namingRunning: boolean
  // a naming pass reads the roles and gathers its evidence before namingRunning is set
  namingStarting: boolean
  namingDone: boolean
  // the step ran through its frames and found no face in them
  noFaces: boolean
  framesProgress: number
  facesProgress: number
  groupingProgress: number
  namingProgress: { current: number; total: number }
}

export function freshFlags(): StepFlags {
  return {
    framesRunning: false,
    facesRunning: false,
    groupingRunning: false,
    groupingInPipeline: false,
    rolesDone: false,
    namingRunning: false,
    namingStarting: false,
    namingDone: false,
    noFaces: false,
    framesProgress: 0,
    facesProgress: 0,
    groupingProgress: 0,
    namingProgress: { current: 0, total: 0 },
  }
}

export function isRec(v: unknown): v is Rec {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

// Folders of the project are joined with "/"; a trailing separator of the project folder is dropped.
export function projectSubdir(projectDir: string, sub: 'role_faces' | 'role_frames'): string {
  return `${projectDir.replace(/[\\/]+$/, '')}/${sub}`
}

const PLACEHOLDER = /^(角色\d+|未知人物\d+)$/

export function isPlaceholderName(name: unknown): boolean {
  return typeof name === 'string' && PLACEHOLDER.test(name.trim())
}

// A name that, trimmed, is not empty and no placeholder.
export function isGivenName(name: unknown): boolean {
  return typeof name === 'string' && name.trim() !== '' && !isPlaceholderName(name)
}

// Names the reconcile must not give: empty, placeholders, and the back end's "don't know" words.
export function isInvalidReconcileName(name: string): boolean {
  const n = name.trim()
  return n === '' || /^未知人物\d*$/.test(n) || /^角色\d+$/.test(n) || /^unknown?$/i.test(n)
}

export function clampPercent(v: unknown): number {
  const n = typeof v === 'number' && Number.isFinite(v) ? v : Number(v)
  if (!Number.isFinite(n)) return 0
  return Math.min(100, Math.max(0, n))
}

export function framesDone(s: StepFlags, status: string): boolean {
  return status === 'done' || (!s.framesRunning && s.framesProgress === 100)
}

export function facesDone(s: StepFlags): boolean {
  return !s.facesRunning && s.facesProgress === 100
}

// Grouping alone (sub-step 3) or inside a larger step: the combined step's grouping after its
// frames and faces, or the embedding phase of a face step.
export function groupingActive(s: StepFlags): boolean {
  return s.groupingRunning || s.groupingInPipeline
}

// Naming from the moment a pass starts, its preparation included.
export function namingActive(s: StepFlags): boolean {
  return s.namingStarting || s.namingRunning
}

// Some role work runs. Each phase of a step sets one of these, so the row never looks idle
// between two of them.
export function roleStepBusy(s: StepFlags): boolean {
  return s.framesRunning || s.facesRunning || groupingActive(s) || namingActive(s)
}

export function roleStepComplete(s: StepFlags, status: string): boolean {
  return framesDone(s, status) && facesDone(s) && s.rolesDone && s.namingDone
}

export function roleStepUntouched(s: StepFlags, status: string): boolean {
  return (
    !framesDone(s, status) &&
    !facesDone(s) &&
    !s.rolesDone &&
    !s.namingDone &&
    s.framesProgress === 0 &&
    s.facesProgress === 0 &&
    s.groupingProgress === 0
  )
}

function namingShare(s: StepFlags): number {
  const { current, total } = s.namingProgress
  return s.namingRunning && total > 0 ? (current / total) * 100 : 0
}

function rowParts(s: StepFlags, status: string): number[] {
  const withGrouping = s.facesRunning && s.groupingInPipeline
  return [
    framesDone(s, status) ? 100 : s.framesRunning ? s.framesProgress : 0,
    facesDone(s) || withGrouping ? 100 : s.facesRunning ? s.facesProgress : 0,
    groupingActive(s) ? s.groupingProgress : s.rolesDone ? 100 : 0,
    s.namingDone ? 100 : Math.round(namingShare(s)),
  ]
}

export function stepPercent(s: StepFlags, status: string): number {
  if (roleStepComplete(s, status)) return 100
  return Math.round(rowParts(s, status).reduce((a, b) => a + b, 0) / 4)
}

// The automatic run's figure for its first step while the role step runs.
export function autoRunPercent(s: StepFlags, status: string): number {
  const part = (w: number, v: number) => Math.round((w * v) / 100)
  const frames = framesDone(s, status) ? 25 : s.framesRunning ? part(25, s.framesProgress) : 0
  const faces = facesDone(s) || s.groupingInPipeline ? 35 : s.facesRunning ? part(35, s.facesProgress) : 0
  const grouping = s.rolesDone ? 25 : groupingActive(s) ? part(25, s.groupingProgress) : 0
  const naming = s.namingDone ? 15 : part(15, namingShare(s))
  return Math.min(99, frames + faces + grouping + naming)
}

export const NO_FACES_BADGE = '未检测到人脸'
export const NO_FACES_FOUND = '角色库提取已完成，但视频中未检测到人脸，未生成任何角色'
export const NO_FACES_ROLES = '影片中未检测到人脸，暂无角色数据（可在项目主页重跑「角色库提取」）'

export function stepBadge(s: StepFlags, status: string): string {
  if (roleStepComplete(s, status)) return '已完成'
  if (roleStepBusy(s)) return `${stepPercent(s, status)}%`
  if (s.noFaces) return NO_FACES_BADGE
  return status === 'done' ? '完成' : status === 'active' ? '进行中' : '未开始'
}

export function busyLine(s: StepFlags): string {
  if (s.framesRunning) return '正在视频分析. . .'
  if (s.facesRunning && !s.groupingInPipeline) return '角色提取中. . .'
  if (groupingActive(s)) return '角色智能区分中. . .'
  return ''
}

export function statusText(s: StepFlags): string {
  if (s.framesRunning) return `截帧中... ${s.framesProgress}%`
  if (s.facesRunning && s.groupingInPipeline) return `ArcFace 推理中... ${s.groupingProgress}%`
  if (s.facesRunning) return `人脸检测中... ${s.facesProgress}%`
  if (groupingActive(s)) return `人物聚类中... ${s.groupingProgress}%`
  if (s.namingRunning) return `AI 识别角色名中... ${s.namingProgress.current}/${s.namingProgress.total}`
  return ''
}

export type SubstepKey = 'frames' | 'faces' | 'grouping' | 'naming'

export interface SubstepView {
  key: SubstepKey
  name: string
  description: string
  done: boolean
  running: boolean
  disabled: boolean
  label: string
  progress: string
}

// A sub-step waits only for the work it would collide with: sampling for frames, faces and
// grouping; face extraction for faces and grouping; grouping for grouping (a face step groups
// its faces within the same call); naming for naming. Naming holds up none of the first three.
export function substepDisabled(s: StepFlags, key: SubstepKey): boolean {
  switch (key) {
    case 'frames':
      return s.framesRunning || s.facesRunning || groupingActive(s)
    case 'faces':
    case 'grouping':
      return s.facesRunning || groupingActive(s)
    case 'naming':
      return namingActive(s)
  }
}

export function substeps(s: StepFlags, status: string): SubstepView[] {
  const pct = (v: number) => `${v}%`
  const withGrouping = s.facesRunning && s.groupingInPipeline
  const make = (
    key: SubstepKey,
    name: string,
    description: string,
    done: boolean,
    running: boolean,
    labels: [string, string, string],
    progress: string,
  ): SubstepView => ({
    key,
    name,
    description,
    done,
    running,
    disabled: substepDisabled(s, key),
    label: running ? labels[1] : done ? labels[0] : labels[2],
    progress,
  })
  return [
    make('frames', '数据预处理', '将视频源处理为可使用数据', framesDone(s, status), s.framesRunning, ['重跑', '截帧中…', '执行'], pct(s.framesProgress)),
    make(
      'faces',
      '提取人脸',
      '从数据中提取人物面部',
      facesDone(s) || withGrouping,
      s.facesRunning,
      ['重跑', withGrouping ? '推理中…' : '检测中…', '执行'],
      pct(withGrouping ? s.groupingProgress : s.facesProgress),
    ),
    // grouping inside a face step shows on the face step ("推理中…")
    make('grouping', '人脸分组', '使用专用模型将人物面部数据分组', s.rolesDone, groupingActive(s) && !s.facesRunning, ['重聚类', '聚类中…', '执行'], pct(s.groupingProgress)),
    make(
      'naming',
      '人物预识别',
      'AI 识别角色名并自动重命名',
      s.namingDone,
      namingActive(s),
      ['重识别', '识别中…', '执行'],
      `${s.namingProgress.current}/${s.namingProgress.total}`,
    ),
  ]
}

export interface NameChange {
  id: number
  oldName: string
  newName: string
}

// A given name held by several roles stays with the lowest id; the others get "未知人物" + n,
// n counting on from the highest such number already present.
export function planDedupe<T extends RoleRecord>(roles: T[]): { roles: T[]; changes: NameChange[] } {
  const sorted = [...roles].sort((a, b) => Number(a.id) - Number(b.id))
  let next = 1
  for (const r of sorted) {
    const m = /^未知人物(\d+)$/.exec(String(r.name ?? '').trim())
    if (m) next = Math.max(next, Number(m[1]) + 1)
  }
  const seen = new Set<string>()
  const changes: NameChange[] = []
  const out = sorted.map((r) => {
    const name = String(r.name ?? '').trim()
    if (!isGivenName(name)) return r
    if (!seen.has(name)) {
      seen.add(name)
      return r
    }
    const newName = `未知人物${next++}`
    changes.push({ id: Number(r.id), oldName: String(r.name ?? ''), newName })
    return { ...r, name: newName }
  })
  return { roles: out, changes }
}

// The form in which every role is saved.
export function saveShape(r: RoleRecord): RoleRecord {
  const faces = Array.isArray(r.faces) ? r.faces : []
  return {
    id: Number(r.id),
    name: typeof r.name === 'string' ? r.name : '',
    faceCount: typeof r.faceCount === 'number' ? r.faceCount : 0,
    faces,
    representative: (typeof r.representative === 'string' && r.representative) || faces[0] || '',
    roleCode: typeof r.roleCode === 'string' ? r.roleCode : '',
  }
}

function escapeRegex(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
}

export interface Shot {
  shot_id?: unknown
  start_time?: unknown
  end_time?: unknown
  visual_description?: unknown
}

// Shots whose description holds the role code as a token of its own (no ASCII letter or digit
// right before or after it).
export function shotsOfRole<T extends Shot>(shots: T[], code: string | undefined): T[] {
  const c = (code ?? '').trim()
  if (!c) return []
  const re = new RegExp(`(?<![A-Za-z0-9])${escapeRegex(c)}(?![A-Za-z0-9])`)
  return shots.filter((s) => typeof s.visual_description === 'string' && re.test(s.visual_description))
}

const FRAME_STAMP = /frame_(\d{2})-(\d{2})-(\d{2})\.(\d{3})/

// The sampled frame's time in a crop's file name, as hh:mm:ss.mmm; '' without one.
export function frameTimeOf(fileName: string): string {
  const m = FRAME_STAMP.exec(fileName)
  return m ? `${m[1]}:${m[2]}:${m[3]}.${m[4]}` : ''
}

// The sampled frame's own file for a crop; '' without a frame time.
export function frameFileOf(fileName: string): string {
  const m = FRAME_STAMP.exec(fileName)
  return m ? `${m[0]}.jpg` : ''
}

// The time at which a pick grabs the film: two seconds after the sampled frame, within one day.
export function pickTime(fileName: string): string {
  const m = FRAME_STAMP.exec(fileName)
  if (!m) return ''
  let ms = Number(m[4]) + 1000 * (Number(m[3]) + 2)
  let minutes = Number(m[2])
  let hours = Number(m[1])
  if (ms >= 60000) {
    ms -= 60000
    minutes += 1
  }
  if (minutes >= 60) {
    minutes -= 60
    hours += 1
  }
  if (hours >= 24) hours = 0
  const secs = `${Math.floor(ms / 1000)}.${String(ms % 1000).padStart(3, '0')}`.padStart(6, '0')
  return `${String(hours).padStart(2, '0')}:${String(minutes).padStart(2, '0')}:${secs}`
}

export const PREVIEW_W = 352
export const PREVIEW_H = 242

// Where the frame preview goes for a pointer at (x, y) in a window of w by h.
export function previewPosition(x: number, y: number, w: number, h: number): { left: number; top: number } {
  let left = x + 16
  if (left + PREVIEW_W > w) left = x - 16 - PREVIEW_W
  let top = y + 20
  if (top + PREVIEW_H > h) top = y - 20 - PREVIEW_H
  return { left: Math.max(0, left), top: Math.max(0, top) }
}

// The binding picker's list: search by name or id text, the row's best role first.
export function pickerRoles<T extends RoleRecord>(roles: T[], search: string, bestId: number | null | undefined): T[] {
  const q = search.trim().toLowerCase()
  const hit = q
    ? roles.filter((r) => String(r.name ?? '').toLowerCase().includes(q) || String(r.id).includes(q))
    : [...roles]
  if (bestId === null || bestId === undefined) return hit
  const i = hit.findIndex((r) => Number(r.id) === Number(bestId))
  if (i <= 0) return hit
  return [hit[i], ...hit.slice(0, i), ...hit.slice(i + 1)]
}

// The project's cast: a list as it is, a JSON text decoded; anything else is no cast.
export function decodeCast(v: unknown): Rec[] {
  let list = v
  if (typeof list === 'string') {
    if (!list.trim()) return []
    try {
      list = JSON.parse(list)
    } catch {
      return []
    }
  }
  return Array.isArray(list) ? list.filter(isRec) : []
}

export const STATUS_BADGES: Record<string, { label: string; style: string }> = {
  llm: { label: 'LLM识别', style: 'llm' },
  match: { label: '与当前名一致', style: 'match' },
  diff: { label: '与当前名不一致', style: 'diff' },
  anchored: { label: '建议当前名', style: 'anchored' },
  unresolved: { label: '未识别', style: 'unresolved' },
  error: { label: '失败', style: 'error' },
  no_scenes: { label: '无出场', style: 'no-scenes' },
}

export function statusBadge(status: string): { label: string; style: string } {
  return STATUS_BADGES[status] ?? { label: status, style: '' }
}

// The role's current name for the recognition request; placeholders go as no name.
export function recognitionNames(code: string, name: unknown): Record<string, string> {
  const n = typeof name === 'string' ? name.trim() : ''
  return n && !/^角色\d+$/.test(n) && !/^未知人物\d+$/.test(n) ? { [code]: n } : {}
}
