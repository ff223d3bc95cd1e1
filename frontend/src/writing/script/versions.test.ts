import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { signInForTests } from '../../testing/fakeBackend'
import { flush, installFakeNative, removeFakeNative } from '../../testing/fakeNative'
import { versionContentOf } from './chapterApi'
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
      shownChapters: () => store.chapters(),
    }),
  )!
  // the screen at mount: the timeline read from the chapters, then the versions
  const mount = async () => {
    timeline.value = entriesFromChapters(store.chapters())
    await v.loadVersions({ selectShown: true, atMount: true })
  }
  return { store, native, saved, timeline, loading, toasts, confirm, reloads, v, scope, mount, ops: () => native.names().filter((n) => n !== 'LoadScriptVersions') }
}

// a version holding the scripts of `chapters` (as the chapters held them when it was saved)
const holding = (timestamp: string, chapters: ReturnType<typeof chapter>[]): ScriptVersion => ({ timestamp, content: versionContentOf(chapters), language: '中文' })

beforeEach(() => signInForTests())
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  removeFakeNative()
})

describe('autosave', () => {
  it('a burst of changes gives one save, 600 ms after the last', async () => {
    vi.useFakeTimers()
    const w = world([holding('t0', [chapter(0, '甲'), chapter(1, '乙')])])
    await w.mount()
    expect(w.v.selected.value).toBe(0)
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

  it.each([
    ['holding the chapters\' scripts is selected and updated, not doubled', '甲', ['UpdateScriptVersion'], [1, 0]],
    ['holding other scripts is kept, a new version takes the chapters', '旧', ['SaveScriptVersion'], [2, 1]],
  ])('a version stored by another writer since the load %s', async (_what, text, ops, after) => {
    const w = world()
    await w.v.loadVersions()
    w.saved.push(holding('pipeline', [chapter(0, text), chapter(1, '乙')]))
    w.timeline.value = entriesFromChapters(w.store.chapters())
    await w.v.autosaveNow()
    expect(w.ops()).toEqual(ops)
    expect([w.saved.length, w.v.selected.value]).toEqual(after)
    if (text !== '甲') expect(w.saved[0].timestamp).toBe('pipeline')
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

describe('the version shown at mount', () => {
  const a = holding('a', [chapter(0, '旧'), chapter(1, '乙')])
  const b = holding('b', [chapter(0, '甲'), chapter(1, '乙')])
  it.each([
    ['the newest holding the chapters\' scripts', [a, b, holding('c', [chapter(0, '别')])], 1],
    ['the newest of two holding them', [b, { ...b, timestamp: 'b2' }], 1],
    ['the last when no version holds them (edits made since its last save)', [a, holding('c', [chapter(0, '别')])], 1],
  ])('is %s', async (_what, versions, selected) => {
    const w = world(versions)
    await w.mount()
    expect(w.v.selected.value).toBe(selected)
    w.scope.stop()
  })

  it('is none over chapters without scripts, and choosing a version then loads its entries', async () => {
    const w = world([b])
    w.store.set([{ chapter_index: 0, title: '章0', summary: '概要0', script: '' }])
    await w.mount()
    expect([w.timeline.value.length, w.v.selected.value]).toEqual([0, null])
    expect(await w.v.switchVersion(0)).toBe(true)
    expect(w.timeline.value.map((e) => e.text)).toEqual(['甲', '乙'])
    expect(w.v.selected.value).toBe(0)
    w.scope.stop()
  })

  it('a script generated over a selected version leaves it as it was', async () => {
    const w = world([b])
    await w.mount()
    // the pipeline's script step writes new chapters and appends their version
    w.store.set([chapter(0, '新'), chapter(1, '新2')])
    w.saved.push(holding('gen', [chapter(0, '新'), chapter(1, '新2')]))
    w.timeline.value = entriesFromChapters(w.store.chapters())
    await w.v.loadVersions({ selectShown: true })
    expect(w.v.selected.value).toBe(1)
    w.timeline.value[0].text = '改'
    await w.v.autosaveNow()
    expect(w.saved.map((v) => v.timestamp)).toEqual(['b', expect.stringMatching(/^u/)])
    expect(w.saved[0].content).toBe(b.content)
    w.scope.stop()
  })

  it('a save due when another writer stores new chapters with their version goes into that version', async () => {
    const w = world([b])
    await w.mount()
    w.store.set([chapter(0, '新')])
    w.saved.push(holding('gen', [chapter(0, '新')]))
    await w.v.autosaveNow()
    expect([w.v.selected.value, w.saved[0].content, w.saved[1].timestamp]).toEqual([1, b.content, expect.stringMatching(/^u/)])
    w.scope.stop()
  })
})

describe('switching and deleting', () => {
  const content = (t: string) => JSON.stringify([chapter(0, t), chapter(1, t + '2')])
  const select = async (w: ReturnType<typeof world>, i: number) => {
    await w.v.loadVersions()
    w.v.selected.value = i
  }

  it('a switch writes every chapter, selects the version and reloads', async () => {
    const w = world([{ timestamp: 'a', content: content('旧'), language: '' }, { timestamp: 'b', content: content('新'), language: '' }])
    await select(w, 1)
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
    await select(w, 1)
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
    await select(w, 0)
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
    await select(w, 2)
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
