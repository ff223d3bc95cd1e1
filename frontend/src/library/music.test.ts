import { afterEach, describe, expect, it, vi } from 'vitest'
import { jsonResponse } from '../testing/fakeNative'
import { uploadMusic } from './music'

type Answer = Response | 'throw' | undefined

function backend(upload: Answer, create?: Answer) {
  const seen: { path: string; body: unknown }[] = []
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      const path = new URL(typeof input === 'string' ? input : input instanceof URL ? input.href : input.url).pathname
      seen.push({ path, body: init?.body instanceof FormData ? 'form' : init?.body ? JSON.parse(String(init.body)) : undefined })
      const a = path.endsWith('/upload') ? upload : create
      if (!a || a === 'throw') throw new TypeError('Failed to fetch')
      return a
    }),
  )
  return seen
}

const env = (success: boolean, data: unknown, extra: Record<string, unknown> = {}) => jsonResponse(200, { code: 200, success, message: '', data, ...extra })
const stored = { url: 'https://oss/a.mp3', oss_key: 'k/a.mp3', file_size: 3, mime: 'audio/mpeg', ext: 'mp3' }
const file = (size = 3) => new File([new Uint8Array(size)], 'night.song.mp3', { type: 'audio/mpeg' })

afterEach(() => vi.unstubAllGlobals())

describe('adding an audio file to the music library', () => {
  it.each([
    ['refused upload, its message', env(false, null, { message: '格式不支持' }), undefined, ['message'], ['上传失败', '格式不支持']],
    ['refused upload, msg read where asked', env(false, null, { msg: '太大了' }), undefined, ['message', 'msg'], ['上传失败', '太大了']],
    ['refused upload, msg not read', env(false, null, { msg: '太大了' }), undefined, ['message'], ['上传失败', '上传失败']],
    ['an upload without an address', env(true, { oss_key: 'k' }), undefined, ['message'], ['上传失败', '上传失败']],
    ['refused record', env(true, stored), env(false, null, { msg: '重复的素材' }), ['message'], ['失败', '重复的素材']],
    ['thrown upload', 'throw' as const, undefined, ['message'], ['上传失败', '网络错误：Failed to fetch']],
  ])('%s', async (_, upload, create, keys, [title, message]) => {
    const seen = backend(upload, create)
    expect(await uploadMusic(file(), keys)).toEqual({ ok: false, title, message })
    expect(seen.filter((s) => s.path.endsWith('/create')).length).toBe(create ? 1 : 0)
  })

  it('creates the record named after the file without its last extension', async () => {
    const seen = backend(env(true, stored), env(true, {}))
    expect((await uploadMusic(file(), ['message'])).ok).toBe(true)
    expect(seen.map((s) => s.path.replace(/^.*\/desktop/, ''))).toEqual(['/voice-material/upload', '/voice-material/create'])
    expect(seen[1].body).toEqual({ name: 'night.song', audio_url: stored.url, oss_key: stored.oss_key, file_size: 3, mime: 'audio/mpeg', ext: 'mp3', duration: 0, sort_order: 0, status: 1 })
  })

  it('a file above 50 MB is refused before any request', async () => {
    const seen = backend(env(true, stored), env(true, {}))
    const big = file(0)
    Object.defineProperty(big, 'size', { value: 50 * 1024 * 1024 + 1 })
    expect(await uploadMusic(big, ['message'])).toEqual({ ok: false, title: '上传失败', message: '文件大小不能超过 50MB' })
    expect(seen).toEqual([])
  })
})
