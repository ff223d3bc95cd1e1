// What the pipeline screen's step rows and the home stage show while work is under way or paused,
// in Chromium against the real native core and the fake back end: the paused recognition line of
// a 90-minute film, the role step's row and sub-steps through every phase of a real role step on
// the astronaut film (on the screen and behind the one-click dialog, with the run's stop), and the
// home stage of projects with and without pictures. Screenshots at 1280 x 800.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { landscape } from './pictures.mjs'
import { eventually, filmShown, localFetch, screenshotPath, startWorld, workspaceSettings } from './support.mjs'

const FILMS = process.env.QUIMBREL_ROLE_FILMS
const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const DETAIL = '/desktop/project/detail'
const A = '/desktop/video/analysis'

let world
let projectNo = 0

before(async () => {
  world = await startWorld({
    binFiles: { 'arcface.onnx': process.env.QUIMBREL_FACE_MODEL, 'libonnxruntime.so.1': process.env.QUIMBREL_ORT_LIBRARY },
    // long enough for a look at the grouping and the naming, and for the run's stop to land in
    // the grouping
    delays: { ClusterRoleFaces: 3000, AnchorRoleNames: 3000 },
  })
})

after(async () => {
  await world?.stop()
})

function newProject() {
  const code = `SR${++projectNo}`
  const dir = join(world.harness.appDir, 'projects', code)
  mkdirSync(dir, { recursive: true })
  return { code, dir, id: 800 + projectNo }
}

// The pipeline screen of `p`; the back end's project record is `project`, and `beforeOpen`
// scripts more of the back end.
async function openPipeline(p, project = {}, beforeOpen = async () => {}) {
  await world.prepare({ user: USER, settings: workspaceSettings({ id: p.id, code: p.code, dir: p.dir, label: '行测试', tab: 'Project Home' }) })
  await world.fake.ok('GET', DETAIL, { project: { id: p.id, project_id: p.code, project_name: '行测试', project_type: 'movie', ...project } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('POST', '/desktop/project/update', null)
  await world.fake.ok('POST', '/desktop/project/setting', null)
  await world.fake.ok('GET', '/desktop/style/list', { styles: [{ id: 2, name: '悬疑解说', is_default: 1 }] })
  await beforeOpen()
  return world.open({ waitFor: '[data-role-step]' })
}

test('a film of 01:30:00 analysed to 01:23:20.000 pauses at "已处理到-01:23:20.000/01:30:00.000(92.6%)"', async () => {
  const p = newProject()
  const scenes = [
    { scene_id: 1, start_time: '00:00:00.000', end_time: '01:00:00.000' },
    { scene_id: 2, start_time: '01:00:00.000', end_time: '01:23:20.000' },
  ]
  const film = { file_info: JSON.stringify({ path: '/films/night.mp4', duration: '01:30:00' }) }
  const { page, errors } = await openPipeline(p, film, () => world.fake.ok('GET', `${A}/scenes`, { scenes }))
  const line = '已处理到-01:23:20.000/01:30:00.000(92.6%)'
  await page.waitForFunction((want) => document.querySelector('[data-rec-line]')?.textContent.trim() === want, line).catch(async (e) => {
    throw new Error(`the line reads ${JSON.stringify(await page.textContent('[data-rec-line]').catch(() => null))}: ${e.message}`)
  })
  // the badge and the buttons are the paused ones; the bar keeps the rounded 93
  assert.equal((await page.textContent('[data-rec-badge]')).trim(), '已暂停')
  assert.ok((await page.$('[data-rec-resume]')) && (await page.$('[data-rec-rerun]')))
  assert.equal(await page.$eval('[data-step="视频识别"] .bar i', (e) => e.style.width), '93%')
  await page.screenshot({ path: screenshotPath('pipeline-paused.png') })
  assert.deepEqual(errors, [])
  await page.close()
})

// Records every distinct look of the role step's row from now on (its badge, the running label,
// the row's buttons, the busy line and the sub-steps' buttons), in the page.
async function recordRoleRow(page) {
  await page.click('[data-role-step-fold]')
  await page.waitForSelector('[data-role-step-panel]')
  await page.evaluate(() => {
    const seen = []
    window.__roleRowLooks = seen
    const look = () => {
      const root = document.querySelector('[data-role-step]')
      if (!root) return
      const text = (sel) => root.querySelector(sel)?.textContent.trim() ?? ''
      const subs = [...root.querySelectorAll('[data-role-substep-run]')]
      const s = {
        badge: text('[data-role-step-badge]'),
        running: !!root.querySelector('[data-role-step-running]'),
        actions: [...root.querySelectorAll('[data-role-step-action]')].map((b) => b.dataset.roleStepAction),
        line: text('[data-role-step-busy]'),
        disabled: subs.filter((b) => b.disabled).map((b) => b.dataset.roleSubstepRun),
        labels: subs.map((b) => b.textContent.trim()).join(' '),
      }
      if (seen.length === 0 || JSON.stringify(seen.at(-1)) !== JSON.stringify(s)) seen.push(s)
    }
    look()
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true })
  })
}
const roleRowLooks = (page) => page.evaluate(() => window.__roleRowLooks)

// From the first look after "开始" to the last before the end, the row runs: "进行中" and no
// button of its own, whatever phase the step is in.
function assertBusyThroughout(looks) {
  assert.deepEqual(looks[0].actions, ['start'])
  const end = looks.findIndex((l, i) => i > 0 && !l.running)
  const during = looks.slice(1, end)
  assert.ok(during.length > 0, JSON.stringify(looks))
  for (const l of during) assert.deepEqual([l.running, l.actions], [true, []], JSON.stringify(looks))
  return { during, after: looks.slice(end) }
}

const GROUPING = { line: '角色智能区分中. . .', disabled: ['frames', 'faces', 'grouping'], labels: '重跑 重跑 聚类中… 执行' }

test('a role step on the astronaut film: the row runs from 开始 to the end of naming; naming holds up only its own sub-step', async () => {
  const p = newProject()
  const { page, errors } = await openPipeline(p, { file_info: JSON.stringify({ video_path: join(FILMS, 'astronaut30.mp4') }), original_title: 'Space' })
  await filmShown(page, 'astronaut30.mp4')
  await recordRoleRow(page)
  await page.click('[data-role-step-action="start"]')
  // the grouping after frames and faces
  await page.waitForFunction(() => document.querySelector('[data-role-substep-run="grouping"]')?.textContent.trim() === '聚类中…', null, { timeout: 120000 })
  await page.screenshot({ path: screenshotPath('role-step-grouping.png') })
  // the naming: the first three sub-steps can be run again meanwhile, naming itself cannot
  await page.waitForFunction(() => document.querySelector('[data-role-substep-run="naming"]')?.textContent.trim() === '识别中…', null, { timeout: 120000 })
  await page.screenshot({ path: screenshotPath('role-step-naming.png') })
  await page.waitForFunction(() => document.querySelector('[data-role-step-badge]')?.textContent.trim() === '已完成', null, { timeout: 120000 })

  const looks = await roleRowLooks(page)
  const { during, after: end } = assertBusyThroughout(looks)
  assert.deepEqual(end.at(-1), { badge: '已完成', running: false, actions: ['rerun'], line: '', disabled: [], labels: '重跑 重跑 重聚类 重识别' })
  // never "继续" on the way, not even while the state is read back after the names were saved
  assert.ok(looks.every((l) => !l.actions.includes('resume')), JSON.stringify(looks))
  const grouping = during.filter((l) => l.line === GROUPING.line && l.labels === GROUPING.labels)
  assert.ok(grouping.length > 0, JSON.stringify(looks))
  for (const l of grouping) assert.deepEqual(l.disabled, GROUPING.disabled)
  const naming = during.filter((l) => l.labels === '重跑 重跑 重聚类 识别中…')
  assert.ok(naming.length > 0, JSON.stringify(looks))
  for (const l of naming) assert.deepEqual(l.disabled, ['naming'])
  assert.deepEqual(errors, [])
  await page.close()
})

test('behind the one-click dialog the row runs too; a stop during the grouping cancels the role work', async () => {
  const p = newProject()
  const { page, calls, errors } = await openPipeline(p, { file_info: JSON.stringify({ path: join(FILMS, 'astronaut30.mp4'), duration: '00:00:30' }), original_title: 'Space', style_id: 2 })
  await recordRoleRow(page)
  await page.click('[data-one-click]')
  await page.waitForSelector('[data-oneclick-dialog]')
  assert.equal(await page.getAttribute('[data-mode="semi-auto"]', 'class'), 'on')
  await page.click('[data-oneclick-start]')
  await page.waitForFunction(() => document.querySelector('[data-role-substep-run="grouping"]')?.textContent.trim() === '聚类中…', null, { timeout: 120000 })
  await page.screenshot({ path: screenshotPath('oneclick-role-grouping.png') })
  await page.click('[data-oneclick-stop]')
  const confirm = '.app-dialog-card:has(.app-dialog-message:has-text("确定要终止全自动任务吗？")) .app-dialog-btn.confirm'
  await page.waitForSelector(confirm)
  await page.click(confirm)
  await eventually(() => calls.some((c) => c.name === 'CancelRoleExtraction'), 'the role work cancelled')
  await eventually(async () => (await page.$('[data-oneclick-banner]')) && (await page.textContent('[data-oneclick-banner]')) === '任务已终止', 'the stopped banner')
  // the grouping was held before it ran, so it still ends, and its naming after it
  await page.waitForFunction(() => document.querySelector('[data-role-step-badge]')?.textContent.trim() === '已完成', null, { timeout: 120000 })
  const looks = await roleRowLooks(page)
  const { during } = assertBusyThroughout(looks)
  assert.ok(during.some((l) => l.line === GROUPING.line && l.labels === GROUPING.labels), JSON.stringify(looks))
  assert.ok(looks.every((l) => !l.actions.includes('resume')), JSON.stringify(looks))
  assert.deepEqual(errors, [])
  await page.close()
})

// A picture kept in the fake back end's object store; answers its URL.
async function putPicture(key, buffer) {
  const res = await localFetch(`${world.fake.url}/oss/${key}`, { method: 'PUT', body: buffer })
  assert.equal(res.status, 200)
  return `${world.fake.url}/oss/${key}`
}

test('home stage: a project without stills or cover shows its plain picture at once; a still on its way spins until it arrives', async () => {
  await world.prepare({ user: USER })
  const still = await putPicture('row-still.png', landscape(640, 360, { top: '#141e30', bottom: '#4ca1af', sun: '#f5f7fa', hills: '#0b1a2a', phase: 1.7 }))
  // this still never arrives
  const late = `${world.fake.url}/oss/row-late.png`
  await world.fake.script({ method: 'GET', path: '/oss/row-late.png', stall: true })
  const projects = [
    { id: 811, project_name: '无图项目', project_type: 'movie', update_time: '' },
    { id: 812, project_name: '慢图项目', project_type: 'movie', update_time: '' },
    { id: 813, project_name: '有图项目', project_type: 'movie', update_time: '' },
  ]
  await world.fake.ok('GET', '/desktop/project/list', { list: projects })
  const detail = (id, more) => world.fake.ok('GET', DETAIL, { project: { project_id: `P${id}`, original_title: `Film ${id}`, ...more } }, { query: { project_id: String(id) } })
  await detail(811, { stills: '[]' })
  await detail(812, { stills: JSON.stringify([late]) })
  await detail(813, { stills: JSON.stringify([still]) })
  const { page, errors } = await world.open({ waitFor: '[data-strip][data-loaded]' })
  const stage = () =>
    page.evaluate(() => ({
      title: document.querySelector('[data-stage-title]')?.textContent,
      spinner: !!document.querySelector('[data-stage-spinner]'),
      picture: document.querySelector('[data-stage-picture]')?.getAttribute('src') ?? null,
      plain: document.querySelector('.stage-backdrop').classList.contains('plain'),
    }))
  try {
    await page.waitForFunction(() => document.querySelectorAll('[data-project-card]').length === 3)

    await page.click('[data-project-card][data-project-id="812"]')
    await page.waitForFunction(() => document.querySelector('[data-stage-title]')?.textContent === 'Film 812')
    await page.waitForSelector('[data-stage-spinner]')
    assert.deepEqual(await stage(), { title: 'Film 812', spinner: true, picture: null, plain: true })

    await page.click('[data-project-card][data-project-id="811"]')
    await page.waitForFunction(() => document.querySelector('[data-stage-title]')?.textContent === 'Film 811')
    // the detail is in and names no picture: nothing is on its way, so nothing spins
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
    assert.deepEqual(await stage(), { title: 'Film 811', spinner: false, picture: null, plain: true })
    await page.evaluate(() => document.fonts.ready)
    await page.mouse.move(640, 790)
    await page.screenshot({ path: screenshotPath('home-no-pictures.png') })

    await page.click('[data-project-card][data-project-id="813"]')
    await page.waitForFunction(() => document.querySelector('[data-stage-picture]')?.complete)
    assert.deepEqual(await stage(), { title: 'Film 813', spinner: false, picture: still, plain: false })
    assert.deepEqual(errors, [])
  } finally {
    await page.close()
  }
})
