import { describe, expect, it } from 'vitest'
import { filterVoices, listedVoice, shownChoice } from './versionVoice'

const all = [
  listedVoice({ id: 11, name: '晓晓', voice_id: 'xiao', supported_languages: ['中文'] }, 'qwen'),
  listedVoice({ id: 21, name: 'Bass', voice_id: 'en_bass', supported_languages: ['英语'] }, 'doubao'),
  listedVoice({ id: 31, name: '我的', voice_id: 'clone_1' }, 'clone'),
  listedVoice({ id: 'm:0', name: '本地甲', voice_id: 'm:0' }, 'local'),
]

describe('version voices', () => {
  it.each([
    ['', '跟随风格设置'],
    ['11', '晓晓'],
    ['011', '晓晓'],
    ['en_bass', 'Bass'],
    ['m:0', '本地甲'],
    ['gone', 'gone'],
  ])('%j shows %s', (stored, want) => expect(shownChoice(stored, all)).toBe(want))

  it.each([
    ['all', '全部语种', '', ['qwen:晓晓', 'doubao:Bass', 'clone:我的', 'local:本地甲']],
    ['all', '英语', '', ['doubao:Bass', 'clone:我的', 'local:本地甲']],
    ['doubao', '全部语种', '', ['doubao:Bass']],
    ['all', '全部语种', 'EN_', ['doubao:Bass']],
    ['qwen', '英语', '', []],
  ] as const)('engine %s, %s, %j', (engine, lang, search, want) => {
    expect(filterVoices(all, engine, lang, search).flatMap((g) => g.voices.map((v) => `${g.engine}:${v.name}`))).toEqual(want)
  })
})
