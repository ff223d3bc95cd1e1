import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { envelope, installFakeFetch, refusal, signInForTests } from '../testing/fakeBackend'
import { collectRoleEvidence, cutCodePoints, roleCodesIn } from './roleEvidence'

const SCENES = 'GET /desktop/video/analysis/scenes'
const DETAIL = 'GET /desktop/project/detail'

let token = ''
beforeEach(() => {
  token = signInForTests()
})
afterEach(() => vi.unstubAllGlobals())

describe('role codes', () => {
  it('four capitals or digits standing alone, once each, in order', () => {
    const cases: [string, string[]][] = [
      ['AB12X 走进来', []],
      ['xAB12 走进来', []],
      ['AB12和CD34，AB12再次出现', ['AB12', 'CD34']],
      ['2024年的冬天', ['2024']],
      ['ab12 与 AB1 与 ABCDE', []],
      ['(EF56)说：', ['EF56']],
    ]
    for (const [text, want] of cases) expect(roleCodesIn(text), text).toEqual(want)
  })
})

describe('collectRoleEvidence', () => {
  it('gathers the lines of the scenes a code appears in', async () => {
    const f = installFakeFetch({
      [SCENES]: () =>
        envelope({
          scenes: [
            { plot: 'AB12 与 CD34 争吵，AB12 离开', subtitles: ['你走吧', { content: ' 别回来 ' }, { text: '好' }, '你走吧', '  '] },
            { plot: '', visual_description: '2024 年的街道，GH78', subtitles: [{ content: 5, text: '雪' }] },
            { plot: 'EF56 独白', visual_description: 'JK23 旁观', subtitles: ['我是谁'] },
            { plot: 'LM45 沉默' },
          ],
        }),
      [DETAIL]: () => envelope({ project: {} }),
    })
    const r = await collectRoleEvidence('P 1', 9)
    expect(f.to('/desktop/video/analysis/scenes')[0].query.get('project_code')).toBe('P 1')
    expect(f.to('/desktop/video/analysis/scenes')[0].headers.get('Authorization')).toBe(`Bearer ${token}`)
    expect(Object.keys(r.byRoleCode).sort()).toEqual(['2024', 'AB12', 'CD34', 'EF56', 'GH78'])
    expect(r.byRoleCode.AB12).toEqual({ suspectedNames: [], dialogueExcerpt: '- 你走吧\n- 别回来\n- 好' })
    expect(r.byRoleCode.CD34.dialogueExcerpt).toBe('- 你走吧\n- 别回来\n- 好')
    expect(r.byRoleCode['2024'].dialogueExcerpt).toBe('- 雪')
    // The plot decides when there is one: the visual description is not searched.
    expect(r.byRoleCode.JK23).toBeUndefined()
    expect(r.castJSON).toBe('[]')
  })

  it('cuts lines at 80, keeps 12 per code and the excerpt at 600, by code points', async () => {
    const long = '长'.repeat(79) + '😀' + '尾'
    const scenes = [
      { plot: 'AB12', subtitles: [long] },
      { plot: 'AB12', subtitles: Array.from({ length: 14 }, (_, i) => `${i}`.padEnd(60, '话')) },
      { plot: 'CD34', subtitles: Array.from({ length: 12 }, (_, i) => `${i}`.padEnd(79, '字') + '😀') },
    ]
    const r = await collectRoleEvidence('', '', scenes)
    const ab = r.byRoleCode.AB12.dialogueExcerpt.split('\n')
    expect(ab[0]).toBe(`- ${'长'.repeat(79)}😀`)
    expect(ab.length).toBe(10) // 12 lines, then the 600 cut inside the tenth
    expect(Array.from(r.byRoleCode.AB12.dialogueExcerpt).length).toBe(600)
    const cd = r.byRoleCode.CD34.dialogueExcerpt
    expect(Array.from(cd).length).toBe(600)
    // No half of a surrogate pair anywhere.
    expect(cd).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/)
    expect(cutCodePoints('a😀b', 2)).toBe('a😀')
  })

  it('keeps the first 12 distinct lines in scene order', async () => {
    const scenes = [
      { plot: 'AB12', subtitles: ['一', '一', '二'] },
      { plot: 'AB12', subtitles: Array.from({ length: 12 }, (_, i) => `第${i}句`) },
    ]
    const r = await collectRoleEvidence('', '', scenes)
    const lines = r.byRoleCode.AB12.dialogueExcerpt.split('\n')
    expect(lines.length).toBe(12)
    expect(lines.slice(0, 3)).toEqual(['- 一', '- 二', '- 第0句'])
    expect(lines[11]).toBe('- 第9句')
  })

  it('the cast with pictures, from a list or a JSON text', async () => {
    const cast = [
      { name: 'A', character: '甲', profile_path: '/a.jpg' },
      { name: 'B', character: '乙', still_path: 'https://s/b.webp', extra: 1 },
      { name: 'C', character: '', profile_path: '/c.jpg' },
      { name: 'D', character: '丁' },
      null,
    ]
    const f = installFakeFetch({ [DETAIL]: [() => envelope({ project: { cast_list: cast } }), () => envelope({ project: { cast_list: JSON.stringify(cast) } })] })
    const want = JSON.stringify([
      { name: 'A', character: '甲', profile_path: '/a.jpg', still_path: '' },
      { name: 'B', character: '乙', profile_path: '', still_path: 'https://s/b.webp' },
    ])
    expect((await collectRoleEvidence('', 7, [])).castJSON).toBe(want)
    expect((await collectRoleEvidence('', 7, [])).castJSON).toBe(want)
    expect(f.to('/desktop/project/detail')[0].query.get('project_id')).toBe('7')
  })

  it('a failure leaves its part empty', async () => {
    installFakeFetch({
      [SCENES]: () => refusal('失败'),
      [DETAIL]: [() => envelope({ project: { cast_list: '[{"character": ' } }), () => refusal('没有'), () => envelope({ project: { cast_list: [{ character: '甲' }] } })],
    })
    expect(await collectRoleEvidence('P1', 3)).toEqual({ castJSON: '[]', byRoleCode: {} })
    expect((await collectRoleEvidence('', 3, [])).castJSON).toBe('[]')
    expect((await collectRoleEvidence('', 3, [])).castJSON).toBe('[]')
    installFakeFetch({})
    expect(await collectRoleEvidence('P1', 3)).toEqual({ castJSON: '[]', byRoleCode: {} })
  })
})
