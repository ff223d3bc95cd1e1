// The role library as the page reaches it: native answers decoded, the stored list read again
// right before every save so that a save changes only the name it means, and the screens' own
// back-end requests.
import { callApp } from '../bridge'
import { readFailedText, textOf } from '../shell/answers'
import { authService, buildApiUrl } from '../services/backendApi'
import { errorText, isRec, saveShape, type Rec, type RoleRecord } from './roleText'

// Native answers come as JSON text; anything that is not an object reads as an empty one.
export function decodeAnswer(raw: unknown): Rec {
  if (isRec(raw)) return raw
  if (typeof raw !== 'string') return {}
  try {
    const v: unknown = JSON.parse(raw)
    return isRec(v) ? v : {}
  } catch {
    return {}
  }
}

export async function callJson(name: string, ...args: unknown[]): Promise<Rec> {
  return decodeAnswer(await callApp(name, ...args))
}

// GetRoles' list; null when the answer has no list. Throws when the library could not be read.
export async function readRoles(projectDir: string): Promise<RoleRecord[] | null> {
  const a = await callJson('GetRoles', projectDir)
  if (a.success === false) throw new Error(readFailedText('读取角色库失败', textOf(a.error) || textOf(a.message)))
  if (a.success !== true || !Array.isArray(a.roles)) return null
  return a.roles.filter(isRec) as RoleRecord[]
}

export interface SaveOutcome {
  ok: boolean
  message: string
}

export async function saveRoles(projectDir: string, roles: RoleRecord[]): Promise<SaveOutcome> {
  try {
    const a = await callJson('SaveRoles', projectDir, JSON.stringify(roles.map(saveShape)))
    if (a.success === true) return { ok: true, message: '' }
    return { ok: false, message: typeof a.message === 'string' && a.message ? a.message : '未知错误' }
  } catch (e) {
    return { ok: false, message: errorText(e) }
  }
}

// Gives one role a name on disk: the list is read again first, so renames and face moves made
// meanwhile elsewhere are kept.
export async function renameStoredRole(projectDir: string, id: number, name: string): Promise<SaveOutcome> {
  let roles: RoleRecord[] | null
  try {
    roles = await readRoles(projectDir)
  } catch (e) {
    return { ok: false, message: errorText(e) }
  }
  if (!roles) return { ok: false, message: '读取角色库失败' }
  const i = roles.findIndex((r) => Number(r.id) === Number(id))
  if (i < 0) return { ok: false, message: `角色 #${id} 不存在` }
  roles[i] = { ...roles[i], name }
  return saveRoles(projectDir, roles)
}

// A data URL of a crop or frame, or '' when it cannot be read.
export async function faceImage(folder: string, fileName: string): Promise<string> {
  try {
    const v = await callApp('GetRoleFaceImage', folder, fileName)
    return typeof v === 'string' ? v : ''
  } catch {
    return ''
  }
}

export interface DirectAnswer {
  status: number
  ok: boolean
  // false when the body was no JSON object
  decoded: boolean
  body: Rec
}

// A back-end request the screen makes itself: the base address, a fresh token, no retry on an
// expired sign-in (the tenant header comes from the page's fetch interceptor).
export async function backendFetch(method: 'GET' | 'POST', path: string, body?: unknown): Promise<DirectAnswer> {
  const token = await authService.getValidToken()
  const headers: Record<string, string> = {}
  if (token) headers.Authorization = `Bearer ${token}`
  if (body !== undefined) headers['Content-Type'] = 'application/json'
  const res = await fetch(buildApiUrl(path), { method, headers, body: body === undefined ? undefined : JSON.stringify(body) })
  let parsed: unknown = null
  try {
    parsed = JSON.parse(await res.text())
  } catch {
    parsed = null
  }
  return { status: res.status, ok: res.ok, decoded: isRec(parsed), body: isRec(parsed) ? parsed : {} }
}

export function scenesPath(projectCode: string): string {
  return `/desktop/video/analysis/scenes?project_code=${encodeURIComponent(projectCode)}`
}
