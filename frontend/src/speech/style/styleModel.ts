// Narration styles as the style screen keeps them: normalising what the back end lists, the
// slider mapping, voice labels and the visible voices.
import { numberOf, textOf } from '../../shell/answers'
import { engineOf, type Engine } from '../script/narration'

export type Rec = Record<string, unknown>

export interface Style {
  id: number
  name: string
  description: string
  is_default: 0 | 1
  tts_engine: Engine
  voice: string | number
  speech_rate: number
  loudness_rate: number
  pitch: number
  explicit_language: string
  prompt: string
  prompt_mode: 'custom' | 'default'
  __dirty: boolean
  __local_key: string
}

export interface Voice {
  id: string | number
  name: string
  voice_id: string
  description: string
  avatar: string
  is_default: boolean
  is_private: boolean
  supported_languages: string[]
}

export const LANGUAGES = ['中文', '英语', '日语', '韩语', '法语', '德语', '意大利语', '葡萄牙语', '西班牙语', '俄语', '粤语', '四川话', '上海话', '北京话', '天津话', '南京话', '陕西话', '闽南语', '东北话', '河南话', '湖南话', '山东话', '安徽话']

export const ENGINE_LABELS: Record<Engine, string> = { doubao: '豆包 TTS', qwen: 'CosyVoice TTS', clone: '复刻音色', local: '本地引擎' }

let keyCounter = 0
export function localKey(now: number = Date.now()): string {
  keyCounter += 1
  return `local-${now}-${keyCounter}`
}

const int = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v)) ? Math.trunc(Number(v)) : 0)

export function normalizeStyle(raw: Rec, key: string = localKey()): Style {
  const voice = raw.voice
  return {
    id: Math.trunc(numberOf(raw.id)),
    name: textOf(raw.name),
    description: textOf(raw.description),
    is_default: raw.is_default === true || raw.is_default === 1 || raw.is_default === '1' ? 1 : 0,
    tts_engine: engineOf(raw.tts_engine),
    voice: typeof voice === 'number' || typeof voice === 'string' ? voice : '',
    speech_rate: int(raw.speech_rate),
    loudness_rate: int(raw.loudness_rate),
    pitch: int(raw.pitch),
    explicit_language: textOf(raw.explicit_language),
    prompt: textOf(raw.prompt),
    prompt_mode: raw.prompt_mode === 'custom' ? 'custom' : 'default',
    __dirty: false,
    __local_key: key,
  }
}

// What goes to the back end: the style's keys, the name trimmed, nothing of the screen's own.
export function styleBody(s: Style): Rec {
  const { __dirty: _d, __local_key: _k, ...rest } = s
  return { ...rest, name: s.name.trim() }
}

export function normalizeVoice(raw: Rec): Voice {
  return {
    id: typeof raw.id === 'number' ? raw.id : textOf(raw.id),
    name: textOf(raw.name),
    voice_id: textOf(raw.voice_id),
    description: textOf(raw.description),
    avatar: textOf(raw.avatar),
    is_default: raw.is_default === true || raw.is_default === 1,
    is_private: raw.is_private === true || raw.is_private === 1,
    supported_languages: Array.isArray(raw.supported_languages) ? raw.supported_languages.filter((l): l is string => typeof l === 'string') : [],
  }
}

// Slider position of a stored speech rate or volume: negatives doubled, so -50..100 fills -100..100.
export function sliderOf(stored: number): number {
  return stored < 0 ? stored * 2 : stored
}

// Stored value of a slider position: halved when negative, halves rounded towards positive.
export function storedOf(position: number): number {
  const p = Math.trunc(position)
  return p < 0 ? Math.floor(p / 2 + 0.5) : p
}

const allDigits = (v: string) => /^\d+$/.test(v)

// The loaded voice a stored value denotes: by "id" when all digits, else by "voice_id".
export function matchVoice(stored: unknown, voices: readonly Voice[]): Voice | null {
  const s = textOf(stored)
  if (s === '') return null
  if (allDigits(s)) return voices.find((v) => String(v.id) === s) ?? null
  return voices.find((v) => v.voice_id === s) ?? null
}

// The style's voice as the loaded voices know it; else their default, else their first.
export function normalizedVoice(stored: unknown, voices: readonly Voice[]): string | number {
  const hit = matchVoice(stored, voices) ?? voices.find((v) => v.is_default) ?? voices[0]
  return hit ? hit.id : ''
}

export interface VoiceName {
  name: string
  voice_id: string
  engine: Engine
}

export function voiceLabel(s: Style, names: ReadonlyMap<string, VoiceName>, aliases: Partial<Record<Engine, string>>): string {
  const v = textOf(s.voice)
  if (v === '') return '未指定音色'
  if (allDigits(v)) {
    const n = names.get(v)
    if (n) return n.name
  } else {
    for (const n of names.values()) if (n.voice_id === v) return n.name
  }
  return engineLabel(s.tts_engine, aliases)
}

export function engineLabel(e: Engine, aliases: Partial<Record<Engine, string>>): string {
  return aliases[e] || ENGINE_LABELS[e]
}

export function visibleVoices(voices: readonly Voice[], engine: Engine, language: string, search: string): Voice[] {
  const q = search.trim().toLowerCase()
  return voices.filter((v) => {
    if ((engine === 'doubao' || engine === 'qwen') && !v.supported_languages.includes(language)) return false
    if (q && !v.name.toLowerCase().includes(q) && !v.description.toLowerCase().includes(q)) return false
    return true
  })
}

export function newStyle(voices: readonly Voice[]): Style {
  const v = voices.find((x) => x.is_default) ?? voices[0]
  return {
    ...normalizeStyle({ id: 0, name: '新风格', tts_engine: 'qwen' }),
    voice: v ? v.id : '',
    __dirty: true,
  }
}
