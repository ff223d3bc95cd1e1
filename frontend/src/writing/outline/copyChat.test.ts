import { afterEach, describe, expect, it, vi } from 'vitest'
import { envelope, installFakeFetch, signInForTests, sse, streamResponse } from '../../testing/fakeBackend'
import { installFakeNative, removeFakeNative } from '../../testing/fakeNative'
import { PARTIAL_HEAD, silenceText, STREAM_CUT_TEXT, STREAM_SILENCE_MS } from '../ai/stream'
import { bubble, bubbleTime, historyFromBubbles, readChat, storedBubble, THINKING, toolCard, toolSummary, topicCardsOf } from './copyChat'
import { useCopyChat } from './useCopyChat'
import { useCopyTranslation } from './useCopyTranslation'
import { useCopyVersions } from './useCopyVersions'

describe('tool card summaries', () => {
  it.each([
    ['get_scenes', '共 12 个场景：…', '已读取 12 场分镜'],
    ['get_scenes', '暂无分镜', '已读取分镜数据'],
    ['get_script', '当前还未生成文案', '暂无文案'],
    ['get_script', '共 3 章文案', '已读取 3 章文案'],
    ['get_script', '第一章……', '已读取当前文案'],
    ['generate_music', '配乐已生成并加入音乐素材库：素材名「雨夜」，时长约 30 秒。', '已生成配乐「雨夜」 30s'],
    ['generate_music', '配乐生成超时', '生成失败'],
    ['generate_music', '提交了', '已生成配乐'],
    ['generate_titles', '已生成 5 个爆款标题候选', '已生成 5 个标题'],
    ['generate_script', '保存出错', '生成失败'],
    ['generate_script', COPY_DONE(), '已生成文案'],
    ['other_tool', '', '完成'],
    ['other_tool', '一二三四五六七八九十一二三四五六七八九十多', '一二三四五六七八九十一二三四五六七八九十…'],
  ])('%s with %j reads %s', (tool, result, want) => {
    expect(toolSummary(tool, result)).toBe(want)
  })
})

function COPY_DONE() {
  return '已生成完整文案，已添加到你的文案列表。'
}

describe('stored chat', () => {
  it('a bubble round-trips with running cards stored as done', () => {
    const b = bubble(true, '回复')
    b.rawText = '回复{{GET_SCENES}}'
    b.toolCalls.push(toolCard('get_scenes'))
    b.options.push({ group: 1, groupTitle: '类型', mode: 'single', title: '悬疑', desc: '', checked: true })
    const stored = storedBubble(b)
    expect(stored).toEqual({
      isAi: true,
      text: '回复',
      rawText: '回复{{GET_SCENES}}',
      options: [{ group: 1, groupTitle: '类型', mode: 'single', title: '悬疑', desc: '', checked: true }],
      toolCalls: [{ name: 'get_scenes', label: '读取分镜数据', icon: '🎬', status: 'done', summary: '', detail: '' }],
    })
    const back = readChat(JSON.stringify({ chatMessages: [stored], conversationHistory: [{ role: 'user', content: 'x' }] }))!
    expect(back.bubbles[0].toolCalls[0].status).toBe('done')
    expect(back.history).toEqual([{ role: 'user', content: 'x' }])
    expect(readChat('{"chatMessages": []}')).toBeNull()
    expect(readChat('nope')).toBeNull()
  })

  it('history leaves out thinking and warning bubbles and prefers the raw reply', () => {
    const a = bubble(true, '显示')
    a.rawText = '原文'
    expect(historyFromBubbles([bubble(false, '问'), a, bubble(true, THINKING), bubble(true, '⚠ 失败')])).toEqual([
      { role: 'user', content: '问' },
      { role: 'assistant', content: '原文' },
    ])
  })

  it('bubble times read two-digit year-month-day and time', () => {
    expect(bubbleTime(new Date(2026, 2, 5, 4, 7, 9))).toBe('26-03-05 04:07:09')
  })

  it('topic cards from the back end: defaults for icon, 0 stays 0, blank texts dropped', () => {
    expect(topicCardsOf([{ text: '甲', enable_without_script: 0 }, { icon: '⭐', text: '乙', enable_without_script: '0' }, { text: '' }])).toEqual([
      { icon: '💬', text: '甲', enable_without_script: 0 },
      { icon: '⭐', text: '乙', enable_without_script: 1 },
    ])
    expect(topicCardsOf([])).toBeNull()
  })
})

describe('the stored chat', () => {
  afterEach(() => removeFakeNative())

  it('one that could not be read is said, and nothing shown afterwards is saved over it', async () => {
    const native = installFakeNative({
      LoadCopywritingChat: JSON.stringify({ success: false, error: '读取 copywriting_chat.json 失败: Is a directory', chatMessages: [], conversationHistory: [] }),
      SaveCopywritingChat: JSON.stringify({ success: true }),
    })
    const errors: string[] = []
    const chat = useCopyChat({ projectCode: () => 'P1', projectDir: () => '/p/P1', versions: useCopyVersions(() => 'P1', () => '/p/P1'), toast: { success: () => {}, error: (m) => errors.push(m) } })
    await chat.loadChat()
    await chat.resetChat()
    expect(errors).toEqual(['读取对话记录失败：读取 copywriting_chat.json 失败: Is a directory'])
    expect(native.names()).not.toContain('SaveCopywritingChat')
    native.set('LoadCopywritingChat', JSON.stringify({ success: true, chatMessages: [], conversationHistory: [] }))
    await chat.loadChat()
    await chat.resetChat()
    expect(native.names()).toContain('SaveCopywritingChat')
  })
})

// The outline screen's chat and translation against answers that are not whole: the bubble says
// what failed and keeps what came beneath it, and no copy, version or chapter is written from it.
describe('answers that are not whole', () => {
  afterEach(() => {
    removeFakeNative()
    vi.unstubAllGlobals()
    vi.useRealTimers()
  })

  const AGENT = 'POST /desktop/chapter/copywritingAgent'
  const TRANSLATE = 'POST /desktop/chapter/copywritingTranslation'
  const COPY_REPLY = '好的，这是文案：\n{{SCRIPT_START}}\n雨夜里，他推开了门。\n{{SCRIPT_END}}\n'
  const held = (frames: object[]) => () => streamResponse([sse(frames)], { hold: true })
  const ANSWERS: { name: string; answer: () => Response; error: string; partial: string; stall?: boolean }[] = [
    { name: 'an HTML page with 200', answer: () => streamResponse(['<html>502</html>'], { contentType: 'text/html' }), error: '请求失败：HTTP 200，返回的不是数据流（text/html）：502', partial: '' },
    { name: 'a cut before "done"', answer: () => streamResponse([sse([{ ready: true }, { delta: '先说思路。' }, { delta: COPY_REPLY }])]), error: STREAM_CUT_TEXT, partial: '先说思路。' },
    { name: 'a stall past the bound', answer: held([{ ready: true }, { delta: '先说思路。' }, { delta: COPY_REPLY }]), error: silenceText(STREAM_SILENCE_MS), partial: '先说思路。', stall: true },
  ]

  function screen() {
    signInForTests()
    const native = installFakeNative({
      SaveCopywritingChat: JSON.stringify({ success: true }),
      SaveCopywritingVersion: JSON.stringify({ success: true, version: { timestamp: '2026-01-01 00:00:00', content: 'x', language: '中文' } }),
      UpdateCopywritingVersionChat: JSON.stringify({ success: true }),
    })
    const toasts: string[] = []
    const toast = { success: (m: string) => toasts.push(m), error: (m: string) => toasts.push(m) }
    const versions = useCopyVersions(() => 'P1', () => '/p/P1')
    const chat = useCopyChat({ projectCode: () => 'P1', projectDir: () => '/p/P1', versions, toast })
    return { native, toasts, versions, chat }
  }

  async function settle(p: Promise<void>, stall = false): Promise<void> {
    if (stall) await vi.advanceTimersByTimeAsync(STREAM_SILENCE_MS + 100)
    await p
  }

  it('the copy chat shows the failure over what came, saves no copy and keeps the reply out of its history', async () => {
    vi.useFakeTimers()
    for (const c of ANSWERS) {
      const { native, chat, versions } = screen()
      const fetched = installFakeFetch({ [AGENT]: c.answer, 'POST /desktop/chapter/save': () => envelope(null) })
      await settle(chat.send('给我写一篇解说文案'), c.stall)
      const reply = chat.bubbles.value.at(-1)!
      // the copy block shows as its card's slot
      const shownPart = c.partial ? `${c.partial}好的，这是文案：\nSCRIPT_TOOL_SLOT` : ''
      expect(reply.text, c.name).toBe(shownPart ? `⚠ ${c.error}\n\n${PARTIAL_HEAD}\n${shownPart}` : `⚠ ${c.error}`)
      // the copy card it started says it failed
      for (const card of reply.toolCalls) expect([card.name, card.status, card.failed, card.summary], c.name).toEqual(['generate_script', 'done', true, '生成失败'])
      expect(native.names(), c.name).not.toContain('SaveCopywritingVersion')
      expect(fetched.to('/desktop/chapter/save'), c.name).toEqual([])
      expect(versions.copy.value, c.name).toBe('')
      expect(chat.history.value, c.name).toEqual([{ role: 'user', content: '给我写一篇解说文案' }])
      expect(chat.busy.value, c.name).toBe(false)
    }
  })

  it('the stop still ends a stalled reply as stopped', async () => {
    vi.useFakeTimers()
    const { chat, toasts } = screen()
    installFakeFetch({ [AGENT]: held([{ ready: true }, { delta: '写到一半' }]) })
    const p = chat.send('写吧')
    await vi.advanceTimersByTimeAsync(1000)
    chat.agent.cancel()
    await p
    expect(chat.bubbles.value.at(-1)!.text).toBe('写到一半\n\n[已终止生成]')
    expect(toasts).toEqual(['已终止生成'])
  })

  it('a translation that does not end is no version; what came is shown as incomplete', async () => {
    vi.useFakeTimers()
    const answers = [
      { name: 'an HTML page with 200', answer: () => streamResponse(['<html>502</html>'], { contentType: 'text/html' }), bubble: '翻译请求失败：HTTP 200，返回的不是数据流（text/html）：502' },
      { name: 'a cut', answer: () => streamResponse([sse([{ delta: 'Rainy night, ' }])]), bubble: `翻译失败：${STREAM_CUT_TEXT}\n\n${PARTIAL_HEAD}\nRainy night, ` },
      { name: 'a stall', answer: held([{ delta: 'Rainy night, ' }]), bubble: `翻译失败：${silenceText(STREAM_SILENCE_MS)}\n\n${PARTIAL_HEAD}\nRainy night, `, stall: true },
    ]
    for (const c of answers) {
      const { native, chat, versions } = screen()
      versions.versions.value = [{ timestamp: 't', content: '中文原文。', language: '中文' }]
      versions.copy.value = '中文原文。'
      const fetched = installFakeFetch({ [TRANSLATE]: c.answer, 'POST /desktop/chapter/save': () => envelope(null) })
      const t = useCopyTranslation({ versions, chat, toast: { success: () => {}, error: () => {} }, confirm: async () => true, alertInsufficient: () => {} })
      await settle(t.translate('英语', '中文原文。'), c.stall)
      const b = chat.bubbles.value.at(-1)!
      expect(b.text, c.name).toBe(c.bubble)
      expect(b.toolCalls[0].failed, c.name).toBe(true)
      expect(native.names(), c.name).not.toContain('SaveCopywritingVersion')
      expect(fetched.to('/desktop/chapter/save'), c.name).toEqual([])
      expect(versions.copy.value, c.name).toBe('中文原文。')
    }
  })
})
