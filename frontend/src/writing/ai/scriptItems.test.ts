import { describe, expect, it } from 'vitest'
import { newClipId, normalizeScriptItems, resolveWordCount } from './scriptItems'

let n = 0
const ids = () => `id${++n}`

describe('normalizeScriptItems', () => {
  it('joins consecutive items of one shot and marks shots that come back', () => {
    n = 0
    const script = JSON.stringify([
      { shot_id: 'S1', text: '甲', highlight: true, start: '00:00:01.000', end: '00:00:02.000' },
      { shot_id: 'S1', text: '乙', highlight: 'false' },
      { shot_id: 'S2', text: '丙', start: null },
      { shot_id: 'S1', text: '丁', highlight: 'no', extra: 7 },
    ])
    const out = JSON.parse(normalizeScriptItems(script, { S2: { start: '00:00:05.000', end: '00:00:06.500' } }, ids))
    expect(out).toEqual([
      { shot_id: 'S1', text: '甲乙', highlight: 'true', start: '00:00:01.000', end: '00:00:02.000', clip_id: 'id1', warning: true, type: 'video' },
      { shot_id: 'S2', text: '丙', highlight: 'false', start: '00:00:05.000', end: '00:00:06.500', clip_id: 'id2', warning: false, type: 'video' },
      { shot_id: 'S1', text: '丁', highlight: 'false', start: '', end: '', extra: 7, clip_id: 'id3', warning: true, type: 'video' },
    ])
    expect(normalizeScriptItems(script, {}, ids)).toContain('\n  {\n    "shot_id"')
  })

  it('music, ad and picture items pass unchanged and end a run of one shot', () => {
    n = 0
    const bgm = { type: 'bgm', clip_id: 'keep-1', shot_id: 'S1', audio: 'm.mp3', volume: 0.3 }
    const script = JSON.stringify([
      { shot_id: 'S1', text: '甲' },
      bgm,
      { shot_id: 'S1', text: '乙', highlight: 'true' },
      { type: 'image', clip_id: 'img', src: 'a.png' },
      'stray',
      7,
    ])
    const out = JSON.parse(normalizeScriptItems(script, {}, ids))
    expect(out).toEqual([
      { shot_id: 'S1', text: '甲', highlight: 'false', start: '', end: '', clip_id: 'id1', warning: true, type: 'video' },
      bgm,
      { shot_id: 'S1', text: '乙', highlight: 'true', start: '', end: '', clip_id: 'id2', warning: true, type: 'video' },
      { type: 'image', clip_id: 'img', src: 'a.png' },
    ])
  })

  it('anything but an array of items comes back unchanged', () => {
    for (const t of ['', 'not json', '{"a":1}', '"text"', '[1'])
      expect(normalizeScriptItems(t, {}, ids)).toBe(t)
    expect(normalizeScriptItems('[]', {}, ids)).toBe('[]')
  })
})

describe('resolveWordCount and newClipId', () => {
  it('maps the target-length choices', () => {
    const cases: [unknown, unknown, string][] = [
      ['auto', '12', ''],
      [5, '', '5'],
      ['10', '', '10'],
      [30, '', '30'],
      [7, '', ''],
      ['manual', '12.5', '12'],
      ['manual', 12, '12'],
      ['manual', '0', ''],
      ['manual', '', ''],
      ['manual', 'abc', ''],
      ['manual', '-3', ''],
    ]
    for (const [choice, typed, want] of cases) expect(resolveWordCount(choice, typed), `${choice}/${typed}`).toBe(want)
  })

  it('clip ids: time, counter and four random characters in base 36', () => {
    const a = newClipId(() => 36 ** 3, () => 0.5)
    const b = newClipId(() => 36 ** 3, () => 0.99)
    expect(a).toMatch(/^c1000[0-9a-z]+iiii$/)
    expect(b).toMatch(/^c1000[0-9a-z]+zzzz$/)
    expect(a.slice(0, -4)).not.toBe(b.slice(0, -4))
    expect(new Set(Array.from({ length: 200 }, () => newClipId())).size).toBe(200)
  })
})
