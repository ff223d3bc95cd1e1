// The voice of a script version: the four voice lists, their filters and groups, and what a
// stored value denotes.
import { callApp } from '../../bridge'
import { parseJson, textOf } from '../../shell/answers'
import { voiceRequest, type Rec } from '../voiceApi'
import type { Engine } from './narration'

export interface ListedVoice {
  id: string
  name: string
  voice_id: string
  supported_languages: string[]
  engine: Engine
}

export const GROUP_ORDER: Engine[] = ['qwen', 'doubao', 'clone', 'local']
export const VERSION_LANGUAGES = ['全部语种', '中文', '英语', '日语', '韩语', '法语', '德语', '意大利语', '葡萄牙语', '西班牙语', '俄语', '粤语', '四川话', '上海话', '北京话', '天津话', '南京话', '陕西话', '闽南语', '东北话', '河南话', '湖南话', '山东话', '安徽话']
export const DEFAULT_ENGINE_NAMES: Record<Engine, string> = { doubao: '豆包 seed-tts-2.0', qwen: 'CosyVoice cosyvoice-v3-flash', clone: '复刻音色', local: '本地引擎' }

export function listedVoice(raw: Rec, engine: Engine): ListedVoice {
  return {
    id: textOf(raw.id),
    name: textOf(raw.name),
    voice_id: textOf(raw.voice_id),
    supported_languages: Array.isArray(raw.supported_languages) ? raw.supported_languages.filter((l): l is string => typeof l === 'string') : [],
    engine,
  }
}

// A stored value denotes a voice when it is all digits and equals its numeric id, or equals its
// "voice_id" or "id".
export function denotes(stored: string, v: ListedVoice): boolean {
  if (stored === '') return false
  if (/^\d+$/.test(stored) && /^\d+$/.test(v.id) && Number(stored) === Number(v.id)) return true
  return stored === v.voice_id || stored === v.id
}

export function shownChoice(stored: string, all: readonly ListedVoice[]): string {
  if (!stored) return '跟随风格设置'
  return all.find((v) => denotes(stored, v))?.name ?? stored
}

export function filterVoices(all: readonly ListedVoice[], engine: Engine | 'all', language: string, search: string): { engine: Engine; voices: ListedVoice[] }[] {
  const q = search.trim().toLowerCase()
  const pass = (v: ListedVoice) =>
    (engine === 'all' || v.engine === engine) &&
    (language === '全部语种' || (v.engine !== 'doubao' && v.engine !== 'qwen') || v.supported_languages.includes(language)) &&
    (!q || v.name.toLowerCase().includes(q) || v.voice_id.toLowerCase().includes(q))
  return GROUP_ORDER.map((e) => ({ engine: e, voices: all.filter((v) => v.engine === e && pass(v)) })).filter((g) => g.voices.length > 0)
}

export async function loadAllVoices(aliases: Partial<Record<Engine, string>>): Promise<ListedVoice[]> {
  const backend = (['qwen', 'doubao', 'clone'] as Engine[]).map(async (e) => {
    const r = await voiceRequest('GET', `/desktop/style/voiceList?engine=${e}`)
    if (!r.ok) return []
    if (textOf(r.data?.engine_alias)) aliases[e] = textOf(r.data?.engine_alias)
    return Array.isArray(r.data?.voices) ? (r.data.voices as Rec[]).map((v) => listedVoice(v, e)) : []
  })
  const local = (async () => {
    try {
      const r = parseJson<Rec>(await callApp('LocalTtsVoices'))
      return r?.success === true && Array.isArray(r.voices) ? (r.voices as Rec[]).map((v) => listedVoice(v, 'local')) : []
    } catch {
      return []
    }
  })()
  return (await Promise.all([...backend, local])).flat()
}
