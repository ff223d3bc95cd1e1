import { describe, expect, it } from 'vitest'
import { extractPartialJsonString, extractTitleMembers, PartialJsonString } from './partialJson'

describe('extractPartialJsonString', () => {
  it('reads the member from complete and incomplete JSON', () => {
    const cases: [string, string][] = [
      ['{"outline": "第一段\\n第二段"}', '第一段\n第二段'],
      ['{"outline" :: \n "abc', 'abc'],
      ['{"outline":"a\\"b\\\\c\\/d\\te\\rf"}', 'a"b\\c/d\te\rf'],
      ['{"outline":"\\u674e\\u96f7 \\ud83d\\ude00"}', '李雷 😀'],
      ['{"outline":"ab\\u67', 'ab'], // an escape cut short at the end is dropped
      ['{"outline":"ab\\', 'ab'],
      ['{"outline":"a\\qb"}', 'aqb'], // any other escaped character stands for itself
      ['{"outline":"a\\uZZZZb"}', 'auZZZZb'],
      ['{"outline": 12}', ''],
      ['{"outline": null, "x": "outline"}', ''],
      ['{"title":"t"}', ''],
      ['', ''],
      ['{"outline":', ''],
      ['{"x":"y", "outline":"z", "outline":"w"}', 'z'],
    ]
    for (const [text, want] of cases) expect(extractPartialJsonString(text, 'outline'), text).toBe(want)
  })

  it('read piece by piece, it answers what one reading of the text so far answers', () => {
    const answer = '{"title":"x", "outline" : "开头\\n\\"引号\\"\\u674e\\u96f7\\\\结尾🙂", "more":"ignored"}'
    for (const size of [1, 2, 3, 5, 7]) {
      const r = new PartialJsonString('outline')
      let sofar = ''
      for (let i = 0; i < answer.length; i += size) {
        const piece = answer.slice(i, i + size)
        sofar += piece
        expect(r.push(piece), `size ${size} at ${i}`).toBe(extractPartialJsonString(sofar, 'outline'))
      }
      expect(r.value).toBe('开头\n"引号"李雷\\结尾🙂')
      expect(r.complete).toBe(true)
    }
  })
})

describe('extractTitleMembers', () => {
  it('complete title members only, unescaped, without repeats, in order', () => {
    const text = '{"json":[{"title": "甲\\"乙\\"","content":"x"},{"title":"丙\\u4e01"},{"title":"甲\\"乙\\""},{"title":"未完'
    expect(extractTitleMembers(text)).toEqual(['甲"乙"', '丙丁'])
    expect(extractTitleMembers('{"titles":"no"}')).toEqual([])
  })
})
