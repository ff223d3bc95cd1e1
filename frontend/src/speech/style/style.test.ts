import { describe, expect, it } from 'vitest'
import { clampSample, encodeWav } from '../wav'
import { normalizeStyle, normalizedVoice, normalizeVoice, sliderOf, storedOf, styleBody, visibleVoices, voiceLabel, type VoiceName } from './styleModel'

describe('style normalisation', () => {
  it('reads the list entry with the screen defaults and sends back only the style keys', () => {
    const s = normalizeStyle({ id: 4, name: ' 悬疑 ', is_default: true, tts_engine: 'azure', voice: 12, speech_rate: 'fast', loudness_rate: '7', pitch: null, prompt_mode: 'x' }, 'k')
    expect(s).toMatchObject({ id: 4, is_default: 1, tts_engine: 'doubao', voice: 12, speech_rate: 0, loudness_rate: 7, pitch: 0, explicit_language: '', prompt: '', prompt_mode: 'default', description: '' })
    expect(styleBody({ ...s, __dirty: true })).toEqual({ id: 4, name: '悬疑', description: '', is_default: 1, tts_engine: 'doubao', voice: 12, speech_rate: 0, loudness_rate: 7, pitch: 0, explicit_language: '', prompt: '', prompt_mode: 'default' })
  })

  it.each([
    ['qwen', 'qwen'],
    ['clone', 'clone'],
    ['local', 'local'],
    ['', 'doubao'],
    [undefined, 'doubao'],
  ])('engine %j reads %s', (e, want) => expect(normalizeStyle({ tts_engine: e }).tts_engine).toBe(want))
})

describe('slider mapping', () => {
  it.each([
    [-50, -100],
    [-16, -32],
    [0, 0],
    [100, 100],
  ])('stored %d sits at %d', (stored, pos) => expect(sliderOf(stored)).toBe(pos))
  it.each([
    [-33, -16],
    [-100, -50],
    [-1, 0],
    [-3, -1],
    [-2, -1],
    [57, 57],
  ])('position %d stores %d', (pos, stored) => expect(storedOf(pos)).toBe(stored))
})

const voices = [
  normalizeVoice({ id: 11, name: '晓晓', voice_id: 'xiao', description: '温柔女声', supported_languages: ['中文'] }),
  normalizeVoice({ id: 12, name: 'Amy', voice_id: 'amy', description: 'English', supported_languages: ['中文', '英语'], is_default: true }),
]

describe('voices', () => {
  it.each([
    ['11', 11],
    [12, 12],
    ['xiao', 11],
    ['99', 12], // unknown: the default voice
    ['', 12],
  ])('stored %j normalises to %j', (stored, want) => expect(normalizedVoice(stored, voices)).toBe(want))

  it('labels by id when all digits, else by voice id, else the engine label', () => {
    const names = new Map<string, VoiceName>([['11', { name: '晓晓', voice_id: 'xiao', engine: 'doubao' }]])
    const label = (voice: unknown, engine = 'doubao') => voiceLabel(normalizeStyle({ voice, tts_engine: engine }), names, { qwen: '千问' })
    expect(label('')).toBe('未指定音色')
    expect(label('11')).toBe('晓晓')
    expect(label('xiao')).toBe('晓晓')
    expect(label('77')).toBe('豆包 TTS')
    expect(label('zz', 'qwen')).toBe('千问')
    expect(label('zz', 'clone')).toBe('复刻音色')
  })

  it.each([
    ['doubao', '英语', '', ['Amy']],
    ['qwen', '中文', '', ['晓晓', 'Amy']],
    ['local', '英语', '', ['晓晓', 'Amy']],
    ['clone', '英语', '', ['晓晓', 'Amy']],
    ['doubao', '中文', ' 温柔 ', ['晓晓']],
    ['local', '中文', 'AMY', ['Amy']],
  ] as const)('%s with %s and %j shows %j', (engine, lang, search, want) => {
    expect(visibleVoices(voices, engine, lang, search).map((v) => v.name)).toEqual(want)
  })
})

describe('WAV of a recording', () => {
  it.each([
    [2, 32767],
    [1, 32767],
    [0.5, 16383],
    [0, 0],
    [-0.5, -16384],
    [-1, -32768],
    [-7, -32768],
    [NaN, 0],
  ])('sample %d is %d', (x, want) => expect(clampSample(x)).toBe(want))

  it('writes the 44-byte header and interleaves the channels', () => {
    const buf = encodeWav([new Float32Array([0, 1]), new Float32Array([-1, 0.5])], 48000)
    const v = new DataView(buf)
    const text = (at: number, n: number) => String.fromCharCode(...new Uint8Array(buf, at, n))
    expect(buf.byteLength).toBe(44 + 8)
    expect([text(0, 4), v.getUint32(4, true), text(8, 4), text(12, 4), v.getUint32(16, true)]).toEqual(['RIFF', 44, 'WAVE', 'fmt ', 16])
    expect([v.getUint16(20, true), v.getUint16(22, true), v.getUint32(24, true), v.getUint32(28, true), v.getUint16(32, true), v.getUint16(34, true)]).toEqual([1, 2, 48000, 192000, 4, 16])
    expect([text(36, 4), v.getUint32(40, true)]).toEqual(['data', 8])
    expect([0, 1, 2, 3].map((i) => v.getInt16(44 + i * 2, true))).toEqual([0, -32768, 32767, 16383])
  })
})
