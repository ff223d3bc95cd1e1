// The export screen's script rows and the clip request built from them: flattening chapters and
// merged clips, the project's subtitle settings, sorting out the rows that can be exported,
// joining near shots, slicing shared narration and placing the music tracks.

type Rec = Record<string, unknown>

export interface ScriptRow {
  clip_id: string
  shot_id: string
  text: string
  audio: string
  video_path: string
  image_path: string
  name: string
  highlight: string
  warning: unknown
  type: string
  duration: number
  volume: number
  start: string
  end: string
  startSec: number
  endSec: number
  baseEndSec?: number
  audioStartSec?: number
  // The merged clip whose narration this row shares, and whether it borrows that narration.
  narrationGroup?: string
  borrowsAudio?: boolean
  subtitle?: unknown
  [key: string]: unknown
}

export interface Dialogue {
  appearSec: number
  content: string
}

export interface SubtitleSettings {
  maskHeight: number
  maskAuto: number
  fontColor: string
  strokeColor: string
  fontSize: number
  bottomOffsetBlack: number
  bottomOffsetZoom: number
  previewRefHeight: number
  subtitleMode: 'black_bar' | 'video_zoom'
  videoZoomExtra: number
}

export const DEFAULT_SUBTITLE: SubtitleSettings = {
  maskHeight: 8,
  maskAuto: 1,
  fontColor: '#FFFFFF',
  strokeColor: '#000000',
  fontSize: 22,
  bottomOffsetBlack: 4,
  bottomOffsetZoom: 3,
  previewRefHeight: 360,
  subtitleMode: 'black_bar',
  videoZoomExtra: 35,
}

function str(v: unknown): string {
  if (typeof v === 'string') return v
  if (typeof v === 'number' && Number.isFinite(v)) return String(v)
  return ''
}

function num(v: unknown): number {
  if (typeof v === 'number') return v
  if (typeof v === 'string' && v.trim() !== '') return Number(v)
  return NaN
}

// hours:minutes:seconds, minutes:seconds or plain seconds; a plain number above 1,000,000 is
// milliseconds. NaN when unreadable.
export function timeTextSeconds(v: unknown): number {
  if (typeof v === 'number') return Number.isFinite(v) ? (v > 1_000_000 ? v / 1000 : v) : NaN
  if (typeof v !== 'string') return NaN
  const t = v.trim().replace(',', '.')
  if (t === '') return NaN
  const parts = t.split(':')
  if (parts.length > 3 || parts.some((p) => !/^\d+(\.\d+)?$/.test(p))) return NaN
  if (parts.length === 1) {
    const n = Number(parts[0])
    return n > 1_000_000 ? n / 1000 : n
  }
  return parts.reduce((acc, p) => acc * 60 + Number(p), 0)
}

const PIECE = /[^，。！？；、,.!?;:：]*[，。！？；、,.!?;:：]?/gu

export function textPieces(text: string): string[] {
  const pieces = (text.match(PIECE) ?? []).map((p) => p.trim()).filter((p) => p !== '')
  return pieces.length > 0 ? pieces : [text]
}

// Each sub-shot's share of a merged clip's text, by its length.
export function splitTextByShares(text: string, lengths: number[]): string[] {
  if (lengths.length === 0) return []
  const pieces = textPieces(text)
  const d = lengths.map((x) => (Number.isFinite(x) && x > 0 ? x : 0))
  const sum = d.reduce((a, b) => a + b, 0)
  let next = 0
  return d.map((di, i) => {
    const remain = pieces.length - next
    let count: number
    if (i === d.length - 1) count = remain
    else {
      const share = sum > 0 ? di / sum : 1 / d.length
      count = Math.min(remain, Math.max(1, Math.floor(pieces.length * share + 0.5)))
    }
    const out = pieces.slice(next, next + count).join('')
    next += count
    return out
  })
}

function baseRow(clip: Rec): ScriptRow {
  const duration = num(clip.duration)
  const volume = num(clip.volume)
  const start = str(clip.start)
  const end = str(clip.end)
  return {
    ...clip,
    clip_id: str(clip.clip_id),
    text: str(clip.text),
    audio: str(clip.audio),
    video_path: str(clip.video_path),
    image_path: str(clip.image_path),
    name: str(clip.name),
    shot_id: str(clip.shot_id),
    highlight: clip.highlight === undefined || clip.highlight === null ? 'false' : String(clip.highlight),
    warning: clip.warning ?? false,
    type: str(clip.type) || 'video',
    duration: Number.isFinite(duration) ? duration : 0,
    volume: Number.isFinite(volume) ? volume : 30,
    start,
    end,
    startSec: timeTextSeconds(clip.start),
    endSec: timeTextSeconds(clip.end),
  }
}

function clipsOf(script: unknown): Rec[] {
  let list: unknown = script
  if (typeof list === 'string') {
    try {
      list = JSON.parse(list)
    } catch {
      return []
    }
  }
  return Array.isArray(list) ? list.filter((c): c is Rec => !!c && typeof c === 'object' && !Array.isArray(c)) : []
}

export function flattenChapters(chapters: unknown): ScriptRow[] {
  if (!Array.isArray(chapters)) return []
  const rows: ScriptRow[] = []
  for (const ch of chapters) {
    if (!ch || typeof ch !== 'object') continue
    for (const clip of clipsOf((ch as Rec).script)) {
      const subs = Array.isArray(clip.shots) ? clip.shots.filter((s): s is Rec => !!s && typeof s === 'object') : []
      if (subs.length === 0) {
        rows.push(baseRow(clip))
        continue
      }
      const base = baseRow(clip)
      const times = subs.map((s) => [timeTextSeconds(s.start), timeTextSeconds(s.end)])
      const texts = splitTextByShares(base.text, times.map(([a, b]) => b - a))
      subs.forEach((s, i) => {
        const own = str(s.audio)
        rows.push({
          ...base,
          shot_id: str(s.shot_id),
          start: str(s.start),
          end: str(s.end),
          startSec: times[i][0],
          endSec: times[i][1],
          audio: own || base.audio,
          borrowsAudio: !own && base.audio !== '',
          narrationGroup: base.clip_id,
          text: texts[i],
          highlight: s.highlight === undefined || s.highlight === null ? base.highlight : String(s.highlight),
        })
      })
    }
  }
  return rows
}

function finiteOr(v: unknown, fallback: number): number {
  const n = num(v)
  return Number.isFinite(n) ? n : fallback
}

export function subtitleSettingsOf(p: Rec): SubtitleSettings {
  const fontSize = finiteOr(p.subtitle_font_size, 22)
  const ref = finiteOr(p.subtitle_preview_ref_height, 0)
  const black = p.subtitle_bottom_offset_black ?? p.subtitle_bottom_offset
  return {
    maskHeight: finiteOr(p.subtitle_mask_height, 0),
    maskAuto: p.subtitle_mask_auto === undefined || p.subtitle_mask_auto === null ? 1 : num(p.subtitle_mask_auto) === 0 ? 0 : 1,
    fontColor: str(p.subtitle_font_color) || DEFAULT_SUBTITLE.fontColor,
    strokeColor: str(p.subtitle_stroke_color) || DEFAULT_SUBTITLE.strokeColor,
    fontSize: fontSize === 14 || fontSize === 20 ? 22 : fontSize,
    bottomOffsetBlack: finiteOr(black, 4),
    bottomOffsetZoom: finiteOr(p.subtitle_bottom_offset_zoom, 3),
    previewRefHeight: ref === 0 ? 360 : ref,
    subtitleMode: p.subtitle_mode === 'video_zoom' ? 'video_zoom' : 'black_bar',
    videoZoomExtra: finiteOr(p.video_zoom_extra, 35),
  }
}

// The project's narration volume: 0 … 100, with 0 or an unreadable value meaning 100.
export function narrationVolumeOf(v: unknown): number {
  const n = num(v)
  if (!Number.isFinite(n)) return 100
  const c = Math.min(100, Math.max(0, n))
  return c === 0 ? 100 : c
}

// The film's dialogue lines from the analysed scenes, sorted by time.
export function dialoguesOf(scenes: unknown): Dialogue[] {
  if (!Array.isArray(scenes)) return []
  const out: Dialogue[] = []
  for (const sc of scenes) {
    const subs = sc && typeof sc === 'object' ? (sc as Rec).subtitles : null
    if (!Array.isArray(subs)) continue
    for (const s of subs) {
      if (!s || typeof s !== 'object') continue
      const at = str((s as Rec).appear_time)
      if (at.split(':').length < 3) continue
      const sec = timeTextSeconds(at)
      if (Number.isFinite(sec)) out.push({ appearSec: sec, content: str((s as Rec).content) })
    }
  }
  return out.sort((a, b) => a.appearSec - b.appearSec)
}

export interface SortedRows {
  exported: ScriptRow[]
  // Music markers with audio, each with its position among all rows.
  markers: { row: ScriptRow; index: number }[]
  skipped: number
  warnings: string[]
  // The row index in the script of each exported row.
  exportedIndex: number[]
}

export function sortRows(rows: ScriptRow[]): SortedRows {
  const out: SortedRows = { exported: [], markers: [], skipped: 0, warnings: [], exportedIndex: [] }
  rows.forEach((r, i) => {
    if (r.type === 'bgm') {
      if (r.audio) out.markers.push({ row: r, index: i })
      else out.skipped++
      return
    }
    const timed = r.startSec >= 0 && r.endSec > r.startSec
    if (timed && r.type === 'ad' && !r.video_path) {
      out.skipped++
      out.warnings.push('广告分镜缺少视频源，已跳过: ' + (r.clip_id || r.name))
      return
    }
    if (timed && r.type === 'image' && !r.image_path) {
      out.skipped++
      out.warnings.push('图片分镜缺少图片，已跳过: ' + (r.clip_id || r.name))
      return
    }
    if (!timed) {
      out.skipped++
      out.warnings.push(`分镜时间无效，已跳过: 类型 ${r.type}，${r.start || '-'} → ${r.end || '-'}`)
      return
    }
    out.exported.push({ ...r })
    out.exportedIndex.push(i)
  })
  return out
}

export const NEAR_GAP_SEC = 3

// A gap under 3 s between two ordinary shots is played instead of cut; answers the joined pairs.
export function joinNearShots(rows: ScriptRow[]): { index: number; gap: number }[] {
  const joined: { index: number; gap: number }[] = []
  for (let i = 0; i + 1 < rows.length; i++) {
    const a = rows[i]
    const b = rows[i + 1]
    if (a.type === 'ad' || a.type === 'image' || b.type === 'ad' || b.type === 'image') continue
    const gap = b.startSec - a.endSec
    if (gap >= 0 && gap < NEAR_GAP_SEC) {
      a.baseEndSec = a.endSec
      a.endSec = b.startSec
      joined.push({ index: i, gap })
    }
  }
  return joined
}

// Rows that borrow their clip's narration play it from the running length of the group so far.
export function sliceSharedNarration(rows: ScriptRow[]): void {
  const totals = new Map<string, number>()
  for (const r of rows) {
    if (!r.narrationGroup) continue
    const before = totals.get(r.narrationGroup) ?? 0
    if (r.borrowsAudio) r.audioStartSec = before
    totals.set(r.narrationGroup, before + Math.max(0, r.endSec - r.startSec))
  }
}

export interface BgmTrack {
  clip_id: string
  audio: string
  volume: number
  startSec: number
  endSec: number
}

// Each marker covers the exported rows after it up to the next marker, on the clip's timeline.
export function musicTracks(sorted: SortedRows): BgmTrack[] {
  const starts: number[] = []
  let t = 0
  for (const r of sorted.exported) {
    starts.push(t)
    t += r.endSec - r.startSec
  }
  const tracks: BgmTrack[] = []
  sorted.markers.forEach((m, k) => {
    const nextIndex = k + 1 < sorted.markers.length ? sorted.markers[k + 1].index : Infinity
    const covered: number[] = []
    sorted.exportedIndex.forEach((rowIndex, e) => {
      if (rowIndex > m.index && rowIndex < nextIndex) covered.push(e)
    })
    if (covered.length === 0) return
    const first = covered[0]
    const last = covered[covered.length - 1]
    const v = num(m.row.volume)
    tracks.push({
      clip_id: m.row.clip_id,
      audio: m.row.audio,
      volume: Number.isFinite(v) ? v : 30,
      startSec: starts[first],
      endSec: starts[last] + (sorted.exported[last].endSec - sorted.exported[last].startSec),
    })
  })
  return tracks
}

function shotDialogues(r: ScriptRow, film: Dialogue[]): Dialogue[] {
  const own = Array.isArray(r.subtitle) && r.subtitle.length > 0
    ? (r.subtitle as unknown[])
        .filter((s): s is Rec => !!s && typeof s === 'object')
        .map((s) => ({ appearSec: timeTextSeconds(s.appear_time), content: str(s.content) }))
    : film
  const end = r.baseEndSec !== undefined && r.baseEndSec > r.startSec ? r.baseEndSec : r.endSec
  return own.filter((d) => Number.isFinite(d.appearSec) && d.appearSec >= r.startSec && d.appearSec < end)
}

export interface OutputChoice {
  resolution: string
  bitrate: string
  fps: number
  encoder: string
}

// Integer keys are sent as whole numbers: a fraction there fails the whole request.
const int = (v: number) => (Number.isFinite(v) ? Math.round(v) : 0)

export function buildClipRequest(o: {
  inputPath: string
  outputPath: string
  projectDir?: string
  rows: ScriptRow[]
  tracks: BgmTrack[]
  subtitle: SubtitleSettings
  narrationVolume: number
  output: OutputChoice
  dialogues: Dialogue[]
}): Rec {
  const s = o.subtitle
  const vol = int(Math.min(100, Math.max(0, o.narrationVolume)))
  return {
    inputPath: o.inputPath,
    outputPath: o.outputPath,
    projectDir: o.projectDir ?? '',
    shots: o.rows.map((r) => ({
      clip_id: r.clip_id,
      shot_id: r.shot_id,
      type: r.type,
      videoPath: r.video_path,
      imagePath: r.image_path,
      start: r.start,
      end: r.end,
      startSec: r.startSec,
      endSec: r.endSec,
      baseEndSec: r.baseEndSec ?? 0,
      text: r.text,
      audio: r.audio,
      audioStartSec: typeof r.audioStartSec === 'number' && Number.isFinite(r.audioStartSec) && r.audioStartSec > 0 ? r.audioStartSec : 0,
      highlight: r.highlight,
      dialogues: shotDialogues(r, o.dialogues),
    })),
    bgmTracks: o.tracks.map((t) => ({ ...t, volume: int(t.volume) })),
    subtitle: {
      subtitleMode: s.subtitleMode,
      maskHeight: int(s.maskHeight),
      maskAuto: int(s.maskAuto),
      videoZoomExtra: int(s.videoZoomExtra),
      fontColor: s.fontColor,
      strokeColor: s.strokeColor,
      fontSize: int(s.fontSize),
      bottomOffset: int(s.subtitleMode === 'video_zoom' ? s.bottomOffsetZoom : s.bottomOffsetBlack),
      previewRefHeight: int(s.previewRefHeight),
    },
    audioVolume: vol === 0 ? 100 : vol,
    outputParams: {
      resolution: o.output.resolution,
      bitrate: o.output.bitrate,
      fps: Math.max(0, int(o.output.fps)),
      encoder: o.output.encoder,
    },
  }
}

function pad(n: number, w = 2): string {
  return String(n).padStart(w, '0')
}

// Fourteen digits of local time with an underscore: 20250301_142530.
export function localStamp(d: Date): string {
  return `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}_${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}`
}

export function defaultClipName(projectCode: string | undefined, d: Date): string {
  return `clip_${projectCode || 'output'}_${localStamp(d)}.mp4`
}
