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

  it('a double start makes one start call; the button waits for its answer', async () => {
    const { p, native } = setup([])
    let answer: (v: string) => void = () => {}
    native.set('StartChunkedAnalysis', () => new Promise<string>((r) => (answer = r)))
    await p.open()
    const first = p.startRecognition(true)
    const second = p.startRecognition(true)
    await flush()
    expect(p.rec.starting).toBe(true)
    answer(JSON.stringify({ success: true }))
    await Promise.all([first, second])
    expect(native.names().filter((n) => n === 'StartChunkedAnalysis')).toHaveLength(1)
    expect([p.rec.starting, p.step('视频识别').status, p.rec.error]).toEqual([false, 'active', false])
  })

  it('a start refused because a run goes on leaves the row showing that run', async () => {
    const { p, native, alerts } = setup([])
    native.set('ResumeChunkedAnalysis', JSON.stringify({ success: false, error: '当前项目已有识别任务正在运行' }))
    await p.open()
    await p.startRecognition(false)
    expect([alerts, p.step('视频识别').status, p.rec.error]).toEqual([[], 'active', false])
  })

  it('a stop click this soon after the start is the double click, not a stop', async () => {
    const { p, native } = setup([])
    await p.open()
    await p.startRecognition(true)
    await p.stopRecognition(true)
    expect(native.names()).not.toContain('PauseChunkedAnalysis')
    // the one-click run's stop is no click on the row
    await p.stopRecognition()
    expect(native.names()).toContain('PauseChunkedAnalysis')
  })

  it('a project left while its run goes on shows the run at once when opened again', async () => {
    const first = setup([])
    await first.p.open()
    first.p.attach()
    await first.p.startRecognition(true)
    dispatch('chunked-analysis-progress', [{ code: 'P9', status: 'chunk_done', segmentIndex: 0, current: 1, nextStart: '00:10:00.000', progress: 11 }])
    first.p.detach()
    // while no screen shows it
    dispatch('chunked-analysis-progress', [{ code: 'P9', status: 'chunk_done', segmentIndex: 1, current: 2, nextStart: '00:50:00.000', progress: 56 }])
    const again = setup([])
    const opening = again.p.open()
    expect([again.p.step('视频识别').status, again.p.rec.progress]).toEqual(['active', 56])
    await opening
    // the stored state, behind the run, does not take over
    expect([again.p.step('视频识别').status, again.p.rec.progress]).toEqual(['active', 56])
    again.p.attach()
    dispatch('chunked-analysis-progress', [{ code: 'P9', done: true, progress: 100 }])
    again.p.detach()
  })

  it('a failed film import leaves the recognition as it was', async () => {
    const { p, native } = setup([])
    native.set('SelectVideoFile', JSON.stringify({ path: '/films/cut.mp4' }))
    native.set('GetVideoMetadata', () => {
      throw new Error('moov atom not found')
    })
    await p.open()
    await p.importFilm()
    expect([p.rec.error, p.step('视频识别').status, p.panelOpen.value]).toEqual([false, 'pending', false])
    expect([p.importing.error, p.importing.detail]).toEqual(['导入失败：无法读取该视频文件，文件可能已损坏、不完整或格式不受支持', 'moov atom not found'])
  })
})
