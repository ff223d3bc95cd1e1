// The copy chat of the outline screen in Chromium against the fake back end answering the way a
// failing proxy does: an HTML page with status 200, a stream closed before its "done" frame, a
// connection dropped mid-answer, a stream gone silent past the bound, and one the user stops.
// The bubble says what failed over what came; no copy, version or chapter is written from it.
import assert from 'node:assert/strict'
import { mkdirSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { eventually, sseFrame, startWorld, workspaceSettings } from './support.mjs'

let world

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const CODE = 'SF1'
const PROJECT_ID = 611
const AGENT = '/desktop/chapter/copywritingAgent'
const STORED_COPY = '原来的文案。'
const CUT = 'AI 回复已中断（连接在回复完成前断开）'
const PARTIAL_HEAD = '已收到的部分（不完整）：'
// the page's bound on a silent stream (frontend/src/writing/ai/stream.ts)
const SILENCE_MS = 180000

before(async () => {
  world = await startWorld()
})

after(async () => {
  await world?.stop()
})

const projectDir = () => join(world.harness.appDir, 'projects', CODE)
const storedChapters = () => world.fake.control(`chapters?project_code=${CODE}`)

// A reply that opens a whole copy block: saved as a version if a cut answer were taken for whole.
const REPLY = [{ ready: true }, { delta: '先说思路。' }, { delta: '\n{{SCRIPT_START}}\n雨夜里，他推开了那扇门。\n{{SCRIPT_END}}\n' }]

async function openOutline() {
  await world.prepare({ user: USER, settings: workspaceSettings({ id: PROJECT_ID, code: CODE, dir: projectDir(), label: '雨夜', tab: 'Plot Outline' }) })
  rmSync(projectDir(), { recursive: true, force: true })
  mkdirSync(projectDir(), { recursive: true })
  await world.fake.ok('GET', '/desktop/project/detail', { project: { id: PROJECT_ID, project_id: CODE, project_name: '雨夜' } })
  await world.fake.ok('POST', '/desktop/chapter/detectLanguage', { language: '中文' })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('GET', '/desktop/copywritingTopic/list', { cards: [] })
  await world.fake.control('chapters', { project_code: CODE, chapters: [{ chapter_index: 0, title: '第一章', summary: STORED_COPY, script: '' }] })
  // the page clock, so that the silence bound is reached without waiting it out
  return world.open({ waitFor: '[data-plot-outline]', clock: true })
}

// the text of the last reply as drawn (its Markdown parts, without its time and buttons)
const lastReply = (page) =>
  page.$$eval('[data-copy-bubble][data-role="assistant"]', (els) => [...(els.at(-1)?.querySelectorAll('[data-markdown]') ?? [])].map((m) => m.textContent).join('\n'))
const idle = (page) => eventually(async () => (await page.textContent('[data-copy-send]')) === '发送', 'the send button back')

async function send(page, text) {
  const before = await page.$$eval('[data-copy-bubble][data-role="assistant"]', (els) => els.length)
  await page.fill('[data-copy-input]', text)
  await page.click('[data-copy-send]')
  await page.waitForFunction((n) => document.querySelectorAll('[data-copy-bubble][data-role="assistant"]').length > n, before)
}

// Nothing of the run reached the copy: no version call or file, chapter 0 as stored, the screen's
// copy list empty; the chat that was saved keeps the reply only as the failure it was.
async function nothingSaved(page, calls, what) {
  assert.deepEqual(calls.filter((c) => c.name === 'SaveCopywritingVersion'), [], what)
  assert.deepEqual(JSON.parse(await world.harness.call('LoadCopywritingVersions', projectDir())).versions, [], what)
  assert.equal((await storedChapters())[0].summary, STORED_COPY, what)
  assert.equal(await page.$$eval('[data-copy-version]', (els) => els.length), 0, what)
  // the chat is saved as the run ends, every bubble shown in it
  const bubbles = await page.$$eval('[data-copy-bubble]', (els) => els.length)
  const chat = await eventually(async () => {
    const c = JSON.parse(await world.harness.call('LoadCopywritingChat', projectDir()))
    return c.chatMessages?.length === bubbles ? c : null
  }, `${what}: the chat saved`)
  assert.ok(chat.chatMessages.at(-1).text.startsWith('⚠ '), `${what}: ${chat.chatMessages.at(-1).text}`)
  assert.ok(chat.conversationHistory.every((h) => h.role === 'user'), what)
}

test('outline chat: an HTML page, a cut, a dropped connection and a silence each show their failure and save nothing', async () => {
  const { page, errors, calls } = await openOutline()

  // an HTML page with status 200
  await world.fake.script({ method: 'POST', path: AGENT, status: 200, contentType: 'text/html', body: '<html>502</html>', once: true })
  await send(page, '写一篇文案')
  await idle(page)
  assert.equal((await lastReply(page)).trim(), '⚠ 请求失败：HTTP 200，返回的不是数据流（text/html）：502')
  await nothingSaved(page, calls, 'the HTML page')

  // a stream closed after its deltas, before "done"
  await world.fake.stream('POST', AGENT, REPLY, { once: true })
  await send(page, '再写一篇')
  await idle(page)
  let shown = await lastReply(page)
  for (const part of [`⚠ ${CUT}`, PARTIAL_HEAD, '先说思路。']) assert.ok(shown.includes(part), `the cut shows ${part}: ${shown}`)
  assert.match(await page.$$eval('[data-copy-bubble][data-role="assistant"]', (els) => els.at(-1).querySelector('[data-tool-card]')?.textContent ?? ''), /生成失败/)
  await nothingSaved(page, calls, 'the cut')

  // the connection dropped in the middle of the answer (fewer bytes than announced)
  await world.fake.script({ method: 'POST', path: AGENT, contentType: 'text/event-stream', body: REPLY.map(sseFrame).join(''), cutShortBy: 200, once: true })
  await send(page, '第三次')
  await idle(page)
  shown = await lastReply(page)
  // Chromium may fail the body before handing over the bytes that came with the close
  assert.ok(shown.startsWith('⚠ 文案助手异常：'), `the dropped connection: ${shown}`)
  await nothingSaved(page, calls, 'the dropped connection')

  // a stream that stops sending after its deltas
  await world.fake.script({ method: 'POST', path: AGENT, contentType: 'text/event-stream', chunks: [...REPLY.map((f) => ({ data: sseFrame(f) })), { data: sseFrame({ done: true }), gate: 'silent' }], once: true })
  await send(page, '第四次')
  await page.waitForFunction(() => [...document.querySelectorAll('[data-copy-bubble][data-role="assistant"]')].at(-1)?.textContent.includes('先说思路。'))
  assert.equal(await page.textContent('[data-copy-send]'), '终止')
  await page.clock.fastForward(SILENCE_MS + 1000)
  await idle(page)
  shown = await lastReply(page)
  for (const part of ['⚠ AI 服务无响应（180 秒内没有数据）', PARTIAL_HEAD, '先说思路。']) assert.ok(shown.includes(part), `the silence shows ${part}: ${shown}`)
  await nothingSaved(page, calls, 'the silence')

  // a stall the user stops ends as stopped, as before
  await world.fake.script({ method: 'POST', path: AGENT, contentType: 'text/event-stream', chunks: [{ data: sseFrame({ ready: true }) }, { data: sseFrame({ delta: '写到一半' }) }, { data: sseFrame({ done: true }), gate: 'stopped' }], once: true })
  await send(page, '第五次')
  await page.waitForFunction(() => [...document.querySelectorAll('[data-copy-bubble][data-role="assistant"]')].at(-1)?.textContent.includes('写到一半'))
  await page.click('[data-copy-send]')
  await idle(page)
  assert.match(await lastReply(page), /写到一半\s*\[已终止生成\]/)
  assert.deepEqual(calls.filter((c) => c.name === 'SaveCopywritingVersion'), [])
  assert.equal((await storedChapters())[0].summary, STORED_COPY)

  await world.fake.open('silent')
  await world.fake.open('stopped')
  assert.deepEqual(errors, [])
  await page.close()
})
