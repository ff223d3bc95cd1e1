// Fitting each voiced entry's picture to its narration: trimming, extending, or merging with the
// next entry. Chapters are read once, changed in memory and each changed one written once.
import { callApp } from '../../bridge'
import { errorText, parseJson, textOf } from '../../shell/answers'
import { addDebugLog } from '../../ui/debugLog'
import { withChapterQueue } from '../../writing/script/chapterQueue'
import { listChapters, saveChapter } from '../../writing/script/chapterApi'
import type { ScriptScreenContext } from '../../writing/script/screenContext'
import { formatScriptTime } from '../../writing/script/scriptTime'
import { chapterIndexOf, isMusic, renumber, scriptItemsOf, type ChapterRecord, type ScriptItem, type TimelineEntry } from '../../writing/script/timelineModel'
import { voiceRequest, type Rec } from '../voiceApi'
import { decideAlignment, isHighlight, isVideoEntry } from './alignPlan'
import { saveAudio } from './dubbing'
import { audioOf, setEntryAudio } from './entryAudio'
import type { Measurer } from './measure'
import { narrationId, narrationName, synthesizeNarration, usesLocal, type ProjectStyle } from './narration'

export interface AlignDeps {
  ctx: ScriptScreenContext
  measure: Measurer
  projectStyle: () => Promise<ProjectStyle>
  versionVoice: () => string
  localIds: () => Promise<Set<string>>
  alertInsufficient: (message: string) => Promise<void>
  now?: () => number
}

interface ChapterCopy {
  chapter: ChapterRecord
  items: ScriptItem[]
  modified: boolean
}

interface Shot {
  start_sec: number
  end_sec: number
  start_time: string
  end_time: string
}

const f2 = (n: number) => n.toFixed(2)
const log = (m: string) => addDebugLog('info', `【对齐画面】${m}`)

function findItem(copy: ChapterCopy | undefined, e: TimelineEntry): ScriptItem | null {
  if (!copy) return null
  const byClip = copy.items.find((it) => it && textOf(it.clip_id) !== '' && textOf(it.clip_id) === e.clip_id)
  if (byClip) return byClip
  return e.shot_id ? copy.items.find((it) => it && textOf(it.shot_id) === e.shot_id) ?? null : null
}

async function storyboard(code: string): Promise<Map<string, Shot>> {
  const out = new Map<string, Shot>()
  const r = await voiceRequest('GET', `/desktop/video/analysis/storyboardList?project_code=${encodeURIComponent(code)}`)
  const shots = r.ok && Array.isArray(r.data?.shots) ? (r.data.shots as Rec[]) : []
  for (const s of shots) {
    if (!s || s.shot_id === undefined) continue
    out.set(textOf(s.shot_id), { start_sec: Number(s.start_sec), end_sec: Number(s.end_sec), start_time: textOf(s.start_time), end_time: textOf(s.end_time) })
  }
  return out
}

export function useAlignment(d: AlignDeps) {
  const { ctx } = d
  const now = d.now ?? Date.now

  async function smartAlign(): Promise<void> {
    if (ctx.aligning.value || ctx.timeline.value.length === 0 || !ctx.projectCode()) return
    if (!ctx.timeline.value.some((e) => audioOf(e) !== '')) {
      ctx.showNotice('warn', '对齐画面基于配音时长调整，请先生成配音')
      return
    }
    ctx.aligning.value = true
    const counts = { shortened: 0, extended: 0, merged: 0, aligned: 0, skipped: 0 }
    try {
      log('开始处理...')
      const dir = await ctx.projectDir()
      if (!dir) {
        log('无法获取项目目录，终止')
        return
      }
      const code = ctx.projectCode()
      const chapters = await listChapters(code)
      if (!chapters) {
        log('拉取章节数据失败，终止')
        return
      }
      const copies = new Map<number, ChapterCopy>()
      for (const ch of chapters) copies.set(chapterIndexOf(ch), { chapter: ch, items: scriptItemsOf(ch.script), modified: false })
      const shots = await storyboard(code)
      if (!(await walk(dir, copies, shots, counts))) return
      await repairReversed(copies)
      await saveAll(code, copies)
      log(`全部完成: 缩短 ${counts.shortened}, 延长 ${counts.extended}, 合并 ${counts.merged}, 对齐 ${counts.aligned}, 跳过 ${counts.skipped}`)
    } catch (e) {
      log(`处理异常: ${errorText(e)}`)
    } finally {
      ctx.aligning.value = false
    }
  }

  function writeTimes(copies: Map<number, ChapterCopy>, e: TimelineEntry, start: number, end: number): void {
    e.startSec = start
    e.endSec = end
    e.start_time = formatScriptTime(start)
    e.end_time = formatScriptTime(end)
    const copy = copies.get(e.chapter_index)
    const item = findItem(copy, e)
    if (item && copy) {
      item.start = e.start_time
      item.end = e.end_time
      item.clip_id = e.clip_id
      copy.modified = true
    }
  }

  // false: the whole alignment ends without saving (credit exhausted)
  async function walk(dir: string, copies: Map<number, ChapterCopy>, shots: Map<string, Shot>, counts: Record<string, number>): Promise<boolean> {
    const tl = ctx.timeline.value
    for (let i = 0; i < tl.length; i++) {
      const e = tl[i]
      if (isMusic(e) || e.type === 'ad' || audioOf(e) === '') continue
      let s = e.startSec
      let en = e.endSec
      if (s === null || en === null || !Number.isFinite(s) || !Number.isFinite(en)) {
        log(`分镜 ${e.shot_id} 时间无效，跳过`)
        counts.skipped++
        continue
      }
      if (en < s) {
        const shot = shots.get(e.shot_id)
        if (shot && Number.isFinite(shot.start_sec) && Number.isFinite(shot.end_sec) && shot.end_sec > shot.start_sec) {
          log(`分镜 ${e.shot_id} 结束时间<开始时间，用原分镜覆盖: ${e.start_time}→${shot.start_time}, ${e.end_time}→${shot.end_time}`)
          writeTimes(copies, e, shot.start_sec, shot.end_sec)
          s = shot.start_sec
          en = shot.end_sec
        } else {
          log(`分镜 ${e.shot_id} 结束时间<开始时间且原分镜时间无效，跳过`)
          counts.skipped++
          continue
        }
      }
      const len = en - s
      if (len <= 0) {
        log(`分镜 ${e.shot_id} 时长<=0，跳过`)
        counts.skipped++
        continue
      }
      const voice = await d.measure(audioOf(e))
      if (!(voice > 0)) {
        log(`分镜 ${e.shot_id} 无法获取语音时长，跳过`)
        counts.skipped++
        continue
      }
      const n = tl[i + 1]
      const nextVideoStart = n && isVideoEntry(n) && n.startSec !== null && Number.isFinite(n.startSec) ? n.startSec : null
      const plan = decideAlignment({ start: s, end: en, voice, highlight: isHighlight(e.highlight), nextVideoStart, isVideo: isVideoEntry(e) })
      const oldStart = e.start_time
      const oldEnd = e.end_time
      if (plan.kind === 'shorten') {
        writeTimes(copies, e, plan.start, plan.end)
        log(`分镜 ${e.shot_id} 缩短: ${oldStart}→${e.start_time}, ${oldEnd}→${e.end_time} (${f2(len)}s→${f2(plan.end - plan.start)}s, 语音${f2(voice)}s)`)
        counts.shortened++
      } else if (plan.kind === 'extend') {
        writeTimes(copies, e, s, plan.end)
        log(`分镜 ${e.shot_id} 延长: ${oldEnd}→${e.end_time} (${f2(len)}s→${f2(voice)}s, 语音${f2(voice)}s)`)
        counts.extended++
      } else if (plan.kind === 'keep') {
        log(`精彩分镜 ${e.shot_id} 保持原画面时长，跳过逻辑C`)
        counts.skipped++
      } else if (plan.kind === 'align') {
        writeTimes(copies, e, s, plan.end)
        log(`分镜 ${e.shot_id} 对齐结束: ${oldEnd}→${e.end_time} (${f2(len)}s→${f2(voice + 0.3)}s, 语音${f2(voice)}s)`)
        counts.aligned++
      } else {
        const r = await merge(dir, copies, i, s, plan.target)
        if (r === 'stop') return false
        counts[r === 'merged' ? 'merged' : 'skipped']++
      }
    }
    return true
  }

  async function merge(dir: string, copies: Map<number, ChapterCopy>, i: number, s: number, target: number): Promise<'merged' | 'skipped' | 'stop'> {
    const tl = ctx.timeline.value
    const e = tl[i]
    const n = tl[i + 1]
    log(`分镜 ${e.shot_id} 延长至 ${f2(target)}s 超出下一个分镜 ${n.shot_id} 开始 ${f2(n.startSec ?? 0)}s，触发合并`)
    if (audioOf(n) === '') {
      log(`为下一个分镜 ${n.shot_id} 生成语音...`)
      const style = await d.projectStyle()
      if (!style.styleId) {
        log('无法获取解说风格，跳过合并')
        return 'skipped'
      }
      const text = n.text.trim()
      let error = '分镜文案为空'
      let file = ''
      if (text) {
        const voice = d.versionVoice()
        const r = await synthesizeNarration(style, text, voice, usesLocal(voice, style, await d.localIds()))
        if (r.insufficient) {
          void d.alertInsufficient(r.error)
          log('积分余额不足，已终止对齐流程')
          return 'stop'
        }
        error = r.error
        if (r.ok) {
          const name = narrationName(n.clip_id, r.format)
          if (await saveAudio(dir, name, r.audio)) {
            await setEntryAudio(ctx, n, name)
            file = name
          } else error = '保存语音失败'
        }
      }
      if (!file) {
        log(`为下一个分镜 ${n.shot_id} 生成语音失败: ${error}，跳过合并`)
        return 'skipped'
      }
      // the alignment's own copy must hold it too, or its final save drops it
      const copy = copies.get(n.chapter_index)
      const item = findItem(copy, n)
      if (item && copy) {
        item.audio = file
        item.clip_id = n.clip_id
        copy.modified = true
      }
      log(`分镜 ${n.shot_id} 语音生成成功: ${file}`)
    }
    const out = `merged_${narrationId(e.clip_id)}_${now()}.mp3`
    let joined: { success?: boolean; filename?: string; error?: string } | null = null
    try {
      joined = parseJson(await callApp('ConcatAudioFiles', dir, audioOf(e), audioOf(n), out))
    } catch (err) {
      joined = { success: false, error: errorText(err) }
    }
    if (!joined?.success) {
      log(`语音拼接失败: ${joined?.error || '未知错误'}，跳过合并`)
      return 'skipped'
    }
    const merged = textOf(joined.filename) || out
    log(`语音拼接成功: ${audioOf(e)} + ${audioOf(n)} → ${merged}`)
    const m = await d.measure(merged)
    const end = m > 0 ? s + m : n.endSec ?? s
    const text = e.text + n.text
    const highlight = isHighlight(e.highlight) || isHighlight(n.highlight) ? 'true' : 'false'
    const ce = copies.get(e.chapter_index)
    const itemE = findItem(ce, e)
    if (itemE && ce) {
      Object.assign(itemE, { end: formatScriptTime(end), text, audio: merged, highlight, clip_id: e.clip_id })
      ce.modified = true
    }
    const cn = copies.get(n.chapter_index)
    const itemN = findItem(cn, n)
    if (itemN && cn) {
      cn.items.splice(cn.items.indexOf(itemN), 1)
      cn.modified = true
    }
    Object.assign(e, { endSec: end, end_time: formatScriptTime(end), text, audio: merged, highlight })
    const selectedWasNext = ctx.selectedIndex.value === i + 1
    tl.splice(i + 1, 1)
    renumber(tl)
    if (selectedWasNext) ctx.select(i)
    else if (ctx.selectedIndex.value > i + 1) ctx.select(ctx.selectedIndex.value - 1)
    log(`合并分镜: ${e.shot_id} + ${n.shot_id} → 开始${e.start_time}, 结束${e.end_time}, 文案${text.length}字, highlight=${highlight}`)
    return 'merged'
  }

  // Whatever still ends before it starts gets its narration's length (1 s without one).
  async function repairReversed(copies: Map<number, ChapterCopy>): Promise<void> {
    let n = 0
    for (const e of ctx.timeline.value) {
      if (isMusic(e) || e.type === 'ad') continue
      if (e.startSec === null || !Number.isFinite(e.startSec)) continue
      if (e.endSec !== null && e.endSec > e.startSec) continue
      const v = audioOf(e) ? await d.measure(audioOf(e)) : 0
      const oldEnd = e.end_time
      writeTimes(copies, e, e.startSec, e.startSec + (v > 0 ? v : 1))
      log(`兜底修复分镜 ${e.shot_id} 时间反转: ${e.start_time}~${oldEnd} → ${e.start_time}~${e.end_time}`)
      n++
    }
    if (n > 0) log(`兜底修复 ${n} 个开始时间晚于结束时间的分镜`)
  }

  async function saveAll(code: string, copies: Map<number, ChapterCopy>): Promise<void> {
    const changed = [...copies.entries()].filter(([, c]) => c.modified)
    if (changed.length === 0) return
    log(`保存修改到数据库... (${changed.length} 段)`)
    let ok = 0
    let bad = 0
    for (const [index, c] of changed) {
      try {
        const saved = await withChapterQueue(() =>
          saveChapter(code, { chapter_index: index, title: textOf(c.chapter.title), summary: textOf(c.chapter.summary), script: JSON.stringify(c.items, null, 2) }),
        )
        if (saved) ok++
        else {
          bad++
          log(`章节 ${index} 保存失败: 未知错误`)
        }
      } catch (e) {
        bad++
        log(`章节 ${index} 保存异常: ${errorText(e)}`)
      }
    }
    log(`保存完成: 成功 ${ok} 段, 失败 ${bad} 段`)
  }

  return { smartAlign, isSmartAligning: () => ctx.aligning.value }
}
