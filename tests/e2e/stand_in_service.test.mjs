// The page against the fake back end's demo world with no scripted answers: the seeded account
// signs in through the dialog, and a project is created, renamed, found again after a reload and
// deleted, all kept by the fake back end itself; a project and its progress are there again after
// the service restarts, and the next project gets a code of its own.
import assert from 'node:assert/strict'
import { existsSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { eventually, localFetch, screenshotPath, STAND_INS, startBrowser, startDemoBackend, startHarness } from './support.mjs'

let fake
let harness
let browser

before(async () => {
  fake = await startDemoBackend()
  harness = await startHarness({ tenant: 'T-DEMO', apiBase: fake.url, imageBase: fake.url, standIns: STAND_INS })
  browser = await startBrowser()
})

after(async () => {
  await browser?.stop()
  await harness?.stop()
  await fake?.stop()
})

// What the fake back end keeps: {accounts, projects: {owner: [records]}}.
const stored = () => fake.control('projects')
const cardTitles = (page) => page.$$eval('[data-strip] [data-project-card]', (cards) => cards.map((c) => c.textContent))
const cardWith = (page, name) => eventually(async () => (await cardTitles(page)).some((t) => t.includes(name)), `a card of ${name}`)

test('the demo account signs in; a project is created, renamed, listed after a reload and deleted', async () => {
  const page = await browser.context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(e.message))
  try {
    await page.goto(harness.url)
    await page.waitForSelector('[data-login] .login-card')
    await page.fill('[data-login] input[name="account"]', 'demo')
    await page.fill('[data-login] input[name="password"]', 'wrong-password')
    await page.click('[data-submit]')
    await eventually(async () => (await page.textContent('[data-error]')).trim() === '账号或密码错误', 'the refusal of a wrong password')
    await page.fill('[data-login] input[name="password"]', 'demo1234')
    await page.click('[data-submit]')
    await page.waitForSelector('[data-login]', { state: 'detached' })
    await page.waitForFunction(() => document.querySelector('[data-rail="account"]')?.textContent.trim() === '用户')

    // the seeded sample project is the account's own
    await page.waitForSelector('[data-strip][data-loaded]')
    await cardWith(page, '示例影片')

    await page.click('[data-create-card]')
    await page.click('[data-kind="movie"]')
    await page.click('[data-create]')
    await page.waitForSelector('[data-workspace]')
    const created = await eventually(async () => (await stored()).projects.demo.find((p) => p.project_name === '电影解说'), 'the new project in the store')
    const code = created.project_id
    await eventually(() => existsSync(join(harness.appDir, 'projects', code)), 'the new project folder')

    await page.click('[data-tab="Project Details"]')
    await page.waitForFunction(() => document.querySelector('[data-field="projectName"]')?.value === '电影解说')
    await page.fill('[data-field="projectName"]', '雨夜来客')
    await page.fill('[data-field="movieTitle"]', 'The Night Visitor')
    await page.click('[data-save]')
    await eventually(async () => (await page.textContent('[data-status]')).trim() === '✓ 保存成功', 'the saved details')
    const renamed = (await stored()).projects.demo.find((p) => p.id === created.id)
    assert.equal(renamed.project_name, '雨夜来客')
    assert.equal(renamed.original_title, 'The Night Visitor')

    // a reload keeps the session; the list comes from the fake back end's store
    await page.reload()
    await page.waitForSelector('[data-workspace]')
    await page.click('[data-ws-back]')
    await page.waitForSelector('[data-strip][data-loaded]')
    await cardWith(page, '雨夜来客')
    await page.waitForSelector(`[data-project-card][data-project-id="${created.id}"]`)
    await page.screenshot({ path: screenshotPath('stand-in-home.png') })

    await page.dblclick(`[data-project-card][data-project-id="${created.id}"]`)
    await page.waitForSelector('[data-workspace]')
    await page.click('[data-delete-project]')
    await page.waitForSelector('.app-dialog-card[data-mode="confirm"]')
    await page.click('.app-dialog-btn.confirm')
    await page.waitForSelector('[data-strip][data-loaded]')
    await eventually(async () => !(await stored()).projects.demo.some((p) => p.id === created.id), 'the project gone from the store')
    await eventually(async () => !(await cardTitles(page)).some((t) => t.includes('雨夜来客')), 'the card gone')
    await cardWith(page, '示例影片')
    assert.deepEqual(errors, [])
  } finally {
    await page.close()
  }
})

// A new project's record: the one of `demo` not among `before` (ids).
const createProject = async (page, before) => {
  await page.click('[data-create-card]')
  await page.click('[data-kind="movie"]')
  await page.click('[data-create]')
  await page.waitForSelector('[data-workspace]')
  return eventually(async () => (await stored()).projects.demo.find((p) => !before.includes(p.id)), 'the new project in the store')
}
const ids = async () => (await stored()).projects.demo.map((p) => p.id)
// The home stage of a project chosen on its card: its code and progress once they show.
const stageProgress = async (page, project, pct) => {
  await page.click(`[data-project-card][data-project-id="${project.id}"]`)
  await page.waitForFunction(
    ([code, want]) => document.querySelector('[data-info="id"]')?.textContent === code && document.querySelector('[data-info="progress"] .pct')?.textContent === want,
    [project.project_id, pct],
  )
}

test('after the service restarts, a project is there with its progress and the next one gets a code of its own', async () => {
  const page = await browser.context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(e.message))
  try {
    await page.goto(harness.url)
    await page.waitForSelector('[data-login] .login-card, [data-strip][data-loaded]')
    if (await page.$('[data-login] .login-card')) {
      await page.fill('[data-login] input[name="account"]', 'demo')
      await page.fill('[data-login] input[name="password"]', 'demo1234')
      await page.click('[data-submit]')
    }
    await page.waitForSelector('[data-strip][data-loaded]')
    const made = await createProject(page, await ids())
    await eventually(() => existsSync(join(harness.appDir, 'projects', made.project_id)), 'the new project folder')
    // its copy written: a quarter of the way
    await localFetch(`${fake.url}/desktop/chapter/save`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ project_code: made.project_id, chapter_index: 0, summary: '一段文案' }),
    })
    await page.click('[data-ws-back]')
    await page.waitForSelector('[data-strip][data-loaded]')
    await stageProgress(page, made, '25%')

    await fake.restart({ projectsDir: join(harness.appDir, 'projects') })
    await page.reload()
    await page.waitForSelector('[data-strip][data-loaded]')
    await page.waitForSelector(`[data-project-card][data-project-id="${made.id}"]`)
    await stageProgress(page, made, '25%')
    const folders = readdirSync(join(harness.appDir, 'projects'))
    const before = await ids()
    const next = await createProject(page, before)
    assert.ok(!folders.includes(next.project_id), `${next.project_id} is none of the folders there: ${folders}`)
    assert.notEqual(next.project_id, made.project_id)
    assert.deepEqual(errors, [])
  } finally {
    await page.close()
  }
})
