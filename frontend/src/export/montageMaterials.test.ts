import { describe, expect, it } from 'vitest'
import { emptyDoc, type MontageDoc } from './montageDoc'
import { materialEntries } from './montageMaterials'

function doc(): MontageDoc {
  const d = emptyDoc()
  d.segments.push(
    { id: 'seg_1', type: 'video', inputPath: '/v/film.mp4', srcStart: 30, srcEnd: 40, imagePath: '', imageName: '', dur: 10, start: 0, mosaic: [] },
    { id: 'seg_2', type: 'image', inputPath: '', srcStart: 0, srcEnd: 0, imagePath: '/p/still.png', imageName: 'still.png', dur: 5, start: 10, mosaic: [] },
  )
  d.audios.push(
    { id: 'aud_1', name: '录音', path: '/m/rec_1.mp3', start: 2, dur: 3.5, recording: false, muteOriginal: false },
    { id: 'aud_2', name: '配音2', path: '', start: 6, dur: 5, recording: false, muteOriginal: false },
  )
  d.subtitles.push({ id: 'sub_1', text: '  ', start: 1, dur: 2, fontColor: '#FFFFFF', fontSize: 22, bottomMargin: 5 })
  d.mosaics.push({ id: 'mos_1', name: '打码1', start: 0, dur: 4, regions: [{ x: 0, y: 0, w: 0.1, h: 0.1, start_sec: 0, end_sec: 1, mode: 'mosaic' }], confirmed: true })
  d.bgms.push({ id: 'bgm_1', name: '夜曲', path: '/c/41.mp3', start: 3, dur: 0, volume: 80 })
  return d
}

describe('the montage materials as labelled entries', () => {
  it('labels every shot and track with its kind, number, content and place', () => {
    expect(materialEntries(doc()).map((e) => [e.kind, e.id, e.label, e.start, e.end])).toEqual([
      ['seg', 'seg_1', '片段 1：film.mp4 00:30.00 - 00:40.00（00:00.00 - 00:10.00）', 0, 10],
      ['seg', 'seg_2', '图片 2：still.png（00:10.00 - 00:15.00）', 10, 15],
      ['aud', 'aud_1', '配音 1：录音（00:02.00 - 00:05.50）', 2, 5.5],
      ['aud', 'aud_2', '配音 2：配音2（无音频）（00:06.00 - 00:11.00）', 6, 11],
      ['sub', 'sub_1', '字幕 1：（空）（00:01.00 - 00:03.00）', 1, 3],
      ['mos', 'mos_1', '打码 1：打码1 · 1 个区域（00:00.00 - 00:04.00）', 0, 4],
      // A music track of length 0 runs to the end of the montage.
      ['bgm', 'bgm_1', 'BGM 1：夜曲（00:03.00 - 00:15.00）', 3, 15],
    ])
  })
})
