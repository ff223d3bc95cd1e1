import { describe, expect, it } from 'vitest'
import { makeProjectStyle, type StyleReads } from './narration'

// A back end whose project style and style list the test changes between reads, as the home page
// and the styles page do while the script screen stays open.
function world() {
  const w = {
    styleId: 5 as number,
    styles: [
      { id: 5, name: '沉稳', tts_engine: 'qwen', voice: 'a', speech_rate: 1 },
      { id: 6, name: '活泼', tts_engine: 'local', voice: 'm:0', speech_rate: 1.2 },
    ] as Record<string, unknown>[],
    down: false,
  }
  const reads: StyleReads = {
    detail: async () => (w.down ? Promise.reject(new Error('offline')) : { success: true, project: { style_id: w.styleId } }),
    styles: async () => (w.down ? { data: undefined } : { data: { styles: w.styles.map((s) => ({ ...s })) } }),
  }
  return { w, style: makeProjectStyle(() => 1, reads) }
}

describe('the project style of the script screen', () => {
  it('follows changes made on other screens, and keeps the last whole read while the back end fails', async () => {
    const { w, style } = world()
    expect(await style()).toMatchObject({ styleId: 5, engine: 'qwen', voice: 'a' })
    w.styles[0].voice = 'b' // the style's voice edited on the styles page
    expect(await style()).toMatchObject({ styleId: 5, voice: 'b' })
    w.styleId = 6 // another style chosen on the home page
    expect(await style()).toMatchObject({ styleId: 6, engine: 'local', voice: 'm:0', speechRate: 1.2 })
    w.down = true
    expect(await style()).toMatchObject({ styleId: 6, engine: 'local', voice: 'm:0' })
    w.down = false
    w.styleId = 0 // no style any more
    expect((await style()).styleId).toBe(0)
  })
})
