import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { envelope, installFakeFetch, refusal, signInForTests, sse, streamResponse, type SeenRequest } from '../../testing/fakeBackend'
import { STREAM_FLOWS } from '../ai/stream'
import { createCopywritingAgent, MUSIC_ALREADY_SUBMITTED, SKIPPED_OLD_COPY, type ChatRequest } from './agent'

const AGENT = `POST ${STREAM_FLOWS.agent.path}`
const SCENES = 'GET /desktop/video/analysis/scenes'

// The assistant's replies, one per round, each streamed in small deltas.
function replies(...texts: string[]) {
  return texts.map((t) => () => {
    const frames: object[] = [{ ready: true }]
    for (let i = 0; i < t.length; i += 4) frames.push({ delta: t.slice(i, i + 4) })
    return streamResponse([sse([...frames, { done: true }])])
  })
}

const OLD_CONVERSATION = [
  { role: 'user', content: '你好' },
  { role: 'assistant', content: '你好，我是文案助手' },
  { role: 'user', content: '继续' },
]

function events() {
  const log: string[] = []
  const cb: Partial<ChatRequest> = {
    onDone: () => log.push('done'),
    onRoundStart: () => log.push('round'),
    onToolStart: (t, q) => log.push(`start:${t}${q ? `:${q}` : ''}`),
    onToolEnd: (t, _q, r) => log.push(`end:${t}:${r.slice(0, 12)}`),
    onError: (e) => log.push(`error:${e}`),
  }
  return { log, cb }
}

const scenesAnswer = () => envelope({ scenes: [{ plot: 'A1B2 登场', subtitles: [{ content: 'A1B2，你好' }] }] })
const bodies = (seen: SeenRequest[]) => seen.map((s) => s.body as { messages: { role: string }[]; tool_results: unknown[] })

beforeEach(() => signInForTests())
afterEach(() => {
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('createCopywritingAgent', () => {
  it('runs a token twice in its round and drops a later request for what it already has', async () => {
    const f = installFakeFetch({
      [AGENT]: replies('我先看看{{GET_SCENES}}再看一遍{{GET_SCENES}}', '还要{{GET_SCENES}}。好的，分镜很清楚。'),
      [SCENES]: scenesAnswer,
    })
    const { log, cb } = events()
    const agent = createCopywritingAgent()
    const r = await agent.chat({ projectCode: 'P1', chapterIndex: 1, messages: OLD_CONVERSATION, getRoleMap: () => ({ A1B2: '李雷' }), ...cb })
    expect(f.to('/desktop/video/analysis/scenes')).toHaveLength(2)
    const sent = bodies(f.to(STREAM_FLOWS.agent.path))
    expect(sent).toHaveLength(2)
    expect(sent[0]).toEqual({ project_code: 'P1', chapter_index: 1, messages: OLD_CONVERSATION, tool_results: [] })
    expect(sent[1].tool_results).toHaveLength(2)
    expect(sent[1].messages.at(-1)).toEqual({ role: 'assistant', content: '我先看看{{GET_SCENES}}再看一遍{{GET_SCENES}}' })
    const scenesText = '共 1 个场景：\n\n【场景1】\n场景剧情：A1B2（李雷） 登场。\n台词字幕：\n"A1B2（李雷），你好"'
    expect(sent[1].tool_results[0]).toEqual({ tool: 'get_scenes', query: '', result: scenesText })
    expect(r).toMatchObject({ success: true, fullText: '还要{{GET_SCENES}}。好的，分镜很清楚。' })
    expect((r as { toolResults: unknown[] }).toolResults).toHaveLength(2)
    const ended = 'end:get_scenes:共 1 个场景：\n\n【场'
    expect(log).toEqual(['start:get_scenes', ended, 'start:get_scenes', ended, 'round', 'done'])
    expect(agent.isGenerating.value).toBe(false)
  })

  it('a brand-new copy skips reading the old one; results of earlier runs are carried in', async () => {
    const f = installFakeFetch({ [AGENT]: replies('{{GET_SCRIPT}}{{GET_SCENES}}', '这就写。') })
    const previous = [{ tool: 'get_scenes', query: '', result: '旧的分镜' }]
    await createCopywritingAgent().chat({
      projectCode: 'P1',
      chapterIndex: 1,
      messages: [...OLD_CONVERSATION, { role: 'user', content: '帮我写一篇解说文案' }],
      previousToolResults: previous,
      getLatestScript: () => '旧文案',
    })
    const sent = bodies(f.to(STREAM_FLOWS.agent.path))
    expect(sent[0].tool_results).toEqual(previous)
    expect(sent[1].tool_results).toEqual([...previous, { tool: 'get_script', query: '', result: SKIPPED_OLD_COPY }])
    expect(f.to('/desktop/chapter/list')).toHaveLength(0)
    expect(previous).toHaveLength(1) // the caller's list is not changed
  })

  it('round 0 of a fresh conversation reads the film and its scenes; a question ends a later round', async () => {
    const f = installFakeFetch({
      [AGENT]: replies('你好！', '你想要哪种风格？'),
      [SCENES]: scenesAnswer,
      'GET /desktop/project/list': () => envelope({ list: [{ id: 9, project_id: 'P1' }] }),
      'GET /desktop/project/detail': () => envelope({ project: { project_name: '片', original_title: 'Film', file_info: '{"duration":"01:30:00"}', runtime: 90 } }),
    })
    const { log, cb } = events()
    const r = await createCopywritingAgent().chat({ projectCode: 'P1', chapterIndex: 1, messages: [{ role: 'user', content: '你好' }], ...cb })
    expect(log.filter((l) => l.startsWith('start'))).toEqual(['start:get_scenes', 'start:get_movie_info'])
    expect(f.to('/desktop/project/detail')[0].query.get('project_id')).toBe('9')
    const sent = bodies(f.to(STREAM_FLOWS.agent.path))
    expect(sent).toHaveLength(2)
    const info = (sent[1].tool_results[1] as { result: string }).result
    expect(info).toContain('片名: Film\n')
    expect(info).toContain('视频时长: 01:30:00（90 分钟）')
    expect(r.success).toBe(true)

    // Not fresh: a reply without tokens that asks back ends the run at once.
    const g = installFakeFetch({ [AGENT]: replies('你想要哪种风格？') })
    await createCopywritingAgent().chat({ projectCode: 'P1', chapterIndex: 1, messages: OLD_CONVERSATION })
    expect(g.to(STREAM_FLOWS.agent.path)).toHaveLength(1)
  })

  it('six rounds that each ask for a tool end after the sixth request with no final text', async () => {
    const f = installFakeFetch({
      [AGENT]: replies('{{GET_SCRIPT}}'),
      'GET /desktop/chapter/list': () => envelope({ chapters: [{ chapter_index: 1, title: '开篇', summary: '一二三' }, { chapter_index: 2, summary: ' ' }] }),
    })
    const { log, cb } = events()
    const r = await createCopywritingAgent().chat({ projectCode: 'P1', chapterIndex: 1, messages: OLD_CONVERSATION, ...cb })
    expect(f.to(STREAM_FLOWS.agent.path)).toHaveLength(6)
    expect(r).toMatchObject({ success: true, fullText: '' })
    expect((r as { toolResults: { result: string }[] }).toolResults[0].result).toBe(
      '当前解说文案（共 1 章，共约 3 字，按 1 分钟 300 字约合 1 分钟体量）：\n\n[章节1 - 开篇]\n一二三',
    )
    expect(log.filter((l) => l === 'round')).toHaveLength(5)
    expect(log.at(-1)).toBe('done')
  })

  it('at most one music job per run, however often the assistant asks', async () => {
    vi.useFakeTimers()
    const f = installFakeFetch({
      [AGENT]: replies('{{GENERATE_MUSIC|钢琴}}{{GENERATE_MUSIC|鼓点}}', '再来{{GENERATE_MUSIC|小提琴}}', '好了。'),
      'POST /desktop/voice-material/generateAi': () => envelope({ job_id: 42 }),
      'GET /desktop/voice-material/jobStatus': () => envelope({ status: 'done', result_material: { name: '钢琴曲', duration: 61.6 } }),
    })
    const p = createCopywritingAgent().chat({ projectCode: 'P1', chapterIndex: 1, messages: OLD_CONVERSATION })
    await vi.runAllTimersAsync()
    const r = (await p) as { toolResults: { tool: string; query: string; result: string }[] }
    expect(f.to('/desktop/voice-material/generateAi')).toHaveLength(1)
    expect(f.to('/desktop/voice-material/generateAi')[0].body).toEqual({ prompt: '钢琴', is_instrumental: true, name: '钢琴' })
    expect(r.toolResults.map((t) => [t.query, t.result])).toEqual([
      ['钢琴', '配乐已生成并加入音乐素材库：素材名「钢琴曲」，时长约 62 秒。请告诉用户配乐已就绪，可在素材页面（配音/BGM 分类）查看和使用。'],
      ['鼓点', MUSIC_ALREADY_SUBMITTED],
      ['小提琴', MUSIC_ALREADY_SUBMITTED],
    ])
  })

  it('a copy, titles and options in a reply reach the screen; the bubble shows their slots', async () => {
    const reply = '写好了\n{{SCRIPT_START}}\n第一句，第二句。\n{{SCRIPT_END}}\n{{TITLES_START}}\n1. 标题甲——说明\n{{TITLES_END}}\n{{OPTIONS|single}}\n再短一点：压缩到三分钟\n{{END_OPTIONS}}'
    installFakeFetch({ [AGENT]: replies(reply) })
    const seen: string[] = []
    const progress: number[] = []
    const shown: string[] = []
    let scriptSaved = false
    await createCopywritingAgent().chat({
      projectCode: 'P1',
      chapterIndex: 1,
      messages: OLD_CONVERSATION,
      onDelta: (_p, text) => shown.push(text),
      onToolStart: (t) => seen.push(`start:${t}`),
      onToolEnd: (t, _q, r) => seen.push(`end:${t}:${r}`),
      onScriptProgress: (n) => progress.push(n),
      onScript: async (copy) => {
        await new Promise((res) => setTimeout(res, 5))
        scriptSaved = true
        seen.push(`script:${copy}`)
      },
      onTitles: (titles) => seen.push(`titles:${JSON.stringify(titles)}`),
      onOptions: (options) => seen.push(`options:${options.map((o) => `${o.mode}/${o.title}/${o.desc}`).join(',')}`),
      onDone: () => seen.push(`done:${scriptSaved}`),
    })
    expect(seen).toEqual([
      'start:generate_script',
      'start:generate_titles',
      'options:single/再短一点/压缩到三分钟',
      'end:generate_script:已生成完整文案，已添加到你的文案列表。',
      'script:第一句，第二句。',
      'end:generate_titles:已生成 1 个爆款标题候选，已添加到你的标题卡片。',
      'titles:[{"title":"标题甲","content":"说明"}]',
      'done:true',
    ])
    expect(progress.at(-1)).toBe(8)
    expect(Math.max(...progress)).toBe(8)
    expect(shown.at(-1)).toBe('写好了\nSCRIPT_TOOL_SLOT\nTITLES_TOOL_SLOT')
  })

  it('a failed request ends the run with its result; cancel stops a streaming round', async () => {
    installFakeFetch({ [AGENT]: () => refusal('余额不足', 4023) })
    const { log, cb } = events()
    const r = await createCopywritingAgent().chat({ projectCode: 'P1', chapterIndex: 1, messages: OLD_CONVERSATION, ...cb })
    expect(r).toEqual({ success: false, fullText: '', modelLabel: '', error: '余额不足', insufficientTokens: true })
    expect(log).toEqual(['error:余额不足', 'done'])

    installFakeFetch({ [AGENT]: () => streamResponse([sse([{ delta: '我先看看{{GET_SCENES}}' }])], { hold: true }) })
    const agent = createCopywritingAgent()
    const p = agent.chat({ projectCode: 'P1', chapterIndex: 1, messages: OLD_CONVERSATION, onDelta: () => agent.cancel() })
    expect(agent.isGenerating.value).toBe(true)
    const stopped = await p
    expect(stopped).toMatchObject({ success: false, fullText: '我先看看{{GET_SCENES}}' })
    expect(stopped.error).toBeUndefined()
    expect(agent.isGenerating.value).toBe(false)
  })
})
