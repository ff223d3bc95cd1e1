import { afterEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { dispatch } from '../bridge/events'
import { flush, installFakeNative, removeFakeNative } from '../testing/fakeNative'
import { useMontageStore } from './useMontageStore'

const EVENT = 'montage-export-progress'

function store(projectKey = 'k1', fileName = 'film.mp4') {
  const scope = effectScope()
  const errors: string[] = []
  const s = scope.run(() => useMontageStore({ inputPath: ref('/f.mp4'), fileName: ref(fileName), projectKey: ref(projectKey) }, (m) => errors.push(m)))!
  return { s, errors, stop: () => (s.dispose(), scope.stop()) }
}

const shot = { id: 'a', type: 'video' as const, inputPath: '/f.mp4', srcStart: 0, srcEnd: 2, imagePath: '', imageName: '', dur: 2, start: 0, mosaic: [] }

afterEach(() => removeFakeNative())

describe('the montage export as the time line follows it', () => {
  it('a refusal sent before the start call answers ends the dialog; late events of the last job do not', async () => {
    const native = installFakeNative({
      SelectVideoSavePath: '/out.mp4',
      ExportMontageVideo: () => {
        dispatch(EVENT, [{ jobId: 'old', success: true, done: true, output: '/old.mp4' }])
        dispatch(EVENT, [{ jobId: 'J2', failed: true, done: true, error: '输出文件不能与源文件相同' }])
        return 'J2'
      },
    })
    const { s, stop } = store()
    s.doc.segments.push({ ...shot })
    await s.exportMontage({ width: 1279.5, fps: 29.97 }, async () => true)
    expect(s.exp).toMatchObject({ open: true, running: false, success: false, message: '输出文件不能与源文件相同' })
    const req = JSON.parse(native.calls.find((c) => c.name === 'ExportMontageVideo')!.args[0] as string)
    expect([req.width, req.height, req.fps]).toEqual([1280, 0, 30])
    dispatch(EVENT, [{ jobId: 'old', stage: 'segment', progress: 50 }])
    expect(s.exp.progress).not.toBe(50)
    stop()
  })

  it('a save through the dialog answers its path, says why a write failed, and is quiet for a cancel', async () => {
    const answers: unknown[] = [
      { success: true, path: '/out/film_montage.json', error: '' },
      { success: false, path: '', error: '写入 JSON 失败: 磁盘已满' },
      { success: false, path: '', error: '' },
    ]
    const native = installFakeNative({ SaveMontageJSON: () => answers.shift() })
    const { s, errors, stop } = store()
    s.doc.segments.push({ ...shot })
    expect(await s.saveToFile()).toBe('/out/film_montage.json')
    expect(await s.saveToFile()).toBe('')
    expect(await s.saveToFile()).toBe('')
    expect(errors).toEqual(['写入 JSON 失败: 磁盘已满'])
    native.set('SaveMontageJSON', () => {
      throw new Error('bridge: refused')
    })
    expect(await s.saveToFile()).toBe('')
    expect(errors).toEqual(['写入 JSON 失败: 磁盘已满', 'bridge: refused'])
    const call = native.calls.find((c) => c.name === 'SaveMontageJSON')!
    expect(call.args[0]).toBe('film_montage')
    expect(JSON.parse(call.args[1] as string)).toMatchObject({ segments: [{ type: 'video', srcEnd: 2 }] })
    stop()
  })

  it('stops only a started job, never on the press that started it, and keeps its percent', async () => {
    let answer: (id: string) => void = () => {}
    const native = installFakeNative({ SelectVideoSavePath: '/out.mp4', ExportMontageVideo: () => new Promise((r) => (answer = r)), CancelMontageVideo: { success: true } })
    let now = 1000
    const clock = vi.spyOn(performance, 'now').mockImplementation(() => now)
    const { s, stop } = store()
    s.doc.segments.push({ ...shot })
    const started = s.exportMontage({}, async () => true)
    await flush()
    await s.cancelExport()
    // a second press while the first is out starts nothing
    await s.exportMontage({}, async () => true)
    expect(s.exp).toMatchObject({ open: true, running: true, started: false })
    answer('J4')
    await started
    expect(s.exp.started).toBe(true)
    // the second click of the press's double click
    now += 120
    await s.cancelExport()
    expect(native.names().filter((n) => n === 'ExportMontageVideo' || n === 'CancelMontageVideo')).toEqual(['ExportMontageVideo'])
    dispatch(EVENT, [{ jobId: 'J4', stage: 'segment', progress: 40, current: 1, total: 2 }])
    now += 500
    await s.cancelExport()
    expect(native.calls.filter((c) => c.name === 'CancelMontageVideo').map((c) => c.args)).toEqual([['J4']])
    dispatch(EVENT, [{ jobId: 'J4', cancelled: true, progress: 100, done: true }])
    expect(s.exp).toMatchObject({ running: false, progress: 40, message: '已取消导出' })
    clock.mockRestore()
    stop()
  })

  it('auto-saves 400 ms after a change under its key, and never without one', async () => {
    vi.useFakeTimers()
    try {
      const native = installFakeNative({ SaveMontageAutoJSON: { success: true } })
      const a = store('', '')
      a.s.doc.segments.push({ ...shot })
      await nextTick()
      vi.advanceTimersByTime(500)
      expect(native.names()).not.toContain('SaveMontageAutoJSON')
      a.stop()
      const b = store('', 'film.mp4')
      b.s.doc.segments.push({ ...shot })
      await nextTick()
      vi.advanceTimersByTime(300)
      expect(native.names()).not.toContain('SaveMontageAutoJSON')
      vi.advanceTimersByTime(200)
      await vi.runAllTimersAsync()
      const call = native.calls.find((c) => c.name === 'SaveMontageAutoJSON')!
      expect(call.args[0]).toBe('film')
      expect(JSON.parse(call.args[1] as string)).toMatchObject({ version: 3, sourceFile: 'film.mp4', segments: [{ type: 'video', srcEnd: 2 }] })
      b.stop()
    } finally {
      vi.useRealTimers()
    }
  })

  it('a save that could not be read is said and never saved over; one not made yet is no error', async () => {
    const native = installFakeNative({ SaveMontageAutoJSON: { success: true }, LoadMontageAutoJSON: { success: false, content: '', error: '' } })
    const fresh = store()
    expect(await fresh.s.loadAutoSave()).toBe(false)
    expect(fresh.errors).toEqual([])
    fresh.stop()
    native.set('LoadMontageAutoJSON', { success: false, content: '', error: 'EIO' })
    const { s, errors, stop } = store()
    expect(await s.loadAutoSave()).toBe(false)
    expect(errors).toEqual(['读取剪辑工程失败：EIO'])
    s.doc.segments.push({ ...shot })
    await s.saveNow()
    expect(native.names()).not.toContain('SaveMontageAutoJSON')
    stop()
  })

  it('a damaged save that was set aside is said, and the key is saved again', async () => {
    const native = installFakeNative({
      SaveMontageAutoJSON: { success: true },
      LoadMontageAutoJSON: { success: false, content: '', error: '「/s/k.json」已损坏，无法读取。原文件已另存为「/s/k.json.damaged-1」。', keptAs: '/s/k.json.damaged-1' },
    })
    const { s, errors, stop } = store()
    expect(await s.loadAutoSave()).toBe(false)
    expect(errors).toEqual(['读取剪辑工程失败：「/s/k.json」已损坏，无法读取。原文件已另存为「/s/k.json.damaged-1」。'])
    s.doc.segments.push({ ...shot })
    await s.saveNow()
    expect(native.names()).toContain('SaveMontageAutoJSON')
    stop()
  })

  it('loading a saved text does not save it back', async () => {
    const native = installFakeNative({ SaveMontageAutoJSON: { success: true } })
    const { s, stop } = store()
    expect(s.tryLoad('{"segments":{}}')).toBe(false)
    expect(s.tryLoad('not json')).toBe(false)
    expect(s.tryLoad(JSON.stringify({ segments: [{ srcStart: 1, srcEnd: 3 }] }))).toBe(true)
    await flush(600)
    expect(native.names()).not.toContain('SaveMontageAutoJSON')
    expect(s.doc.segments[0]).toMatchObject({ dur: 2, inputPath: '/f.mp4' })
    stop()
  })

  it('a stored project is loaded once per open, whichever read answers first, and an edit made after it stays', async () => {
    const saved = JSON.stringify({ segments: [{ id: 'x', srcStart: 0, srcEnd: 2 }, { id: 'y', srcStart: 2, srcEnd: 4 }] })
    let answer: (v: unknown) => void = () => {}
    installFakeNative({ SaveMontageAutoJSON: { success: true }, LoadMontageAutoJSON: () => new Promise((r) => (answer = r)) })
    // The host's text first: the time line's own read answers after the user deleted a shot.
    const a = store()
    const own = a.s.loadAutoSave()
    await flush()
    expect(a.s.loadStored(saved)).toBe('loaded')
    a.s.doc.segments.splice(0, 1)
    answer({ success: true, content: saved, error: '' })
    expect(await own).toBe(false)
    expect(a.s.doc.segments.map((x) => x.srcStart)).toEqual([2])
    a.stop()
    // The time line's read first: the host's text of the same project keeps the edit.
    const b = store()
    const first = b.s.loadAutoSave()
    await flush()
    answer({ success: true, content: saved, error: '' })
    expect(await first).toBe(true)
    b.s.doc.segments.splice(0, 1)
    expect(b.s.loadStored(saved)).toBe('kept')
    expect(b.s.doc.segments.map((x) => x.srcStart)).toEqual([2])
    // Closed and opened again: read anew.
    b.s.clear()
    expect(b.s.loadStored(saved)).toBe('loaded')
    expect(b.s.doc.segments).toHaveLength(2)
    b.stop()
  })
})
