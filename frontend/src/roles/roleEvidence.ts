// What the page gathers before the AI names the roles: per role code, the dialogue lines of the
// analysed scenes whose plot mentions the code, and the project's cast with pictures.
import { apiRequest, authService, projectService } from '../services/backendApi'

type Rec = Record<string, unknown>

export interface SuspectedName {
  name: string
  count: number
}

export interface RoleRecognitionEvidence {
  suspectedNames: SuspectedName[]
  dialogueExcerpt: string
}

export interface RoleEvidenceResult {
  castJSON: string
  byRoleCode: Record<string, RoleRecognitionEvidence>
}

export const LINE_CHARS = 80
export const LINES_PER_CODE = 12
export const EXCERPT_CHARS = 600

// Four capital ASCII letters or digits standing alone.
const CODE_RE = /(?<![A-Za-z0-9])([A-Z0-9]{4})(?![A-Za-z0-9])/g

// Cut by code points: a cut inside a surrogate pair would leave half a character, which the
// native side cannot decode at all.
export function cutCodePoints(text: string, max: number): string {
  const chars = Array.from(text)
  return chars.length <= max ? text : chars.slice(0, max).join('')
}

function isRec(v: unknown): v is Rec {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

export function roleCodesIn(t: string): string[] {
  const out: string[] = []
  for (const m of t.matchAll(CODE_RE)) if (!out.includes(m[1])) out.push(m[1])
  return out
}

function subtitleText(s: unknown): string {
  if (typeof s === 'string') return s
  if (!isRec(s)) return ''
  return typeof s.content === 'string' ? s.content : text(s.text)
}

async function fetchScenes(projectCode: string): Promise<unknown[]> {
  try {
    await authService.getValidToken()
    const env = await apiRequest('GET', `/desktop/video/analysis/scenes?project_code=${encodeURIComponent(projectCode)}`)
    return env.success && Array.isArray(env.data?.scenes) ? env.data.scenes : []
  } catch {
    return []
  }
}

async function castOf(projectId: unknown): Promise<string> {
  try {
    const d = await projectService.detail(projectId)
    if (!d.success) return '[]'
    let list: unknown = (d.project as Rec | undefined)?.cast_list
    if (typeof list === 'string') {
      try {
        list = JSON.parse(list)
      } catch {
        return '[]'
      }
    }
    if (!Array.isArray(list)) return '[]'
    const kept = list
      .filter((c): c is Rec => isRec(c) && !!c.character && (!!c.still_path || !!c.profile_path))
      .map((c) => ({
        name: text(c.name),
        character: text(c.character),
        profile_path: text(c.profile_path),
        still_path: text(c.still_path),
      }))
    return kept.length > 0 ? JSON.stringify(kept) : '[]'
  } catch {
    return '[]'
  }
}

export async function collectRoleEvidence(
  projectCode: string,
  projectId: unknown,
  scenes?: unknown[] | null,
): Promise<RoleEvidenceResult> {
  const list = Array.isArray(scenes) ? scenes : projectCode ? await fetchScenes(projectCode) : []
  const lines = new Map<string, string[]>()
  for (const raw of list) {
    if (!isRec(raw)) continue
    const plot = text(raw.plot)
    const codes = roleCodesIn(plot || text(raw.visual_description))
    if (codes.length === 0 || !Array.isArray(raw.subtitles)) continue
    for (const s of raw.subtitles) {
      const line = cutCodePoints(subtitleText(s).trim(), LINE_CHARS)
      if (!line) continue
      for (const code of codes) {
        const held = lines.get(code) ?? []
        if (held.length < LINES_PER_CODE && !held.includes(line)) held.push(line)
        lines.set(code, held)
      }
    }
  }
  const byRoleCode: Record<string, RoleRecognitionEvidence> = {}
  for (const [code, held] of lines) {
    if (held.length === 0) continue
    byRoleCode[code] = {
      suspectedNames: [],
      dialogueExcerpt: cutCodePoints(held.map((l) => `- ${l}`).join('\n'), EXCERPT_CHARS),
    }
  }
  const hasId = projectId !== undefined && projectId !== null && projectId !== ''
  const castJSON = hasId ? await castOf(projectId) : '[]'
  return { castJSON, byRoleCode }
}
