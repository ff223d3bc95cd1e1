// Merged entries (from several picked shots or from selected entries), deletion of entries and
// sub-shots, reordering by dragging, and highlight marks with their dialogue subtitles.
import { ref } from 'vue'
import { callApp } from '../../bridge'
import { errorText } from '../../shell/answers'
import { chainAudioFiles, type ChainTempStyle } from '../../speech/script/chainAudio'
import { newClipId } from '../ai/scriptItems'
import type { PickerShot } from '../shots/shotPicker'
import { listChapters, saveChapter, updateChapterItem } from './chapterApi'
import { withChapterQueue } from './chapterQueue'
import { isMerged } from './entryEditing'
import { fillHighlightSubtitles, type DialogueSource } from './highlightLines'
import { collectMerge, mergedEntry, mergedItem, mergeSet, mergeWrites, moveIndex, reorderWrites, storedSubShot, subShotsOf, type ChapterWrite } from './mergeModel'
import { parseScriptTime } from './scriptTime'
import type { ScriptScreenContext } from './screenContext'
import { chapterIndexOf, isMusic, renumber, scriptItemsOf, type ScriptItem, type SubShot, type TimelineEntry } from './timelineModel'
import type { EntryEditing } from './useEntryEditing'
import { writeFailureText } from './useInsertReplace'

type Rec = Record<string, unknown>

export interface MergeDeps {
  ctx: ScriptScreenContext
  editing: EntryEditing
  confirm: (message: string, title: string, options: Rec) => Promise<boolean>
  dialogue: DialogueSource
  // the selected version's language ('' when none is selected)
  versionLanguage?: () => string
  deleteMusicEntry?: (entry: TimelineEntry) => Promise<boolean>
  // the preview lets go of an entry's narration (before it is deleted or re-chained)
  stopNarration?: (entry: TimelineEntry) => void
  playEntry?: (index: number) => void
  translate?: Parameters<typeof fillHighlightSubtitles>[4]
}

const DANGER = { variant: 'danger' }
const REORDER_BUSY = '生成流程进行中，请等待完成后再调整顺序'
const REORDER_GONE = '拖动的分镜已不在时间线中，顺序未改变'

async function deleteAudio(dir: string, name: string): Promise<void> {
  if (!dir || !name) return
  try {
    await callApp('DeleteAudioFile', dir, name)
  } catch {
    // a leftover file never blocks a deletion
  }
}

function subFromShot(p: PickerShot): SubShot {
  const s = p as unknown as Rec
  const start = typeof s.start_time === 'string' ? s.start_time : ''
  const end = typeof s.end_time === 'string' ? s.end_time : ''
  const sec = (v: unknown, t: string) => (typeof v === 'number' && Number.isFinite(v) ? v : parseScriptTime(t))
  return { shot_id: String(s.shot_id ?? ''), start, end, startSec: sec(s.start_sec, start), endSec: sec(s.end_sec, end), audio: '', text: '', highlight: 'false' }
}

export function useMergeDelete(d: MergeDeps) {
  const { ctx, editing } = d
  const translating = ref('') // clip id whose lines are being translated

  function refuseBusy(text: string): boolean {
    if (!ctx.busy.value) return false
    ctx.showNotice('warn', text)
    return true
  }

  // Chains narration files in order; '' with no files, the one file itself, else the chain.
  async function chained(audios: string[], id: string, style: ChainTempStyle, errors: { failed: (k: number, e: string) => string; thrown: (m: string) => string }): Promise<string | null> {
    const dir = await ctx.projectDir()
    if (audios.length === 0) return ''
    if (audios.length === 1 || !dir) return audios[0]
    try {
      const r = await chainAudioFiles(dir, audios, id, style)
      if (r.ok) return r.name
      ctx.showNotice('error', errors.failed(r.step, r.error))
    } catch (e) {
      ctx.showNotice('error', errors.thrown(errorText(e)))
    }
    return null
  }

  function selectByClip(clipId: string, fallback: number): void {
    const at = ctx.timeline.value.findIndex((e) => e.clip_id === clipId)
    editing.loadPanel(null)
    ctx.select(at >= 0 ? at : Math.min(fallback, ctx.timeline.value.length - 1))
    editing.loadPanel(ctx.timeline.value[ctx.selectedIndex.value] ?? null)
  }

  async function writeChapters(code: string, writes: ChapterWrite[]): Promise<boolean> {
    for (const w of writes) {
      const ok = await saveChapter(code, {
        chapter_index: chapterIndexOf(w.chapter),
        title: typeof w.chapter.title === 'string' ? w.chapter.title : '',
        summary: typeof w.chapter.summary === 'string' ? w.chapter.summary : '',
        script: JSON.stringify(w.items, null, 2),
      })
      if (!ok) return false
    }
    return true
  }

  // ---- replace with several shots -----------------------------------------------------------
  async function replaceWithShots(e: TimelineEntry, picked: PickerShot[]): Promise<void> {
    try {
      if (e.chapter_index < 0) return ctx.showNotice('error', '分镜章节信息缺失，更换失败')
      const code = ctx.projectCode()
      if (!code) return ctx.showNotice('error', '缺少项目标识，更换失败')
      const n = picked.length
      const merged = isMerged(e)
      const message = merged
        ? `确定将选中的 ${n} 个分镜追加到当前合并场景吗？\n\n追加后：\n• 合并分镜的 shots 数组将追加这些子分镜\n• 新分镜的文案将拼接到顶层 text\n• 新分镜的语音将参与串联`
        : `确定将选中的 ${n} 个分镜合并到当前分镜位置吗？\n\n合并后：\n• 当前分镜变为合并分镜\n• 文案将拼接为一段\n• 语音将串联为一个文件\n• 各分镜的时间范围记录在 shots 数组中\n• 原 shot_id 字段将清空（由 shots 数组作为分镜调用凭据）`
      if (!(await d.confirm(message, '更换分镜', { ...DANGER, confirmText: '确认', cancelText: '取消' }))) return
      const existing = subShotsOf(e)
      const have = new Set(existing.map((s) => s.shot_id))
      const added = picked.map(subFromShot).filter((s) => !have.has(s.shot_id) && (have.add(s.shot_id), true))
      const all = [...existing, ...added]
      if (all.length < 2) return ctx.showNotice('warn', '可合并的有效分镜不足 2 个')
      const id = e.clip_id || newClipId()
      const audio = await chained(
        all.map((s) => s.audio).filter((a) => a !== ''),
        id,
        'tmp',
        { failed: (_k, err) => `音频串联失败: ${err}`, thrown: (m) => `音频串联异常: ${m}` },
      )
      if (audio === null) return
      const highlight = all.some((s) => s.highlight === 'true') ? 'true' : 'false'
      const item = mergedItem(id, all, e.text, audio, highlight)
      const r = await updateChapterItem(code, e, (items, index) => {
        if (index < 0) return null
        const next = [...items]
        next[index] = { ...items[index], ...item }
        return next
      })
      if (!r.ok) return ctx.showNotice('error', writeFailureText(r, '更换'))
      Object.assign(e, mergedEntry(item, e.chapter_index, e.local_index, all), { text: e.text })
      editing.loadPanel(e, 0)
      d.playEntry?.(ctx.timeline.value.indexOf(e))
      ctx.showNotice('success', merged ? `已追加 ${added.length} 个分镜到合并场景` : `已合并 ${all.length} 个分镜`)
    } catch (err) {
      ctx.showNotice('error', `更换分镜失败: ${errorText(err)}`)
    }
  }

  // ---- merge selected entries ---------------------------------------------------------------
  async function mergeSelected(): Promise<void> {
    const code = ctx.projectCode()
    if (!code) return
    if (refuseBusy('生成流程进行中，请等待完成后再合并场景')) return
    const set = mergeSet(ctx.timeline.value, ctx.selectedIndex.value, ctx.multiSelected.value)
    if (set.length < 2) return ctx.showNotice('warn', '请至少选择 2 个分镜进行合并')
    const message = `确定将选中的 ${set.length} 个分镜合并为一个场景吗？\n\n合并后：\n• 文案将拼接为一段\n• 语音将串联为一个文件\n• 各分镜的时间范围记录在 shots 数组中\n• 原 shot_id 字段将清空（由 shots 数组作为分镜调用凭据）`
    if (!(await d.confirm(message, '合并场景', { ...DANGER, confirmText: '合并', cancelText: '取消' }))) return
    try {
      const c = collectMerge(set)
      if (c.shots.length < 2) return ctx.showNotice('warn', '可合并的有效分镜不足 2 个')
      const id = newClipId()
      const audio = await chained(c.audios, id, 'step', {
        failed: (k, err) => `合并音频失败（步骤 ${k}）：${err || '未知错误'}`,
        thrown: (m) => `合并音频异常：${m}`,
      })
      if (audio === null) return
      const first = set[0]
      if (first.chapter_index < 0) return ctx.showNotice('error', '无法确定合并后分镜所属章节')
      const item = mergedItem(id, c.shots, c.text, audio, c.highlight)
      const ids = new Set(set.map((e) => e.clip_id))
      const outcome = await withChapterQueue(async () => {
        const chapters = await listChapters(code)
        if (!chapters) return '合并失败：拉取章节失败'
        const writes = mergeWrites(chapters, ids, first.chapter_index, item)
        if (!writes) return '目标章节不存在'
        return (await writeChapters(code, writes)) ? '' : '合并失败：保存章节失败'
      })
      if (outcome) {
        ctx.showNotice('error', outcome)
        if (outcome.startsWith('合并失败：保存')) await ctx.reloadTimeline()
        return
      }
      const at = ctx.timeline.value.indexOf(first)
      const list = ctx.timeline.value.filter((e) => !ids.has(e.clip_id))
      list.splice(Math.min(at, list.length), 0, mergedEntry(item, first.chapter_index, 0, c.shots))
      renumber(list)
      ctx.timeline.value = list
      ctx.multiSelected.value = new Set()
      editing.loadPanel(null)
      ctx.select(Math.min(at, list.length - 1))
      editing.loadPanel(list[ctx.selectedIndex.value] ?? null, 0)
      ctx.showNotice('success', `已合并 ${c.shots.length} 个分镜为一个场景`)
    } catch (err) {
      ctx.showNotice('error', `合并分镜失败: ${errorText(err)}`)
    }
  }

  // ---- deleting -----------------------------------------------------------------------------
  // The audio goes only once the chapter without the item is stored: a refused save must not
  // leave the stored item naming a deleted file.
  async function deleteEntry(i: number): Promise<boolean> {
    const e = ctx.timeline.value[i]
    if (!e) return false
    if (isMusic(e)) return (await d.deleteMusicEntry?.(e)) ?? false
    const code = ctx.projectCode()
    if (e.chapter_index < 0 || !code) return false
    if (refuseBusy('生成流程进行中，请等待完成后再删除分镜')) return false
    const ok = await d.confirm('确定删除该分镜吗？删除后不可恢复，且其语音文件将一并删除。', '删除分镜', { ...DANGER, confirmText: '删除', cancelText: '取消' })
    if (!ok) return false
    try {
      if (i === ctx.selectedIndex.value) d.stopNarration?.(e)
      const r = await updateChapterItem(code, e, (items, index) => (index < 0 ? null : items.filter((_, k) => k !== index)))
      if (!r.ok) {
        if (r.failure === 'change') ctx.showNotice('warn', '分镜数据不存在，可能已被删除')
        else ctx.showNotice('error', r.failure === 'chapter' ? '章节不存在，删除失败' : '删除失败，请重试')
        return false
      }
      if (typeof e.audio === 'string' && e.audio) await deleteAudio(await ctx.projectDir(), e.audio)
      const at = ctx.timeline.value.indexOf(e)
      const sel = ctx.selectedIndex.value
      const selEntry = ctx.timeline.value[sel]
      const list = ctx.timeline.value.filter((x) => x !== e)
      renumber(list)
      ctx.timeline.value = list
      editing.loadPanel(null)
      if (list.length === 0) ctx.select(-1)
      else if (sel === at) ctx.select(Math.min(at, list.length - 1))
      else ctx.select(list.indexOf(selEntry))
      editing.loadPanel(ctx.timeline.value[ctx.selectedIndex.value] ?? null)
      ctx.showNotice('success', '分镜已删除')
      return true
    } catch (err) {
      ctx.showNotice('error', `删除分镜失败: ${errorText(err)}`)
      return false
    }
  }

  // By clip id: each single deletion moves the indices of the others.
  async function deleteBatch(): Promise<void> {
    const set = mergeSet(ctx.timeline.value, ctx.selectedIndex.value, ctx.multiSelected.value)
    if (set.length === 0) return ctx.showNotice('warn', '请先选择要删除的分镜')
    if (refuseBusy('生成流程进行中，请等待完成后再删除')) return
    const ok = await d.confirm(`确定删除选中的 ${set.length} 个分镜吗？\n\n删除后不可恢复，且其语音文件将一并删除。`, '批量删除分镜', { ...DANGER, confirmText: '删除', cancelText: '取消' })
    if (!ok) return
    for (const e of [...set].reverse()) {
      const at = ctx.timeline.value.indexOf(e)
      if (at >= 0) await deleteEntry(at)
    }
    ctx.multiSelected.value = new Set()
  }

  async function deleteSubShot(k: number): Promise<void> {
    const i = ctx.selectedIndex.value
    const e = ctx.timeline.value[i]
    if (!e || !isMerged(e)) return
    if (e.chapter_index < 0) return ctx.showNotice('error', '分镜章节信息缺失，删除失败')
    const code = ctx.projectCode()
    if (!code) return ctx.showNotice('error', '缺少项目标识，删除失败')
    if (refuseBusy('生成流程进行中，请等待完成后再删除')) return
    if (e.shots!.length <= 1) {
      await deleteEntry(i)
      return
    }
    const ok = await d.confirm(
      `确定删除第 ${k + 1} 个子分镜吗？\n\n删除后不可恢复。该子分镜的语音文件将一并删除。\n注意：合并文案（顶层 text）保留不变，如需调整请手动编辑。`,
      '删除子分镜',
      { ...DANGER, confirmText: '删除', cancelText: '取消' },
    )
    if (!ok) return
    try {
      const chapters = await listChapters(code)
      if (!chapters) return ctx.showNotice('error', '拉取章节失败，删除失败')
      const chapter = chapters.find((c) => chapterIndexOf(c) === e.chapter_index)
      if (!chapter) return ctx.showNotice('error', '章节不存在，删除失败')
      const items = scriptItemsOf(chapter.script)
      const stored = items.find((it) => it && String(it.clip_id ?? '') === e.clip_id)
      if (!stored || !Array.isArray(stored.shots)) return ctx.showNotice('error', '分镜数据不存在，删除失败')
      const shots = (stored.shots as Rec[]).map((s) => ({ ...s }))
      const [removed] = shots.splice(Math.min(k, shots.length - 1), 1)
      const id = e.clip_id || newClipId()
      let item: ScriptItem
      if (shots.length === 1) {
        const s = shots[0]
        item = { ...stored, clip_id: id, shot_id: String(s.shot_id ?? ''), audio: s.audio ?? '', start: s.start ?? '', end: s.end ?? '', highlight: s.highlight ?? 'false', text: stored.text || e.text, warning: false, type: 'video' }
        delete item.shots
      } else {
        const audios = shots.map((s) => (typeof s.audio === 'string' ? s.audio : '')).filter((a) => a !== '')
        const audio = await chained(audios, id, 'tmp', { failed: (_k, err) => `音频串联失败: ${err}`, thrown: (m) => `音频串联异常: ${m}` })
        if (audio === null) return
        item = {
          ...stored,
          clip_id: id,
          shot_id: '',
          shots,
          audio,
          start: shots[0].start ?? '',
          end: shots[shots.length - 1].end ?? '',
          highlight: shots.some((s) => s.highlight === 'true') ? 'true' : 'false',
          warning: false,
          type: 'video',
        }
      }
      const r = await updateChapterItem(code, e, (list, index) => {
        if (index < 0) return null
        const next = [...list]
        next[index] = item
        return next
      })
      if (!r.ok) return ctx.showNotice('error', '删除失败，请重试')
      const gone = typeof removed.audio === 'string' ? removed.audio : ''
      const stillUsed = shots.some((s) => s.audio === gone) || (shots.length === 1 && item.audio === gone)
      if (gone && !stillUsed) await deleteAudio(await ctx.projectDir(), gone)
      d.stopNarration?.(e)
      const fresh = mergedEntry(item, e.chapter_index, e.local_index, [])
      const subShots = Array.isArray(item.shots) ? (item.shots as Rec[]).map((s) => ({ ...s, startSec: parseScriptTime(s.start), endSec: parseScriptTime(s.end), text: '' }) as unknown as SubShot) : null
      Object.assign(e, { ...fresh, shot_id: String(item.shot_id ?? ''), shots: subShots, startSec: parseScriptTime(item.start), endSec: parseScriptTime(item.end) })
      editing.loadPanel(e, subShots ? Math.min(k, subShots.length - 1) : 0)
      ctx.showNotice('success', subShots ? `子分镜已删除，剩余 ${subShots.length} 个` : '子分镜已删除，分镜已降级为普通分镜')
    } catch (err) {
      ctx.showNotice('error', `删除子分镜失败: ${errorText(err)}`)
    }
  }

  // ---- reordering ---------------------------------------------------------------------------
  // A drag refused at its start: regeneration or batch dubbing runs.
  function refuseReorder(): void {
    refuseBusy(REORDER_BUSY)
  }

  async function dropEntry(from: number, target: number, below: boolean): Promise<void> {
    if (refuseBusy(REORDER_BUSY)) return
    if (from < 0 || from >= ctx.timeline.value.length) return ctx.showNotice('warn', REORDER_GONE)
    const to = moveIndex(ctx.timeline.value, from, target, below)
    if (to === from) return
    const list = [...ctx.timeline.value]
    const sel = list[ctx.selectedIndex.value]
    const [moved] = list.splice(from, 1)
    list.splice(to, 0, moved)
    renumber(list)
    ctx.timeline.value = list
    if (sel) ctx.select(list.indexOf(sel))
    const code = ctx.projectCode()
    if (!code) return
    try {
      const outcome = await withChapterQueue(async () => {
        const chapters = await listChapters(code)
        if (!chapters) return '保存顺序失败：拉取章节失败'
        return (await writeChapters(code, reorderWrites(chapters, list))) ? '' : '保存顺序失败，请重试'
      })
      if (!outcome) return ctx.showNotice('success', '分镜顺序已保存')
      ctx.showNotice('error', outcome)
      await ctx.reloadTimeline()
    } catch (err) {
      ctx.showNotice('error', `保存顺序失败: ${errorText(err)}`)
      await ctx.reloadTimeline()
    }
  }

  // ---- highlights ---------------------------------------------------------------------------
  function languageFromChapters(): string {
    const v = d.versionLanguage?.() ?? ''
    if (v) return v
    const used = new Set(ctx.timeline.value.map((e) => e.chapter_index))
    const langs = ctx.lastChapters.value.map((c) => ({ used: used.has(chapterIndexOf(c)), lang: typeof c.language === 'string' ? c.language : '' }))
    return langs.find((l) => l.used && l.lang)?.lang ?? langs.find((l) => l.lang)?.lang ?? ''
  }

  async function toggleHighlight(i: number): Promise<void> {
    const e = ctx.timeline.value[i]
    const code = ctx.projectCode()
    if (!e || e.chapter_index < 0 || !code) return
    const value = e.highlight === 'true' ? 'false' : 'true'
    ctx.saving.value = true
    try {
      // the lines are worked out before the write: the write itself must not wait on a stream
      const scratch: ScriptItem = { text: e.text, subtitle: e.subtitle }
      let filled = false
      if (value === 'true') {
        translating.value = e.clip_id
        try {
          filled = await fillHighlightSubtitles(scratch, { start: e.startSec, end: e.endSec }, languageFromChapters(), d.dialogue, d.translate)
        } finally {
          translating.value = ''
        }
      }
      const r = await updateChapterItem(code, e, (items, index) => {
        const next = [...items]
        if (index < 0) {
          next.push({ clip_id: e.clip_id, shot_id: e.shot_id, text: '', highlight: value })
          return next
        }
        const it: ScriptItem = { ...items[index], clip_id: e.clip_id, shot_id: e.shot_id, highlight: value }
        if (value === 'false') delete it.subtitle
        else if (filled) {
          if (scratch.subtitle === undefined) delete it.subtitle
          else it.subtitle = scratch.subtitle
        }
        next[index] = it
        return next
      })
      if (!r.ok) return
      const clip = e.clip_id
      await ctx.reloadTimeline()
      selectByClip(clip, i)
    } finally {
      ctx.saving.value = false
    }
  }

  // After a regeneration: every stored highlight item without lines gets them.
  async function fillAllHighlights(): Promise<void> {
    const code = ctx.projectCode()
    if (!code || !ctx.timeline.value.some((e) => e.highlight === 'true')) return
    const byClip = new Map(ctx.timeline.value.map((e) => [e.clip_id, e]))
    const language = languageFromChapters()
    const changed = await withChapterQueue(async () => {
      const chapters = await listChapters(code)
      if (!chapters) return false
      let any = false
      for (const ch of chapters) {
        let items: unknown
        try {
          items = JSON.parse(String(ch.script ?? ''))
        } catch {
          continue
        }
        if (!Array.isArray(items)) continue
        let touched = false
        for (const it of items as ScriptItem[]) {
          const e = it && byClip.get(String(it.clip_id ?? ''))
          if (!e || it.highlight !== 'true' || (Array.isArray(it.subtitle) && it.subtitle.length > 0)) continue
          try {
            const before = JSON.stringify(it.subtitle)
            if ((await fillHighlightSubtitles(it, { start: e.startSec, end: e.endSec }, language, d.dialogue, d.translate)) && JSON.stringify(it.subtitle) !== before) touched = true
          } catch {
            // this item stays as it was
          }
        }
        if (touched) {
          any = true
          await writeChapters(code, [{ chapter: ch, items: items as ScriptItem[] }])
        }
      }
      return any
    })
    if (changed) await ctx.reloadTimeline()
  }

  // The sub-shot list of a merged entry: drag to reorder (re-chains the narration).
  async function dropSubShot(from: number, target: number, below: boolean): Promise<void> {
    const e = editing.selected()
    const code = ctx.projectCode()
    if (!e || !isMerged(e) || !code || from === target) return
    try {
      const order = [...e.shots!]
      const [moved] = order.splice(from, 1)
      order.splice(moveIndex(e.shots!, from, target, below), 0, moved)
      const audio = await chained(order.map((s) => s.audio).filter((a) => a !== ''), e.clip_id || newClipId(), 'tmp', {
        failed: (_k, err) => `音频串联失败: ${err}`,
        thrown: (m) => `音频串联异常: ${m}`,
      })
      if (audio === null) return
      const fields = {
        shots: order.map(storedSubShot),
        audio,
        start: order[0].start,
        end: order[order.length - 1].end,
        highlight: order.some((s) => s.highlight === 'true') ? 'true' : 'false',
        warning: false,
        type: 'video',
      }
      const r = await updateChapterItem(code, e, (items, index) => {
        if (index < 0) return null
        const next = [...items]
        next[index] = { ...items[index], ...fields }
        return next
      })
      if (!r.ok) return ctx.showNotice('error', writeFailureText(r, '排序保存'))
      d.stopNarration?.(e)
      Object.assign(e, mergedEntry({ ...e, ...fields }, e.chapter_index, e.local_index, order), { text: e.text })
      editing.loadPanel(e, order.indexOf(moved))
      ctx.showNotice('success', '子分镜顺序已更新')
    } catch (err) {
      ctx.showNotice('error', `子分镜排序失败: ${errorText(err)}`)
    }
  }

  return { translating, replaceWithShots, mergeSelected, deleteEntry, deleteBatch, deleteSubShot, refuseReorder, dropEntry, dropSubShot, toggleHighlight, fillAllHighlights }
}

export type MergeDelete = ReturnType<typeof useMergeDelete>
