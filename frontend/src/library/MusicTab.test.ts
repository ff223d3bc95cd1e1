import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import ImageTab from './ImageTab.vue'
import MusicTab from './MusicTab.vue'
import { DIALOG_KEY, type DialogService } from '../ui/dialog'
import { JOB_POLL_MS } from './materials'
import { resetSessionForTesting, sessionRestoreFinished } from '../services/session'
import { flush, installFakeNative, jsonResponse, removeFakeNative } from '../testing/fakeNative'

type Route = (url: URL) => Promise<Response> | Response

function backend(route: Route) {
  const seen: URL[] = []
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: RequestInfo | URL) => {
      const u = new URL(String(input))
      seen.push(u)
      return route(u)
    }),
  )
  return seen
}

const ok = (data: unknown) => jsonResponse(200, { code: 200, success: true, message: 'ok', data })

function later<T>(ms: number, v: () => T): Promise<T> {
  return new Promise((r) => setTimeout(() => r(v()), ms))
}

function mountTab(alerts: string[]) {
  const dialog: DialogService = {
    alert: async (m, t) => (alerts.push(`${t}|${m}`), true),
    confirm: async () => true,
    alertInsufficient: async () => {},
  }
  return mount(MusicTab, { global: { provide: { [DIALOG_KEY as symbol]: dialog } } })
}

beforeEach(() => {
  resetSessionForTesting()
  sessionRestoreFinished()
  installFakeNative({ EnsureVoiceMaterialLocal: (url: unknown) => JSON.stringify({ success: true, url: `http://127.0.0.1:9/local?${String(url)}` }) })
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.useRealTimers()
  removeFakeNative()
})

describe('music tab', () => {
  it('an answer overtaken by a newer load is dropped, and so are the local copies it asked for', async () => {
    backend((u) => {
      if (u.pathname.endsWith('/tags')) return ok({ tags: { style: [{ tag: '摇滚', count: 1 }], emotion: [], instrument: [] } })
      if (u.pathname.endsWith('/jobList')) return ok({ list: [] })
      const filtered = u.searchParams.has('style_tag')
      if (u.searchParams.get('pageSize') === '1') return ok({ list: [], total: 0 })
      // the unfiltered first load is slow; the filtered one answers at once
      return filtered
        ? ok({ list: [{ id: 2, name: '新', audio_url: 'https://h/2.mp3', ext: 'mp3' }], total: 1 })
        : later(300, () => ok({ list: [{ id: 1, name: '旧', audio_url: 'https://h/1.mp3', ext: 'mp3' }], total: 1 }))
    })
    const w = mountTab([])
    await flush(20)
    await w.find('[data-tag-trigger="style"]').trigger('click')
    await w.find('[data-tag="摇滚"]').trigger('click')
    await flush(260)
    await flush(200)
    expect(w.findAll('[data-music-row]').map((r) => r.attributes('data-music-row'))).toEqual(['2'])
    expect(w.find('[data-music-row="2"] audio').attributes('src')).toBe('http://127.0.0.1:9/local?https://h/2.mp3')
    w.unmount()
  })

  it('a job that ends after the screen is left raises no alert and is polled no more', async () => {
    let statusCalls = 0
    let release!: () => void
    const held = new Promise<void>((r) => (release = r))
    backend(async (u) => {
      if (u.pathname.endsWith('/jobList')) return ok({ list: [{ job_id: 'm1', name: '曲', status: 'pending' }] })
      if (u.pathname.endsWith('/jobStatus')) {
        statusCalls++
        await held
        return ok({ status: 'done' })
      }
      return ok({ list: [], total: 0, tags: {} })
    })
    const alerts: string[] = []
    const w = mountTab(alerts)
    await flush(20)
    expect(w.find('[data-music-job-header]').text()).toBe('排队中...')
    w.unmount()
    release()
    await flush(20)
    expect(alerts).toEqual([])
    expect(statusCalls).toBe(1)
  })

  it('a music job that ends in "done" alerts once and shows the user library', async () => {
    backend((u) => {
      if (u.pathname.endsWith('/jobList')) return ok({ list: [{ job_id: 'm2', status: 'processing' }, { job_id: 'm3', status: 'done' }] })
      if (u.pathname.endsWith('/jobStatus')) return ok({ status: 'done' })
      if (u.searchParams.get('user_scope') === 'private') return ok({ list: [{ id: 8, name: '我的曲', audio_url: 'https://h/8.mp3', ext: 'mp3' }], total: 1 })
      return ok({ list: [], total: 0, tags: {} })
    })
    const alerts: string[] = []
    const w = mountTab(alerts)
    await flush(40)
    expect(alerts).toEqual(['成功|AI 生成背景音乐成功'])
    expect(w.find('[data-music-tab]').attributes('data-library')).toBe('user')
    expect(w.findAll('[data-music-row]').map((r) => r.attributes('data-music-row'))).toEqual(['8'])
    w.unmount()
  })
})

// The tabs' question whether to cancel a queued AI job acts on that job: it goes as "no" once the
// job has ended by itself, not when the job was only picked up (the refusal of a cancel says why).
describe('the cancel question of a queued AI job', () => {
  it.each([
    ['music', MusicTab, '/desktop/voice-material', '[data-job="j1"] button'],
    ['image', ImageTab, '/desktop/image', '[data-image-job] button'],
  ] as const)('%s tab: the question stays while the job is picked up and goes when it ends', async (_, Tab, base, cancel) => {
    vi.useFakeTimers()
    installFakeNative({ GetImageMaterials: JSON.stringify({ success: true, data: [] }) })
    let status = 'pending'
    const seen = backend((u) => {
      if (u.pathname.endsWith('/jobList')) return ok({ list: [{ job_id: 'j1', name: '任务', status: 'pending' }] })
      if (u.pathname.endsWith('/jobStatus')) return ok({ status })
      // the image tab shows its job among rows
      if (u.pathname.endsWith('/image/userList')) return ok({ list: [{ id: 5, original_name: '图', url: 'https://h/5.png' }] })
      return ok({ list: [], total: 0, tags: {} })
    })
    const asked: (AbortSignal | undefined)[] = []
    const dialog: DialogService = {
      alert: async () => true,
      // closed from outside, the page's dialog answers "no"
      confirm: (_m, _t, o) =>
        new Promise((resolve) => {
          asked.push(o?.signal)
          o?.signal?.addEventListener('abort', () => resolve(false))
        }),
      alertInsufficient: async () => {},
    }
    const w = mount(Tab, { global: { provide: { [DIALOG_KEY as symbol]: dialog } } })
    await vi.advanceTimersByTimeAsync(0)
    await w.find(cancel).trigger('click')
    expect(asked).toHaveLength(1)
    status = 'processing'
    await vi.advanceTimersByTimeAsync(JOB_POLL_MS)
    expect(asked[0]?.aborted).toBe(false)
    status = 'canceled'
    await vi.advanceTimersByTimeAsync(JOB_POLL_MS)
    expect(asked[0]?.aborted).toBe(true)
    await vi.advanceTimersByTimeAsync(0)
    expect(seen.filter((u) => u.pathname === `${base}/cancelJob`)).toEqual([])
    w.unmount()
  })
})
