// Starts and stops of the long export jobs in Chromium against the real jobs: a double click on
// the export screen's 开始导出 and on the crop tool's 导出视频 starts one job, and the stop control
// is not there to be hit until the job runs; a cancelled clip export shows where it stopped; the
// crop tool's time and play head follow its preview.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { WORK_MS, clickTwice, eventually, localFetch, makeTestFilm, screenshotPath, startWorld, workspaceSettings } from './support.mjs'

let world

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const CODE = 'XS1'
const PROJECT_ID = 711

before(async () => {
  // The start calls answer late, so that the time between a click and the job's id is seen.
  world = await startWorld({ chooseFiles: true, holds: { ExportClipVideo: 700, ExportMontageVideo: 700 } })
})

after(async () => {
  await world?.stop()
})

const projectDir = () => join(world.harness.appDir, 'projects', CODE)

function film(path, seconds, size) {
  if (existsSync(path)) return path
  mkdirSync(join(path, '..'), { recursive: true })
  makeTestFilm(path, seconds, size)
  return path
}

// How many calls of each operation arrived at the harness since `before` was taken.
async function callsSince(before) {
  const now = await world.harness.calls()
  return (name) => (now[name] ?? 0) - (before[name] ?? 0)
}

// Answers a flag that turns true once the page has the start call's answer.
function answerSeen(page, name) {
  const seen = { done: false }
  seen.wait = page.waitForResponse((r) => r.url().includes(`/__bridge/call/${name}`)).then(() => (seen.done = true))
  return seen
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim())

test('export screen: a double click on 开始导出 starts one export; a cancel shows where it stopped', async () => {
  // A short first shot and two long ones: the cancel comes while the long ones render.
  const source = film(join(projectDir(), 'long.mp4'), 150, '640x360')
  await world.prepare({
    user: USER,
    settings: workspaceSettings({ id: PROJECT_ID, code: CODE, dir: projectDir(), label: '长片', tab: 'Export & Share' }),
  })
  await world.fake.ok('GET', '/desktop/project/detail', { project: { id: PROJECT_ID, project_id: CODE, project_name: '长片' } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('GET', '/desktop/project/setting', { value: source })
  await world.fake.ok('GET', '/desktop/video/analysis/scenes', { scenes: [] })
  const rows = [
    { clip_id: 'c1', shot_id: 'S1', text: '', start: '00:00:00.000', end: '00:00:02.000' },
    { clip_id: 'c2', shot_id: 'S2', text: '', start: '00:00:10.000', end: '00:01:20.000' },
    { clip_id: 'c3', shot_id: 'S3', text: '', start: '00:01:20.000', end: '00:02:30.000' },
  ]
  await localFetch(`${world.fake.url}/__control/chapters`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ project_code: CODE, chapters: [{ chapter_index: 0, title: '一', script: JSON.stringify(rows) }] }),
  })
  const { page, errors } = await world.open({ waitFor: '[data-export-page]' })
  await page.waitForFunction(() => document.querySelector('[data-export-film]')?.textContent === 'long.mp4' && document.querySelector('[data-export-rows]')?.textContent?.includes('3 条'))
  const out = join(world.harness.appDir, 'out', 'twice.mp4')
  world.harness.chooseFiles([out])
  await page.click('[data-export-choose]')
  await page.waitForFunction((p) => document.querySelector('[data-export-output]')?.textContent === p, out)

  const before = await world.harness.calls()
  const answered = answerSeen(page, 'ExportClipVideo')
  await clickTwice(page, page.locator('[data-export-start]'), 50)
  await page.waitForSelector('[data-export-progress]')
  assert.equal(await page.$eval('[data-export-start]', (e) => e.disabled), true)
  // While the start call is out there is no stop control to hit.
  assert.equal(answered.done, false)
  assert.equal(await page.locator('[data-export-cancel]').count(), 0)
  await answered.wait
  await page.waitForSelector('[data-export-cancel]')
  let count = await callsSince(before)
  assert.deepEqual([count('ExportClipVideo'), count('CancelExportClipVideo')], [1, 0])
  assert.equal(await page.locator('.app-dialog-message').count(), 0)

  // Cancelled after the first shot: the bar and the percent stay where the job stopped.
  await page.waitForFunction(() => document.querySelector('[data-export-status]')?.textContent === '切片中... 1/3', null, { timeout: WORK_MS })
  await page.click('[data-export-cancel]')
  await page.waitForFunction(() => document.querySelector('[data-export-status]')?.textContent.startsWith('导出已取消'), null, { timeout: WORK_MS })
  assert.equal(await text(page, '[data-export-status]'), '导出已取消（停在切片分镜 1/3）')
  assert.equal(await text(page, '[data-export-percent]'), '28%')
  assert.equal(await page.$eval('[data-export-progress] .fill', (e) => e.style.width), '28%')
  await page.screenshot({ path: screenshotPath('export-cancelled.png') })
  count = await callsSince(before)
  assert.deepEqual([count('ExportClipVideo'), count('CancelExportClipVideo')], [1, 1])
  assert.equal(existsSync(out), false)
  await page.click('[data-export-close]')
  await page.waitForSelector('[data-export-start]:not([disabled])')
  assert.deepEqual(errors, [])
  await page.close()
})

async function openCropTool() {
  await world.prepare({ user: USER, settings: { currentPage: 'home', activeRailItem: 'project' } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  const app = await world.open({ signedIn: true })
  await app.page.click('[data-rail="tools"]')
  await app.page.click('[data-crop-new]')
  await app.page.waitForSelector('[data-crop-empty]')
  return app
}

async function addClip(page, path) {
  await page.click('[data-montage-add-video]')
  await page.click('[data-picker-local-tab]')
  world.harness.chooseFiles([path])
  await page.click('[data-picker-local]')
  await page.waitForSelector('[data-clip-add]:not([disabled])')
  await page.click('[data-clip-add]')
  await page.waitForSelector('[data-clip-picker]', { state: 'detached' })
}

const seconds = (clock) => {
  const [m, s] = clock.split(':')
  return Number(m) * 60 + Number(s)
}

test("crop tool: the preview moves its time and play head; a double click on 导出视频 starts one export", async () => {
  const source = film(join(world.harness.appDir, 'media', 'clip.mp4'), 6, '320x240')
  const { page, errors } = await openCropTool()
  await addClip(page, source)
  await page.waitForFunction(() => document.querySelectorAll('[data-montage-shot]').length === 1)
  await page.waitForFunction(() => document.querySelector('[data-montage-time]')?.textContent.trim() === '00:00.00 / 00:06.00')

  // The preview plays: the time and the play head leave the start.
  await page.click('[data-montage-play]')
  const shown = await eventually(async () => {
    const [now, total] = (await text(page, '[data-montage-time]')).split(' / ')
    const head = await page.$eval('[data-montage-head]', (e) => parseFloat(e.style.left))
    return seconds(now) > 1 && head > 0 && { now, total, head }
  }, 'the preview time moving')
  assert.equal(shown.total, '00:06.00')
  await page.click('[data-montage-play]')

  const out = join(world.harness.appDir, 'out', 'montage-twice.mp4')
  world.harness.chooseFiles([out])
  const before = await world.harness.calls()
  const answered = answerSeen(page, 'ExportMontageVideo')
  await clickTwice(page, page.locator('[data-crop-export]'), 50)
  await page.waitForSelector('[data-montage-export]')
  // The second click landed on the dialog's backdrop: nothing is stopped, no stop control yet.
  assert.equal(answered.done, false)
  assert.equal(await page.locator('[data-montage-export-x]').count(), 0)
  await answered.wait
  await page.waitForSelector('[data-montage-export-ok]', { timeout: WORK_MS })
  assert.equal(await text(page, '[data-montage-export-title]'), '导出完成')
  const count = await callsSince(before)
  assert.deepEqual([count('SelectVideoSavePath'), count('ExportMontageVideo'), count('CancelMontageVideo')], [1, 1, 0])
  assert.ok(statSync(out).size > 1000)
  await page.click('[data-montage-export-close]')
  assert.deepEqual(errors, [])
  await page.close()
})
