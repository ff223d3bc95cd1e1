// Escape in Chromium against the real native core and the fake back end: it closes each dialog,
// preview and player of the crop tool, the export screen, the frame and the materials screen, the
// one shown last first; a page alert shown over a dialog goes before it; a dialog that may not be
// closed at the moment (an export under way, a form being sent) stays.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { WORK_MS, ffmpeg, makeTestFilm, startWorld, workspaceSettings } from './support.mjs'

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
let world

before(async () => {
  // the montage export's start answers late: its stop is not taken for the start's second click
  world = await startWorld({ chooseFiles: true, holds: { ExportMontageVideo: 700 } })
})

after(async () => {
  await world?.stop()
})

// A short film, a long one (its export is still rendering when Escape comes), a still and a file
// that is no film, made once.
function fixtures() {
  const dir = join(world.harness.appDir, 'media')
  const f = { film: join(dir, 'film.mp4'), long: join(dir, 'long.mp4'), still: join(dir, 'still.png'), broken: join(dir, 'broken.mp4') }
  if (existsSync(f.film)) return f
  mkdirSync(dir, { recursive: true })
  makeTestFilm(f.film, 4, '320x240')
  makeTestFilm(f.long, 90, '640x360')
  ffmpeg('-f', 'lavfi', '-i', 'color=c=blue:size=320x240', '-frames:v', '1', f.still)
  writeFileSync(f.broken, 'not a film')
  return f
}

// Shown and not on its way out (the frame's dialogs and the page's alert fade out).
function shown(page, sel) {
  return page.evaluate((s) => {
    const e = document.querySelector(s)
    return !!e && e.checkVisibility() && !e.closest('.modal-leave-active, .dlg-leave-active, .profile-leave-active')
  }, sel)
}

// Escape closes `sel` (shown now) and nothing of `stays`.
async function escapeCloses(page, sel, stays = []) {
  await page.waitForSelector(sel)
  await page.keyboard.press('Escape')
  await page.waitForSelector(sel, { state: 'hidden' }).catch(() => assert.fail(`Escape left ${sel} open`))
  for (const s of stays) assert.ok(await shown(page, s), `Escape on ${sel} closed ${s} too`)
}

// Escape is taken and `sel` stays: its close is refused at the moment.
async function escapeKept(page, sel) {
  await page.waitForSelector(sel)
  await page.keyboard.press('Escape')
  assert.ok(await shown(page, sel), `Escape closed ${sel}`)
}

const ALERT = '.app-dialog-overlay'
const alertSays = (page, text) => page.waitForSelector(`.app-dialog-message:has-text("${text}")`)
const doc = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__quimbrelCropTool.timeline().doc)))

test('crop tool: Escape closes each montage dialog, the alert over a dialog first; an export under way stays', async () => {
  const f = fixtures()
  await world.prepare({ user: USER, settings: { currentPage: 'home', activeRailItem: 'project' } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  const { page, errors } = await world.open({ signedIn: true })
  await page.click('[data-rail="tools"]')
  await page.click('[data-crop-new]')
  await page.waitForSelector('[data-crop-empty]')

  const cases = [
    ['[data-montage-add-video]', '[data-material-picker]'],
    ['[data-montage-add-image]', '[data-material-picker]'],
    ['[data-montage-add-sub]', '[data-sub-dialog]'],
    ['[data-montage-sub-style]', '[data-sub-style-dialog]'],
    ['[data-montage-add-dub]', '[data-dubbing-dialog]'],
    ['[data-montage-add-bgm]', '[data-music-dialog]'],
    ['[data-crop-params]', '[data-crop-params-dialog]'],
  ]
  for (const [opener, sel] of cases) {
    await page.click(opener)
    await escapeCloses(page, sel)
  }
  // what a file from the picker opens: the clip's player and the image's dialog
  for (const [opener, path, sel] of [
    ['[data-montage-add-video]', f.film, '[data-clip-picker]'],
    ['[data-montage-add-image]', f.still, '[data-image-dialog]'],
  ]) {
    await page.click(opener)
    await page.click('[data-picker-local-tab]')
    world.harness.chooseFiles([path])
    await page.click('[data-picker-local]')
    await escapeCloses(page, sel)
  }
  // each closed as a cancel: no shot and no subtitle came of them
  const d = await doc(page)
  assert.deepEqual([d.segments.length, d.subtitles.length], [0, 0])

  // a menu open in the parameters goes with them
  await page.click('[data-crop-params]')
  await page.click('[data-param-codec] .drop-button')
  await page.waitForSelector('.drop-list')
  await escapeCloses(page, '[data-crop-params-dialog]')
  await page.click('[data-crop-params]')
  await page.waitForSelector('[data-crop-params-dialog]')
  assert.equal(await page.locator('.drop-list').count(), 0)
  await escapeCloses(page, '[data-crop-params-dialog]')

  // the alert of the AI form over the music dialog, then the form, then the dialog
  await page.click('[data-montage-add-bgm]')
  await page.click('[data-music-ai]')
  await page.click('[data-ai-start]')
  await alertSays(page, '请输入音乐描述')
  await escapeCloses(page, ALERT, ['[data-music-ai-dialog]', '[data-music-dialog]'])
  await escapeCloses(page, '[data-music-ai-dialog]', ['[data-music-dialog]'])
  await escapeCloses(page, '[data-music-dialog]')

  // the export of a long clip: kept while it renders, closed once it was stopped
  await page.click('[data-montage-add-video]')
  await page.click('[data-picker-local-tab]')
  world.harness.chooseFiles([f.long])
  await page.click('[data-picker-local]')
  await page.click('[data-clip-add]:not([disabled])')
  await page.waitForSelector('[data-montage-shot]')
  world.harness.chooseFiles([join(world.harness.appDir, 'out', 'long-out.mp4')])
  const started = page.waitForResponse((r) => r.url().includes('/__bridge/call/ExportMontageVideo'))
  await page.click('[data-crop-export]')
  await started
  await escapeKept(page, '[data-montage-export]')
  await page.click('[data-montage-export-x]')
  await page.waitForFunction(() => document.querySelector('[data-montage-export-error]')?.textContent === '已取消导出', null, { timeout: WORK_MS })
  await escapeCloses(page, '[data-montage-export]')
  assert.deepEqual(errors, [])
  await page.close()
})

test('export screen: Escape closes the parameters and a record\'s player; over a failed job\'s progress the alert goes first', async () => {
  const f = fixtures()
  const code = 'ESC1'
  const dir = join(world.harness.appDir, 'projects', code)
  mkdirSync(dir, { recursive: true })
  await world.prepare({ user: USER, settings: workspaceSettings({ id: 901, code, dir, label: '按键', tab: 'Export & Share' }) })
  await world.fake.ok('GET', '/desktop/project/detail', { project: { id: 901, project_id: code, project_name: '按键' } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('GET', '/desktop/project/setting', { value: f.broken })
  await world.fake.ok('GET', '/desktop/video/analysis/scenes', { scenes: [] })
  const rows = [{ clip_id: 'c1', shot_id: 'S1', text: '', start: '00:00:00.000', end: '00:00:02.000' }]
  await world.fake.control('chapters', { project_code: code, chapters: [{ chapter_index: 0, title: '一', script: JSON.stringify(rows) }] })
  const { page, errors } = await world.open({ waitFor: '[data-export-page]' })
  // a film exported before, kept in the list
  const record = { id: '1_abcd', fileName: 'film.mp4', filePath: f.film, createdAt: '2026-12-01 10:00:00', duration: '0:04' }
  await page.evaluate(([key, list]) => localStorage.setItem(key, JSON.stringify(list)), [`export_records:${code}`, [record]])
  await page.reload()
  await page.waitForSelector('[data-export-record-name]')

  await page.click('[data-export-params]')
  await escapeCloses(page, '[data-export-params-dialog]')
  await page.click('[data-export-record-name]')
  await page.waitForSelector('[data-export-player] video')
  await escapeCloses(page, '[data-export-player]')

  await page.waitForFunction(() => document.querySelector('[data-export-rows]')?.textContent?.includes('1 条'))
  world.harness.chooseFiles([join(world.harness.appDir, 'out', 'broken-out.mp4')])
  await page.click('[data-export-choose]')
  await page.click('[data-export-start]:not([disabled])')
  await alertSays(page, '导出失败，请稍后重试')
  await escapeCloses(page, ALERT, ['[data-export-progress]'])
  await escapeCloses(page, '[data-export-progress]')
  assert.deepEqual(errors, [])
  await page.close()
})

test('frame and materials: Escape closes the settings menu, 关于我们, 意见建议, the account panel, a preview and the AI form; a form being sent stays', async () => {
  await world.prepare({ user: USER, settings: { currentPage: 'home', activeRailItem: 'project' } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('GET', '/desktop/image/jobList', { list: [] })
  await world.fake.ok('GET', '/desktop/voice-material/jobList', { list: [] })
  await world.fake.ok('GET', '/desktop/image/userList', { list: [{ id: 77, original_name: 'ai-cat.png', url: `${world.fake.url}/files/cat.png`, mime_type: 'image/png' }] })
  const { page, errors } = await world.open({ signedIn: true })

  const settings = (item) => async () => {
    await page.click('[data-rail="settings"]')
    if (item) await page.click(`.settings-menu-item:has-text("${item}")`)
  }
  const cases = [
    [settings(''), '.settings-menu-overlay'],
    [settings('关于我们'), '[data-about]'],
    [settings('意见建议'), '[data-feedback]'],
    [() => page.click('[data-rail="account"]'), '[data-profile]'],
  ]
  for (const [open, sel] of cases) {
    await open()
    await escapeCloses(page, sel)
  }

  await page.click('[data-rail="material"]')
  await page.click('[data-materials-tab="Image Material"]')
  await page.click('[data-image="remote:77"] [data-preview]')
  await escapeCloses(page, '[data-image-preview]')

  // the form's alert first, then the form
  await page.click('[data-ai-open]')
  await page.click('[data-ai-submit]')
  await alertSays(page, '请输入提示词')
  await escapeCloses(page, ALERT, ['[data-ai-image-form]'])
  await escapeCloses(page, '[data-ai-image-form]')

  // while it is being sent the form stays; its refusal comes over it and goes first
  const answer = { code: 500, success: false, message: '生成服务繁忙', data: null }
  await world.fake.script({ method: 'POST', path: '/desktop/image/aiGenerate', contentType: 'application/json', chunks: [{ data: JSON.stringify(answer), gate: 'ai-answer' }] })
  await page.click('[data-ai-open]')
  await page.fill('[data-ai-prompt]', '屋顶上的猫')
  await page.click('[data-ai-submit]')
  await page.waitForSelector('[data-ai-submit]:has-text("提交中...")')
  await escapeKept(page, '[data-ai-image-form]')
  await world.fake.open('ai-answer')
  await alertSays(page, '生成服务繁忙')
  await escapeCloses(page, ALERT, ['[data-ai-image-form]'])
  await escapeCloses(page, '[data-ai-image-form]')
  assert.deepEqual(errors, [])
  await page.close()
})
