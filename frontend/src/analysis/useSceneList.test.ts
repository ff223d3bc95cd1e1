import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import { dispatch } from '../bridge/events'
import { envelope, installFakeFetch, signInForTests, type Route } from '../testing/fakeBackend'
import { flush, installFakeNative, removeFakeNative } from '../testing/fakeNative'
import type { DialogService } from '../ui/dialog'
import { useSceneList } from './useSceneList'

const A = '/desktop/video/analysis'

function dialog() {
  const seen: string[] = []
  const d: DialogService = {
    alert: async (m) => (seen.push(`alert:${m}`), true),
    confirm: async (m) => (seen.push(`confirm:${m}`), true),
    alertInsufficient: async () => {},
  }
  return { d, seen }
}

const scenes = (code: string) => [
  { segmentIndex: 0, localSceneIndex: 0, scene_id: 1, start_time: '00:00:00', end_time: '00:00:05', plot: code },
  { segmentIndex: 1, localSceneIndex: 0, scene_id: 2, start_time: '00:10:00', end_time: '00:10:05', plot: '' },
]

function routes(over: Record<string, Route | Route[]> = {}) {
  return installFakeFetch({
    [`GET ${A}/segments`]: () => envelope({ segments: [{ index: 0 }, { index: 1 }] }),
    [`GET ${A}/scenes`]: (r) => envelope({ scenes: scenes(r.query.get('project_code') ?? '') }),
    [`GET ${A}/status`]: () => envelope({ status: { '1': { analyzed: true, violation: true, violation_context: '前文' } } }),
    [`POST ${A}/deleteSegment`]: () => envelope({ deleted: 1 }),
    ...over,
  })
}

beforeEach(() => {
  signInForTests()
  installFakeNative({ GetRoles: JSON.stringify({ success: true, roles: [] }) })
})
afterEach(() => {
  vi.unstubAllGlobals()
  removeFakeNative()
})

describe('useSceneList', () => {
  it('loads groups, encodes the code, keeps violation contexts', async () => {
    const fetch = routes()
    const props = reactive({ projectCode: 'A&B 1', projectId: 1, projectDir: '/p' })
    const list = useSceneList(props, dialog().d)
    await list.loadScenes()
    expect(fetch.to(`${A}/scenes`)[0].query.get('project_code')).toBe('A&B 1')
    expect(list.groups.value.map((g) => g.segmentIndex)).toEqual([0, 1])
    expect(list.segmentViolating(1)).toBe(true)
    expect(list.contexts.get(1)).toBe('前文')
    expect(list.sceneRejected(list.scenes.value[1])).toBe(true)
  })

  it('an answer for a project no longer shown is dropped', async () => {
    let release: () => void = () => {}
    const held = new Promise<void>((r) => (release = r))
    routes({ [`GET ${A}/scenes`]: async (r) => (await held, envelope({ scenes: scenes(r.query.get('project_code') ?? '') })) })
    const props = reactive({ projectCode: 'OLD', projectId: 1, projectDir: '' })
    const list = useSceneList(props, dialog().d)
    const loading = list.loadScenes()
    await flush()
    props.projectCode = 'NEW'
    list.projectChanged()
    release()
    await loading
    expect(list.scenes.value).toEqual([])
  })

  it('"segments-updated" without a list reloads; an empty list clears', async () => {
    const fetch = routes()
    const props = reactive({ projectCode: 'P', projectId: 1, projectDir: '' })
    const list = useSceneList(props, dialog().d)
    await list.loadScenes()
    list.attach()
    const before = fetch.to(`${A}/segments`).length
    dispatch('segments-updated', [JSON.stringify({ code: 'P' })])
    await flush()
    expect(fetch.to(`${A}/segments`).length).toBe(before + 1)
    expect(list.scenes.value).toHaveLength(2)
    dispatch('segments-updated', [JSON.stringify({ code: 'OTHER', segments: [] })])
    expect(list.scenes.value).toHaveLength(2)
    dispatch('segments-updated', [{ code: 'P', segments: [] }])
    expect(list.scenes.value).toEqual([])
    list.detach()
  })

  it('only the last segment may be deleted', async () => {
    const fetch = routes()
    const props = reactive({ projectCode: 'P', projectId: 1, projectDir: '' })
    const { d, seen } = dialog()
    const list = useSceneList(props, d)
    await list.loadScenes()
    await list.deleteSegment(0, () => {})
    expect(seen).toEqual(['alert:只能删除最后一个段落（删除中间段落会造成内容不连贯）'])
    expect(fetch.to(`${A}/deleteSegment`)).toEqual([])
    await list.clickGroup(list.groups.value[1])
    await list.deleteSegment(1, () => {})
    expect(fetch.to(`${A}/deleteSegment`)[0].body).toEqual({ project_code: 'P', segment_id: 1, segment_index: 1 })
    expect(seen.at(-2)).toBe('confirm:确定要删除"段落 2"吗？\n该段落下所有 1 个场景及其分析结果将被一并删除，且无法恢复。')
    expect(seen.at(-1)).toBe('alert:已删除段落 2 及其所有场景')
  })
})
