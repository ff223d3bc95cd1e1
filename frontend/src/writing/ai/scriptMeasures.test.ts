import { describe, expect, it } from 'vitest'
import {
  compareCopySentences,
  estimateSpokenDuration,
  matchProgressInText,
  ScriptStreamMeter,
  scriptNarrationLength,
  scriptNarrationText,
  sentenceSimilarity,
} from './scriptMeasures'

const whole = JSON.stringify([{ text: '甲乙' }, { text: '丙\n"丁"\\' }, { text: '戊己' }])

describe('script narration text', () => {
  it.each([
    ['empty input', '', ''],
    ['a whole array', whole, '甲乙丙\n"丁"\\戊己'],
    ['non-text values and non-objects are skipped', JSON.stringify([{ text: 3 }, 'x', null, { text: '好' }]), '好'],
    ['a stream ending inside the third text', whole.slice(0, whole.indexOf('戊') + 1), '甲乙丙\n"丁"\\'],
    ['JSON that is not an array is read by its text keys', '{"text": "一", "b": {"text" : "二"}}', '一二'],
    ['a key without its value yet', '[{"text": ', ''],
  ])('%s', (_name, input, want) => {
    expect(scriptNarrationText(input)).toBe(want)
    expect(scriptNarrationLength(input)).toBe(want.length)
  })

  it('answers nothing for values that are not text', () => {
    expect(scriptNarrationText(undefined)).toBe('')
    expect(scriptNarrationLength(null)).toBe(0)
  })
})

describe('spoken duration', () => {
  it.each([
    [0, '00:00'],
    [100, '00:23'],
    [300, '01:09'],
    [2, '00:00'],
    [3, '00:01'],
    [-5, '00:00'],
    [NaN, '00:00'],
    [26087, '100:00'],
  ])('%s characters read %s', (n, want) => {
    expect(estimateSpokenDuration(n)).toBe(want)
  })
})

describe('progress in a reference text', () => {
  const ref = '第一句话在这里。\n第二句话 在那里。第三句话到此为止。'
  it.each([
    ['either text empty', '', '第一句话在这里', -1],
    ['produced empty', ref, '', -1],
    ['produced only white space', ref, ' \n ', -1],
    ['five characters are too few even when present', ref, '第一句话在', -1],
    ['six characters match at their end', ref, '第一句话在这', 6],
    ['the tail is found ignoring white space', ref, '第二句 话在那里', 15],
    ['the head when the tail is unknown', ref, '第一句话在这里。完全不同的结尾啊', 8],
    ['nothing matches', ref, '毫不相干的一段文字', -1],
  ])('%s', (_name, reference, produced, want) => {
    expect(matchProgressInText(reference, produced)).toBe(want)
  })
})

describe('stream meter', () => {
  it('agrees with the whole-text measures after every delta, whatever the cut', () => {
    const items = Array.from({ length: 12 }, (_, i) => ({ shot_id: `S${i}`, text: `第${i}段，"引号"\\与\n换行。` }))
    const script = JSON.stringify(items)
    const reference = scriptNarrationText(script).replace(/段/g, ' 段')
    for (const step of [1, 3, 7, 50]) {
      const m = new ScriptStreamMeter(reference)
      for (let i = 0; i < script.length; i += step) {
        m.push(script.slice(i, i + step))
        const soFar = script.slice(0, i + step)
        expect(m.length).toBe(scriptNarrationLength(soFar))
        expect(m.progress).toBe(matchProgressInText(reference, scriptNarrationText(soFar)))
      }
    }
  })
})

describe('copy comparison', () => {
  it.each([
    ['one changed sentence', '甲乙丙。丁戊己。', '甲乙丙。丁戊庚。', { added: [], removed: [], modified: [{ from: '丁戊己。', to: '丁戊庚。' }] }],
    ['one sentence gone', '甲乙丙。丁戊己。', '甲乙丙。', { added: [], removed: ['丁戊己。'], modified: [] }],
    ['a new sentence', '甲乙丙。', '新来的！甲乙丙。', { added: ['新来的！'], removed: [], modified: [] }],
    ['white space and blank lines do not count', '甲 乙丙。\n\n丁戊己', '甲乙丙。丁戊己', { added: [], removed: [], modified: [] }],
    [
      'pairing stops at the first dissimilar pair',
      '开头。天地玄黄。宇宙洪荒。结尾。',
      '开头。天地玄青。毫不相关！宇宙洪荒啊。结尾。',
      { added: ['毫不相关！', '宇宙洪荒啊。'], removed: ['宇宙洪荒。'], modified: [{ from: '天地玄黄。', to: '天地玄青。' }] },
    ],
    ['ASCII marks end sentences', 'a b!c?d;e', 'ab!c?d;f', { added: ['f'], removed: ['e'], modified: [] }],
  ])('%s', (_name, a, b, want) => {
    expect(compareCopySentences(a, b)).toEqual(want)
  })

  it.each([
    ['丁戊己。', '丁戊庚。', 1 / 3],
    ['同', '同', 1],
    ['甲', '甲乙', 0],
    ['aaa', 'aa', 2 / 3],
  ])('similarity of %s and %s', (a, b, want) => {
    expect(sentenceSimilarity(a, b)).toBeCloseTo(want, 10)
  })
})
