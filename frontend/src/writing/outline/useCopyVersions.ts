// The copy versions of the outline screen and chapter 0, whose summary is the current copy.
import { ref } from 'vue'
import { callApp } from '../../bridge'
import { errorText, parseJson, readFailedText, readStore } from '../../shell/answers'
import { detectLanguage, listChapters, saveChapter } from '../script/chapterApi'

type Rec = Record<string, unknown>

export interface CopyVersion {
  timestamp: string
  content: string
  language: string
  chatMessages?: unknown
  conversationHistory?: unknown
  [key: string]: unknown
}

export interface Chapter {
  title: string
  summary: string
  script: string
  language: string
}

function emptyChapters(): Chapter[] {
  return Array.from({ length: 5 }, () => ({ title: '', summary: '', script: '', language: '' }))
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

export type SaveOutcome = { ok: true; version: CopyVersion } | { ok: false; error: string }

// `readFailed`: the stored versions could not be read (the list shown stays as it was);
// `copySaved`: chapter 0 has been given the current copy (the project home's steps read it).
export function useCopyVersions(
  projectCode: () => string,
  projectDir: () => string,
  readFailed: (message: string) => void = () => {},
  copySaved: () => void = () => {},
) {
  const chapters = ref<Chapter[]>(emptyChapters())
  const versions = ref<CopyVersion[]>([])
  const current = ref<number | null>(null)
  const copy = ref('')

  function reset(): void {
    chapters.value = emptyChapters()
    versions.value = []
    current.value = null
    copy.value = ''
  }

  async function loadChapters(): Promise<void> {
    const code = projectCode()
    if (!code) return
    const list = await listChapters(code)
    if (!list) return
    const slots = emptyChapters()
    for (const c of list) {
      const i = typeof c.chapter_index === 'number' ? c.chapter_index : -1
      if (i < 0 || i > 4) continue
      slots[i] = { title: text(c.title), summary: text(c.summary), script: text(c.script), language: text(c.language) }
    }
    chapters.value = slots
    copy.value = slots[0].summary
  }

  // Chapter 0 gets the current copy; failures are ignored.
  async function saveCopyToChapter(): Promise<void> {
    const code = projectCode()
    if (!code) return
    const fields: Rec = { chapter_index: 0, summary: copy.value }
    if (chapters.value[0].title) fields.title = chapters.value[0].title
    chapters.value[0].summary = copy.value
    if (await saveChapter(code, fields as { chapter_index: number })) copySaved()
  }

  function currentVersion(): CopyVersion | null {
    return current.value === null ? null : versions.value[current.value] ?? null
  }

  // Answers the loaded list's growth: true when a version was added since the previous load.
  async function reloadVersions(): Promise<boolean> {
    const dir = projectDir()
    if (!dir) return false
    const read = await readStore('LoadCopywritingVersions', dir)
    if (!read.ok) readFailed(readFailedText('读取文案版本失败', read.error))
    const r = read.ok ? read.answer : null
    if (r?.success !== true) return false
    const list = Array.isArray(r.versions) ? (r.versions as CopyVersion[]) : []
    const before = versions.value.length
    versions.value = list
    const prev = copy.value.trim()
    if (list.length > 0 && (current.value === null || (before > 0 && list.length > before))) {
      current.value = list.length - 1
      copy.value = text(list[list.length - 1].content)
      if (copy.value.trim() !== prev) await saveCopyToChapter()
      return before > 0 && list.length > before
    }
    if (current.value !== null && current.value >= list.length) current.value = list.length > 0 ? list.length - 1 : null
    return false
  }

  async function saveVersion(content: string, chatJson: string): Promise<SaveOutcome> {
    const dir = projectDir()
    if (!dir) return { ok: false, error: '缺少项目目录' }
    try {
      const language = await detectLanguage(content)
      const r = parseJson<Rec>(await callApp('SaveCopywritingVersion', dir, content, chatJson, language))
      if (r?.success !== true || !r.version || typeof r.version !== 'object') return { ok: false, error: text(r?.error) || '未知错误' }
      const v = r.version as CopyVersion
      versions.value = [...versions.value, v]
      return { ok: true, version: v }
    } catch (e) {
      return { ok: false, error: errorText(e) }
    }
  }

  async function updateVersionChat(chatJson: string, index: number | null = current.value): Promise<void> {
    const dir = projectDir()
    if (!dir || index === null || index < 0) return
    try {
      await callApp('UpdateCopywritingVersionChat', dir, index, chatJson)
      const v = versions.value[index]
      const parsed = parseJson<Rec>(chatJson)
      if (v && parsed) {
        v.chatMessages = parsed.chatMessages
        v.conversationHistory = parsed.conversationHistory
      }
    } catch {
      // best effort
    }
  }

  async function updateContent(index: number, content: string): Promise<{ ok: boolean; error?: string; thrown?: boolean }> {
    try {
      const r = parseJson<Rec>(await callApp('UpdateCopywritingVersionContent', projectDir(), index, content))
      if (r?.success !== true) return { ok: false, error: text(r?.error) || '保存失败' }
      const list = [...versions.value]
      list[index] = r.version && typeof r.version === 'object' ? (r.version as CopyVersion) : { ...list[index], content }
      versions.value = list
      if (index === current.value) {
        copy.value = content
        await saveCopyToChapter()
      }
      return { ok: true }
    } catch {
      return { ok: false, thrown: true }
    }
  }

  async function deleteVersion(index: number): Promise<{ ok: boolean; message?: string }> {
    try {
      const r = parseJson<Rec>(await callApp('DeleteCopywritingVersion', projectDir(), index))
      if (r?.success !== true) return { ok: false, message: `删除版本失败：${text(r?.error) || '未知错误'}` }
      const list = [...versions.value]
      list.splice(index, 1)
      versions.value = list
      if (current.value === index) {
        current.value = list.length > 0 ? list.length - 1 : null
        copy.value = list.length > 0 ? text(list[list.length - 1].content) : ''
        await saveCopyToChapter()
      } else if (current.value !== null && current.value > index) {
        current.value -= 1
      }
      return { ok: true }
    } catch (e) {
      return { ok: false, message: `删除版本异常：${errorText(e)}` }
    }
  }

  return { chapters, versions, current, copy, reset, loadChapters, saveCopyToChapter, currentVersion, reloadVersions, saveVersion, updateVersionChat, updateContent, deleteVersion }
}
