// The cover screen in Chromium against the fake back end's cover job: fill from the project,
// templates and ratios, a job followed from the queue to its picture and set as the cover, a
// failed job, cancelling a queued job, and a queued job picked up again when the screen reopens.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { eventually, screenshotPath, startWorld, workspaceSettings } from './support.mjs'

let world

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const CODE = 'C1'
const PROJECT_ID = 601
const P = '/desktop/project/'

before(async () => {
  world = await startWorld()
})

after(async () => {
  await world?.stop()
})

const projectDir = () => join(world.harness.appDir, 'projects', CODE)

async function openCover({ jobs = [], project = {}, scripts = async () => {} } = {}) {
  await world.prepare({
    user: USER,
    settings: workspaceSettings({ id: PROJECT_ID, code: CODE, dir: projectDir(), label: '雨夜', tab: 'Asset Library' }),
  })
  mkdirSync(projectDir(), { recursive: true })
  const picture = `${world.fake.url}/files/t.png?size=64`
  await world.fake.ok('GET', `${P}detail`, { project: { id: PROJECT_ID, project_id: CODE, project_name: '雨夜', genres: '悬疑', cover_image: '', ...project } })
  await world.fake.ok('GET', `${P}list`, { list: [] })
  await world.fake.ok('GET', `${P}coverTemplates`, {
    templates: [
      { id: 1, title: '暗夜', prompt: '暗夜海报，冷色调', image_url: picture, category_id: 2 },
      { id: 2, title: '喜剧', prompt: '明亮', image_url: '', category_id: 1 },
    ],
    categories: [{ id: 1, name: '轻松', sort: 1 }, { id: 2, name: '电影', sort: 5 }],
    aspect_ratios: ['4:3', '1:1'],
  })
  await world.fake.ok('GET', `${P}coverJobList`, { list: jobs })
  await scripts()
  const page = await world.browser.context.newPage()
  await page.addInitScript(() => {
    window.__quimbrelExportTiming = { coverMs: 150, musicMs: 150 }
  })
  const errors = []
  page.on('pageerror', (e) => errors.push(e.message))
  await page.goto(world.harness.url)
  await page.waitForSelector('[data-cover-page]', { state: 'visible' })
  return { page, errors, picture }
}

async function answerDialog(page, text, yes = true) {
  await page.waitForFunction((t) => document.querySelector('.app-dialog-message')?.textContent?.includes(t), text)
  await page.click(yes ? '.app-dialog-btn.confirm' : '.app-dialog-btn.cancel')
  // The next dialog may open at once: wait only for this one to go.
  await page.waitForFunction((t) => !document.querySelector('.app-dialog-message')?.textContent?.includes(t), text)
}

const bodyOf = async (path) => (await world.fake.requests(path)).map((r) => JSON.parse(r.body || '{}'))

test('cover: fill, templates and ratios, a job from the queue to the project cover', async () => {
  const { page, errors, picture } = await openCover()
  // The back end's ratios lack 16:9: the first one is chosen; the larger sort comes first.
  await page.waitForSelector('[data-cover-ratio="4:3"].active')
  assert.deepEqual(await page.$$eval('[data-cover-category]', (els) => els.map((e) => e.textContent)), ['电影', '轻松'])
  assert.deepEqual(await page.$$eval('[data-cover-template]', (els) => els.map((e) => e.dataset.coverTemplate)), ['暗夜'])

  await page.click('[data-cover-fill]')
  await page.waitForFunction(() => document.querySelector('[data-cover-prompt]').value.startsWith('电影感海报'))
  assert.equal(await page.inputValue('[data-cover-prompt]'), '电影感海报，主题：《雨夜》，风格：悬疑，16:9 构图，高清，质感强烈，适合作为解说视频封面')

  // Applying a template over a written prompt asks first; a second click un-applies it.
  await page.click('[data-cover-template="暗夜"]')
  await answerDialog(page, '当前提示词将被模板「暗夜」的内容覆盖')
  assert.equal(await page.inputValue('[data-cover-prompt]'), '暗夜海报，冷色调')
  await page.click('[data-cover-template="暗夜"]')
  await page.waitForSelector('[data-cover-template="暗夜"]:not(.applied)')
  assert.equal(await page.inputValue('[data-cover-prompt]'), '暗夜海报，冷色调')
  await page.click('[data-cover-template="暗夜"]')
  await answerDialog(page, '当前提示词将被模板')

  const result = `${world.fake.url}/files/cover.png?size=128`
  await world.fake.ok('POST', `${P}generateCover`, { job_id: 'J1' })
  await world.fake.ok('GET', `${P}coverJobStatus`, { status: 'pending', queue_position: 2 }, { once: true })
  await world.fake.ok('GET', `${P}coverJobStatus`, { status: 'pending', queue_position: 2 }, { once: true })
  await world.fake.ok('GET', `${P}coverJobStatus`, { status: 'processing', queue_position: 0 }, { once: true })
  await world.fake.ok('GET', `${P}coverJobStatus`, { status: 'done', result_image_url: result })
  await page.click('[data-cover-generate]')
  await answerDialog(page, '未选择参考图')
  await page.waitForFunction(() => document.querySelector('[data-cover-wait]')?.textContent === '排队中（前面还有 2 个任务）')
  await page.waitForFunction(() => document.querySelector('.app-dialog-message')?.textContent?.includes('封面生成成功'))
  assert.equal(await page.$eval('[data-cover-preview-title]', (e) => e.textContent), '生成结果')
  await page.click('.app-dialog-btn.confirm')
  const [sent] = await bodyOf(`${P}generateCover`)
  assert.deepEqual(sent, { project_id: PROJECT_ID, prompt: '暗夜海报，冷色调', aspect_ratio: '4:3', reference_image: '', template_image_url: picture })
  assert.deepEqual((await world.fake.requests(`${P}coverJobStatus`)).map((r) => r.query.job_id), ['J1', 'J1', 'J1', 'J1'])

  await world.fake.ok('POST', `${P}update`, {})
  await page.click('[data-cover-set]')
  await answerDialog(page, '已设为项目封面')
  await page.waitForSelector('[data-cover-badge]')
  assert.deepEqual((await bodyOf(`${P}update`))[0], { cover_image: result, project_id: PROJECT_ID })
  await page.screenshot({ path: screenshotPath('cover-generation.png') })
  assert.deepEqual(errors, [])
  await page.close()
})

test('cover: a failed job, an answer without data, and cancelling a queued job', async () => {
  const { page, errors } = await openCover()
  await page.fill('[data-cover-prompt]', '海报')

  await world.fake.ok('POST', `${P}generateCover`, { job_id: 'J2' }, { once: true })
  await world.fake.ok('GET', `${P}coverJobStatus`, { status: 'fail', error_msg: '内容违规' }, { once: true })
  await page.click('[data-cover-generate]')
  await answerDialog(page, '未选择参考图')
  await page.waitForFunction(() => document.querySelector('.app-dialog-message')?.textContent === '生成失败：内容违规')
  await page.click('.app-dialog-btn.confirm')
  await page.waitForSelector('[data-cover-generate]:not([disabled])')

  // A status answer without data stops following and ends the generating state.
  await world.fake.ok('POST', `${P}generateCover`, { job_id: 'J3' }, { once: true })
  await world.fake.script({ method: 'GET', path: `${P}coverJobStatus`, success: true, data: null, once: true })
  await page.click('[data-cover-generate]')
  await answerDialog(page, '未选择参考图')
  await page.waitForSelector('[data-cover-generate]:not([disabled])')
  assert.equal(await page.$('[data-cover-wait]'), null)

  // Queued: cancelled after confirming; processing: no cancel button, and a refused cancel says why.
  await world.fake.ok('POST', `${P}generateCover`, { job_id: 'J4' }, { once: true })
  await world.fake.ok('GET', `${P}coverJobStatus`, { status: 'pending', queue_position: 0 })
  await world.fake.ok('POST', `${P}cancelCoverJob`, {}, { once: true })
  await page.click('[data-cover-generate]')
  await answerDialog(page, '未选择参考图')
  await page.waitForSelector('[data-cover-cancel]')
  assert.equal(await page.$eval('[data-cover-wait]', (e) => e.textContent), '已提交，等待 worker 拾取...')
  await page.click('[data-cover-cancel]')
  await answerDialog(page, '确定要取消这个排队中的生成任务吗？')
  await page.waitForSelector('[data-cover-generate]:not([disabled])')
  assert.deepEqual(await bodyOf(`${P}cancelCoverJob`), [{ job_id: 'J4' }])

  await world.fake.ok('POST', `${P}generateCover`, { job_id: 'J5' }, { once: true })
  await world.fake.ok('GET', `${P}coverJobStatus`, { status: 'pending', queue_position: 1 })
  await world.fake.script({ method: 'POST', path: `${P}cancelCoverJob`, data: null, success: false, code: 400, message: '任务已被拾取', once: true })
  await page.click('[data-cover-generate]')
  await answerDialog(page, '未选择参考图')
  await page.waitForSelector('[data-cover-cancel]')
  await page.click('[data-cover-cancel]')
  // The worker picks the job up while the question is open.
  await page.waitForFunction(() => document.querySelector('.app-dialog-message')?.textContent?.includes('确定要取消'))
  await world.fake.ok('GET', `${P}coverJobStatus`, { status: 'processing' })
  await answerDialog(page, '确定要取消')
  await page.waitForFunction(() => document.querySelector('.app-dialog-message')?.textContent === '任务已被拾取')
  await page.click('.app-dialog-btn.confirm')
  await page.waitForFunction(() => document.querySelector('[data-cover-wait]')?.textContent === '生图通常需要 10-30 秒，请耐心等待')
  assert.equal(await page.$('[data-cover-cancel]'), null)
  assert.deepEqual(errors, [])
  await page.close()
})

test('cover: a queued job of this project is followed again when the screen reopens', async () => {
  const jobs = [
    { job_id: 'other', project_id: 999, status: 'pending' },
    { job_id: 'J9', project_id: String(PROJECT_ID), status: 'pending' },
  ]
  const { page } = await openCover({ jobs, scripts: () => world.fake.ok('GET', `${P}coverJobStatus`, { status: 'pending', queue_position: 4 }) })
  await page.waitForFunction(() => document.querySelector('[data-cover-wait]')?.textContent === '排队中（前面还有 4 个任务）')
  // a poll of the previous test's job, in flight as its page closed, may land after the reset
  const polled = await eventually(async () => {
    const ids = (await world.fake.requests(`${P}coverJobStatus`)).map((r) => r.query.job_id).filter((id) => id !== 'J5')
    return ids.length >= 2 && ids
  }, 'two polls')
  assert.ok(polled.every((id) => id === 'J9'), JSON.stringify(polled))
  assert.ok(await page.$('[data-cover-generate][disabled]'))
  await page.close()
})
