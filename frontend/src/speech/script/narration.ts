// Synthesising one narration text (local synthesis or the back end's voices), the project's
// style, and the names narration files get.
import { callApp } from '../../bridge'
import { projectService } from '../../services/backendApi'
import { errorText, numberOf, parseJson, textOf } from '../../shell/answers'
import { INSUFFICIENT_CODE, voiceRequest, type Rec } from '../voiceApi'

export type Engine = 'doubao' | 'qwen' | 'clone' | 'local'

export function engineOf(v: unknown): Engine {
  return v === 'qwen' || v === 'clone' || v === 'local' ? v : 'doubao'
}

export interface ProjectStyle {
  styleId: number
  engine: Engine
  voice: string
  speechRate: number
}

// The id part of "shot_{id}.{format}": every character outside [A-Za-z0-9_.-] becomes "_".
export function narrationId(clipId: unknown): string {
  const raw = textOf(clipId)
  return raw === '' ? 'unknown' : raw.replace(/[^A-Za-z0-9_.-]/g, '_')
}

export function narrationName(clipId: unknown, format: string): string {
  return `shot_${narrationId(clipId)}.${format}`
}

export function styleIdOf(project: unknown): number {
  const v = project && typeof project === 'object' ? (project as Rec).style_id : undefined
  const n = typeof v === 'number' ? v : typeof v === 'string' && /^\d+$/.test(v.trim()) ? Number(v) : 0
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0
}

export function styleFromRecord(styleId: number, s: Rec | null | undefined): ProjectStyle {
  return {
    styleId,
    engine: engineOf(s?.tts_engine),
    voice: textOf(s?.voice),
    speechRate: typeof s?.speech_rate === 'number' ? s.speech_rate : numberOf(s?.speech_rate),
  }
}

export interface StyleReads {
  detail: (projectId: unknown) => Promise<{ success: boolean; project?: unknown }>
  styles: () => Promise<{ data?: { styles?: unknown } | null }>
}

const backendReads: StyleReads = {
  detail: (id) => projectService.detail(id),
  styles: () => voiceRequest('GET', '/desktop/style/list'),
}

// Read at each use: the project's style and the style's voice are changed on other screens while
// this one stays open. A read that fails falls back to the last style read whole.
export function makeProjectStyle(projectId: () => unknown, reads: StyleReads = backendReads) {
  let lastGood: ProjectStyle | null = null
  return async function projectStyle(): Promise<ProjectStyle> {
    const r = await reads.detail(projectId()).catch(() => ({ success: false }) as const)
    const styleId = r.success ? styleIdOf(r.project) : (lastGood?.styleId ?? 0)
    if (styleId <= 0) return styleFromRecord(0, null)
    const list = await reads.styles().catch(() => ({ data: null }))
    const styles = Array.isArray(list.data?.styles) ? (list.data.styles as Rec[]) : null
    if (!styles) return lastGood?.styleId === styleId ? lastGood : styleFromRecord(styleId, null)
    const found = styles.find((s) => s && numberOf(s.id) === styleId) ?? null
    const style = styleFromRecord(styleId, found)
    if (found) lastGood = style
    return style
  }
}

export interface SynthAnswer {
  ok: boolean
  audio: string
  format: string
  error: string
  insufficient?: boolean
  aborted?: boolean
}

// A voice is local when its id (or voice_id) is in the local list; ids of local voices carry a
// model name, back-end ids are numbers.
export function isLocalVoice(voice: string, localIds: ReadonlySet<string>): boolean {
  return voice !== '' && localIds.has(voice)
}

export function usesLocal(versionVoice: string, style: ProjectStyle, localIds: ReadonlySet<string>): boolean {
  return versionVoice ? isLocalVoice(versionVoice, localIds) : style.engine === 'local'
}

export async function synthesizeNarration(
  style: ProjectStyle,
  text: string,
  versionVoice: string,
  local: boolean,
  signal?: AbortSignal,
): Promise<SynthAnswer> {
  if (local) {
    let r: Rec | null
    try {
      r = parseJson<Rec>(await callApp('LocalTtsSynthesize', text, versionVoice || style.voice, style.speechRate))
    } catch (e) {
      const m = errorText(e)
      return { ok: false, audio: '', format: '', error: /no such operation/.test(m) ? '本地语音合成不可用' : m }
    }
    if (signal?.aborted) return { ok: false, audio: '', format: '', error: '', aborted: true }
    if (r?.success === true && typeof r.audio_data === 'string' && r.audio_data) {
      return { ok: true, audio: r.audio_data, format: textOf(r.audio_format) || 'wav', error: '' }
    }
    return { ok: false, audio: '', format: '', error: textOf(r?.error) || '本地语音合成失败' }
  }
  const body: Rec = { style_id: style.styleId, text }
  if (versionVoice) body.voice_id = versionVoice
  const r = await voiceRequest('POST', '/desktop/style/synthesize', body, signal)
  if (r.aborted) return { ok: false, audio: '', format: '', error: '', aborted: true }
  const audio = r.data?.audio_data
  if (!r.ok || typeof audio !== 'string' || !audio) {
    if (r.code === INSUFFICIENT_CODE) return { ok: false, audio: '', format: '', error: r.message || '积分余额不足，请充值后再试', insufficient: true }
    return { ok: false, audio: '', format: '', error: r.message || '语音合成失败' }
  }
  return { ok: true, audio, format: textOf(r.data?.audio_format) || 'mp3', error: '' }
}

// Ids of the local voices (both "id" and "voice_id"); empty when there are none.
export async function localVoiceIds(): Promise<Set<string>> {
  const ids = new Set<string>()
  try {
    const r = parseJson<Rec>(await callApp('LocalTtsVoices'))
    if (r?.success === true && Array.isArray(r.voices)) {
      for (const v of r.voices as Rec[]) {
        if (textOf(v?.id)) ids.add(textOf(v.id))
        if (textOf(v?.voice_id)) ids.add(textOf(v.voice_id))
      }
    }
  } catch {
    // no local synthesis: every voice is a back-end one
  }
  return ids
}
