import { afterEach, describe, expect, it } from 'vitest'
import { reactive } from 'vue'
import { flush, installFakeNative, removeFakeNative } from '../testing/fakeNative'
import { emptyDoc, type DubTrack } from './montageDoc'
import { useMontagePreview, type MontageShared } from './useMontagePreview'

afterEach(() => removeFakeNative())

function fakeAudio() {
  return { src: '', currentTime: -1, paused: true, play() { this.paused = false; return Promise.resolve() }, pause() { this.paused = true } }
}

function setup(pos: number) {
  // The first recording's address is slow to come, so a later file's answer overtakes it.
  installFakeNative({ GetOriginalVideoURL: (p: unknown) => new Promise((r) => setTimeout(() => r(`http://media/${String(p)}`), String(p).includes('rec_1') ? 30 : 0)) })
  const doc = reactive(emptyDoc())
  const shared = reactive({ previewPos: pos, subStyle: {} }) as unknown as MontageShared
  const audio = fakeAudio()
  const preview = useMontagePreview(doc, shared, () => ({ audio: audio as unknown as HTMLAudioElement }), () => undefined)
  return { preview, audio }
}

const track = (path: string): DubTrack => ({ id: 'aud_1', name: '录音', path, start: 2, dur: 5, recording: false, muteOriginal: false })

describe('a dubbing clip that just got its file', () => {
  it.each([
    ['the play head inside the clip', 3.5, 1.5],
    ['the play head before the clip', 0, 0],
    ['the play head past the clip', 9, 0],
  ])('is loaded into the audio element with %s', async (_, pos, offset) => {
    const { preview, audio } = setup(pos)
    await preview.takeDub(track('/m/rec_1.mp3'))
    expect(audio.src).toBe('http://media//m/rec_1.mp3')
    expect(audio.currentTime).toBe(offset)
    expect(audio.paused).toBe(true)
  })

  it('a file replaced while the first address is asked for leaves only the new file', async () => {
    const { preview, audio } = setup(3)
    const t = track('/m/rec_1.mp3')
    const first = preview.takeDub(t)
    t.path = '/m/voice.mp3'
    await Promise.all([first, preview.takeDub(t)])
    await flush(40)
    expect(audio.src).toBe('http://media//m/voice.mp3')
  })

  it('a track without a file leaves the element alone', async () => {
    const { preview, audio } = setup(3)
    await preview.takeDub(track(''))
    expect(audio.src).toBe('')
  })
})
