import { describe, expect, it } from 'vitest'
import { autoSaveKey, emptyDoc, exportFileName, freshProjectKey, montageRequest, readDoc, saveFileName, savedDoc, type Shot } from './montageDoc'
import { addBoxToTrack, clockText, dragIndex, drawnBoxWindow, fittedScale, snapFrameRate, totalText, trimBarEnd, trimBarStart, trimShotEnd, trimShotStart, wheelZoom } from './montageEdit'
import { safeAudioFormat, splitSentences, subtitleTextOf, ttsClipName } from './sentences'

const host = { inputPath: '/films/main.mp4', fileName: 'main.mp4' }

describe('reading a saved document', () => {
  it('rejects "segments" that is an object, accepts it missing', () => {
    expect(() => readDoc({ segments: {} }, '')).toThrow('数据格式不正确')
    expect(readDoc({ version: 3 }, '').segments).toEqual([])
    expect(readDoc({ segments: [], audios: 'x', bgms: null }, '').audios).toEqual([])
  })

  it('fills the defaults of every item', () => {
    const d = readDoc(
      {
        videoFiles: [{ path: 'C:\\v\\a.mp4' }],
        segments: [
          { type: 'video', srcStart: 30, srcEnd: 40, mosaic: [{ x: 0.1, y: 0.1, w: 0.2, h: 0.2 }] },
          { type: 'image', imagePath: '/p/pic.png', mosaic: [{ x: 0, y: 0, w: 1, h: 1 }] },
          { type: 'other', dur: 4 },
        ],
        audios: [{}],
        subtitles: [{ text: '嗨' }, { text: '零', bottomMargin: 0 }],
        mosaics: [{ regions: [{ x: 0, y: 0, w: 0.5, h: 0.5, start_sec: 1 }] }],
        bgms: [{ path: '/m.mp3' }, { path: '/n.mp3', volume: 0 }],
      },
      host.inputPath,
    )
    expect(d.videoFiles[0]).toMatchObject({ name: 'a.mp4', duration: 0 })
    expect(d.segments.map((s) => [s.type, s.dur, s.start, s.mosaic.length, s.inputPath])).toEqual([
      ['video', 10, 0, 1, host.inputPath],
      ['image', 5, 10, 0, ''],
      ['video', 4, 15, 0, host.inputPath],
    ])
    expect(d.segments[1].imageName).toBe('pic.png')
    expect(d.segments[0].mosaic[0]).toMatchObject({ start_sec: 0, end_sec: 5, mode: 'mosaic' })
    expect(d.audios[0]).toMatchObject({ name: '配音', dur: 5, muteOriginal: false })
    expect(d.subtitles.map((s) => s.bottomMargin)).toEqual([5, 0])
    expect(d.subtitles[0]).toMatchObject({ fontSize: 22, fontColor: '#FFFFFF', dur: 5 })
    expect(d.mosaics[0]).toMatchObject({ name: '打码 1', dur: 5, confirmed: true })
    expect(d.bgms.map((b) => b.volume)).toEqual([80, 0])
  })
})

function shot(more: Partial<Shot>): Shot {
  return { id: 's', type: 'video', inputPath: '/v.mp4', srcStart: 0, srcEnd: 10, imagePath: '', imageName: '', dur: 10, start: 0, mosaic: [], ...more }
}

describe('saved versus exported', () => {
  const doc = emptyDoc()
  doc.segments = [shot({ mosaic: [{ x: 0, y: 0, w: 0.5, h: 0.5, start_sec: 0, end_sec: 0, mode: '' }] }), shot({ type: 'image', imagePath: '/p.png', inputPath: '', srcStart: 0, srcEnd: 0, dur: 3, start: 10 })]
  doc.audios = [{ id: 'a', name: '配音1', path: '', start: 0, dur: 5, recording: false, muteOriginal: false }, { id: 'b', name: '录音', path: '/r.mp3', start: 1, dur: 2, recording: false, muteOriginal: true }]
  doc.subtitles = [{ id: 'c', text: '   ', start: 0, dur: 5, fontColor: '#FFFFFF', fontSize: 22, bottomMargin: 5 }, { id: 'd', text: '你好', start: 1, dur: 2, fontColor: '', fontSize: 30.6, bottomMargin: 7 }]
  doc.mosaics = [
    { id: 'm1', name: '打码1', start: 0, dur: 5, regions: [{ x: 0, y: 0, w: 1, h: 1, start_sec: 0, end_sec: 0, mode: 'block' }], confirmed: false },
    { id: 'm2', name: '打码2', start: 0, dur: 5, regions: [], confirmed: true },
    { id: 'm3', name: '打码3', start: 2, dur: 4, regions: [{ x: 0, y: 0, w: 1, h: 1, start_sec: 0, end_sec: 0, mode: 'block' }], confirmed: true },
  ]
  doc.bgms = [{ id: 'e', name: '背景音乐', path: '/m.mp3', start: 0, dur: 0, volume: 80 }, { id: 'f', name: '无', path: '', start: 0, dur: 0, volume: 80 }]

  it('saves every track but unconfirmed mosaics', () => {
    const s = savedDoc(doc, host) as Record<string, unknown[]>
    expect(s.version).toBe(3)
    expect(s.sourceFile).toBe('main.mp4')
    expect(s.subtitles).toHaveLength(2)
    expect(s.audios).toHaveLength(2)
    expect(s.bgms).toHaveLength(2)
    expect((s.mosaics as { name: string }[]).map((m) => m.name)).toEqual(['打码2', '打码3'])
    expect(s.segments[1]).toMatchObject({ type: 'image', imagePath: '/p.png', inputPath: '' })
  })

  it('exports only what can play, with defaults and whole integers', () => {
    const r = montageRequest(doc, { inputPath: host.inputPath, outputPath: '/o.mp4', width: 1279.6, height: 0, fps: 29.97 }) as Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any
    expect(r.audios).toEqual([{ path: '/r.mp3', start: 1, dur: 2, muteOriginal: true }])
    expect(r.subtitles).toEqual([{ text: '你好', start: 1, dur: 2, fontColor: '#FFFFFF', fontSize: 31, bottomOffset: 7 }])
    expect(r.mosaics).toEqual([{ id: 'm3', start: 2, dur: 4, regions: [{ x: 0, y: 0, w: 1, h: 1, start_sec: 0, end_sec: 4, mode: 'block' }] }])
    expect(r.bgmTracks).toEqual([{ path: '/m.mp3', start: 0, dur: 0, volume: 80 }])
    expect(r.shots[0].mosaic[0]).toMatchObject({ end_sec: 10, mode: 'mosaic' })
    expect(r.shots[1]).toEqual({ type: 'image', inputPath: '', imagePath: '/p.png', srcStart: 0, srcEnd: 0, dur: 3, mosaic: [] })
    expect([r.width, r.height, r.fps, r.audioVolume, r.workDir]).toEqual([1280, 0, 30, 100, ''])
    expect(r.subtitle).toMatchObject({ bottomOffset: 10, previewRefHeight: 400, subtitleMode: 'black_bar' })
    expect(r.shots[0]).not.toHaveProperty('text')
  })

  it('a loaded subtitle without bottomMargin and music without volume export 5 and 80', () => {
    const d = readDoc({ segments: [{ srcStart: 0, srcEnd: 2 }], subtitles: [{ text: 'a' }], bgms: [{ path: '/m.mp3' }] }, '/v.mp4')
    const r = montageRequest(d, { inputPath: '/v.mp4', outputPath: '/o.mp4' }) as Record<string, { bottomOffset?: number; volume?: number }[]>
    expect(r.subtitles[0].bottomOffset).toBe(5)
    expect(r.bgmTracks[0].volume).toBe(80)
  })
})

describe('names', () => {
  const at = new Date(2025, 2, 1, 14, 25, 30)
  it.each([
    ['main.mp4', 'main_montage_20250301_142530.mp4', 'main_montage'],
    ['', 'montage_montage_20250301_142530.mp4', 'montage_montage'],
  ])('%j', (file, exported, saved) => {
    expect(exportFileName(file, at)).toBe(exported)
    expect(saveFileName(file)).toBe(saved)
  })
  it('auto-save key and fresh keys', () => {
    expect(autoSaveKey('', '')).toBe('')
    expect(autoSaveKey('', 'a.b.mp4')).toBe('a.b')
    expect(autoSaveKey('k1', 'a.mp4')).toBe('k1')
    expect(freshProjectKey(at, [])).toBe('20250301_142530')
    expect(freshProjectKey(at, ['20250301_142530', '20250301_142530_2'])).toBe('20250301_142530_3')
  })
})

describe('editing the time line', () => {
  it('trims a 30-40 s shot from its start to 33-40 s', () => {
    const s = shot({ srcStart: 30, srcEnd: 40, start: 5 })
    trimShotStart(s, 8)
    expect([s.srcStart, s.srcEnd, s.dur]).toEqual([33, 40, 7])
    trimShotStart(s, 100)
    expect(s.dur).toBeCloseTo(0.1)
  })

  it('clamps the end handle to the known source length', () => {
    const s = shot({ srcStart: 30, srcEnd: 40 })
    trimShotEnd(s, 50, 45)
    expect([s.srcEnd, s.dur]).toEqual([45, 15])
    trimShotEnd(s, -3)
    expect(s.dur).toBe(0.1)
    const img = shot({ type: 'image', dur: 5 })
    trimShotEnd(img, 12)
    expect(img.dur).toBe(12)
  })

  it('bars keep their end on the start handle and 0.1 s at least', () => {
    const b = { start: 2, dur: 4 }
    trimBarStart(b, -1)
    expect(b).toEqual({ start: 0, dur: 6 })
    trimBarStart(b, 9)
    expect(b.start).toBeCloseTo(5.9)
    trimBarEnd(b, 0)
    expect(b.dur).toBe(0.1)
  })

  it.each([
    [[10, 30, 50], 0, 35, 1],
    [[10, 30, 50], 0, 60, 2],
    [[10, 30, 50], 2, 5, 0],
    [[10, 30, 50], 1, 30, 1],
  ])('centres %j, dragged %d at %d -> index %d', (c, i, x, to) => expect(dragIndex(c, i, x)).toBe(to))

  it.each([
    [1000, 10, 100],
    [1000, 0.001, 300],
    [10, 1000, 0.05],
  ])('fits width %d to %d s at %d px/s', (w, len, scale) => expect(fittedScale(w, len)).toBe(scale))

  it('wheel steps are limited to 0.7 … 1.4 and kept between fitted and 300', () => {
    expect(wheelZoom(100, -10000, false, 10).scale).toBeCloseTo(140)
    expect(wheelZoom(100, 10000, false, 10).scale).toBeCloseTo(70)
    expect(wheelZoom(250, -3, true, 10).scale).toBeCloseTo(250 * Math.exp(0.099))
    expect(wheelZoom(290, -1000, false, 10).scale).toBe(300)
    expect(wheelZoom(12, 1000, false, 10)).toEqual({ scale: 10, fits: true })
  })

  it.each([
    [65.25, '01:05.25'],
    [0, '00:00.00'],
    [3600, '60:00.00'],
  ])('clock %d', (s, t) => expect(clockText(s)).toBe(t))
  it.each([
    [65.25, '01:05.25'],
    [3723.5, '01:02:03.50'],
  ])('total %d', (s, t) => expect(totalText(s)).toBe(t))
})

describe('crop tool rules', () => {
  it.each([
    [23.976, 24],
    [29.97, 30],
    [59.94, 60],
    [48, 50],
    [27.5, 25],
    [15, 15],
    [120, 120],
    [0, 0],
    [NaN, 0],
    [undefined, 0],
  ])('frame rate %s snaps to %d', (raw, fps) => expect(snapFrameRate(raw)).toBe(fps))

  it('a box drawn 8 s into a 12-second track covers 8.0-12.0; at the end 12.0-12.1 and the track grows', () => {
    const track = { id: 'm', name: '打码1', start: 3, dur: 12, regions: [], confirmed: true }
    const w1 = drawnBoxWindow(11, track, 0.3, 0.3)
    expect(w1).toEqual({ start_sec: 8, end_sec: 12 })
    const w2 = drawnBoxWindow(15, track, 0.3, 0.3)!
    expect(w2).toEqual({ start_sec: 12, end_sec: 12 })
    const b = addBoxToTrack(track, { x: 0, y: 0, w: 0.3, h: 0.3, ...w2 }, 'block')
    expect([b.start_sec, b.end_sec, track.dur]).toEqual([12, 12.1, 12.1])
    expect(drawnBoxWindow(5, track, 0.01, 0.5)).toBeNull()
  })
})

describe('synthesis sentences', () => {
  it('cuts 你好，世界！今天 into three sentences with their subtitles', () => {
    const s = splitSentences('你好，世界！今天')
    expect(s).toEqual(['你好，', '世界！', '今天'])
    expect(s.map(subtitleTextOf)).toEqual(['你好', '世界', '今天'])
  })
  it.each([
    ['  Hi, there.  ok ', ['Hi,', 'there.', 'ok']],
    ['“引号”里（括号）', ['“', '引号”', '里（', '括号）']],
    ['', []],
  ])('%j', (t, out) => expect(splitSentences(t)).toEqual(out))
  it.each([
    ['mp3', 'mp3'],
    ['wav', 'wav'],
    ['../x', 'mp3'],
    ['MP3', 'mp3'],
    ['toolong', 'mp3'],
    [undefined, 'mp3'],
  ])('audio format %j', (f, out) => expect(safeAudioFormat(f)).toBe(out))
  it('names a clip by clock, index and format', () => expect(ttsClipName(17, 2, 'a/b', 'wav')).toBe('tts_17_2.wav'))
})

describe('crop tool parameters', () => {
  it('resets to the snapped source rate and its size; 29.97 exports at 30', async () => {
    const { resetParams, paramSummary } = await import('./cropTool')
    const p = resetParams({ resolution: '', fps: '', duration: '', fileSize: '', codec: '', bitRate: '', rawFps: 29.97, rawWidth: 1920, rawHeight: 1080 })
    expect(p).toMatchObject({ fps: 30, width: 1920, height: 1080, codec: 'copy', audio: 'copy' })
    expect(paramSummary(p)).toBe('免编码 · 快速拷贝')
    expect(paramSummary({ ...p, codec: 'libx265', fps: 0, width: 0, height: 720 })).toBe('原帧率 · auto×720 · 265')
    expect(paramSummary({ ...p, codec: 'libx264', width: 0, height: 0 })).toBe('30fps · 原分辨率 · 264')
    expect(resetParams(null)).toMatchObject({ fps: 0, width: 0, height: 0 })
  })
})
