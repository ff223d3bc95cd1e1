import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { signInForTests } from '../../testing/fakeBackend'
import { flush, installFakeNative, removeFakeNative } from '../../testing/fakeNative'
import { installChapterStore } from './testChapters'
import { entriesFromChapters, type TimelineEntry } from './timelineModel'
import { AUTOSAVE_MS, useScriptVersions, type ScriptVersion } from './useScriptVersions'

const chapter = (i: number, text: string) => ({ chapter_index: i, title: `章${i}`, summary: `概要${i}`, script: JSON.stringify([{ clip_id: `c${i}`, shot_id: 'S1', text }]) })

function world(initialVersions: ScriptVersion[] = []) {
  const store = installChapterStore([chapter(0, '甲'), chapter(1, '乙')])
  const saved: ScriptVersion[] = [...initialVersions]
  let stamp = 0
  const native = installFakeNative({
    LoadScriptVersions: () => JSON.stringify({ success: true, versions: saved }),
    SaveScriptVersion: async (_dir: unknown, content: unknown, language: unknown) => {
      await flush(5)
      const v = { timestamp: `t${++stamp}`, content, language, voice_id: '' }
      saved.push(v as ScriptVersion)
      return JSON.stringify({ success: true, version: v })
    },
    UpdateScriptVersion: (_dir: unknown, i: unknown, content: unknown, language: unknown) => {
      const v = { timestamp: `u${++stamp}`, content, language }
      saved[i as number] = v as ScriptVersion
      return JSON.stringify({ success: true, version: v })
    },
    DeleteScriptVersion: (_dir: unknown, i: unknown) => {
      saved.splice(i as number, 1)
      return JSON.stringify({ success: true })
    },
  })
  const timeline = ref<TimelineEntry[]>([])
  const loading = ref(false)
  const toasts: string[] = []
  const confirm = vi.fn(async () => true)
  const reloads: string[] = []
  const scope = effectScope()
  const v = scope.run(() =>
    useScriptVersions({
      projectCode: () => 'P1',
      projectDir: async () => '/p/P1',
      timeline,
      loading,
      toast: { success: (m) => toasts.push(`ok:${m}`), error: (m) => toasts.push(`err:${m}`) },
      confirm,
      reloadTimeline: async () => {
        reloads.push('reload')
        loading.value = true
        timeline.value = entriesFromChapters(store.chapters())
        loading.value = false
      },
    }),
  )!
  return { store, native, saved, timeline, loading, toasts, confirm, reloads, v, scope, ops: () => native.names().filter((n) => n !== 'LoadScriptVersions') }
}

beforeEach(() => signInForTests())
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  removeFakeNative()
})

describe('autosave', () => {
  it('a burst of changes gives one save, 600 ms after the last', async () => {
    vi.useFakeTimers()
    const w = world([{ timestamp: 't0', content: '[]', language: '' }])
    await w.v.loadVersions({ selectLast: true })
    expect(w.v.selected.value).toBe(0)
    w.timeline.value = entriesFromChapters(w.store.chapters())
    for (let i = 0; i < 5; i++) {
      await vi.advanceTimersByTimeAsync(AUTOSAVE_MS - 100)
      w.timeline.value[0].text = `改${i}`
    }
    expect(w.ops()).toEqual([])
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS)
    expect(w.ops()).toEqual(['UpdateScriptVersion'])
    const [, index, content, language] = w.native.calls.find((c) => c.name === 'UpdateScriptVersion')!.args
    expect(index).toBe(0)
    expect(language).toBe('中文')
    // the snapshot comes from the back end's chapters, not the screen
    expect(JSON.parse(content as string).map((r: { chapter_index: number }) => r.chapter_index)).toEqual([0, 1])
    w.scope.stop()
  })

  it('changes while loading schedule nothing', async () => {
    vi.useFakeTimers()
    const w = world()
    w.loading.value = true
    w.timeline.value = entriesFromChapters(w.store.chapters())
    w.timeline.value[0].text = '加载中'
    w.loading.value = false
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS * 3)
    expect(w.ops()).toEqual([])
    w.scope.stop()
  })

  it('concurrent first saves create one first version and select it', async () => {
    const w = world()
    w.timeline.value = entriesFromChapters(w.store.chapters())
    await Promise.all([w.v.autosaveNow(), w.v.autosaveNow(), w.v.ensureFirstVersion()])
    expect(w.ops()).toEqual(['SaveScriptVersion'])
    expect(w.v.selected.value).toBe(0)
    await w.v.autosaveNow()
    expect(w.ops()).toEqual(['SaveScriptVersion', 'UpdateScriptVersion'])
    w.scope.stop()
  })

  it('a version stored by another writer since the load is selected and updated, not doubled', async () => {
    const w = world()
    await w.v.loadVersions({ selectLast: true })
    w.saved.push({ timestamp: 'pipeline', content: '[]', language: 'zh', voice_id: '' } as ScriptVersion)
    w.timeline.value = entriesFromChapters(w.store.chapters())
    await w.v.autosaveNow()
    expect(w.ops()).toEqual(['UpdateScriptVersion'])
    expect([w.saved.length, w.v.selected.value]).toEqual([1, 0])
    w.scope.stop()
  })

  it.each([
    ['rejects', () => Promise.reject(new Error('读取脚本版本失败: Is a directory'))],
    ['answers success: false', () => JSON.stringify({ success: false, error: 'EIO', versions: [] })],
  ])('a list that could not be read (the call %s) gets no first version over it, and is said', async (_what, answer) => {
    const w = world()
    w.native.set('LoadScriptVersions', answer)
    w.timeline.value = entriesFromChapters(w.store.chapters())
    expect(await w.v.loadVersions()).toBe(false)
    await w.v.autosaveNow()
    expect(w.ops()).toEqual([])
    expect(w.toasts.at(-1)).toMatch(/^err:读取脚本版本失败(: Is a directory|：EIO)$/)
    w.scope.stop()
  })

  it('an empty timeline makes no first version', async () => {
    const w = world()
    await w.v.autosaveNow()
    expect(w.ops()).toEqual([])
    w.scope.stop()
  })
})

describe('switching and deleting', () => {
  const content = (t: string) => JSON.stringify([chapter(0, t), chapter(1, t + '2')])

  it('a switch writes every chapter, selects the version and reloads', async () => {
    const w = world([{ timestamp: 'a', content: content('旧'), language: '' }, { timestamp: 'b', content: content('新'), language: '' }])
    await w.v.loadVersions({ selectLast: true })
    await nextTick()
    expect(await w.v.switchVersion(0)).toBe(true)
    expect(w.ops()).toEqual(['UpdateScriptVersion'])
    expect(w.v.selected.value).toBe(0)
    expect(w.toasts).toEqual(['ok:已切换到历史版本'])
    expect(w.timeline.value.map((e) => e.text)).toEqual(['旧', '旧2'])
    w.scope.stop()
  })

  it('a switch with one failing chapter save keeps the selection and shows the failure', async () => {
    const w = world([{ timestamp: 'a', content: content('旧'), language: '' }, { timestamp: 'b', content: content('新'), language: '' }])
    await w.v.loadVersions({ selectLast: true })
    w.store.failNextSave(1)
    expect(await w.v.switchVersion(0, true)).toBe(false)
    expect(w.v.selected.value).toBe(1)
    expect(w.toasts).toEqual(['err:切换版本失败'])
    expect(w.reloads).toEqual(['reload'])
    w.scope.stop()
  })

  it.each([
    ['not JSON', 'nope', ['err:切换版本失败']],
    ['not an array', '{"a":1}', []],
  ])('a version whose content is %s', async (_n, c, toasts) => {
    const w = world([{ timestamp: 'a', content: c, language: '' }])
    await w.v.loadVersions()
    expect(await w.v.switchVersion(0, true)).toBe(false)
    expect(w.toasts).toEqual(toasts)
    expect(w.store.fetch.to('/desktop/chapter/save')).toEqual([])
    w.scope.stop()
  })

  it('deleting the only version clears the chapters and the screen', async () => {
    const w = world([{ timestamp: 'a', content: content('旧'), language: '' }])
    await w.v.loadVersions({ selectLast: true })
    w.timeline.value = entriesFromChapters(w.store.chapters())
    expect(await w.v.deleteVersion(0)).toBe(true)
    expect(w.confirm).toHaveBeenCalledWith('确定删除该版本吗？此操作不可撤销。', '删除版本', { variant: 'danger', confirmText: '删除' })
    expect(w.store.fetch.to('/desktop/chapter/clear').map((r) => r.body)).toEqual([{ project_code: 'P1' }])
    expect(w.store.chapters().map((c) => c.script)).toEqual(['', ''])
    expect(w.timeline.value).toEqual([])
    expect(w.v.selected.value).toBe(null)
    expect(w.toasts).toEqual(['ok:版本已删除'])
    w.scope.stop()
  })

  it('deleting the selected version switches to the last without saving; a lower one shifts the selection', async () => {
    const w = world([
      { timestamp: 'a', content: content('一'), language: '' },
      { timestamp: 'b', content: content('二'), language: '' },
      { timestamp: 'c', content: content('三'), language: '' },
    ])
    await w.v.loadVersions({ selectLast: true })
    await w.v.deleteVersion(0)
    expect(w.v.selected.value).toBe(1)
    await w.v.deleteVersion(1)
    expect(w.v.selected.value).toBe(0)
    expect(w.timeline.value.map((e) => e.text)).toEqual(['二', '二2'])
    expect(w.ops()).toEqual(['DeleteScriptVersion', 'DeleteScriptVersion'])
    w.scope.stop()
  })

  it('a refused delete names its error', async () => {
    const w = world([{ timestamp: 'a', content: '[]', language: '' }])
    await w.v.loadVersions()
    w.native.set('DeleteScriptVersion', JSON.stringify({ success: false }))
    await w.v.deleteVersion(0)
    w.native.set('DeleteScriptVersion', () => {
      throw new Error('磁盘坏了')
    })
    await w.v.deleteVersion(0)
    expect(w.toasts).toEqual(['err:删除版本失败：未知错误', 'err:删除版本异常：磁盘坏了'])
    w.scope.stop()
  })
})
