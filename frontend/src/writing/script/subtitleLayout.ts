// The burnt-in subtitle look: the project record's settings read and written, the picture fitted
// into the preview, the band and the subtitle's place, and the automatic centring in the band.

export type SubtitleMode = 'black_bar' | 'video_zoom'

export interface PlayerSettings {
  subtitle_mode: SubtitleMode
  subtitle_mask_height: number
  subtitle_mask_auto: number
  video_zoom_extra: number
  subtitle_font_color: string
  subtitle_stroke_color: string
  subtitle_font_size: number
  subtitle_bottom_offset_black: number
  subtitle_bottom_offset_zoom: number
  subtitle_preview_ref_height: number
  audio_volume: number
}

export const DEFAULT_SETTINGS: PlayerSettings = {
  subtitle_mode: 'black_bar',
  subtitle_mask_height: 8,
  subtitle_mask_auto: 1,
  video_zoom_extra: 35,
  subtitle_font_color: '#FFFFFF',
  subtitle_stroke_color: '#000000',
  subtitle_font_size: 22,
  subtitle_bottom_offset_black: 4,
  subtitle_bottom_offset_zoom: 3,
  subtitle_preview_ref_height: 360,
  audio_volume: 100,
}

function present(v: unknown): boolean {
  return v !== undefined && v !== null
}

function num(v: unknown): number | null {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN
  return Number.isFinite(n) ? n : null
}

// The settings a project record gives; fields it lacks keep the defaults.
export function settingsFromRecord(rec: Record<string, unknown> | null | undefined): PlayerSettings {
  const s: PlayerSettings = { ...DEFAULT_SETTINGS }
  if (!rec) return s
  const numbers: [keyof PlayerSettings, number][] = [
    ['subtitle_mask_height', 0],
    ['video_zoom_extra', 35],
    ['subtitle_preview_ref_height', 360],
  ]
  for (const [k, fallback] of numbers) if (present(rec[k])) (s[k] as number) = num(rec[k]) ?? fallback
  if (present(rec.subtitle_mask_auto)) s.subtitle_mask_auto = (num(rec.subtitle_mask_auto) ?? 0) !== 0 ? 1 : 0
  for (const k of ['subtitle_font_color', 'subtitle_stroke_color'] as const) if (typeof rec[k] === 'string' && rec[k] !== '') s[k] = rec[k] as string
  if (present(rec.subtitle_font_size)) {
    const f = num(rec.subtitle_font_size) ?? 22
    s.subtitle_font_size = f === 14 || f === 20 ? 22 : f
  }
  if (typeof rec.subtitle_mode === 'string' && rec.subtitle_mode !== '') s.subtitle_mode = rec.subtitle_mode === 'video_zoom' ? 'video_zoom' : 'black_bar'
  if (present(rec.audio_volume)) s.audio_volume = Math.min(100, Math.max(0, num(rec.audio_volume) ?? 100))
  if (present(rec.subtitle_bottom_offset_black)) s.subtitle_bottom_offset_black = num(rec.subtitle_bottom_offset_black) ?? 4
  else if (present(rec.subtitle_bottom_offset)) s.subtitle_bottom_offset_black = num(rec.subtitle_bottom_offset) ?? 4
  if (present(rec.subtitle_bottom_offset_zoom)) s.subtitle_bottom_offset_zoom = num(rec.subtitle_bottom_offset_zoom) ?? 3
  return s
}

export function currentOffset(s: PlayerSettings): number {
  return s.subtitle_mode === 'video_zoom' ? s.subtitle_bottom_offset_zoom : s.subtitle_bottom_offset_black
}

// The twelve fields an update carries.
export function settingsUpdate(s: PlayerSettings): Record<string, unknown> {
  const or = (v: unknown, d: number) => num(v) ?? d
  return {
    subtitle_mask_height: or(s.subtitle_mask_height, 0),
    subtitle_mask_auto: s.subtitle_mask_auto ? 1 : 0,
    video_zoom_extra: or(s.video_zoom_extra, 35),
    subtitle_font_color: s.subtitle_font_color,
    subtitle_stroke_color: s.subtitle_stroke_color,
    subtitle_font_size: or(s.subtitle_font_size, 22),
    subtitle_bottom_offset: or(currentOffset(s), 0),
    subtitle_bottom_offset_black: or(s.subtitle_bottom_offset_black, 4),
    subtitle_bottom_offset_zoom: or(s.subtitle_bottom_offset_zoom, 3),
    subtitle_preview_ref_height: or(s.subtitle_preview_ref_height, 360),
    subtitle_mode: s.subtitle_mode,
    audio_volume: or(s.audio_volume, 100),
  }
}

// The picture fitted whole into the box.
export function fittedPicture(boxW: number, boxH: number, picW: number, picH: number): { width: number; height: number } {
  if (!(boxW > 0 && boxH > 0 && picW > 0 && picH > 0)) return { width: 0, height: 0 }
  const aspect = picW / picH
  return aspect > boxW / boxH ? { width: boxW, height: boxW / aspect } : { width: boxH * aspect, height: boxH }
}

const WIDE: [number, number][] = [
  [0x1100, 0x115f], [0x2329, 0x232a], [0x2e80, 0x303e], [0x3041, 0x33ff], [0x3400, 0x4dbf], [0x4e00, 0x9fff],
  [0xa000, 0xa4cf], [0xac00, 0xd7a3], [0xf900, 0xfaff], [0xfe10, 0xfe19], [0xfe30, 0xfe6f], [0xff00, 0xff60],
  [0xffe0, 0xffe6], [0x20000, 0x3fffd],
]

function isWide(cp: number): boolean {
  return cp >= 0x1100 && WIDE.some(([a, b]) => cp >= a && cp <= b)
}

export function textHeight(text: string, fontSize: number, pictureWidth: number): number {
  const wrap = Math.max(fontSize, 0.92 * pictureWidth)
  let lines = 1
  let x = 0
  for (const ch of text) {
    if (ch === '\n') {
      lines++
      x = 0
      continue
    }
    const w = isWide(ch.codePointAt(0)!) ? fontSize : fontSize / 2
    if (x > 0 && x + w > wrap + 0.5) {
      lines++
      x = 0
    }
    x += w
  }
  return Math.round(lines * fontSize * 1.5)
}

// The black offset that centres the subtitle block in the band (percent of the picture height).
export function centredBlackOffset(bandPercent: number, pictureH: number, pictureW: number, fontSize: number, text: string): { offset: number; block: number } {
  const block = text ? textHeight(text, fontSize, pictureW) : Math.round(fontSize * 1.5)
  const band = (bandPercent / 100) * pictureH
  const margin = band > block ? (band - block) / 2 : 0
  return { offset: Math.min(100, Math.max(0, Math.round((margin / pictureH) * 100))), block }
}

export interface Layout {
  bandPx: number
  scale: number
  subtitleBottomPx: number
}

// boxH: the frame; picture: the fitted picture inside it (centred vertically).
export function layoutOver(s: PlayerSettings, boxH: number, picture: { width: number; height: number }): Layout {
  if (s.subtitle_mode === 'video_zoom') {
    const zoom = Math.min(100, Math.max(0, s.video_zoom_extra))
    return { bandPx: 0, scale: 1 + zoom / 100, subtitleBottomPx: (s.subtitle_bottom_offset_zoom / 100) * boxH }
  }
  const below = (boxH - picture.height) / 2
  return {
    bandPx: s.subtitle_mask_height > 0 ? Math.round((s.subtitle_mask_height / 100) * picture.height) : 0,
    scale: 1,
    subtitleBottomPx: below + (s.subtitle_bottom_offset_black / 100) * picture.height,
  }
}

// The band height while its top edge is dragged: the height at the press plus the pointer's
// upward movement as a share of the displayed picture height, rounded, within 0..100.
export function draggedBandHeight(atPress: number, upPx: number, pictureH: number): number {
  const moved = pictureH > 0 && Number.isFinite(upPx) ? (upPx / pictureH) * 100 : 0
  return Math.round(Math.min(100, Math.max(0, atPress + moved)))
}

// A double click on the band's edge puts it back to this height.
export const RESET_BAND_HEIGHT = DEFAULT_SETTINGS.subtitle_mask_height
