// Music entries of the script screen: inserting one from the library, the automatic choice after
// a regeneration, replacing its music, its volume, deleting it and the address it plays from.
import { callApp } from '../../bridge'
import { errorText, numberOf, parseJson, textOf } from '../../shell/answers'
import { addDebugLog } from '../../ui/debugLog'
import { newClipId } from '../../writing/ai/scriptItems'
import { listChapters, saveChapter } from '../../writing/script/chapterApi'
import { withChapterQueue } from '../../writing/script/chapterQueue'
import type { ScriptScreenContext } from '../../writing/script/screenContext'
import { chapterIndexOf, entryOf, isMusic, renumber, scriptItemsOf, type ScriptItem, type TimelineEntry } from '../../writing/script/timelineModel'
import { audioPathOf, voiceRequest, withClock, type Rec } from '../voiceApi'
import { parseVolume, type Material } from './musicModel'

export interface InsertBgmAnswer {
  done: boolean
  inserted?: boolean
  reason?: string
}

export const VOLUME_SAVE_MS = 600

type Ensured = { ok: true; audio: string } | { ok: false; missing: boolean; error: string }

async function ensureBgm(dir: string, m: Material, clipId: string): Promise<Ensured> {
  try {
    const r = parseJson<Rec>(await callApp('EnsureBgmInProject', dir, textOf(m.audio_url), Math.trunc(numberOf(m.id)), textOf(m.ext) || 'mp3', clipId))
    if (r?.success === true && typeof r.audio === 'string' && r.audio) return { ok: true, audio: r.audio }
    return { ok: false, missing: false, error: textOf(r?.error) }
  } catch (e) {
    const m = errorText(e)
    return { ok: false, missing: /no such operation/.test(m), error: m }
  }
}

function musicItem(clipId: string, m: Material, audio: string): ScriptItem {
  return { clip_id: clipId, type: 'bgm', name: textOf(m.name), audio, volume: 30 }
}

export async function loadLibrary(query = 'page=1&pageSize=200'): Promise<Material[] | null> {
  const r = await voiceRequest('GET', `/desktop/voice-material/list?${query}`)
  return r.ok && Array.isArray(r.data?.list) ? (r.data.list as Material[]) : r.ok ? [] : null
}

export async function loadTags(): Promise<Record<string, string[]>> {
  const r = await voiceRequest('GET', '/desktop/voice-material/tags')
  if (!r.ok) throw new Error(r.message || '请求失败')
  const t = (r.data?.tags ?? {}) as Rec
  const list = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [])
  return { style: list(t.style), emotion: list(t.emotion), instrument: list(t.instrument) }
}

export function useMusic(ctx: ScriptScreenContext) {
  const pending = new Map<string, { entry: TimelineEntry; timer: ReturnType<typeof setTimeout> }>()

  async function insertAutoBgmToFront(material: Material): Promise<InsertBgmAnswer> {
    const code = ctx.projectCode()
    if (!code) return { done: false, reason: 'no_project' }
    if (ctx.batchDubbing.value || ctx.aligning.value || ctx.regenerating.value) return { done: false, reason: 'busy' }
    try {
      const chapters = await listChapters(code)
      if (!chapters) return { done: false, reason: 'list_fail' }
      const withScript = chapters.filter((c) => scriptItemsOf(c.script).length > 0).sort((a, b) => chapterIndexOf(a) - chapterIndexOf(b))
      const chapter = withScript[0]
      if (!chapter) return { done: false, reason: 'no_script' }
      if (scriptItemsOf(chapter.script)[0]?.type === 'bgm') return { done: true, inserted: false }
      const clipId = newClipId()
      const dir = await ctx.projectDir()
      if (!dir) return { done: false, reason: 'no_dir' }
      const got = await ensureBgm(dir, material, clipId)
      if (!got.ok) return { done: false, reason: got.missing ? 'missing_native:EnsureBgmInProject' : 'download_fail' }
      const index = chapterIndexOf(chapter)
      const item = musicItem(clipId, material, got.audio)
      const saved = await withChapterQueue(async () => {
        // read again inside the queue: a write may have landed since
        const now = (await listChapters(code))?.find((c) => chapterIndexOf(c) === index)
        if (!now) return false
        const items = scriptItemsOf(now.script)
        if (items[0]?.type === 'bgm') return 'present' as const
        items.unshift(item)
        return saveChapter(code, { chapter_index: index, title: textOf(now.title), summary: textOf(now.summary), script: JSON.stringify(items, null, 2) })
      })
      if (saved === 'present') return { done: true, inserted: false }
      if (!saved) return { done: false, reason: 'save_fail' }
      const tl = ctx.timeline.value
      if (tl.length > 0) {
        tl.unshift(entryOf(item, index, 0))
        if (ctx.selectedIndex.value >= 0) ctx.selectedIndex.value += 1
        renumber(tl)
      }
      ctx.showNotice('success', '配乐已生成并插入到场景列表最前')
      return { done: true, inserted: true }
    } catch (e) {
      return { done: false, reason: `error: ${errorText(e)}` }
    }
  }

  // Inserts `material` right before the entry at `anchorIndex`; the new entry is answered.
  async function insertBgmBefore(anchorIndex: number, material: Material): Promise<TimelineEntry | null> {
    const anchor = ctx.timeline.value[anchorIndex]
    if (!anchor || isMusic(anchor)) return null
    if (typeof anchor.chapter_index !== 'number' || anchor.chapter_index < 0) return fail('分镜章节信息缺失，插入失败')
    const code = ctx.projectCode()
    if (!code) return fail('缺少项目标识，插入失败')
    try {
      const clipId = newClipId()
      let item: ScriptItem | null = null
      const outcome = await withChapterQueue(async (): Promise<string> => {
        const chapters = await listChapters(code)
        if (!chapters) return '拉取章节失败，插入失败'
        const ch = chapters.find((c) => chapterIndexOf(c) === anchor.chapter_index)
        if (!ch) return '章节不存在，插入失败'
        const items = scriptItemsOf(ch.script)
        const at = items.findIndex((it) => textOf(it?.clip_id) === anchor.clip_id)
        const pos = at >= 0 ? at : items.findIndex((it) => anchor.shot_id !== '' && textOf(it?.shot_id) === anchor.shot_id)
        if (pos < 0) return '分镜数据不存在，插入失败'
        const dir = await ctx.projectDir()
        if (!dir) return '获取项目目录失败，插入失败'
        const got = await ensureBgm(dir, material, clipId)
        if (!got.ok) return got.missing ? '当前版本不支持下载 BGM（缺少 EnsureBgmInProject）' : got.error || '下载 BGM 失败'
        item = musicItem(clipId, material, got.audio)
        items.splice(pos, 0, item)
        const ok = await saveChapter(code, { chapter_index: anchor.chapter_index, title: textOf(ch.title), summary: textOf(ch.summary), script: JSON.stringify(items, null, 2) })
        return ok ? '' : '插入失败，请重试'
      })
      if (outcome || !item) return fail(outcome || '插入失败，请重试')
      const entry = entryOf(item, anchor.chapter_index, anchor.local_index)
      ctx.timeline.value.splice(anchorIndex, 0, entry)
      renumber(ctx.timeline.value)
      ctx.select(anchorIndex)
      ctx.showNotice('success', 'BGM 分镜已插入')
      return entry
    } catch (e) {
      return fail(`插入 BGM 失败: ${errorText(e)}`)
    }
  }

  function fail(text: string): null {
    ctx.showNotice('error', text)
    return null
  }

  async function replaceMusic(entry: TimelineEntry, material: Material): Promise<boolean> {
    if (!isMusic(entry)) return false
    try {
      const dir = await ctx.projectDir()
      if (!dir) return !!fail('获取项目目录失败')
      const got = await ensureBgm(dir, material, entry.clip_id)
      if (!got.ok) return !!fail(got.missing ? '当前版本不支持下载 BGM（缺少 EnsureBgmInProject）' : got.error || '下载 BGM 失败')
      entry.name = textOf(material.name)
      entry.audio = got.audio
      if (textOf(material.audio_url)) entry.audio_url = textOf(material.audio_url)
      await saveMusicFields(entry)
      ctx.showNotice('success', 'BGM 已更新')
      return true
    } catch (e) {
      return !!fail(`更新 BGM 失败: ${errorText(e)}`)
    }
  }

  // The music item with exactly this clip id, in the first chapter holding it, takes the fields.
  async function saveMusicFields(entry: TimelineEntry): Promise<void> {
    const code = ctx.projectCode()
    if (!code) return
    const ok = await withChapterQueue(async () => {
      const chapters = await listChapters(code)
      if (!chapters) return false
      for (const ch of chapters) {
        const items = Array.isArray(ch.script) ? (ch.script as ScriptItem[]) : scriptItemsOf(ch.script)
        const item = items.find((it) => it && it.clip_id === entry.clip_id)
        if (!item) continue
        item.name = entry.name
        item.audio = entry.audio
        item.volume = typeof entry.volume === 'number' ? entry.volume : 0
        if (entry.audio_url) item.audio_url = entry.audio_url
        return saveChapter(code, { chapter_index: chapterIndexOf(ch), script: JSON.stringify(items, null, 2) })
      }
      return false
    }).catch(() => false)
    if (!ok) addDebugLog('warn', '[BGM] 持久化分镜字段失败')
  }

  // The entry takes the volume at once; the save follows 600 ms after the last change.
  function setVolume(entry: TimelineEntry, v: unknown): number {
    const vol = parseVolume(v)
    entry.volume = vol
    const was = pending.get(entry.clip_id)
    if (was) clearTimeout(was.timer)
    const timer = setTimeout(() => {
      pending.delete(entry.clip_id)
      void saveMusicFields(entry)
    }, VOLUME_SAVE_MS)
    pending.set(entry.clip_id, { entry, timer })
    return vol
  }

  // A pending volume save goes out now (selection change, unmount) rather than being lost.
  function flushVolume(): Promise<void>[] {
    const out: Promise<void>[] = []
    for (const [id, p] of pending) {
      clearTimeout(p.timer)
      pending.delete(id)
      out.push(saveMusicFields(p.entry))
    }
    return out
  }

  async function deleteMusicEntry(entry: TimelineEntry, confirm: (m: string, t: string) => Promise<boolean>): Promise<boolean> {
    const code = ctx.projectCode()
    if (typeof entry.chapter_index !== 'number' || entry.chapter_index < 0 || !code) return false
    if (ctx.regenerating.value || ctx.batchDubbing.value) {
      ctx.showNotice('warn', '生成流程进行中，请等待完成后再删除')
      return false
    }
    if (!(await confirm('确定删除该 BGM 分镜吗？删除后不可恢复。', '删除 BGM 分镜'))) return false
    try {
      const outcome = await withChapterQueue(async (): Promise<[string, 'error' | 'warn'] | null> => {
        const chapters = await listChapters(code)
        if (!chapters) return ['删除失败，请重试', 'error']
        const ch = chapters.find((c) => chapterIndexOf(c) === entry.chapter_index)
        if (!ch) return ['章节不存在，删除失败', 'error']
        const items = scriptItemsOf(ch.script)
        const at = items.findIndex((it) => it && it.clip_id === entry.clip_id)
        if (at < 0) return ['分镜数据不存在，可能已被删除', 'warn']
        items.splice(at, 1)
        const ok = await saveChapter(code, { chapter_index: entry.chapter_index, title: textOf(ch.title), summary: textOf(ch.summary), script: JSON.stringify(items, null, 2) })
        return ok ? null : ['删除失败，请重试', 'error']
      })
      if (outcome) {
        ctx.showNotice(outcome[1], outcome[0])
        return false
      }
      const tl = ctx.timeline.value
      const i = tl.indexOf(entry)
      if (i >= 0) {
        tl.splice(i, 1)
        renumber(tl)
        const sel = ctx.selectedIndex.value
        if (sel === i) ctx.select(Math.min(i, tl.length - 1))
        else if (sel > i) ctx.select(sel - 1)
      }
      ctx.showNotice('success', 'BGM 分镜已删除')
      return true
    } catch (e) {
      ctx.showNotice('error', `删除 BGM 失败: ${errorText(e)}`)
      return false
    }
  }

  async function musicAddress(entry: TimelineEntry): Promise<string> {
    const audio = typeof entry.audio === 'string' ? entry.audio : ''
    if (audio.startsWith('bgm_')) {
      const dir = await ctx.projectDir()
      if (dir) {
        try {
          const url = String((await callApp('GetOriginalVideoURL', audioPathOf(dir, audio))) ?? '')
          if (url) return withClock(url)
        } catch {
          // fall back to the library's address
        }
      }
    }
    if (typeof entry.audio_url === 'string' && entry.audio_url) return entry.audio_url
    if (!audio) return ''
    const list = await loadLibrary(`name=${encodeURIComponent(audio)}&pageSize=50`)
    const hit = list?.find((m) => m.name === audio)
    if (hit && textOf(hit.audio_url)) {
      const url = textOf(hit.audio_url)
      entry.audio_url = url
      return url
    }
    return ''
  }

  // After a regeneration that ended without failure: the back end picks one material and it goes
  // first. Nothing here blocks the regeneration's end.
  async function autoBgmAfterRegeneration(): Promise<void> {
    const log = (m: string) => addDebugLog('info', `[自动配乐] ${m}`)
    try {
      const first = ctx.timeline.value[0]
      if (first && isMusic(first)) {
        log('场景列表最前已有 BGM，跳过自动配乐')
        return
      }
      const r = await voiceRequest('POST', '/desktop/voice-material/selectAutoBgm', { project_code: ctx.projectCode() })
      const material = r.data?.material
      if (!r.ok || !material || typeof material !== 'object') {
        throw new Error(textOf(r.body?.msg) || r.message || '自动配乐挑选失败')
      }
      const m = material as Material
      log(`AI 已选定配乐「${textOf(m.name)}」（id=${textOf(m.id)}），插入场景列表最前`)
      const a = await insertAutoBgmToFront(m)
      if (a.done) {
        ctx.showNotice('success', a.inserted ? '已自动设置配乐' : '场景列表已有配乐，无需重复插入')
        log(a.inserted ? '配乐已插入场景列表最前' : '场景列表已有配乐，无需重复插入')
      } else {
        log(`插入未完成（${a.reason ?? ''}），可稍后手动插入`)
      }
    } catch (e) {
      log(`执行失败（不阻断）: ${errorText(e)}`)
    }
  }

  return { autoBgmAfterRegeneration, insertAutoBgmToFront, insertBgmBefore, replaceMusic, saveMusicFields, setVolume, flushVolume, deleteMusicEntry, musicAddress }
}
