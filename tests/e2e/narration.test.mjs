// The narration writing screens in Chromium against the real native core and the fake back
// end's chapter store: the script screen's versions, the outline screen's chat and copy versions,
// the inspiration assistant's rounds, and a screenshot of each screen and of the shot picker.
import assert from 'node:assert/strict'
import { mkdirSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { eventually, screenshotPath, startWorld, workspaceSettings } from './support.mjs'

let world

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const CODE = 'W1'
const PROJECT_ID = 501
const AGENT = '/desktop/chapter/copywritingAgent'
const TRANSLATE = '/desktop/chapter/copywritingTranslation'
const INSPIRE = '/desktop/chapter/inspirationAssistant'

before(async () => {
  world = await startWorld()
})

after(async () => {
  await world?.stop()
})

const projectDir = () => join(world.harness.appDir, 'projects', CODE)

function frames(answer, size = 4) {
  const out = [{ ready: true }]
  for (let i = 0; i < answer.length; i += size) out.push({ delta: answer.slice(i, i + size) })
  out.push({ done: true, model: 'e2e' })
  return out
}

const control = (path, body) => world.fake.control(path, body)
const seedChapters = (chapters) => control('chapters', { project_code: CODE, chapters })
const storedChapters = () => control(`chapters?project_code=${CODE}`)

const script = (...texts) => JSON.stringify(texts.map((text, i) => ({ clip_id: `c${i}`, shot_id: `S${i + 1}`, text, start: `00:00:0${i}.000`, end: `00:00:0${i + 1}.000` })))

// The workspace on one tab of project W1, its folder fresh.
async function openTab(tab, waitFor) {
  await world.prepare({
    user: USER,
    settings: workspaceSettings({ id: PROJECT_ID, code: CODE, dir: projectDir(), label: '雨夜', tab }),
  })
  rmSync(projectDir(), { recursive: true, force: true })
  mkdirSync(projectDir(), { recursive: true })
  await world.fake.ok('GET', '/desktop/project/detail', { project: { id: PROJECT_ID, project_id: CODE, project_name: '雨夜' } })
  await world.fake.ok('POST', '/desktop/chapter/detectLanguage', { language: '中文' })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
}

const toasts = (page) => page.$$eval('.app-toast .toast-text', (els) => els.map((e) => e.textContent))
const confirmDialog = (page) => page.click('.app-dialog-btn.confirm')

// ---- script screen -----------------------------------------------------------------------

async function openScript(versions) {
  await openTab('Narrative Script')
  await seedChapters([
    { chapter_index: 0, title: '一', summary: '概要一', script: script('雨夜，他推开门。', '屋里没有人。') },
    { chapter_index: 1, title: '二', summary: '概要二', script: script('灯亮了。') },
  ])
  for (const content of versions) await world.harness.call('SaveScriptVersion', projectDir(), content, '中文')
  // The role whose code the scene texts name, stored through the roles operations.
  await world.harness.call('SaveRoles', projectDir(), JSON.stringify([{ id: 1, name: '李雷', roleCode: 'A1B2' }]))
  const app = await world.open({ waitFor: '[data-timeline-entry]' })
  await app.page.waitForFunction(() => document.querySelector('[data-version-button]')?.textContent?.includes('中文'))
  return app
}

const versionContent = (a, b) =>
  JSON.stringify([
    { chapter_index: 0, title: '一', summary: '概要一', script: script(a) },
    { chapter_index: 1, title: '二', summary: '概要二', script: script(b) },
  ])

test('script screen: an edit burst gives one UpdateScriptVersion; the shot picker opens', async () => {
  const { page, names, errors } = await openScript([versionContent('旧一', '旧二')])
  assert.deepEqual(await page.$$eval('[data-entry-text]', (els) => els.map((e) => e.textContent)), ['雨夜，他推开门。', '屋里没有人。', '灯亮了。'])
  await page.screenshot({ path: screenshotPath('narrative-script.png') })
  const before = names().filter((n) => n === 'UpdateScriptVersion').length
  await page.evaluate(async () => {
    const t = window.__quimbrelScript.timeline
    for (let i = 0; i < 8; i++) {
      t.value[0].text = `改写${i}`
      await new Promise((r) => setTimeout(r, 50))
    }
  })
  await eventually(() => names().filter((n) => n === 'UpdateScriptVersion').length > before, 'the autosave')
  await new Promise((r) => setTimeout(r, 1200))
  assert.equal(names().filter((n) => n === 'UpdateScriptVersion').length, before + 1)

  await page.evaluate(() =>
    window.__quimbrelScript.openShotPicker({
      mode: 'replace',
      multi: true,
      scenes: [{ scene_index: 1, plot: 'A1B2 推门进屋' }, { scene_index: 2, plot: '' }],
      shots: [
        { shot_id: 'S10', scene_index: 1, start_time: '00:00:10', end_time: '00:00:12', visual_description: 'A1B2 回头' },
        { shot_id: 'S2', scene_index: 1, start_time: '00:00:02', end_time: '00:00:04', visual_description: '雨水' },
        { shot_id: 'S3', scene_index: 2, start_time: '00:00:20', end_time: '00:00:25' },
      ],
      currentShotId: 'S2',
      currentShotText: '他回头',
      selectedShotIds: ['S10'],
    }),
  )
  await page.waitForSelector('[data-shot-picker] [data-shot-row]')
  assert.deepEqual(await page.$$eval('[data-shot-row]', (els) => els.map((e) => e.getAttribute('data-shot-id'))), ['S2', 'S10', 'S3'])
  assert.match(await page.textContent('[data-shot-picker]'), /\(李雷\) 推门进屋/)
  await page.screenshot({ path: screenshotPath('shot-picker.png') })
  assert.deepEqual(errors, [])
  await page.close()
})

test('script screen: a switch with one failing chapter save shows 切换版本失败 and keeps the selection', async () => {
  const { page, errors } = await openScript([versionContent('旧一', '旧二'), versionContent('新一', '新二')])
  await world.fake.script({ method: 'POST', path: '/desktop/chapter/save', data: null, success: false, message: '写入失败', once: true })
  await page.click('[data-version-button]')
  await page.click('[data-version-row] >> nth=0')
  await eventually(async () => (await toasts(page)).includes('切换版本失败'), 'the failure toast')
  // the selection stays on the second version (its timestamp moved: it was saved before the switch)
  await page.click('[data-version-button]')
  assert.deepEqual(await page.$$eval('[data-version-row]', (els) => els.map((e) => e.getAttribute('data-selected'))), ['false', 'true'])
  // the second chapter was not written: the store keeps what it had
  assert.equal((await storedChapters())[1].script, script('灯亮了。'))
  assert.deepEqual(errors, [])
  await page.close()
})

test('script screen: deleting the only version clears the chapters and the screen', async () => {
  const { page, errors } = await openScript([versionContent('旧一', '旧二')])
  await page.click('[data-version-button]')
  await page.click('[data-version-delete]')
  await confirmDialog(page)
  await page.waitForSelector('[data-script-guide]')
  assert.deepEqual((await storedChapters()).map((c) => c.script), ['', ''])
  assert.equal(await page.textContent('[data-version-button]'), '版本回溯 ▾')
  assert.equal(await page.$$eval('[data-timeline-entry]', (els) => els.length), 0)
  assert.deepEqual(JSON.parse(await world.harness.call('LoadScriptVersions', projectDir())).versions, [])
  assert.deepEqual(errors, [])
  await page.close()
})

// ---- outline screen ----------------------------------------------------------------------

const COPY = '雨夜里，他推开了那扇门。\n屋里的灯，忽然亮了。'

async function openOutline({ versions = [], chapter0 = '' } = {}) {
  await openTab('Plot Outline')
  await seedChapters([{ chapter_index: 0, title: '第一章', summary: chapter0, script: '' }])
  for (const v of versions) await world.harness.call('SaveCopywritingVersion', projectDir(), v, '', '中文')
  await world.fake.ok('GET', '/desktop/copywritingTopic/list', { cards: [] })
  return world.open({ waitFor: '[data-plot-outline]' })
}

test('outline: a copy block saves a current version with the chat and chapter 0; a reload restores both', async () => {
  const { page, errors, calls } = await openOutline()
  await world.fake.stream('POST', AGENT, frames(`好的，这是文案：\n{{SCRIPT_START}}\n${COPY}\n{{SCRIPT_END}}\n需要调整吗？`), { once: true })
  await world.fake.stream('POST', AGENT, frames('文案已经写好了。'))
  await page.fill('[data-copy-input]', '给我写一篇解说文案')
  await page.click('[data-copy-send]')
  await page.waitForSelector('[data-copy-version][data-current="true"]')
  await eventually(async () => (await page.textContent('[data-copy-send]')) === '发送', 'the run to end')
  const save = calls.find((c) => c.name === 'SaveCopywritingVersion')
  assert.equal(save.args[1], COPY)
  const chat = JSON.parse(save.args[2])
  assert.equal(chat.chatMessages[0].text, '给我写一篇解说文案')
  assert.deepEqual(chat.conversationHistory[0], { role: 'user', content: '给我写一篇解说文案' })
  assert.equal((await storedChapters())[0].summary, COPY)
  assert.match(await page.textContent('[data-tool-card]'), /已生成文案 · \d{4}-\d{2}-\d{2}/)
  await page.screenshot({ path: screenshotPath('plot-outline.png') })

  await page.reload()
  await page.waitForSelector('[data-copy-version][data-current="true"]')
  await page.waitForSelector('[data-copy-bubble]')
  const shown = await page.$$eval('[data-copy-bubble]', (els) => els.map((e) => e.getAttribute('data-role')))
  assert.equal(shown[0], 'user')
  assert.ok(shown.length >= 2)
  assert.match(await page.textContent('[data-copy-version][data-current="true"]'), /雨夜里/)
  assert.deepEqual(errors, [])
  await page.close()
})

test('outline: a switch whose save of the edit fails keeps the edit', async () => {
  const { page, errors } = await openOutline({ versions: ['第一版文案。', '第二版文案。'], chapter0: '第二版文案。' })
  await page.waitForSelector('[data-copy-version][data-current="true"][data-version-index="1"]')
  await page.click('[data-copy-version][data-version-index="1"] [data-edit-version]')
  await page.fill('[data-editor-text]', '第二版文案，改过了。')
  // the version file can no longer be written
  const file = join(projectDir(), 'copywriting_versions.json')
  rmSync(file)
  mkdirSync(file)
  await page.click('[data-copy-version][data-version-index="0"]')
  await confirmDialog(page)
  await eventually(async () => (await toasts(page)).some((t) => t.startsWith('保存当前文案失败：')), 'the failure toast')
  assert.equal(await page.inputValue('[data-editor-text]'), '第二版文案，改过了。')
  assert.equal(await page.getAttribute('[data-copy-version][data-version-index="1"]', 'data-current'), 'true')
  assert.equal((await storedChapters())[0].summary, '第二版文案。')
  rmSync(file, { recursive: true })
  assert.deepEqual(errors, [])
  await page.close()
})

test('outline: a stopped translation keeps the part that arrived as a new version', async () => {
  const { page, errors } = await openOutline({ versions: ['中文原文。'], chapter0: '中文原文。' })
  await page.waitForSelector('[data-copy-version][data-current="true"]')
  const parts = [{ ready: true }, { delta: 'Rainy ' }, { delta: 'night, ' }, ...Array.from({ length: 40 }, () => ({ delta: 'more ' }))]
  await world.fake.stream('POST', TRANSLATE, parts, { delayMs: 150 })
  await page.click('[data-open-translate]')
  await page.selectOption('[data-translate-language]', '英语')
  await page.click('[data-translate-confirm]')
  await page.waitForFunction(() => document.querySelector('[data-plot-outline]')?.textContent?.includes('night,'))
  await page.click('[data-copy-send]')
  await page.waitForFunction(() => document.querySelector('[data-plot-outline]')?.textContent?.includes('已终止翻译为 英语，已接收的部分已保存为新版本。'))
  const versions = JSON.parse(await world.harness.call('LoadCopywritingVersions', projectDir())).versions
  assert.equal(versions.length, 2)
  assert.match(versions[1].content, /^Rainy night,/)
  assert.equal((await storedChapters())[0].summary, versions[1].content)
  const body = JSON.parse((await world.fake.requests(TRANSLATE))[0].body)
  assert.deepEqual(body, { summary: '中文原文。', language: '英语' })
  assert.deepEqual(errors, [])
  await page.close()
})

test('outline: a reply with an image handler and a script runs neither', async () => {
  const { page, errors } = await openOutline({ versions: ['有文案。'], chapter0: '有文案。' })
  await page.waitForSelector('[data-copy-version][data-current="true"]')
  const evil = '看这里 <img src=x onerror="window.__pwned=1"> 和 <script>window.__pwned=2</script> **粗体**\n\n| a | b |\n|---|---|\n| 1 | 2 |'
  await world.fake.stream('POST', AGENT, frames(evil))
  await page.fill('[data-copy-input]', '你好')
  await page.click('[data-copy-send]')
  await eventually(async () => (await page.textContent('[data-copy-send]')) === '发送', 'the run to end')
  await page.waitForSelector('[data-copy-bubble] [data-markdown] strong')
  await new Promise((r) => setTimeout(r, 300))
  assert.equal(await page.evaluate(() => window.__pwned), undefined)
  const html = await page.$eval('[data-copy-bubble][data-role="assistant"] [data-markdown]', (e) => e.innerHTML)
  assert.doesNotMatch(html, /onerror|<script/)
  assert.match(html, /<td>1<\/td>/)
  assert.deepEqual(errors, [])
  await page.close()
})

// The copy list's previews: lines shown whole, lines cut by the box's foot, and whether the box
// holds back more text.
const previewLines = (page) =>
  page.$$eval('[data-copy-preview]', (els) =>
    els.map((p) => {
      const foot = p.getBoundingClientRect().bottom
      const range = document.createRange()
      range.selectNodeContents(p)
      const lines = []
      for (const q of [...range.getClientRects()].filter((q) => q.width > 0).sort((a, b) => a.top - b.top)) {
        const last = lines.at(-1)
        if (last && q.top < last.bottom - 1) last.bottom = Math.max(last.bottom, q.bottom)
        else lines.push({ top: q.top, bottom: q.bottom })
      }
      return {
        whole: lines.filter((l) => l.bottom <= foot + 0.5).length,
        cut: lines.filter((l) => l.top < foot - 0.5 && l.bottom > foot + 0.5).length,
        more: p.scrollHeight > p.clientHeight,
      }
    }),
  )

test('outline: at 1280 x 800 a preview shows at most three whole lines, none cut through', async () => {
  const long = '雨夜里，他推开了那扇门，屋里的灯忽然亮了。'.repeat(8)
  const latin = 'The rain kept falling on the empty street while he waited for the last train home. '.repeat(3)
  const { page, errors } = await openOutline({ versions: [long, latin, '一句话的文案。'], chapter0: '一句话的文案。' })
  await page.waitForSelector('[data-copy-version][data-current="true"]')
  await page.evaluate(() => document.fonts.ready)
  // newest first; the Latin text's 120 characters take three lines exactly
  assert.deepEqual(await previewLines(page), [
    { whole: 1, cut: 0, more: false },
    { whole: 3, cut: 0, more: false },
    { whole: 3, cut: 0, more: true },
  ])
  await page.screenshot({ path: screenshotPath('plot-outline-versions.png') })
  assert.deepEqual(errors, [])
  await page.close()
})

// ---- inspiration assistant ---------------------------------------------------------------

async function openInspiration(file = '') {
  await world.prepare({ user: USER, settings: { currentPage: 'inspiration', activeRailItem: 'inspiration' } })
  await world.harness.call('SaveInspirationConversations', String(USER.id), file)
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  return world.open({ waitFor: '[data-inspiration]' })
}

test('inspiration: search, select and add across rounds; the file and the project keep the remote poster', async () => {
  const { page, errors } = await openInspiration()
  const poster = `${world.fake.url}/t/p/w500/dune.jpg`
  const detail = { title: '沙丘', original_title: 'Dune', tmdb_id: 438631, poster_url: poster, overview: '厄崔迪家族', directors: ['维伦纽瓦'], backdrops: [{ full_url: 'https://img/b1.jpg' }], genres: ['科幻'] }
  await world.fake.stream('POST', INSPIRE, frames('我查一下{{SEARCH_MOVIE|沙丘}}'), { once: true })
  await world.fake.stream('POST', INSPIRE, frames('是这部{{SELECT_MOVIE|438631}}'), { once: true })
  await world.fake.stream('POST', INSPIRE, frames('加入{{ADD_TO_LIST|沙丘}}'), { once: true })
  await world.fake.stream('POST', INSPIRE, frames('已经加入选片列表。'))
  await world.fake.ok('POST', '/desktop/movie/searchDetail', {
    selection_required: true,
    candidates: [{ tmdb_id: 438631, title: '沙丘', release_date: '2021-09-15', overview: '沙漠星球' }, { tmdb_id: 841, title: '沙丘' }],
  })
  await world.fake.ok('POST', '/desktop/movie/getDetail', { content: '沙丘详情', detail })
  await page.fill('[data-inspiration-input]', '推荐一部科幻片')
  await page.click('[data-inspiration-send]')
  await page.waitForSelector('[data-pick="沙丘"]')
  await eventually(async () => (await page.textContent('[data-inspiration-send]')) === '发送', 'the run to end')
  const cards = await page.$$eval('[data-tool-card]', (els) => els.map((e) => e.textContent))
  assert.deepEqual(cards, ['已查询《沙丘》', '已确认 沙丘', '已加入《沙丘》'])
  const bodies = (await world.fake.requests(INSPIRE)).map((r) => JSON.parse(r.body))
  assert.equal(bodies.length, 4)
  assert.deepEqual(bodies[3].tool_results.map((t) => t.tool), ['movie_search', 'movie_select', 'add_to_list'])
  assert.equal(bodies[3].tool_results[2].result, '已将《沙丘》加入选片列表')
  assert.equal((await world.fake.requests('/desktop/movie/getDetail')).length, 1)
  await page.screenshot({ path: screenshotPath('inspiration.png') })

  const stored = await eventually(async () => {
    const f = JSON.parse((await world.harness.call('LoadInspirationConversations', String(USER.id))) || '{}')
    return f.movieList?.length === 1 ? f : null
  }, 'the saved pick list')
  assert.equal(stored.movieList[0].detail.poster_url, poster)
  assert.equal(stored.conversations[0].messages.length, 5)

  await world.fake.ok('POST', '/desktop/project/create', { projectId: 901, project_id: 'NEW1' })
  await world.fake.ok('POST', '/desktop/project/update', null)
  await page.click('[data-pick="沙丘"] .pick-body')
  await page.click('[data-create-project]')
  const update = await eventually(async () => (await world.fake.requests('/desktop/project/update'))[0], 'the project update')
  const fields = JSON.parse(update.body)
  assert.equal(fields.cover_image, poster)
  assert.equal(fields.project_id, 901)
  assert.equal(fields.stills, JSON.stringify(['https://img/b1.jpg']))
  assert.deepEqual(JSON.parse((await world.fake.requests('/desktop/project/create'))[0].body), { project_name: '沙丘', project_type: 'movie' })
  assert.deepEqual(errors, [])
  await page.close()
})

test('inspiration: switching conversation mid-stream leaves the other one unchanged', async () => {
  const other = { id: 'b', title: '另一个', createdAt: 1, updatedAt: 1, messages: [{ role: 'user', content: '旧问题' }, { role: 'assistant', content: '旧回答' }] }
  const mine = { id: 'a', title: '新对话', createdAt: 2, updatedAt: 2, messages: [] }
  const { page, errors } = await openInspiration(JSON.stringify({ conversations: [mine, other], movieList: [] }))
  const slow = [{ ready: true }, { delta: '让我想想' }, ...Array.from({ length: 30 }, () => ({ delta: '……' })), { done: true }]
  await world.fake.stream('POST', INSPIRE, slow, { delayMs: 150 })
  await page.fill('[data-inspiration-input]', '我想做悬疑片')
  await page.click('[data-inspiration-send]')
  await page.waitForFunction(() => document.querySelector('[data-messages]')?.textContent?.includes('让我想想'))
  await page.click('[data-conversation="b"]')
  await page.waitForFunction(() => document.querySelector('[data-messages]')?.textContent?.includes('旧回答'))
  const file = await eventually(async () => {
    const f = JSON.parse((await world.harness.call('LoadInspirationConversations', String(USER.id))) || '{}')
    return f.conversations?.find((c) => c.id === 'a')?.messages?.length === 2 ? f : null
  }, 'the run saved into its own conversation')
  assert.deepEqual(file.conversations.find((c) => c.id === 'b').messages, other.messages)
  const a = file.conversations.find((c) => c.id === 'a')
  assert.equal(a.messages[0].content, '我想做悬疑片')
  assert.match(a.messages[1].content, /^让我想想/)
  assert.deepEqual(
    await page.$$eval('[data-bubble]', (els) => els.map((e) => e.getAttribute('data-role'))),
    ['user', 'assistant'],
  )
  assert.match(await page.textContent('[data-messages]'), /旧问题/)
  assert.deepEqual(errors, [])
  await page.close()
})
