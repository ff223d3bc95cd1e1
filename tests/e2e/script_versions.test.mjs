// The script versions and the writing steps after the page is opened again, in Chromium against
// the real native core and the fake back end's chapter store: over chapters the back end no
// longer holds no version reads as the current one, a chosen version loads its entries and is
// the current one at the next opening; a script written with its own version by another writer
// leaves the version selected before it stored; the home's 撰写文案 follows the copy the copy tab
// gives chapter 0 as it opens.
import assert from 'node:assert/strict'
import { mkdirSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { eventually, startWorld, workspaceSettings } from './support.mjs'

let world

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const CODE = 'SV1'
const PROJECT_ID = 511

before(async () => {
  world = await startWorld()
})

after(async () => {
  await world?.stop()
})

const projectDir = () => join(world.harness.appDir, 'projects', CODE)
const control = (path, body) => world.fake.control(path, body)
const seedChapters = (chapters) => control('chapters', { project_code: CODE, chapters })

const script = (...texts) => JSON.stringify(texts.map((text, i) => ({ clip_id: `c${i}`, shot_id: `S${i + 1}`, text, start: `00:00:0${i}.000`, end: `00:00:0${i + 1}.000` })))
const chapters = (...texts) => [{ chapter_index: 0, title: '一', summary: '概要一', script: texts.length ? script(...texts) : '' }]
// a version as the screens store one: the chapters' rows, compact
const saveVersion = (rows) => world.harness.call('SaveScriptVersion', projectDir(), JSON.stringify(rows), '中文')
const storedVersions = async () => JSON.parse(await world.harness.call('LoadScriptVersions', projectDir())).versions

// The workspace of project SV1 on `tab`, its folder fresh; `seed` fills the stores before it opens.
async function openTab(tab, waitFor, seed) {
  await world.prepare({ user: USER, settings: workspaceSettings({ id: PROJECT_ID, code: CODE, dir: projectDir(), label: '雨夜', tab }) })
  rmSync(projectDir(), { recursive: true, force: true })
  mkdirSync(projectDir(), { recursive: true })
  await world.fake.ok('GET', '/desktop/project/detail', { project: { id: PROJECT_ID, project_id: CODE, project_name: '雨夜' } })
  await world.fake.ok('POST', '/desktop/chapter/detectLanguage', { language: '中文' })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await seed()
  return world.open({ waitFor })
}

const button = (page) => page.textContent('[data-version-button]')
const entries = (page) => page.$$eval('[data-entry-text]', (els) => els.map((e) => e.textContent))
// the screen's own reload: once it answers, the versions are read and one is selected
const settled = (page) => page.evaluate(() => window.__quimbrelScript.reloadTimeline())

test('reopened over chapters without their script: no version is current, the chosen one loads and stays current', async () => {
  const { page, errors } = await openTab('Narrative Script', '[data-script-guide]', async () => {
    await seedChapters(chapters())
    await saveVersion(chapters('雨夜，他推开门。', '屋里没有人。'))
  })
  await settled(page)
  assert.equal(await page.textContent('[data-entry-count]'), '0 条')
  assert.equal(await button(page), '版本回溯 ▾')

  await page.click('[data-version-button]')
  await page.click('[data-version-row] >> nth=0')
  await page.waitForSelector('[data-timeline-entry]')
  assert.deepEqual(await entries(page), ['雨夜，他推开门。', '屋里没有人。'])
  const [stored] = await storedVersions()
  assert.equal(await button(page), `${stored.timestamp} · 中文 ▾`)

  // opened again: the chapters hold the chosen version, which is the current one
  await page.reload()
  await page.waitForSelector('[data-timeline-entry]')
  await eventually(async () => (await button(page)) === `${stored.timestamp} · 中文 ▾`, 'the current version')
  assert.equal(await page.textContent('[data-entry-count]'), '2 条')
  assert.deepEqual(errors, [])
  await page.close()
})

test('a script stored with its own version by another writer leaves the version selected before it as it was', async () => {
  const old = chapters('雨夜，他推开门。')
  const { page, names, errors } = await openTab('Narrative Script', '[data-timeline-entry]', async () => {
    await seedChapters(old)
    await saveVersion(old)
  })
  await settled(page)
  assert.match(await button(page), /中文/)
  // the pipeline's script step: new chapters, then their version
  const fresh = chapters('灯亮了。', '她回来了。')
  await seedChapters(fresh)
  await saveVersion(fresh)
  await settled(page)
  assert.deepEqual(await entries(page), ['灯亮了。', '她回来了。'])
  const updates = names().filter((n) => n === 'UpdateScriptVersion').length
  await page.evaluate(() => (window.__quimbrelScript.timeline.value[0].text = '灯又亮了。'))
  await eventually(() => names().filter((n) => n === 'UpdateScriptVersion').length > updates, 'the autosave')
  const versions = await storedVersions()
  assert.equal(versions.length, 2)
  assert.equal(versions[0].content, JSON.stringify(old))
  assert.deepEqual(errors, [])
  await page.close()
})

test('the home\'s 撰写文案 follows the copy the copy tab gives chapter 0 as the workspace opens', async () => {
  // the copy tab's write of chapter 0 waits until the home has read its steps
  let release
  const held = new Promise((r) => (release = r))
  const { page, errors } = await openTab('Project Home', '[data-copy-badge]', async () => {
    // the back end no longer holds the copy; the copy's version is on disk
    await seedChapters([{ chapter_index: 0, title: '一', summary: '', script: '' }])
    await world.harness.call('SaveCopywritingVersion', projectDir(), '雨夜里，他推开了那扇门。', '', '中文')
    await world.browser.context.route('**/desktop/chapter/save', async (route) => {
      await held
      await route.continue()
    })
  })
  try {
    await page.waitForSelector('[data-pipeline-syncing]', { state: 'detached' })
    assert.equal(await page.textContent('[data-copy-badge]'), '未开始')
    release()
    await page.waitForFunction(() => document.querySelector('[data-copy-badge]')?.textContent.trim() === '完成')
    assert.equal((await control(`chapters?project_code=${CODE}`))[0].summary, '雨夜里，他推开了那扇门。')
    assert.deepEqual(errors, [])
  } finally {
    release()
    await world.browser.context.unroute('**/desktop/chapter/save')
    await page.close()
  }
})
