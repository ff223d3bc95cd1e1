import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { envelope, installFakeFetch, signInForTests, sse, streamResponse } from '../../testing/fakeBackend'
import { installFakeNative, removeFakeNative } from '../../testing/fakeNative'
import * as store from '../inspirationStore'
import { createInspirationAgent, MAX_REQUESTS } from './agent'
import { detailForAdd, FilmMemory } from './movieTools'
import { checkOption, displayText, findCalls, parseOptionBlocks } from './tokens'

const STREAM = 'POST /desktop/chapter/inspirationAssistant'
const SEARCH = 'POST /desktop/movie/searchDetail'
const DETAIL = 'POST /desktop/movie/getDetail'
const answer = (text: string) => () => streamResponse([sse([{ ready: true }, { delta: text }, { done: true }])])

beforeEach(() => signInForTests())
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  removeFakeNative()
})

describe('tokens', () => {
  it.each([
    ['all three kinds, trimmed, in order', '看看{{SEARCH_MOVIE| 盗梦空间 }}和{{SEARCH_MOVIE|星际}}{{SELECT_MOVIE|27205}}{{ADD_TO_LIST|盗梦空间}}', { search: ['盗梦空间', '星际'], select: ['27205'], add: ['盗梦空间'] }],
    ['an unfinished token is none', '查{{SEARCH_MOVIE|盗梦', { search: [], select: [], add: [] }],
  ])('%s', (_n, raw, want) => {
    expect(findCalls(raw)).toEqual(want)
  })

  it.each([
    ['cut at the first tool token', '好的，我来查一下。\n{{SEARCH_MOVIE|x}}后面', '好的，我来查一下。'],
    ['option blocks and stray ends go', '选一个：\n{{OPTIONS|single}}\nA\n{{END_OPTIONS}}\n尾巴{{END_OPTIONS}}  ', '选一个：\n\n尾巴'],
    ['a half-written tool token is cut too', '稍等{{ADD_TO_LIST|星', '稍等'],
  ])('display text: %s', (_n, raw, want) => {
    expect(displayText(raw)).toBe(want)
  })

  it('option groups take their titles from the nearest numbered or bold line and count options before them', () => {
    const raw = [
      '1. 你喜欢的类型',
      '{{OPTIONS}}',
      '悬疑：烧脑反转',
      '科幻 - 宏大世界观',
      '',
      '：没有标题',
      '{{END_OPTIONS}}',
      '**2、预算多少**',
      '{{OPTIONS|single}}',
      '低 — 一个人做',
      '高',
      '{{END_OPTIONS}}',
    ].join('\n')
    const opts = parseOptionBlocks(raw)
    expect(opts.map((o) => [o.group, o.groupTitle, o.mode, o.title, o.desc])).toEqual([
      [0, '你喜欢的类型', 'multi', '悬疑', '烧脑反转'],
      [0, '你喜欢的类型', 'multi', '科幻', '宏大世界观'],
      [2, '预算多少', 'single', '低', '一个人做'],
      [2, '预算多少', 'single', '高', ''],
    ])
    expect(checkOption(opts, 0, true)).toBe('悬疑')
    expect(checkOption(opts, 1, true)).toBe('悬疑、科幻')
    expect(checkOption(opts, 2, true)).toBe('悬疑、科幻、低')
    expect(checkOption(opts, 3, true)).toBe('悬疑、科幻、高')
  })
})

describe('adding a film', () => {
  it('星际 takes the candidate 星际穿越 (contained text) without a new search', async () => {
    const f = installFakeFetch({
      [DETAIL]: () => envelope({ content: '详情', detail: { tmdb_id: 157336, title: '星际穿越' } }),
    })
    const memory = new FilmMemory()
    memory.remember({ tmdb_id: '157336', title: '星际穿越', query: '诺兰 太空' })
    memory.remember({ tmdb_id: '1', title: '别的片', query: '诺兰 太空' })
    const d = await detailForAdd('星际', memory)
    expect(d?.title).toBe('星际穿越')
    expect(f.to('/desktop/movie/searchDetail')).toEqual([])
    expect(f.to('/desktop/movie/getDetail').map((r) => r.body)).toEqual([{ movie_title: '诺兰 太空', tmdb_id: '157336' }])
    // now cached: no lookup at all
    expect((await detailForAdd('星际穿越', memory))?.title).toBe('星际穿越')
    expect(f.seen.length).toBe(1)
  })
})

describe('agent loop', () => {
  it('tool tokens in every answer make six requests; the sixth answer\'s tools run but are not sent', async () => {
    const f = installFakeFetch({
      [STREAM]: answer('再查{{SEARCH_MOVIE|盗梦空间}}'),
      [SEARCH]: () => envelope({ content: '盗梦空间资料', detail: { title: '盗梦空间', tmdb_id: 27205 } }),
    })
    const agent = createInspirationAgent()
    const r = await agent.chat({ messages: [{ role: 'user', content: '聊聊' }] })
    expect(r.success).toBe(true)
    const rounds = f.to('/desktop/chapter/inspirationAssistant').map((x) => x.body as { tool_results: unknown[]; messages: unknown[] })
    expect(rounds.length).toBe(MAX_REQUESTS)
    expect(rounds.map((b) => b.tool_results.length)).toEqual([0, 1, 2, 3, 4, 5])
    expect(f.to('/desktop/movie/searchDetail').length).toBe(6)
    expect(rounds[1].tool_results[0]).toEqual({ tool: 'movie_search', query: '盗梦空间', result: '盗梦空间资料' })
    expect(agent.isGenerating.value).toBe(false)
  })

  it('an answer with only options ends the loop and hands them over', async () => {
    installFakeFetch({ [STREAM]: answer('**选类型**\n{{OPTIONS}}\n悬疑\n科幻\n{{END_OPTIONS}}') })
    const got: unknown[] = []
    await createInspirationAgent().chat({ messages: [{ role: 'user', content: 'hi' }], onOptions: (o) => got.push(o.map((x) => x.title)) })
    expect(got).toEqual([['悬疑', '科幻']])
  })

  it('a search with candidates asks for a choice; a select uses the remembered query', async () => {
    const f = installFakeFetch({
      [STREAM]: [answer('{{SEARCH_MOVIE|沙丘}}'), answer('{{SELECT_MOVIE|438631}}'), answer('好了')],
      [SEARCH]: () =>
        envelope({
          selection_required: true,
          candidates: [
            { tmdb_id: 438631, title: '沙丘', release_date: '2021-09-15', overview: '厄崔迪家族' },
            { tmdb_id: 841, title: '沙丘', overview: '' },
          ],
        }),
      [DETAIL]: () => envelope({ content: '沙丘详情', detail: { title: '沙丘' } }),
    })
    const cards: string[] = []
    await createInspirationAgent().chat({ messages: [{ role: 'user', content: 'x' }], onToolEnd: (k, l, ok) => cards.push(`${k}:${l}:${ok}`) })
    const bodies = f.to('/desktop/chapter/inspirationAssistant').map((x) => x.body as { tool_results: { result: string }[] })
    expect(bodies[1].tool_results[0].result).toBe(
      '搜索"沙丘"找到 2 个结果，请根据上下文选择正确的一个：\n候选1: tmdb_id=438631, 沙丘 (2021), 厄崔迪家族\n候选2: tmdb_id=841, 沙丘 (未知), 暂无简介\n\n请使用 {{SELECT_MOVIE|tmdb_id}} 标记选择正确的电影。',
    )
    expect(bodies[2].tool_results[1]).toEqual({ tool: 'movie_select', tmdb_id: '438631', result: '沙丘详情' })
    expect(cards).toEqual(['search:沙丘:true', 'select:沙丘:true'])
  })
})

describe('store', () => {
  it('reads a bare list of conversations with the pick list of the first one', () => {
    const file = store.readStoredFile(
      JSON.stringify([
        { id: 'a', title: '旧', createdAt: 1, updatedAt: 2, messages: [{ role: 'user', content: '你好' }, { role: 'system', content: 'x' }], movieList: [{ id: 3, title: '盗梦空间', detail: { tmdb_id: 27205 } }] },
        { id: '', title: 'broken' },
      ]),
    )
    expect(file.conversations).toEqual([{ id: 'a', title: '旧', createdAt: 1, updatedAt: 2, messages: [{ role: 'user', content: '你好' }] }])
    expect(file.movieList).toEqual([{ id: 3, title: '盗梦空间', detail: { tmdb_id: 27205 } }])
    expect(store.readStoredFile('not json')).toEqual({ conversations: [], movieList: [] })
  })

  it('a file that could not be read is said, saved over by nothing, and read again next time', async () => {
    vi.useFakeTimers()
    const native = installFakeNative({ LoadInspirationConversations: JSON.stringify({ success: false, error: '读取失败: EIO' }), SaveInspirationConversations: true })
    store.setUserId('u1')
    await store.load()
    expect(store.useInspirationStore().loadError.value).toBe('读取灵感对话失败：读取失败: EIO')
    store.createConversation(1000)
    await vi.advanceTimersByTimeAsync(1000)
    expect(native.names()).toEqual(['LoadInspirationConversations'])
    native.set('LoadInspirationConversations', JSON.stringify({ conversations: [{ id: 'a', title: '旧' }] }))
    await store.load()
    expect([store.useInspirationStore().loadError.value, store.useInspirationStore().conversations.value.map((c) => c.id)]).toEqual(['', ['a']])
    store.setUserId('')
  })

  it('saves 500 ms after the last change; a user change drops a pending save', async () => {
    vi.useFakeTimers()
    const native = installFakeNative({ LoadInspirationConversations: '', SaveInspirationConversations: true })
    store.setUserId('u1')
    await store.load()
    store.createConversation(1000)
    store.updateCurrentConversation([{ role: 'user', content: '我想做一部关于太空探索的电影解说视频，有什么推荐吗' }], 2000)
    await vi.advanceTimersByTimeAsync(499)
    expect(native.names()).toEqual(['LoadInspirationConversations'])
    await vi.advanceTimersByTimeAsync(1)
    const saved = native.calls.filter((c) => c.name === 'SaveInspirationConversations')
    expect(saved.length).toBe(1)
    const body = JSON.parse(saved[0].args[1] as string)
    expect(body.conversations[0].title).toBe('我想做一部关于太空探索的电影解说视频，有什么推荐吗'.slice(0, 30))
    store.updateMovieList([{ id: 1, title: 'x', detail: {}, existsInProject: true }])
    store.setUserId('u2')
    await vi.advanceTimersByTimeAsync(2000)
    expect(native.calls.filter((c) => c.name === 'SaveInspirationConversations').length).toBe(1)
    store.setUserId('')
  })
})
