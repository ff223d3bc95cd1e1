import { beforeEach, describe, expect, it } from 'vitest'
import { detailKey, forgetAfterWrite, forgetSharedReads, scenesKey, sharedRead } from './sharedReads'

let asked = 0
const answer = (success = true) => async () => ({ success, n: ++asked, list: [1] })

beforeEach(() => {
  forgetSharedReads()
  asked = 0
})

describe('sharedRead', () => {
  it('answers readers at once and after from one read, each with a copy of its own', async () => {
    const [a, b] = await Promise.all([sharedRead('k', answer()), sharedRead('k', answer())])
    a.list.push(2)
    const c = await sharedRead('k', answer())
    expect([a.n, b.n, c.n, asked, c.list]).toEqual([1, 1, 1, 1, [1]])
  })

  it('keeps no failed answer and no thrown read', async () => {
    await sharedRead('k', answer(false))
    await sharedRead('t', async () => Promise.reject(new Error('down'))).catch(() => undefined)
    expect((await sharedRead('k', answer())).n).toBe(2)
    expect(await sharedRead('t', async () => ({ success: true, n: 9 }))).toEqual({ success: true, n: 9 })
  })

  it.each([
    ['/desktop/project/update', [detailKey(5), scenesKey('P5')]],
    ['/desktop/video/analysis/updateScene', [scenesKey('P5')]],
    ['/api/desktop/video/analysis/clear', [scenesKey('P5')]],
    ['/desktop/project/setting', []],
    ['/desktop/chunkedState/recalibrate', []],
    ['/desktop/chapter/save', []],
  ])('a write to %s forgets %j', async (path, forgotten) => {
    for (const key of [detailKey(5), scenesKey('P5')]) await sharedRead(key, answer())
    forgetAfterWrite(path)
    const again = []
    for (const key of [detailKey(5), scenesKey('P5')]) if ((await sharedRead(key, answer())).n > 2) again.push(key)
    expect(again).toEqual(forgotten)
  })
})
