import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetBridgeForTesting } from '../../bridge'
import { envelope, installFakeFetch, signInForTests } from '../../testing/fakeBackend'
import { flush, installFakeNative } from '../../testing/fakeNative'
import type { DialogService } from '../../ui/dialog'
import { LOCAL_PREVIEW_TEXT, useStyleScreen } from './useStyleScreen'

beforeEach(() => signInForTests())
afterEach(() => {
  vi.unstubAllGlobals()
  resetBridgeForTesting()
})

function dialog() {
  const alerts: [string, string | undefined][] = []
  const d: DialogService = {
    alert: async (m, t) => (alerts.push([m, t]), true),
    confirm: async () => true,
    alertInsufficient: async () => undefined,
  }
  return { d, alerts }
}

const qwen = [{ id: 11, name: '晓晓', voice_id: 'xiao', supported_languages: ['中文'] }, { id: 12, name: 'Amy', voice_id: 'amy', is_default: true, supported_languages: ['英语'] }]

function backend(styles: object[] = []) {
  return installFakeFetch({
    'GET /desktop/style/list': () => envelope({ styles }),
    'GET /desktop/style/voiceList': (r) => envelope({ voices: r.query.get('engine') === 'qwen' ? qwen : [], engine_alias: '' }),
  })
}

describe('style screen', () => {
  it('a pending prompt becomes one unsaved custom qwen style and is cleared', async () => {
    backend([{ id: 1, name: '旧', tts_engine: 'qwen', voice: 'xiao', is_default: 1 }])
    const s = useStyleScreen(dialog().d, () => undefined)
    const pending = { value: '用幽默的语气' }
    await s.open(pending)
    expect(pending.value).toBe('')
    expect(s.styles.value).toHaveLength(2)
    expect(s.current.value).toMatchObject({ id: 0, name: '新风格（来自分析）', tts_engine: 'qwen', voice: 12, prompt_mode: 'custom', prompt: '用幽默的语气', __dirty: true })
    // the listed style's voice id "xiao" reads as the voice's numeric id
    expect(s.styles.value[0].voice).toBe(11)
  })

  it('a local preview passes the style speed; an answer after another preview began is dropped', async () => {
    backend([{ id: 1, name: '本地', tts_engine: 'local', voice: 'v:0', speech_rate: 20, is_default: 1 }])
    let release: (v: unknown) => void = () => undefined
    const fake = installFakeNative({
      LocalTtsVoices: { success: true, voices: [{ id: 'v:0', name: '甲', voice_id: 'v:0' }, { id: 'v:1', name: '乙', voice_id: 'v:1' }] },
      LocalTtsSynthesize: () => new Promise((r) => (release = r)),
    })
    vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: () => 'blob:x', revokeObjectURL: () => undefined }))
    const { d, alerts } = dialog()
    const s = useStyleScreen(d, () => undefined)
    await s.open({ value: '' })
    const first = s.preview(s.voices.value[0])
    await flush()
    expect(fake.calls.find((c) => c.name === 'LocalTtsSynthesize')?.args).toEqual([LOCAL_PREVIEW_TEXT, 'v:0', 20])
    s.stopPreview()
    release({ success: false, error: '迟到的失败' })
    await first
    expect(alerts).toEqual([])
    expect(s.preparing.value).toBe('')
  })
})

describe('saving a style', () => {
  it('a saved default stays the one default', async () => {
    installFakeFetch({
      'GET /desktop/style/list': () => envelope({ styles: [{ id: 1, name: '甲', is_default: 1 }, { id: 2, name: '乙', is_default: 0 }] }),
      'GET /desktop/style/voiceList': () => envelope({ voices: [] }),
      'POST /desktop/style/save': (r) => envelope({ style: { ...(r.body as object), is_default: 1 } }),
    })
    const s = useStyleScreen(dialog().d, () => undefined)
    await s.open({ value: '' })
    await s.select(1)
    s.current.value!.name = '乙二'
    s.markDirty()
    expect(await s.save()).toBe(true)
    expect(s.styles.value.map((x) => [x.name, x.is_default, x.__dirty])).toEqual([
      ['甲', 0, false],
      ['乙二', 1, false],
    ])
  })

  it('a pick made while the save is on its way waits for it and asks nothing', async () => {
    let answer: () => void = () => undefined
    const answered = new Promise<void>((r) => (answer = r))
    installFakeFetch({
      'GET /desktop/style/list': () => envelope({ styles: [{ id: 1, name: '甲', is_default: 1 }, { id: 2, name: '乙', is_default: 0 }] }),
      'GET /desktop/style/voiceList': () => envelope({ voices: [] }),
      'POST /desktop/style/save': async (r) => (await answered, envelope({ style: r.body })),
    })
    const questions: string[] = []
    const d = { ...dialog().d, confirm: async (m: string) => (questions.push(m), true) }
    const s = useStyleScreen(d, () => undefined)
    await s.open({ value: '' })
    s.current.value!.name = '甲二'
    s.markDirty()
    const saved = s.save()
    const picked = s.select(1)
    await flush()
    answer()
    expect(await saved).toBe(true)
    await picked
    expect([questions, s.selected.value, s.styles.value.map((x) => [x.name, x.__dirty])]).toEqual([
      [],
      1,
      [
        ['甲二', false],
        ['乙', false],
      ],
    ])
  })
})
