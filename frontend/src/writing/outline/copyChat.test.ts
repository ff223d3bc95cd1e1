import { afterEach, describe, expect, it } from 'vitest'
import { installFakeNative, removeFakeNative } from '../../testing/fakeNative'
import { bubble, bubbleTime, historyFromBubbles, readChat, storedBubble, THINKING, toolCard, toolSummary, topicCardsOf } from './copyChat'
import { useCopyChat } from './useCopyChat'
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
