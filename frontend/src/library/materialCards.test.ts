import { describe, expect, it, vi } from 'vitest'
import { flush } from '../testing/fakeNative'
import { usePreview, useRename } from './materialCards'

describe('renaming a material', () => {
  it.each([
    ['a blank name is refused without a request', '   ', async () => true, 'k', [['名称不能为空', '提示']], false],
    ['a refused name keeps the field open', '新名', async () => false, 'k', [], true],
    ['a taken name closes the field', '新名', async () => true, '', [], true],
    ['a thrown request is shown with the prefix', '新名', async () => Promise.reject(new Error('断网')), 'k', [['网络错误：断网', '失败']], true],
  ])('%s', async (_, typed, commit, editingAfter, alerts, committed) => {
    const shown: unknown[][] = []
    const r = useRename(async (m, t) => shown.push([m, t]), '网络错误：')
    const spy = vi.fn(commit)
    r.start('k', '旧名')
    expect(r.editName.value).toBe('旧名')
    r.editName.value = typed
    await r.save(spy)
    expect(shown).toEqual(alerts)
    expect(r.editing.value).toBe(editingAfter)
    expect(spy.mock.calls.length > 0).toBe(committed)
    if (committed) expect(spy).toHaveBeenCalledWith('新名')
  })
})

describe('previewing a material', () => {
  const slow = (url: string, ms: number) => new Promise<string>((r) => setTimeout(() => r(url), ms))

  it('an address that comes after another material was opened is dropped', async () => {
    const p = usePreview(async (row) => slow(String(row.url), Number(row.ms)))
    void p.open({ url: 'a', ms: 30 })
    await p.open({ url: 'b', ms: 0 })
    await flush(40)
    expect([p.preview.value?.url, p.previewUrl.value]).toEqual(['b', 'b'])
  })

  it('closing while the address is asked for leaves nothing shown', async () => {
    const p = usePreview(async () => slow('a', 10))
    void p.open({})
    p.close()
    await flush(20)
    expect([p.preview.value, p.previewUrl.value]).toEqual([null, ''])
  })
})
