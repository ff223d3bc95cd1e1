// The back end's chapter records as the script screens use them. A request counts as done only
// with a 2xx status and "success" true; none of these throws.
import { authService, buildApiUrl } from '../../services/backendApi'
import { withChapterQueue } from './chapterQueue'
import { chapterIndexOf, scriptItemsOf, type ChapterRecord, type ScriptItem } from './timelineModel'

type Rec = Record<string, unknown>

export interface ChapterAnswer {
  ok: boolean
  data: Rec | null
}

async function token(): Promise<string> {
  try {
    return await authService.getValidToken()
  } catch {
    return ''
  }
}

// Also the other back-end reads of the script screen (storyboard, scenes).
export async function chapterRequest(method: 'GET' | 'POST', path: string, body?: unknown): Promise<ChapterAnswer> {
  try {
    const headers: Record<string, string> = {}
    if (method === 'POST') headers['Content-Type'] = 'application/json'
    const t = await token()
    if (t) headers.Authorization = `Bearer ${t}`
    const res = await fetch(buildApiUrl(path), {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    if (!res.ok) return { ok: false, data: null }
    const env: unknown = await res.json()
    if (!env || typeof env !== 'object' || (env as Rec).success !== true) return { ok: false, data: null }
    const data = (env as Rec).data
    return { ok: true, data: data && typeof data === 'object' ? (data as Rec) : null }
  } catch {
    return { ok: false, data: null }
  }
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

// The project's chapters, or null when the back end did not answer them.
export async function listChapters(projectCode: string): Promise<ChapterRecord[] | null> {
  const r = await chapterRequest('GET', `/desktop/chapter/list?project_code=${encodeURIComponent(projectCode)}`)
  if (!r.ok) return null
  const list = r.data?.chapters
  return Array.isArray(list) ? (list.filter((c) => c && typeof c === 'object') as ChapterRecord[]) : []
}

export interface ChapterFields {
  chapter_index: number
  title?: unknown
  summary?: unknown
  script?: unknown
  [key: string]: unknown
}

export async function saveChapter(projectCode: string, fields: ChapterFields): Promise<boolean> {
  const r = await chapterRequest('POST', '/desktop/chapter/save', { project_code: projectCode, ...fields })
  return r.ok
}

export async function clearChapters(projectCode: string): Promise<boolean> {
  return (await chapterRequest('POST', '/desktop/chapter/clear', { project_code: projectCode })).ok
}

// The language the back end hears in `content`; "" when it cannot tell.
export async function detectLanguage(content: string): Promise<string> {
  const r = await chapterRequest('POST', '/desktop/chapter/detectLanguage', { text: content })
  return r.ok ? text(r.data?.language) : ''
}

export interface ItemRef {
  chapter_index: unknown
  clip_id?: unknown
  shot_id?: unknown
  local_index?: unknown
}

// The stored item an entry stands for: by clip id; else, since several items may share a shot,
// the one at the entry's position when it is that shot, else the first of that shot; else -1.
export function findItemIndex(items: readonly ScriptItem[], ref: ItemRef): number {
  const clip = ref.clip_id === undefined || ref.clip_id === null ? '' : String(ref.clip_id)
  if (clip !== '') {
    const at = items.findIndex((it) => it && it.clip_id !== undefined && String(it.clip_id) === clip)
    if (at >= 0) return at
  }
  const shot = ref.shot_id === undefined || ref.shot_id === null ? '' : String(ref.shot_id)
  if (shot === '') return -1
  const sameShot = (it: ScriptItem | undefined) => !!it && it.shot_id !== undefined && String(it.shot_id) === shot
  const p = typeof ref.local_index === 'number' ? ref.local_index : -1
  if (p >= 0 && p < items.length && sameShot(items[p])) return p
  return items.findIndex(sameShot)
}

export interface ItemUpdate {
  ok: boolean
  items: ScriptItem[] // the chapter's array as written
  index: number // where the item was found (-1: not found)
  // what stopped it: the list read, a missing chapter, `change` declining, the save
  failure?: 'list' | 'chapter' | 'change' | 'save'
}

// The one read-modify-write of a chapter's script: read the chapter list, find the entry's item,
// let `change` edit the array (null: write nothing), post the chapter back. Title and summary go
// back as just read; `extra` fields go with them.
export async function updateChapterItem(
  projectCode: string,
  ref: ItemRef,
  change: (items: ScriptItem[], index: number) => ScriptItem[] | null,
  extra: Rec = {},
): Promise<ItemUpdate> {
  return withChapterQueue(() => rewriteChapterItem(projectCode, ref, change, extra))
}

async function rewriteChapterItem(
  projectCode: string,
  ref: ItemRef,
  change: (items: ScriptItem[], index: number) => ScriptItem[] | null,
  extra: Rec,
): Promise<ItemUpdate> {
  const failed = (failure: ItemUpdate['failure']): ItemUpdate => ({ ok: false, items: [], index: -1, failure })
  const chapterIndex = typeof ref.chapter_index === 'number' ? ref.chapter_index : -1
  if (!projectCode || chapterIndex < 0) return failed('chapter')
  const chapters = await listChapters(projectCode)
  if (!chapters) return failed('list')
  const chapter = chapters.find((c) => chapterIndexOf(c) === chapterIndex)
  if (!chapter) return failed('chapter')
  const items = scriptItemsOf(chapter.script)
  const index = findItemIndex(items, ref)
  const next = change(items, index)
  if (!next) return { ok: false, items, index, failure: 'change' }
  const ok = await saveChapter(projectCode, {
    chapter_index: chapterIndex,
    title: text(chapter.title),
    summary: text(chapter.summary),
    script: JSON.stringify(next, null, 2),
    ...extra,
  })
  return ok ? { ok, items: next, index } : { ok, items: next, index, failure: 'save' }
}

// The content of a script version: every chapter's title, copy and script, by chapter index.
export function versionContentOf(chapters: readonly ChapterRecord[]): string {
  const rows = chapters.map((c) => ({
    chapter_index: typeof c.chapter_index === 'number' ? c.chapter_index : 0,
    title: text(c.title),
    summary: text(c.summary),
    script: text(c.script),
  }))
  rows.sort((a, b) => a.chapter_index - b.chapter_index)
  return JSON.stringify(rows)
}

// The version content of the chapters as the back end holds them now, with its language;
// null when there are none to read.
export async function buildVersionContent(projectCode: string): Promise<{ content: string; language: string } | null> {
  const chapters = await listChapters(projectCode)
  if (!chapters || chapters.length === 0) return null
  const content = versionContentOf(chapters)
  return { content, language: await detectLanguage(content) }
}
