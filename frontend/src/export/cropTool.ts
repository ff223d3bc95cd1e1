// The crop tool's texts and its export parameters.
import type { MenuOption } from './dropMenu'
import { snapFrameRate } from './montageEdit'

export interface ExportParams {
  fps: number
  width: number
  height: number
  codec: string
  crf: number
  preset: string
  audio: string
}

export interface VideoProps {
  resolution: string
  fps: string
  duration: string
  fileSize: string
  codec: string
  bitRate: string
  rawFps: number
  rawWidth: number
  rawHeight: number
}

export const INITIAL_PARAMS: ExportParams = { fps: 0, width: 0, height: 0, codec: 'libx264', crf: 18, preset: 'medium', audio: 'aac' }

// "恢复原始值" and a new main video: the source's values.
export function resetParams(p: VideoProps | null): ExportParams {
  const snapped = snapFrameRate(p?.rawFps)
  const raw = Number(p?.rawFps)
  return {
    fps: snapped || (Number.isFinite(raw) && raw > 0 ? Math.round(raw) : 0),
    width: p && p.rawWidth > 0 ? p.rawWidth : 0,
    height: p && p.rawHeight > 0 ? p.rawHeight : 0,
    codec: 'copy',
    crf: 18,
    preset: 'medium',
    audio: 'copy',
  }
}

export function paramSummary(p: ExportParams): string {
  if (p.codec === 'copy') return '免编码 · 快速拷贝'
  const fps = p.fps > 0 ? `${p.fps}fps` : '原帧率'
  const size = p.width === 0 && p.height === 0 ? '原分辨率' : `${p.width || 'auto'}×${p.height || 'auto'}`
  return `${fps} · ${size} · ${p.codec.replace('libx', '')}`
}

export function propsOf(m: Record<string, unknown>): VideoProps {
  const t = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v))
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0)
  return {
    resolution: t(m.resolution),
    fps: t(m.fps),
    duration: t(m.duration),
    fileSize: t(m.file_size),
    codec: t(m.codec),
    bitRate: t(m.bit_rate),
    rawFps: n(m.raw_fps),
    rawWidth: n(m.raw_width),
    rawHeight: n(m.raw_height),
  }
}

export interface HistoryEntry {
  key: string
  sourceFile: string
  videoCount: number
  segCount: number
  modified: string
}

export function historyName(e: HistoryEntry): string {
  return e.sourceFile || e.key
}

export function historyLine(e: HistoryEntry): string {
  return `${e.videoCount} 个视频 · ${e.segCount} 段 · ${e.modified}`
}

export const CODEC_OPTIONS: MenuOption[] = [
  { value: 'copy', label: '不重新编码 (流拷贝/最快)' },
  { value: 'libx264', label: 'H.264 (libx264)' },
  { value: 'libx265', label: 'H.265 / HEVC' },
  { value: 'libvpx-vp9', label: 'VP9' },
]

export const PRESET_OPTIONS: MenuOption[] = ['ultrafast', 'superfast', 'veryfast', 'faster', 'fast', 'medium', 'slow', 'slower', 'veryslow'].map((p) => ({
  value: p,
  label: p === 'medium' ? 'medium (推荐)' : p,
}))

export const AUDIO_OPTIONS: MenuOption[] = [
  { value: 'aac', label: 'AAC (推荐)' },
  { value: 'copy', label: '不重新编码 (与源一致)' },
  { value: 'none', label: '无音频' },
]
