// The export screen in Chromium against the real clip export of a small generated film: load,
// choose the output, a three-row export becoming a record with its length, a failed job, events
// of another job ignored, and a refusal sent before the start call answers (held by the harness).
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { eventually, localFetch, screenshotPath, startWorld, workspaceSettings } from './support.mjs'

let world

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const CODE = 'X1'
const PROJECT_ID = 701

before(async () => {
  // The start call's answer is held after it ran, so a refusal event reaches the page first.
  world = await startWorld({ chooseFiles: true, holds: { ExportClipVideo: 700 } })
})

after(async () => {
  await world?.stop()
})

const projectDir = () => join(world.harness.appDir, 'projects', CODE)

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args])
}

// A 6-second film with sound and a 1.5-second narration clip, made once.
function fixtures() {
  const dir = projectDir()
  const film = join(dir, 'film.mp4')
  if (!existsSync(film)) {
    mkdirSync(join(dir, 'audio'), { recursive: true })
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100', '-t', '6', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', film)
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=660:sample_rate=44100', '-t', '1.5', '-c:a', 'libmp3lame', join(dir, 'audio', 'n1.mp3'))
  }
  return film
}

const rows = () =>
  JSON.stringify([
    { clip_id: 'c1', shot_id: 'S1', text: '雨夜里他推开门。', audio: 'n1.mp3', start: '00:00:00.000', end: '00:00:02.000' },
    { clip_id: 'c2', shot_id: 'S2', text: '', start: '00:00:02.500', end: '00:00:04.000' },
    { clip_id: 'c3', shot_id: 'S3', text: '', start: '00:00:04.000', end: '00:00:05.000' },
  ])

async function openExport(filmPath) {
  await world.prepare({
    user: USER,
    settings: workspaceSettings({ id: PROJECT_ID, code: CODE, dir: projectDir(), label: '雨夜', tab: 'Export & Share' }),
  })
  await world.fake.ok('GET', '/desktop/project/detail', { project: { id: PROJECT_ID, project_id: CODE, project_name: '雨夜', subtitle_font_size: 20, audio_volume: 0 } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('GET', '/desktop/project/setting', { value: filmPath })
  await world.fake.ok('GET', '/desktop/video/analysis/scenes', { scenes: [{ subtitles: [{ appear_time: '00:00:01.000', content: '谁？' }] }] })
  await localFetch(`${world.fake.url}/__control/chapters`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ project_code: CODE, chapters: [{ chapter_index: 0, title: '一', script: rows() }] }),
  })
  const app = await world.open({ waitFor: '[data-export-page]' })
  await app.page.waitForFunction(() => document.querySelector('[data-export-rows]')?.textContent?.includes('3 条'))
  return app
}

async function chooseOutput(page, path) {
  world.harness.chooseFiles([path])
  await page.click('[data-export-choose]')
  await page.waitForFunction((p) => document.querySelector('[data-export-output]')?.textContent === p, path)
}

async function waitDialog(page, text) {
  await page.waitForFunction((t) => document.querySelector('.app-dialog-message')?.textContent?.includes(t), text, { timeout: 120000 })
  const title = await page.$eval('.app-dialog-title', (e) => e.textContent).catch(() => '')
  const message = await page.$eval('.app-dialog-message', (e) => e.textContent)
  await page.click('.app-dialog-btn.confirm')
  return { title, message }
}

const logLines = (page) => page.$$eval('[data-export-log-line]', (els) => els.map((e) => e.textContent.trim()))

test('export: a three-row script becomes one clip with its record and length', async () => {
  const film = fixtures()
  const { page, calls, errors } = await openExport(film)
  // the film's path arrives by a request of its own, after the rows on a busy machine
  await eventually(async () => (await page.$eval('[data-export-film]', (e) => e.textContent)) === 'film.mp4', 'the film')
  assert.equal(await page.$eval('[data-export-hint]', (e) => e.textContent), '请先选择输出路径')
  const out = join(world.harness.appDir, 'out', 'clip.mp4')
  await chooseOutput(page, out)
  await page.click('[data-export-start]')
  await page.waitForSelector('[data-export-progress]')
  await page.screenshot({ path: screenshotPath('export-progress.png') })
  const done = await waitDialog(page, '导出完成！')
  assert.equal(done.title, '导出成功')
  assert.ok(done.message.includes('输出文件：' + out))
  assert.ok(existsSync(out))

  const req = JSON.parse(calls.find((c) => c.name === 'ExportClipVideo').args[0])
  assert.deepEqual(req.shots.map((s) => [s.clip_id, s.startSec, s.endSec, s.baseEndSec]), [
    ['c1', 0, 2.5, 2],
    // A gap of 0 joins too: the shot keeps its own end.
    ['c2', 2.5, 4, 4],
    ['c3', 4, 5, 0],
  ])
  assert.equal(req.audioVolume, 100)
  assert.equal(req.subtitle.fontSize, 22)
  assert.deepEqual(req.shots[0].dialogues, [{ appearSec: 1, content: '谁？' }])
  assert.equal(req.projectDir, projectDir())

  await page.waitForSelector('[data-export-record]')
  const duration = await eventually(() => page.$eval('[data-export-record-duration]', (e) => e.textContent.trim()), 'the record length')
  assert.match(duration, /^0:0[5-6]$/)
  const stored = await page.evaluate((code) => JSON.parse(localStorage.getItem('export_records:' + code)), CODE)
  assert.equal(stored[0].filePath, out)
  assert.equal(stored[0].fileName, 'clip.mp4')
  assert.match(stored[0].id, /^\d+_[0-9a-z]{4}$/)
  await page.screenshot({ path: screenshotPath('export-share.png') })

  // Events of another job change nothing.
  const before = await logLines(page)
  await page.evaluate(() => window.__quimbrelBridge.emitEvent('clip-export-progress', { jobId: 'someone-else', done: true, failed: true, error: 'x' }))
  await new Promise((r) => setTimeout(r, 300))
  assert.deepEqual(await logLines(page), before)
  assert.equal(await page.$('.app-dialog-message'), null)
  assert.deepEqual(errors, [])
  await page.close()
})

test('export: a job that fails shows the failure dialog; a refusal before the id ends failed', async () => {
  fixtures()
  const broken = join(projectDir(), 'broken.mp4')
  writeFileSync(broken, 'not a film')
  const { page } = await openExport(broken)
  await chooseOutput(page, join(world.harness.appDir, 'out', 'broken-out.mp4'))
  await page.click('[data-export-start]')
  const failed = await waitDialog(page, '导出失败，请稍后重试')
  assert.equal(failed.title, '导出失败')
  assert.equal(await page.$eval('[data-export-status]', (e) => e.textContent), '导出失败')
  assert.ok((await logLines(page)).some((l) => l.includes('导出失败: ')))
  await page.click('[data-export-close]')

  // The output is the film itself: the start operation refuses with an event before it answers.
  await chooseOutput(page, broken)
  await page.click('[data-export-start]')
  await waitDialog(page, '导出失败，请稍后重试')
  await page.waitForSelector('[data-export-start]:not([disabled])')
  assert.ok((await logLines(page)).some((l) => l.includes('输出文件不能与源文件相同')))
  await page.close()
})
