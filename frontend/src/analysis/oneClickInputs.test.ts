import { afterEach, describe, expect, it, vi } from 'vitest'
import { envelope, installFakeFetch, signInForTests } from '../testing/fakeBackend'
import type { DialogService } from '../ui/dialog'
import { styleItemOf, useStylePreview, useTitleIdentification, type TitleDeps } from './oneClickInputs'

type Rec = Record<string, unknown>

function titles(api: Partial<NonNullable<TitleDeps['api']>>, name = '电影解说', typed = '') {
  const title = { value: typed }
  const page: unknown[][] = []
  const project: Rec = {}
  const updates: Rec[] = []
  const t = useTitleIdentification(title, {
    projectId: () => 3,
    projectName: () => name,
    setProject: (f) => Object.assign(project, f),
    detailsPage: async (...a: unknown[]) => void page.push(a),
    api: {
      extractMovieTitle: async () => ({ success: true as const, movieTitle: '', model: '' }),
      searchMovieDetail: async () => ({ success: false as const, message: '不可用' }),
      getMovieDetail: async () => ({ success: false as const, message: '不可用' }),
      update: async (_id: unknown, f: Rec) => (updates.push(f), { success: true as const, message: '' }),
      ...api,
    } as NonNullable<TitleDeps['api']>,
  })
  return { t, title, page, project, updates }
}

const found = (detail: Rec, more: Rec = {}) => async () =>
  ({ success: true, content: '', model: '', source: '', movieTitle: 'Rain', selectionRequired: false, candidates: [], detail, message: '', ...more }) as never

describe('title identification', () => {
  it('the details form reloads before the detail is applied and saved; an unnamed project is renamed', async () => {
    const w = titles({ searchMovieDetail: found({ title: '雨夜', original_title: 'Rain' }) }, '电影解说', 'rain')
    await w.t.identify()
    expect(w.page).toEqual([['loadProject'], ['applyTmdbDetailToForm', { title: '雨夜', original_title: 'Rain' }, { keepExisting: true }], ['validateAndSave']])
    expect([w.title.value, w.t.state.status, w.updates, w.project]).toEqual(['雨夜', '资料获取成功，已写入项目资料', [{ project_name: '雨夜' }], { originalTitle: '雨夜', name: '雨夜' }])
  })

  it('a required selection lists candidates; picking one fetches its detail', async () => {
    const getMovieDetail = vi.fn(found({ original_title: 'Rain II' }, { source: '' }))
    const w = titles({ searchMovieDetail: found({}, { selectionRequired: true, candidates: [{ tmdb_id: 11 }, { tmdb_id: 12 }] }), getMovieDetail }, '我的项目', 'rain')
    await w.t.identify()
    expect([w.t.state.status, w.t.state.candidates.length, w.page.length]).toEqual(['返回 2 个候选结果，请在弹窗中选择', 2, 0])
    await w.t.pick(w.t.state.candidates[1])
    expect(getMovieDetail).toHaveBeenCalledWith('rain', 12)
    expect([w.t.state.status, w.t.state.candidates, w.updates, w.page[0]]).toEqual(['已选择：Rain II（来源: tmdb）', [], [], ['loadProject']])
  })

  it.each([
    ['an empty title', {}, '', '请先填写电影名称，再使用 AI 识别', true],
    ['a refusal', {}, 'rain', 'AI识别失败：不可用', true],
    ['an exception', { searchMovieDetail: async () => Promise.reject(new Error('断网')) }, 'rain', 'AI识别异常：断网', true],
  ])('%s', async (_n, api, typed, status, error) => {
    const w = titles(api as never, '电影解说', typed)
    await w.t.identify()
    expect([w.t.state.status, w.t.state.error]).toEqual([status, error])
  })

  it('names the film from the file name, else asks for it', async () => {
    const search = vi.fn(found({ title: '雨夜' }))
    const w = titles({ extractMovieTitle: async () => ({ success: true as const, movieTitle: 'Rain', model: '' }), searchMovieDetail: search })
    await w.t.fromFileName('Rain.2020.mkv')
    expect([(search.mock.calls[0] as unknown[])[0], w.title.value]).toEqual(['Rain', '雨夜'])
    const none = titles({})
    await none.t.fromFileName('x.mp4')
    expect(none.t.state.status).toBe('未能从文件名识别出电影名称，请手动填写后使用 AI 识别')
  })
})

describe('style preview', () => {
  afterEach(() => vi.unstubAllGlobals())

  function preview(call = vi.fn(async () => JSON.stringify({ success: true, audio_data: 'UklGRg==' }))) {
    const alerts: string[] = []
    const played: string[] = []
    const dialog = { alert: async (m: string, t?: string) => (alerts.push(`${t}:${m}`), true) } as unknown as DialogService
    vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: (b: Blob) => `blob:${b.type}`, revokeObjectURL: () => {} }))
    const p = useStylePreview(dialog, call, { play: async (src) => void played.push(src), stop: () => {} })
    return { p, alerts, played, call }
  }

  it('a local style is voiced on this machine as WAV; the back end answers a cached address', async () => {
    const w = preview()
    await w.p.preview(styleItemOf({ id: 1, voice: 'v1', tts_engine: 'LOCAL', speech_rate: 1.2 }))
    expect(w.call).toHaveBeenCalledWith('LocalTtsSynthesize', '欢迎使用本地语音合成，这是一段试听文案，希望能为您带来不错的听觉体验。', 'v1', 1.2)
    expect(w.played).toEqual(['blob:audio/wav'])
    await w.p.preview(styleItemOf({ id: 1, voice: 'v1', tts_engine: 'local' }))
    expect(w.p.playing.value).toBe(0)

    signInForTests()
    const fetch = installFakeFetch({ 'POST /desktop/style/previewVoice': () => envelope({ audio_url: 'https://cdn/a.mp3', from_cache: true, audio_data: '' }) })
    await w.p.preview(styleItemOf({ id: 2, voice: 'zh_female', tts_engine: 'doubao' }))
    expect([fetch.to('/desktop/style/previewVoice')[0].body, w.played[1]]).toEqual([{ voice_id: 'zh_female' }, 'https://cdn/a.mp3'])
  })

  it.each([
    ['no voice', { id: 3 }, '试听失败:该风格未配置音色，无法试听'],
    ['a local failure', { id: 4, voice: 'v', tts_engine: 'local' }, '试听失败:本地试听生成失败'],
  ])('%s alerts', async (_n, style, alert) => {
    const w = preview(vi.fn(async () => JSON.stringify({ success: false })))
    await w.p.preview(styleItemOf(style))
    expect(w.alerts).toEqual([alert])
  })
})
