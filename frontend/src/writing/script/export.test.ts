import { afterEach, describe, expect, it, vi } from 'vitest'
import { computed, ref } from 'vue'
import { resetBridgeForTesting } from '../../bridge'
import { dispatch } from '../../bridge/events'
import { installFakeNative } from '../../testing/fakeNative'
import type { DialogueSource } from './highlightLines'
import type { ScriptScreenContext } from './screenContext'
import { DEFAULT_SETTINGS } from './subtitleLayout'
import { entriesFromChapters } from './timelineModel'
import { usePlayerSettings } from './usePlayerSettings'
import { EXPORT_EVENT, useShotExport } from './useShotExport'

afterEach(() => {
  resetBridgeForTesting()
  vi.useRealTimers()
})

const noLines = { span: async () => [], all: async () => [], reset: () => {} } as unknown as DialogueSource
const ctx = { projectDir: async () => '/p', busy: computed(() => false), timeline: ref([]) } as unknown as ScriptScreenContext
const [entry] = entriesFromChapters([{ chapter_index: 0, script: JSON.stringify([{ clip_id: 'c1', shot_id: 'S1', text: '解说', start: '00:00:01.000', end: '00:00:03.000', audio: 'a.mp3' }]) }])
const [image] = entriesFromChapters([{ chapter_index: 0, script: JSON.stringify([{ clip_id: 'i1', type: 'image', image_path: '/m/p.png', duration: 4 }]) }])

function exporter(alert = vi.fn(async () => true)) {
  return useShotExport({ ctx, dialog: { alert }, dialogue: noLines, filmPath: () => '/film.mp4', settings: () => DEFAULT_SETTINGS })
}

describe('one-shot export', () => {
  it('a refusal sent before the call answers still ends the dialog with its error', async () => {
    let n = 0
    const fake = installFakeNative({
      SelectVideoSavePath: () => '/out/a.mp4',
      ExportClipVideo: async () => {
        const id = `job${++n}`
        dispatch(EXPORT_EVENT, [{ jobId: 'other', done: true, failed: true, error: '别人的' }])
        dispatch(EXPORT_EVENT, [{ jobId: id, done: true, failed: true, error: '非法的项目目录路径', progress: 100 }])
        return id
      },
    })
    const x = exporter()
    await x.exportEntry(entry, 0)
    expect([x.state.value.running, x.state.value.status, x.state.value.progress]).toEqual([false, '导出失败: 非法的项目目录路径', 100])
    const sent = JSON.parse(fake.calls.find((c) => c.name === 'ExportClipVideo')!.args[0] as string)
    expect(sent.shots[0]).toMatchObject({ clip_id: 'c1', type: 'video', start: '00:00:01.000', startSec: 1, endSec: 3, audio: 'a.mp3', highlight: 'false' })
    expect(Object.keys(sent.subtitle)).not.toContain('maskAuto')
    expect(fake.calls[0].args).toEqual(['shot_c1.mp4'])
    // the next export is not blocked
    await x.exportEntry(entry, 0)
    expect(fake.names().filter((s) => s === 'ExportClipVideo')).toHaveLength(2)
  })

  it('two exports one after another see only their own events', async () => {
    let n = 0
    installFakeNative({ SelectVideoSavePath: () => '/out/a.mp4', ExportClipVideo: () => `job${++n}` })
    const x = exporter()
    await x.exportEntry(entry, 0)
    dispatch(EXPORT_EVENT, [{ jobId: 'job1', stage: 'segment', current: 1, total: 1, progress: 40 }])
    expect([x.state.value.status, x.state.value.progress]).toEqual(['切片中... 1/1', 40])
    dispatch(EXPORT_EVENT, [{ jobId: 'job1', done: true, success: true, output: '/out/a.mp4' }])
    expect(x.state.value.status).toBe('导出完成: /out/a.mp4')
    await x.exportEntry(entry, 0)
    dispatch(EXPORT_EVENT, [{ jobId: 'job1', stage: 'concat', progress: 90 }])
    expect([x.state.value.status, x.state.value.progress]).toEqual(['准备中...', 0])
    dispatch(EXPORT_EVENT, [{ jobId: 'job2', stage: 'concat' }])
    expect(x.state.value.status).toBe('拼合分镜中...')
  })

  it('says what the job does while it prepares and renders, and where a cancel stopped it', async () => {
    installFakeNative({ SelectVideoSavePath: () => '/out/a.mp4', ExportClipVideo: () => 'job1' })
    const x = exporter()
    await x.exportEntry(entry, 0)
    const seen: [string, number][] = []
    for (const ev of [
      { stage: 'prepare', current: 0, total: 2 },
      { stage: 'segment-start', current: 1, total: 2 },
      { stage: 'segment', current: 1, total: 2, progress: 40 },
      { done: true, cancelled: true, progress: 100 },
    ]) {
      dispatch(EXPORT_EVENT, [{ jobId: 'job1', ...ev }])
      seen.push([x.state.value.status, x.state.value.progress])
    }
    expect(seen).toEqual([
      ['读取素材信息...', 0],
      ['切片中... 0/2', 0],
      ['切片中... 1/2', 40],
      ['导出已取消（停在切片分镜 1/2）', 40],
    ])
    expect(x.state.value.running).toBe(false)
  })

  it('an image goes as type image with its path and the span 0 to its duration; bad times alert', async () => {
    const fake = installFakeNative({ SelectVideoSavePath: () => '/out/i.mp4', ExportClipVideo: () => 'j' })
    await exporter().exportEntry(image, 0)
    const sent = JSON.parse(fake.calls.find((c) => c.name === 'ExportClipVideo')!.args[0] as string)
    expect(sent.shots[0]).toMatchObject({ type: 'image', imagePath: '/m/p.png', startSec: 0, endSec: 4 })
    const alert = vi.fn(async () => true)
    await exporter(alert).exportEntry({ ...entry, endSec: 1 }, 0)
    expect(alert).toHaveBeenCalledWith('该分镜时间无效，无法导出')
  })
})

describe('subtitle settings of the project record', () => {
  it('a record without settings keeps defaults and saves nothing until a change; font 20 shows 22', async () => {
    vi.useFakeTimers()
    const update = vi.fn(async () => ({ success: true as const, message: '' }))
    const detail = vi.fn(async () => ({ success: true as const, project: { subtitle_font_size: 20 } as Record<string, unknown> }))
    const s = usePlayerSettings(() => 5, { detail, update } as never)
    await s.load()
    await vi.advanceTimersByTimeAsync(1000)
    expect([s.settings.subtitle_font_size, update.mock.calls.length]).toEqual([22, 0])
    s.setBand(12.4)
    s.change({ subtitle_font_color: '#FF0000' })
    await vi.advanceTimersByTimeAsync(499)
    expect(update).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(update).toHaveBeenCalledTimes(1)
    expect(update.mock.calls[0]).toEqual([5, expect.objectContaining({ subtitle_mask_height: 12, subtitle_mask_auto: 0, subtitle_font_size: 22, subtitle_font_color: '#FF0000' })])
  })

  it('without a project id nothing is read and it counts as loaded', async () => {
    const detail = vi.fn()
    const s = usePlayerSettings(() => '', { detail, update: vi.fn() } as never)
    await s.load()
    expect([detail.mock.calls.length, s.loaded.value]).toEqual([0, true])
  })
})
