import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import { dispatch } from '../bridge/events'
import { onEvent } from '../bridge'
import { envelope, installFakeFetch, signInForTests } from '../testing/fakeBackend'
import { flush, installFakeNative, removeFakeNative } from '../testing/fakeNative'
import type { DialogService } from '../ui/dialog'
import { usePipeline } from './usePipeline'

const A = '/desktop/video/analysis'

function setup(sceneEnds: string[], duration = '01:30:00') {
  const fetch = installFakeFetch({
    'GET /desktop/project/detail': () => envelope({ project: { project_name: '雨夜', file_info: JSON.stringify({ path: '/f.mp4', duration }) } }),
    'POST /desktop/project/setting': () => envelope(null),
    [`GET ${A}/scenes`]: () => envelope({ scenes: sceneEnds.map((e) => ({ end_time: e })) }),
    'GET /desktop/chunkedState/get': () => envelope({ nextStartSec: 0 }),
    'POST /desktop/chunkedState/recalibrate': () => envelope({ nextStartSec: 0 }),
    'GET /desktop/chapter/list': () => envelope({ chapters: [] }),
  })
  const native = installFakeNative({ StartChunkedAnalysis: JSON.stringify({ success: true }) })
  // the window shell hands page events to every page listener
  window.__quimbrelNative!.emit = async (name: string, args: unknown[]) => {
    dispatch(name, args)
    return JSON.stringify({ ok: true })
  }
  const alerts: string[] = []
  const dialog: DialogService = {
    alert: async (m) => (alerts.push(m), true),
    confirm: async () => true,
    alertInsufficient: async () => {},
  }
  const none = async () => undefined
  const done: string[] = []
  const p = usePipeline(reactive({ projectId: 9, projectCode: 'P9', projectDir: '/dir' }), {
    dialog,
    workspace: { autoSwitchTab: async () => {}, autoCallScriptPage: none, autoCallExportPage: none, autoCallPlotPage: none, autoCallDetailsPage: none },
    onRecognitionDone: () => done.push('done'),
  })
  return { p, fetch, native, alerts, done }
}

beforeEach(() => signInForTests())
afterEach(() => {
  vi.unstubAllGlobals()
  removeFakeNative()
})

describe('usePipeline', () => {
  it.each([
    ['5150 of 5400 s is complete', ['00:10:00', '01:25:50'], 100, false, 'done'],
    ['5000 of 5400 s pauses at 93', ['01:23:20'], 93, true, 'pending'],
    ['nothing stored is not started', [], 0, false, 'pending'],
  ])('%s', async (_n, ends, progress, paused, status) => {
    const { p } = setup(ends)
    await p.open()
    expect([p.rec.progress, p.rec.paused, p.step('视频识别').status]).toEqual([progress, paused, status])
    expect(p.project.fileDir).toBe('/f.mp4')
  })

  it('a fresh start empties both screens, starts the run and follows its events to the end', async () => {
    const { p, native, done } = setup([])
    await p.open()
    const seen: string[] = []
    const offs = ['scenes-updated', 'segments-updated', 'analysis-chunk-done'].map((n) => onEvent(n, (d) => seen.push(`${n}:${d}`)))
    p.attach()
    await p.startRecognition(true)
    await flush()
    expect(native.calls.find((c) => c.name === 'StartChunkedAnalysis')?.args.slice(0, 2)).toEqual(['/f.mp4', 'P9'])
    expect(seen).toEqual(['scenes-updated:{"code":"P9","scenes":[]}', 'segments-updated:{"code":"P9","segments":[]}'])
    dispatch('chunked-analysis-progress', [{ code: 'OTHER', status: 'chunk_done', segmentIndex: 0, scenes: [{}] }])
    dispatch('chunked-analysis-progress', [{ code: 'P9', status: 'chunk_done', segmentIndex: 0, current: 1, scenes: [{}], sceneCount: 1, nextStart: '00:10:00.000', progress: 11 }])
    await flush()
    expect(seen.filter((s) => s.startsWith('analysis-chunk-done'))).toEqual(['analysis-chunk-done:{"code":"P9","segmentIndex":0,"sceneCount":1,"scenes":[{}],"violation":false}'])
    expect(p.rec.progress).toBe(11)
    dispatch('chunked-analysis-progress', [{ code: 'P9', done: true, progress: 100 }])
    await flush()
    expect([p.step('视频识别').status, p.recognitionComplete(), done]).toEqual(['done', true, ['done']])
    p.detach()
    offs.forEach((off) => off())
  })

  it('a refused start alerts and leaves the step pending', async () => {
    const { p, native, alerts } = setup([])
    native.set('StartChunkedAnalysis', JSON.stringify({ success: false, error: '已有任务' }))
    await p.open()
    await p.startRecognition(true)
    expect(alerts).toEqual(['启动识别失败: 已有任务'])
    expect([p.step('视频识别').status, p.rec.error]).toEqual(['pending', true])
  })
})
