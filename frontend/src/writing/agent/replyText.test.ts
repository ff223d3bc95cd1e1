import { describe, expect, it } from 'vitest'
import {
  asksForBrandNewCopy,
  copyProgress,
  displayText,
  dropKnownCalls,
  findToolCalls,
  finishedCopy,
  parseOptions,
  parseTitles,
  supplementedCalls,
} from './replyText'

describe('tokens of a reply', () => {
  it('every tool token counts once per occurrence; music prompts are trimmed, empty ones ignored', () => {
    expect(findToolCalls('先看{{GET_SCENES}}再看{{GET_SCENES}}，{{GENERATE_MUSIC|  轻快 钢琴 }}{{GENERATE_MUSIC| }}{{GET_STYLE}}{{GET_MOVIE_INFO}}{{GET_SCRIPT}}')).toEqual([
      { tool: 'get_scenes', query: '' },
      { tool: 'get_scenes', query: '' },
      { tool: 'generate_music', query: '轻快 钢琴' },
      { tool: 'get_style', query: '' },
      { tool: 'get_movie_info', query: '' },
      { tool: 'get_script', query: '' },
    ])
    expect(findToolCalls('{{GENERATE_MUSIC|没有结尾')).toEqual([])
    expect(findToolCalls('{{GET_SC')).toEqual([])
  })

  it('the copy, its progress, and the titles block', () => {
    const reply = '好的\n{{SCRIPT_START}}\n 第一句。 第二句\n{{SCRIPT_END}} 然后 {{SCRIPT_START}}另一篇{{SCRIPT_END}}'
    expect(finishedCopy(reply)).toBe('第一句。 第二句')
    expect(finishedCopy('{{SCRIPT_START}}  \n{{SCRIPT_END}}')).toBeNull()
    expect(finishedCopy('{{SCRIPT_START}}写到一半')).toBeNull()
    expect(copyProgress('前言{{SCRIPT_START}}一 二\n三')).toBe(3)
    expect(copyProgress(reply)).toBe(7)
    expect(copyProgress('没有文案')).toBeNull()

    const titles = '{{TITLES_START}}\n1. 标题——说明——补充\n2、 第二个 —— 内容\n——只有内容\n只有标题\n3.   \n{{TITLES_END}}'
    expect(parseTitles(titles)).toEqual([
      { title: '标题——说明', content: '补充' },
      { title: '第二个', content: '内容' },
    ])
    expect(parseTitles('{{TITLES_START}}a——b')).toEqual([])
  })

  it('option blocks with their group titles and modes', () => {
    const reply = [
      '**1. 开场方式**',
      '{{OPTIONS|single}}',
      '方向A：悬疑开场',
      '方向B',
      '{{END_OPTIONS}}',
      '2. 你更想要哪种节奏',
      '{{OPTIONS}}',
      '快节奏 - 适合短视频',
      '慢节奏 — 娓娓道来',
      '标题 ： 描述',
      '{{END_OPTIONS}}',
      '{{OPTIONS|single}}未结束',
    ].join('\n')
    expect(parseOptions(reply)).toEqual([
      { group: 0, groupTitle: '开场方式', mode: 'single', title: '方向A', desc: '悬疑开场' },
      { group: 0, groupTitle: '开场方式', mode: 'single', title: '方向B', desc: '' },
      { group: 1, groupTitle: '你更想要哪种节奏', mode: 'multi', title: '快节奏', desc: '适合短视频' },
      { group: 1, groupTitle: '你更想要哪种节奏', mode: 'multi', title: '慢节奏', desc: '娓娓道来' },
      { group: 1, groupTitle: '你更想要哪种节奏', mode: 'multi', title: '标题', desc: '描述' },
    ])
    expect(parseOptions('随便说说\n{{OPTIONS}}\nA\n{{END_OPTIONS}}')[0].groupTitle).toBe('')
  })

  it('the bubble text hides blocks and half-written tokens', () => {
    const cases: [string, string][] = [
      ['我先看看分镜{{GET_SC', '我先看看分镜'],
      ['我先看看分镜 {{GET_SCENES}} 然后', '我先看看分镜'],
      ['马上{{', '马上'],
      ['写好了：\n{{SCRIPT_START}}正文{{SCRIPT_END}}\n满意吗', '写好了：\nSCRIPT_TOOL_SLOT\n满意吗'],
      ['正在写：{{SCRIPT_START}}正文还没写完', '正在写：SCRIPT_TOOL_SLOT'],
      ['多余的{{SCRIPT_END}}结尾', '多余的结尾'],
      ['标题：{{TITLES_START}}\n1. a——b\n{{TITLES_END}}', '标题：TITLES_TOOL_SLOT'],
      ['选一个：\n{{OPTIONS|single}}\nA\nB\n{{END_OPTIONS}}\n好', '选一个：\n\n好'],
      ['选：{{OPTIONS}}\nA 写到一半', '选：\nA 写到一半'],
      ['配乐 {{GENERATE_MUSIC|钢琴}} 已安排  ', '配乐'],
      ['普通的一句话   ', '普通的一句话'],
    ]
    for (const [reply, want] of cases) expect(displayText(reply), reply).toBe(want)
  })
})

describe('wording rules', () => {
  const tools = (reply: string, firstOfFresh = false) => supplementedCalls(reply, firstOfFresh).map((c) => c.tool)

  it('calls announced in words', () => {
    const cases: [string, boolean, string[]][] = [
      // round 0 of a fresh conversation: film details and scenes always
      ['你好，我是你的文案助手。', true, ['get_movie_info', 'get_scenes']],
      ['你好？', true, ['get_movie_info', 'get_scenes']],
      ['你好，想写什么样的解说？', false, []],
      ['让我先读取一下你当前的文案。', false, ['get_script']],
      ['让我先读取一下你当前的文案？', false, []],
      ['我已经读取了文案，让我查看一下正文。', false, []],
      ['让我查看正文，然后帮我写一篇新的。', false, []],
      ['我先梳理一下整体的叙事框架，再查看文案。', false, []],
      ['让我查看一下现有文案 {{GET_SCRIPT}}', false, []],
      ['这部电影是谁导演的？我来介绍一下', false, ['get_movie_info']],
      ['能不能告诉我这部电影讲了什么', false, ['get_movie_info']],
      ['导演是谁，资料已经拿到了', false, []],
      ['我先拉取一下项目的分镜', false, ['get_scenes']],
      ['现在我来查看这部片子的整体结构', false, ['get_scenes']],
      ['我们看看场景列表吧', false, ['get_scenes']],
      ['分镜都拿到了，场景列表很清楚', false, []],
      ['先让我查一下它的分镜结构？', false, []],
    ]
    for (const [reply, fresh, want] of cases) expect(tools(reply, fresh), reply).toEqual(want)
    expect(supplementedCalls('我来看看当前文案', false)).toEqual([{ tool: 'get_script', query: '', supplemented: true }])
  })

  it('a brand-new copy asked for by the last user message', () => {
    const user = (content: string) => [{ role: 'user', content: '早先的话' }, { role: 'assistant', content: '好' }, { role: 'user', content }]
    const cases: [string, boolean][] = [
      ['帮我写一篇解说文案', true],
      ['重新生成一下', true],
      ['给我来一篇新的解说', true],
      ['生成一篇三分钟的解说词', true],
      ['帮我优化一下文案的开头', false],
      ['帮我写解说文案，注意精简', false],
      ['全新文案，但要润色', true],
      ['文案写得不错', false],
      ['写个东西', false],
    ]
    for (const [content, want] of cases) expect(asksForBrandNewCopy(user(content)), content).toBe(want)
    // The last user message counts, also after an assistant reply was added.
    expect(asksForBrandNewCopy([...user('帮我写一篇解说文案'), { role: 'assistant', content: '好' }])).toBe(true)
    expect(asksForBrandNewCopy([])).toBe(false)
  })

  it('reading the scenes, film details or style again is dropped; the copy and music never are', () => {
    const calls = findToolCalls('{{GET_SCENES}}{{GET_MOVIE_INFO}}{{GET_STYLE}}{{GET_SCRIPT}}{{GENERATE_MUSIC|雨声}}')
    const results = ['get_scenes', 'get_movie_info', 'get_style', 'get_script', 'generate_music'].map((tool) => ({ tool, query: '', result: 'x' }))
    expect(dropKnownCalls(calls, results).map((c) => c.tool)).toEqual(['get_script', 'generate_music'])
    expect(dropKnownCalls(calls, []).length).toBe(5)
  })
})
