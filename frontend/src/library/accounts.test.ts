import { describe, expect, it } from 'vitest'
import { deleteConfirmText, formError, mergeRunning, platformMark, refreshConfirmText, type Account } from './accounts'

const PLATFORMS = [
  { key: 'bilibili', name: '哔哩哔哩创作中心', color: '#FB7299' },
  { key: 'newsite', name: '新站创作台', color: '#123456' },
  { key: 'plain', name: '' },
]

describe('platform accounts screen', () => {
  it.each([
    ['bilibili', '#FB7299', 'B'],
    ['newsite', '#123456', '新'],
    ['plain', '#666', '?'],
    ['unknown', '#666', '?'],
  ])('mark of %s', (key, color, glyph) => expect(platformMark(key, PLATFORMS)).toEqual({ color, glyph }))

  it('confirmations name the account and its platform between blank lines', () => {
    const a: Account = { id: 'AB12CD', name: '大号', platform: 'bilibili', platformCn: '哔哩哔哩创作中心' }
    expect(refreshConfirmText(a)).toBe('将关闭该账号的浏览器并清除登录数据，重新打开登录页。\n\n账号：大号（哔哩哔哩创作中心）\n\n确认刷新登录态？')
    expect(deleteConfirmText(a)).toBe('将永久删除该账号及其登录数据（无法恢复）。\n\n账号：大号（哔哩哔哩创作中心）\n\n确认删除？')
  })

  it('the poll copies only running flags of accounts both shown and answered', () => {
    const shown: Account[] = [
      { id: 'A', name: 'a', platform: 'x', platformCn: 'x', running: false },
      { id: 'B', name: 'b', platform: 'x', platformCn: 'x', running: true },
    ]
    mergeRunning(shown, [
      { id: 'A', name: 'renamed', platform: 'x', platformCn: 'x', running: true },
      { id: 'C', name: 'new', platform: 'x', platformCn: 'x', running: true },
    ])
    expect(shown).toEqual([
      { id: 'A', name: 'a', platform: 'x', platformCn: 'x', running: true },
      { id: 'B', name: 'b', platform: 'x', platformCn: 'x', running: true },
    ])
  })

  it.each([
    ['   ', true, 'douyin', '账号名称不能为空'],
    ['大号', true, '', '请选择平台'],
    ['大号', false, '', ''],
    ['大号', true, 'douyin', ''],
  ])('form %j adding=%s platform=%s', (name, adding, platform, error) => expect(formError(name, adding, platform)).toBe(error))
})
