// The page's dialogs and a few screens in Chromium against the real native core and the fake back
// end: the project home's style picker reads the styles with the project and again whenever it is
// shown or opened; cast binding without a cast says so in the page's dialog; Escape closes the
// role screen's dialogs and the scene player; a stop question goes away when its job ends by
// itself; an alert opened by a double click's first click stays up under its second; a
// double-clicked transcription starts once; the script screen's own export shows its stage.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { WORK_MS, clickTwice, eventually, installStandInAsr, startWorld, workspaceSettings } from './support.mjs'

const FIXTURE = process.env.QUIMBREL_ROLE_SCREENS
const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 500 }
const A = '/desktop/video/analysis'
const STYLES = [
  { id: 2, name: '悬疑解说', is_default: 1, tts_engine: 'qwen', voice: '', speech_rate: 0 },
  { id: 3, name: '温情解说', is_default: 0, tts_engine: 'qwen', voice: '', speech_rate: 0 },
  { id: 4, name: '搞笑解说', is_default: 0, tts_engine: 'qwen', voice: '', speech_rate: 0 },
]

let world
let media
let projectNo = 0

before(async () => {
  media = mkdtempSync(join(tmpdir(), 'quimbrel-dialogs-'))
  // the transcription's start answers late: the second click comes while it is out
  world = await startWorld({ chooseFiles: true, delays: { TranscribeVideo: 400 } })
  installStandInAsr(world.harness.appDir, 'ok\n')
})

after(async () => {
  await world?.stop()
  if (media) rmSync(media, { recursive: true, force: true })
})

// A film with sound, made once per name.
function film(name, seconds, size = '160x120') {
  const path = join(media, name)
  if (!existsSync(path)) {
    execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=size=${size}:rate=25:duration=${seconds}`, '-f', 'lavfi', '-i', `sine=duration=${seconds}`, '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', path])
  }
  return path
}

// A project folder: the role screens' prepared one, or an empty one.
function newProject(prepared = false) {
  const code = `DA${++projectNo}`
  const dir = join(world.harness.appDir, 'projects', code)
  if (prepared) cpSync(join(FIXTURE, 'project'), dir, { recursive: true })
  else mkdirSync(dir, { recursive: true })
  return { code, dir, id: 800 + projectNo }
}

// The workspace of `p` on `tab`; `project`: more of the back end's project record.
async function openProject(p, tab, { project = {}, styles = [], beforeOpen = async () => {}, waitFor = '[data-workspace]' } = {}) {
  await world.prepare({ user: USER, settings: workspaceSettings({ id: p.id, code: p.code, dir: p.dir, label: '对话框', tab }) })
  await world.fake.ok('GET', '/desktop/project/detail', { project: { id: p.id, project_id: p.code, project_name: '对话框', project_type: 'movie', ...project } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('POST', '/desktop/project/update', null)
  await world.fake.ok('GET', '/desktop/style/list', { styles })
  await beforeOpen()
  const app = await world.open({ waitFor })
  // the page's dialog service answers every alert and question: the browser's own boxes never open
  app.native = []
  app.page.on('dialog', (d) => {
    app.native.push(d.message())
    void d.dismiss()
  })
  return app
}

const SCENES = '[data-screen="Scene List Detail"]'
const control = (path, body) => world.fake.control(path, body)
const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim())
const styleOptions = (page) => page.$$eval('[data-style-select] option', (els) => els.map((e) => e.textContent.trim()))
const callsOf = async (name) => (await world.harness.calls())[name] ?? 0
const fileInfo = (path, duration) => ({ file_info: JSON.stringify({ path, video_path: path, duration }) })

test('风格设置: the styles come with the project and are read again when the picker opens, on 项目主页 and back from 风格', async () => {
  const p = newProject()
  const { page, errors, native } = await openProject(p, 'Project Home', {
    waitFor: '[data-style-select]',
    // the rest of the project's loading takes long
    beforeOpen: () => world.fake.ok('POST', '/desktop/chunkedState/recalibrate', null, { delayMs: 8000 }),
  })
  await eventually(async () => (await world.fake.requests('/desktop/style/list')).length > 0, 'the style list read')
  assert.deepEqual(await styleOptions(page), ['选择'])

  // made meanwhile on the 风格 page: opening the picker shows it, the loading still under way
  await world.fake.ok('GET', '/desktop/style/list', { styles: STYLES.slice(0, 1) })
  await page.click('[data-style-select]')
  await page.keyboard.press('Escape')
  await page.waitForFunction(() => document.querySelector('[data-step="风格设置"] .badge')?.textContent === '悬疑解说' && document.querySelector('[data-pipeline-syncing]'))
  assert.equal(await page.getAttribute('[data-step="风格设置"]', 'data-step-status'), 'done')

  // to the 风格 page and back by the side rail: the new style is there before the loading ends
  await page.click('[data-rail="style"]')
  await page.waitForSelector('[data-project-home]', { state: 'detached' })
  await world.fake.ok('GET', '/desktop/style/list', { styles: STYLES.slice(0, 2) })
  await page.click('[data-rail="project"]')
  await page.waitForFunction(
    () => [...document.querySelectorAll('[data-style-select] option')].some((o) => o.textContent.trim() === '温情解说') && document.querySelector('[data-pipeline-syncing]'),
  )

  // the 项目主页 tab chosen again
  await world.fake.ok('GET', '/desktop/style/list', { styles: STYLES })
  await page.click('[data-tab="Project Details"]')
  await page.click('[data-tab="Project Home"]')
  await eventually(async () => (await styleOptions(page)).length === 4, 'the third style')
  assert.deepEqual(await styleOptions(page), ['更改', '悬疑解说', '温情解说', '搞笑解说'])
  assert.equal(await text(page, '[data-step="风格设置"] .badge'), '悬疑解说')
  assert.deepEqual([errors, native], [[], []])
  await page.close()
})

test('绑定角色资料 without a cast says so in the page dialog; Escape closes it, 垃圾簇, the profile and the scene player', async () => {
  const p = newProject(true)
  const { page, errors, native } = await openProject(p, 'Scene List Detail', {
    beforeOpen: async () => {
      await world.fake.ok('GET', '/desktop/project/setting', { value: film('scene.mp4', 4) })
      await world.fake.ok('GET', `${A}/storyboardList`, { shots: [] })
      await world.fake.ok('GET', `${A}/segments`, { segments: [{ index: 0, start_time: '00:00:00.000', end_time: '00:00:04.000' }] })
      await world.fake.ok('GET', `${A}/scenes`, { scenes: [{ scene_id: 1, scene_index: 1, segmentIndex: 0, localSceneIndex: 0, start_time: '00:00:00.000', end_time: '00:00:02.000', plot: '门口' }] })
    },
  })
  await page.waitForSelector(`${SCENES} [data-role-card="1"]`)
  await page.click('[data-bind-open]')
  await page.waitForSelector('.app-dialog-message')
  assert.equal(await text(page, '.app-dialog-message'), '项目设置-主要演员为空，请先去「项目设置」里添加主要演员')
  const closes = [
    ['the alert', null, '.app-dialog-overlay'],
    ['垃圾簇', '[data-garbage-open]', '[data-garbage-dialog]'],
    ['the profile', `${SCENES} [data-role-card="1"] [data-role-header]`, `${SCENES} [data-profile]`],
  ]
  for (const [what, opener, shown] of closes) {
    if (opener) await page.click(opener)
    await page.waitForSelector(shown)
    await page.keyboard.press('Escape')
    await page.waitForSelector(shown, { state: 'detached' }).catch(() => assert.fail(`Escape left ${what} open`))
  }
  await page.click('[data-tab-key="scene"]')
  await page.dblclick(`${SCENES} [data-segment="0"] [data-scene-row]`)
  await page.waitForSelector('[data-scene-video]')
  // the double click that plays the scene selects none of its text
  assert.equal(await page.evaluate(() => window.getSelection()?.toString() ?? ''), '')
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-scene-player]', { state: 'detached' })
  assert.deepEqual([errors, native], [[], []])
  await page.close()
})

test('确定要终止生成剪辑脚本吗？ goes away as "no" when the script is done by itself', async () => {
  const p = newProject()
  const items = [{ shot_id: 'S1', text: '雨夜里他推门而入' }]
  const frames = [{ ready: true }, ...JSON.stringify(items).match(/.{1,4}/g).map((delta) => ({ delta })), { done: true, model: 'fake' }]
  const { page, errors } = await openProject(p, 'Project Home', {
    project: fileInfo('/films/rain.mp4', '00:01:00'),
    waitFor: '[data-script-step]',
    beforeOpen: async () => {
      await world.fake.ok('GET', `${A}/scenes`, { scenes: [{ scene_index: 1, plot: '他在雨夜推门而入', start_time: '00:00:00.000', end_time: '00:00:58.000' }] })
      await world.fake.ok('GET', `${A}/storyboardList`, { shots: [{ scene_index: 1, shot_id: 'S1', start_time: '00:00:01.000', end_time: '00:00:04.000' }] })
      await control('chapters', { project_code: p.code, chapters: [{ chapter_index: 0, title: '雨夜', summary: '雨夜里的一封信。', script: '' }] })
      await world.fake.stream('POST', '/desktop/chapter/generateScript', frames, { delayMs: 150 })
    },
  })
  await page.waitForSelector('[data-pipeline-syncing]', { state: 'detached' })
  await page.waitForFunction(() => document.querySelector('[data-step="视频识别"]')?.dataset.stepStatus === 'done')
  await page.click('[data-script-step]')
  const question = '.app-dialog-card:has(.app-dialog-message:has-text("确定要终止生成剪辑脚本吗？"))'
  // a click this soon after the start is taken for its double click: clicked until it asks
  await eventually(async () => {
    const stop = await page.$('[data-script-stop]')
    if (!(await page.$(question))) await stop?.click().catch(() => {})
    return page.$(question)
  }, 'the stop question')
  await page.waitForFunction(() => document.querySelector('[data-step="生成剪辑脚本"]')?.dataset.stepStatus === 'done', null, { timeout: WORK_MS })
  await page.waitForSelector('.app-dialog-overlay', { state: 'detached' })
  assert.equal((await world.fake.requests('/desktop/chapter/generateScript')).length, 1)
  assert.deepEqual(errors, [])
  await page.close()
})

test('智能剪辑 without a style: the alert of a double click\'s first click stays up under its second', async () => {
  const p = newProject()
  const script = JSON.stringify([{ clip_id: 'c1', shot_id: 'S1', text: '雨夜里他推门而入', start: '00:00:01.000', end: '00:00:04.000' }])
  const { page, errors } = await openProject(p, 'Project Home', {
    project: fileInfo('/films/rain.mp4', '00:01:00'),
    waitFor: '[data-smart-step]',
    beforeOpen: async () => {
      await world.fake.ok('GET', `${A}/scenes`, { scenes: [{ scene_index: 1, plot: '他在雨夜推门而入', start_time: '00:00:00.000', end_time: '00:00:58.000' }] })
      await control('chapters', { project_code: p.code, chapters: [{ chapter_index: 0, title: '雨夜', summary: '雨夜里的一封信。', script }] })
      await world.harness.call('SaveScriptVersion', p.dir, JSON.stringify([{ chapter_index: 0, title: '雨夜', script }]), '中文')
    },
  })
  await page.waitForSelector('[data-pipeline-syncing]', { state: 'detached' })
  await page.waitForFunction(() => document.querySelector('[data-step="生成剪辑脚本"]')?.dataset.stepStatus === 'done')
  // what each click landed on
  await page.evaluate(() => {
    window.__clicked = []
    document.addEventListener('click', (e) => window.__clicked.push(e.target.className || e.target.outerHTML.slice(0, 80)), true)
  })
  await clickTwice(page, page.locator('[data-smart-step]'))
  await page.waitForFunction(() => window.__clicked.length === 2)
  assert.match((await page.evaluate(() => window.__clicked))[1], /app-dialog-overlay/)
  assert.equal(await text(page, '.app-dialog-message'), '未选择解说风格，无法配音：请先在「风格设置」中选择解说风格')
  await page.click('.app-dialog-btn.confirm')
  await page.waitForSelector('.app-dialog-overlay', { state: 'detached' })
  assert.deepEqual(errors, [])
  await page.close()
})

test('文案提取: a double-clicked 开始识别 starts one transcription and stops nothing', async () => {
  await world.prepare({ user: USER, settings: { currentPage: 'tools' } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('POST', '/desktop/chapter/copywritingOrganization', null, { status: 502 })
  world.harness.chooseFiles([film('learning.mp4', 4)])
  const { page, errors } = await world.open({ waitFor: '[data-tool-item="script-learning"]' })
  await page.click('[data-tool-item="script-learning"]')
  await page.click('[data-learning-import]')
  await page.waitForSelector('[data-learning-file]')
  const [starts, stops] = [await callsOf('TranscribeVideo'), await callsOf('CancelTranscribeVideo')]
  await clickTwice(page, page.locator('[data-learning-start]'))
  // until the start has answered there is nothing to stop
  assert.deepEqual([await page.isDisabled('[data-learning-start]'), await page.isDisabled('[data-busy-stop]')], [true, true])
  await page.waitForSelector('[data-tidy-error]', { timeout: WORK_MS })
  assert.equal(await page.inputValue('[data-transcript]'), '语音4秒')
  assert.deepEqual([(await callsOf('TranscribeVideo')) - starts, (await callsOf('CancelTranscribeVideo')) - stops], [1, 0])
  assert.deepEqual(errors, [])
  await page.close()
})

test('the script screen\'s own export shows its stage while it works, then where it went', async () => {
  const p = newProject()
  const source = film('export.mp4', 20, '640x360')
  const out = join(world.harness.appDir, 'out', 'shot.mp4')
  const script = JSON.stringify([{ clip_id: 'c1', shot_id: 'S1', text: '雨夜', start: '00:00:00.000', end: '00:00:20.000' }])
  const { page, errors } = await openProject(p, 'Narrative Script', {
    waitFor: '[data-timeline-entry]',
    beforeOpen: async () => {
      await world.fake.ok('GET', '/desktop/project/setting', { value: source })
      await world.fake.ok('GET', `${A}/scenes`, { scenes: [] })
      await world.fake.ok('GET', `${A}/storyboardList`, { shots: [] })
      await world.fake.ok('POST', '/desktop/chapter/detectLanguage', { language: '中文' })
      await control('chapters', { project_code: p.code, chapters: [{ chapter_index: 0, title: '一', summary: '甲', script }] })
    },
  })
  await page.evaluate(() => {
    window.__statuses = []
    new MutationObserver(() => {
      const t = document.querySelector('[data-export-status]')?.textContent
      if (t && window.__statuses.at(-1) !== t) window.__statuses.push(t)
    }).observe(document.body, { subtree: true, childList: true, characterData: true })
  })
  world.harness.chooseFiles([out])
  await page.locator('[data-timeline-entry]').nth(0).click({ button: 'right' })
  await page.click('[data-menu-export]')
  await page.waitForFunction((o) => document.querySelector('[data-export-status]')?.textContent === `导出完成: ${o}`, out, { timeout: WORK_MS })
  const seen = await page.evaluate(() => window.__statuses)
  assert.ok(seen.includes('切片中... 0/1'), JSON.stringify(seen))
  assert.ok(existsSync(out))
  assert.deepEqual(errors, [])
  await page.close()
})
