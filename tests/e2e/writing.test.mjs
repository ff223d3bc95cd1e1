// The page's streamed AI client in Chromium against the fake back end: streams cut into one-byte
// chunks (so cuts fall inside characters) give exactly the texts that whole frames give, and the
// copywriting agent's second round carries what its first round's tools read.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { startWorld } from './support.mjs'

let world

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const OUTLINE = '/desktop/chapter/generateOutline'
const AGENT = '/desktop/chapter/copywritingAgent'
const SCENES = '/desktop/video/analysis/scenes'

before(async () => {
  world = await startWorld()
})

after(async () => {
  await world?.stop()
})

// The answer text in deltas of a few characters, framed the way the back end streams them.
function frames(answer, size = 3, model = 'e2e-model') {
  const out = [{ ready: true }]
  for (let i = 0; i < answer.length; i += size) out.push({ delta: answer.slice(i, i + size) })
  out.push({ done: true, model })
  return out
}

async function openSignedIn() {
  await world.prepare({ user: USER })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  return world.open()
}

test('an outline stream cut into single bytes gives the texts whole frames give', async () => {
  const { page, errors } = await openSignedIn()
  const answer = JSON.stringify({ outline: '第一幕：雨夜🌧️\n「他推开门」——A1B2 走进房间。\t结尾 "引号" \\ 完' })
  const runOutline = () =>
    page.evaluate(async () => {
      const g = window.__quimbrelServices.writing.createOutlineGenerator()
      const shown = []
      const done = []
      const result = await g.generateOutlineForChapter({
        projectCode: 'P-E2E',
        chapterIndex: 1,
        title: '第一章',
        sceneText: '【场景1】',
        wordCount: '10',
        onDelta: (_piece, copy) => shown.push(copy),
        onDone: (model, copy) => done.push([model, copy]),
      })
      return { result, shown: [...new Set(shown)], done }
    })

  await world.fake.stream('POST', OUTLINE, frames(answer))
  const whole = await runOutline()
  assert.equal(whole.result.success, true, JSON.stringify(whole.result))
  assert.equal(whole.result.fullText, JSON.parse(answer).outline)
  assert.equal(whole.result.modelLabel, 'e2e-model')
  assert.deepEqual(whole.done, [['e2e-model', JSON.parse(answer).outline]])

  await world.fake.stream('POST', OUTLINE, frames(answer), { chunkBytes: 1 })
  const bytes = await runOutline()
  assert.deepEqual(bytes.result, whole.result)
  assert.deepEqual(bytes.shown, whole.shown)
  assert.deepEqual(bytes.done, whole.done)

  const sent = await world.fake.requests(OUTLINE)
  assert.equal(sent.length, 2)
  assert.deepEqual(JSON.parse(sent[0].body), { project_code: 'P-E2E', chapter_index: 1, title: '第一章', scene_text: '【场景1】', word_count: '10' })
  assert.equal(sent[0].headers['accept'], 'text/event-stream')
  assert.match(sent[0].headers['authorization'] ?? '', /^Bearer /)
  assert.equal(sent[0].headers['x-tenant-code'], 'T-E2E')
  assert.deepEqual(errors, [])
  await page.close()
})

test('script and title streams in single bytes, and a refusal for lack of credit', async () => {
  const { page, errors } = await openSignedIn()
  const script = JSON.stringify([{ shot_id: 'S1', text: '雨夜，他推开门。', highlight: 'true' }, { shot_id: 'S2', text: '“谁？”' }])
  const titles = JSON.stringify({ json: ['雨夜来客', { title: ' 门后的人 ', content: ' 悬疑 ' }] })
  await world.fake.ok('POST', '/desktop/project/saveTitles', null)
  const run = () =>
    page.evaluate(async () => {
      const w = window.__quimbrelServices.writing
      const s = await w.createScriptGenerator().generateScriptForChapter({ projectCode: 'P-E2E', chapterIndex: 2, sceneText: '【场景1】', summary: '概要' })
      const seen = []
      const t = await w.generateTitles({ projectCode: 'P-E2E', sceneText: '【场景1】', onDelta: (list) => seen.push(list.join('|')) })
      return { s, t, seen: [...new Set(seen)] }
    })
  await world.fake.stream('POST', '/desktop/chapter/generateScript', frames(script, 5))
  await world.fake.stream('POST', '/desktop/chapter/copywritingTitle', frames(titles, 4))
  const whole = await run()
  assert.equal(whole.s.fullText, script)
  assert.deepEqual(whole.t, { success: true, titles: [{ title: '雨夜来客', content: '' }, { title: '门后的人', content: '悬疑' }] })
  await world.fake.stream('POST', '/desktop/chapter/generateScript', frames(script, 5), { chunkBytes: 1 })
  await world.fake.stream('POST', '/desktop/chapter/copywritingTitle', frames(titles, 4), { chunkBytes: 1 })
  assert.deepEqual(await run(), whole)
  const saved = await world.fake.requests('/desktop/project/saveTitles')
  assert.deepEqual(JSON.parse(saved[1].body), { project_code: 'P-E2E', titles: whole.t.titles, append: true })

  await world.fake.script({
    method: 'POST',
    path: OUTLINE,
    body: JSON.stringify({ code: 4023, success: false, message: '积分不足', data: null }),
    contentType: 'application/json; charset=utf-8',
  })
  const refused = await page.evaluate(async () => {
    const notices = []
    window.addEventListener('app:insufficient-tokens', (e) => notices.push(e.detail.message))
    const r = await window.__quimbrelServices.writing.createOutlineGenerator().generateOutlineForChapter({ projectCode: 'P', chapterIndex: 1, sceneText: 's' })
    return { r, notices }
  })
  assert.deepEqual(refused.r, { success: false, fullText: '', modelLabel: '', error: '积分不足', insufficientTokens: true })
  assert.deepEqual(refused.notices, ['积分不足'])
  assert.deepEqual(errors, [])
  await page.close()
})

test('the agent streams in single bytes, and its second round carries the first round\'s tool results', async () => {
  const { page, errors } = await openSignedIn()
  const first = '我先看看分镜{{GET_SCENES}}'
  const second = '分镜拿到了。\n{{TITLES_START}}\n1. 雨夜来客——悬疑开场\n{{TITLES_END}}\n你想要哪种节奏？'
  await world.fake.ok('GET', SCENES, { scenes: [{ plot: 'A1B2 推门而入', subtitles: [{ content: '有人吗' }] }] })
  const runAgent = async (chunkBytes) => {
    await world.fake.stream('POST', AGENT, frames(first, 2), { chunkBytes, once: true })
    await world.fake.stream('POST', AGENT, frames(second, 2), { chunkBytes })
    return page.evaluate(async () => {
      const agent = window.__quimbrelServices.writing.createCopywritingAgent()
      const shown = []
      const tools = []
      let titles = null
      const result = await agent.chat({
        projectCode: 'P-E2E',
        chapterIndex: 1,
        messages: [
          { role: 'user', content: '你好' },
          { role: 'assistant', content: '你好，我是文案助手' },
          { role: 'user', content: '看看分镜' },
        ],
        getRoleMap: () => ({ A1B2: '李雷' }),
        onDelta: (_p, text) => shown.push(text),
        onToolEnd: (tool, _q, res) => tools.push([tool, res]),
        onTitles: (t) => (titles = t),
      })
      return { result, shown: [...new Set(shown)], tools, titles }
    })
  }

  const whole = await runAgent(0)
  assert.equal(whole.result.success, true, JSON.stringify(whole.result))
  assert.equal(whole.result.fullText, second)
  const scenesText = '共 1 个场景：\n\n【场景1】\n场景剧情：A1B2（李雷） 推门而入。\n台词字幕：\n"有人吗"'
  assert.deepEqual(whole.result.toolResults, [{ tool: 'get_scenes', query: '', result: scenesText }])
  assert.deepEqual(whole.titles, [{ title: '雨夜来客', content: '悬疑开场' }])
  assert.equal(whole.shown.at(-1), '分镜拿到了。\nTITLES_TOOL_SLOT\n你想要哪种节奏？')

  const rounds = await world.fake.requests(AGENT)
  assert.equal(rounds.length, 2)
  const [r0, r1] = rounds.map((r) => JSON.parse(r.body))
  assert.deepEqual(r0.tool_results, [])
  assert.deepEqual(r1.tool_results, [{ tool: 'get_scenes', query: '', result: scenesText }])
  assert.deepEqual(r1.messages.at(-1), { role: 'assistant', content: first })

  const bytes = await runAgent(1)
  assert.deepEqual(bytes, whole)
  assert.deepEqual(errors, [])
  await page.close()
})
