// The one-click run's repair of rejected pieces: detect the piece's scenes, store placeholders,
// re-analyse scene by scene without mosaic and store the merged result.
import { numberOf, parseJson, textOf } from '../shell/answers'
import { mergeReanalysis, placeholderScenes } from './reanalysis'

type Rec = Record<string, unknown>

export interface RepairDeps {
  code: string
  token: () => Promise<string>
  baseURL: string
  callApp: (name: string, ...args: unknown[]) => Promise<unknown>
  scenes: (code: string) => Promise<unknown[]>
  segments: (code: string) => Promise<{ success: boolean; data?: unknown }>
  save: (body: Rec) => Promise<{ success: boolean; message?: unknown }>
  log: (level: 'info' | 'warn' | 'error', text: string) => void
  stopped: () => boolean
}

// Pieces the back end marks as rejected: "segment_index", else the entry's key.
export function rejectedPieces(status: unknown): number[] {
  if (!status || typeof status !== 'object') return []
  const out: number[] = []
  for (const [key, v] of Object.entries(status as Rec)) {
    if (!v || typeof v !== 'object' || (v as Rec).violation !== true) continue
    const idx = (v as Rec).segment_index
    const n = typeof idx === 'number' && Number.isInteger(idx) ? idx : Number.parseInt(key, 10)
    if (Number.isInteger(n) && !out.includes(n)) out.push(n)
  }
  return out
}

const isRec = (v: unknown): v is Rec => !!v && typeof v === 'object' && !Array.isArray(v)

function pieceScenes(all: unknown[], piece: number): Rec[] {
  return all.filter((s): s is Rec => isRec(s) && s.segmentIndex !== undefined && numberOf(s.segmentIndex) === piece)
}

async function pieceTimes(deps: RepairDeps, piece: number): Promise<{ start: unknown; end: unknown }> {
  try {
    const env = await deps.segments(deps.code)
    const list = env.success && isRec(env.data) && Array.isArray(env.data.segments) ? env.data.segments : []
    const seg = list.find((s): s is Rec => isRec(s) && numberOf(s.index) === piece)
    return { start: seg?.start_time ?? '', end: seg?.end_time ?? '' }
  } catch {
    return { start: '', end: '' }
  }
}

// One piece; a thrown error or false fails it.
async function repairPiece(deps: RepairDeps, piece: number, token: string): Promise<boolean> {
  const tag = `[全自动] 段落 ${piece + 1}`
  const stored = await deps.scenes(deps.code).catch(() => [] as unknown[])
  if (pieceScenes(stored, piece).length > 0) {
    deps.log('info', `${tag} 已有场景数据，跳过`)
    return true
  }
  const detected = parseJson<Rec>(await deps.callApp('DetectScenesInSegment', deps.code, piece, token, deps.baseURL))
  const found = Array.isArray(detected?.scenes) ? detected.scenes : []
  if (detected?.success !== true || found.length === 0) {
    deps.log('error', `${tag} 场景检测失败: ${textOf(detected?.error) || '无场景'}`)
    return false
  }
  const times = await pieceTimes(deps, piece)
  const ids = { project_code: deps.code, segment_id: piece, segment_index: piece, segment_start_time: times.start, segment_end_time: times.end }
  const first = await deps.save({ ...ids, result: { scenes: placeholderScenes(found) } })
  if (!first.success) {
    deps.log('error', `${tag} 保存占位场景失败: ${textOf(first.message)}`)
    return false
  }
  const byLocal = new Map<number, Rec>()
  for (const s of pieceScenes(await deps.scenes(deps.code).catch(() => [] as unknown[]), piece)) byLocal.set(numberOf(s.localSceneIndex), s)
  const answer = parseJson<Rec>(await deps.callApp('ApplyMosaicAndAnalyzeScenes', deps.code, piece, token, deps.baseURL, '[]')) ?? {}
  if (answer.success !== true && answer.error) {
    deps.log('error', `${tag} 逐场景分析失败: ${textOf(answer.error)}`)
    return false
  }
  const merged = mergeReanalysis(answer, byLocal, piece, false)
  for (const line of merged.logs) deps.log('warn', line)
  const scenes = Array.isArray(merged.analysis.scenes) ? merged.analysis.scenes : []
  if (scenes.length === 0) {
    deps.log('error', `${tag} 逐场景分析未返回任何场景，保留占位数据`)
    return false
  }
  const second = await deps.save({ ...ids, result: merged.analysis, violation: merged.violating.length > 0 ? 1 : 0 })
  if (!second.success) {
    deps.log('error', `${tag} 保存分析结果失败: ${textOf(second.message)}`)
    return false
  }
  deps.log('info', `${tag} 已处理，${scenes.length} 个场景`)
  return true
}

// Every piece in order; true when none failed. A stop ends the loop.
export async function repairRejectedPieces(deps: RepairDeps, pieces: number[]): Promise<boolean> {
  const token = await deps.token().catch(() => '')
  if (!token) {
    deps.log('error', '[全自动] 处理违规段落失败: 无法获取有效 token')
    return false
  }
  let ok = true
  for (const piece of pieces) {
    if (deps.stopped()) break
    try {
      if (!(await repairPiece(deps, piece, token))) ok = false
    } catch (e) {
      deps.log('error', `[全自动] 段落 ${piece + 1} 处理异常: ${e instanceof Error ? e.message : String(e)}`)
      ok = false
    }
  }
  return ok
}
