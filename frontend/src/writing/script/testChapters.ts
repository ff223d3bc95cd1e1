// Test helper: the back end's chapter store behind a fake fetch, as the script screens use it.
import { envelope, installFakeFetch, refusal, type Route } from '../../testing/fakeBackend'

export type StoredChapter = { chapter_index: number; title?: string; summary?: string; script?: string; [k: string]: unknown }

export function installChapterStore(initial: StoredChapter[] = [], more: Record<string, Route | Route[]> = {}) {
  let chapters: StoredChapter[] = initial.map((c) => ({ ...c }))
  const failSaves = new Set<number>() // chapter indexes whose next save is refused
  const fetch = installFakeFetch({
    'GET /desktop/chapter/list': () => envelope({ chapters: chapters.map((c) => ({ ...c })) }),
    'POST /desktop/chapter/save': (req) => {
      const b = req.body as Record<string, unknown>
      const index = b.chapter_index as number
      if (failSaves.delete(index)) return refusal('保存失败')
      const { project_code: _code, ...fields } = b
      const at = chapters.findIndex((c) => c.chapter_index === index)
      if (at >= 0) chapters[at] = { ...chapters[at], ...fields } as StoredChapter
      else chapters.push(fields as StoredChapter)
      return envelope({ success: true })
    },
    'POST /desktop/chapter/clear': () => {
      chapters = chapters.map((c) => ({ ...c, script: '' }))
      return envelope(null)
    },
    'POST /desktop/chapter/detectLanguage': () => envelope({ language: '中文' }),
    ...more,
  })
  return {
    fetch,
    chapters: () => chapters,
    set: (list: StoredChapter[]) => (chapters = list.map((c) => ({ ...c }))),
    failNextSave: (index: number) => failSaves.add(index),
  }
}
