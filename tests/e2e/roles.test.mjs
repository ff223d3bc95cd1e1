// The role screens in Chromium against the real role operations and the fake back end: the role
// library step on films with and without faces, the reconcile, the role management screen on a
// prepared project (rename, garbage move, recognition and apply, cast binding) and the face
// picture picker, with screenshots.
import assert from 'node:assert/strict'
import { cpSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { WORK_MS, eventually, filmShown, screenshotPath, startWorld, workspaceSettings } from './support.mjs'

const FIXTURE = process.env.QUIMBREL_ROLE_SCREENS
const FILMS = process.env.QUIMBREL_ROLE_FILMS
const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const DETAIL = '/desktop/project/detail'
const ANCHOR = '/desktop/image/anchor-characters'
const A = '/desktop/video/analysis'

let world
let projectNo = 0

before(async () => {
  world = await startWorld({
    binFiles: { 'arcface.onnx': process.env.QUIMBREL_FACE_MODEL, 'libonnxruntime.so.1': process.env.QUIMBREL_ORT_LIBRARY },
    // a frame grab long enough for a second pick to start while the first runs, and time to
    // script the naming answer once the roles' codes are known
    delays: { ExtractVideoFrame: 1500, AnchorRoleNames: 3000 },
  })
})

after(async () => {
  await world?.stop()
})

// A fresh project folder: the prepared one (roles, garbage, crops) or an empty one.
function newProject(prepared) {
  const code = `RS${++projectNo}`
  const dir = join(world.harness.appDir, 'projects', code)
  if (prepared) cpSync(join(FIXTURE, 'project'), dir, { recursive: true })
  else mkdirSync(dir, { recursive: true })
  return { code, dir, id: 500 + projectNo }
}

// The workspace of `p` on the tab `tab`; the back end's project record is `project`.
async function openProject(p, tab, project = {}, beforeOpen = async () => {}) {
  await world.prepare({
    user: USER,
    settings: workspaceSettings({ id: p.id, code: p.code, dir: p.dir, label: '角色测试', tab }),
  })
  await world.fake.ok('GET', DETAIL, { project: { project_id: p.code, project_name: '角色测试', ...project } }, { query: { project_id: String(p.id) } })
  await beforeOpen()
  return world.open({ waitFor: '[data-app-shell]' })
}

const roles = async (p) => JSON.parse(await world.harness.call('GetRoles', p.dir)).roles
const dialogText = (page) => page.textContent('.app-dialog-message')

// The scene list's role tab: the host's tab keyed "character" (labelled 人物).
async function openCharacterTab(page) {
  await page.waitForSelector('[data-screen="Scene List Detail"]')
  const keyed = await page.$('[data-screen="Scene List Detail"] [data-scene-tab="character"]')
  if (keyed) await keyed.click()
  else await page.click('[data-screen="Scene List Detail"] button:has-text("人物")')
  await page.waitForSelector('[data-role-card="1"]')
}

test('开始 without a film alerts; a film without faces says so, ends with 重跑 only and no naming', async () => {
  const p = newProject(false)
  const app = await openProject(p, 'Project Home')
  const { page } = app
  await page.click('[data-role-step-action="start"]')
  assert.equal((await dialogText(page)).trim(), '请先在项目设置中导入视频')
  await page.click('.app-dialog-btn.confirm')
  assert.ok(!app.names().includes('ExtractAndDetectRoleFrames'))
  await page.close()

  const again = await openProject(p, 'Project Home', { file_info: { video_path: join(FIXTURE, 'gray.mp4') } })
  await filmShown(again.page, 'gray.mp4')
  await again.page.click('[data-role-step-action="start"]')
  // nothing found to continue with: said in a dialog, and only a re-run is offered
  await again.page.waitForSelector('.app-dialog-message', { timeout: WORK_MS })
  assert.equal((await dialogText(again.page)).trim(), '角色库提取已完成，但视频中未检测到人脸，未生成任何角色')
  await again.page.click('.app-dialog-btn.confirm')
  assert.deepEqual(await again.page.$$eval('[data-role-step-action]', (els) => els.map((e) => e.dataset.roleStepAction)), ['rerun'])
  assert.equal((await again.page.textContent('[data-role-step-badge]')).trim(), '未检测到人脸')
  await again.page.click('[data-role-step-fold]')
  await again.page.waitForSelector('[data-role-step-panel]')
  assert.equal(await again.page.getAttribute('[data-role-substep="frames"]', 'data-done'), '1')
  assert.equal(await again.page.getAttribute('[data-role-substep="naming"]', 'data-done'), '0')
  assert.ok(!again.names().includes('AnchorRoleNames'))
  assert.ok(!again.names().includes('ClusterRoleFaces'))
  await again.page.screenshot({ path: screenshotPath('role-step-panel.png') })
  await again.page.close()
})

test('the astronaut film ends in named roles; out of credit still runs the de-duplication', async () => {
  const p = newProject(false)
  const app = await openProject(p, 'Project Home', { file_info: { video_path: join(FILMS, 'astronaut30.mp4') }, original_title: 'Space' }, async () => {
    await world.fake.ok('GET', `${A}/scenes`, { scenes: [] })
  })
  const { page } = app
  await filmShown(page, 'astronaut30.mp4')
  await page.click('[data-role-step-action="start"]')
  // the naming runs once the roles exist; answer it with a name per role code
  const made = await eventually(async () => {
    const list = await roles(p).catch(() => [])
    return list.length ? list : null
  }, 'roles', WORK_MS)
  const map = Object.fromEntries(made.map((r) => [r.roleCode, '宇航员']))
  await world.fake.ok('POST', ANCHOR, { result: JSON.stringify(map) })
  // the row stays busy from the grouping through the naming: wait for the end
  await page.waitForFunction(() => document.querySelector('[data-role-step-badge]')?.textContent.trim() === '已完成', null, { timeout: WORK_MS })
  assert.ok(await page.$('[data-role-step-action="rerun"]'))
  const named = await roles(p)
  const given = named.map((r) => r.name).filter((n) => n === '宇航员')
  // every role was answered with one name: it stays with one role, the others are numbered
  assert.equal(given.length, 1, JSON.stringify(named))
  for (const r of named) if (r.name !== '宇航员') assert.match(r.name, /^(未知人物|角色)\d+$/)
  const anchor = app.calls.find((c) => c.name === 'AnchorRoleNames')
  assert.equal(anchor.args[2], 'Space')
  assert.match(anchor.args[5], /\./)
  await page.close()

  // out of credit: the notice, and the names already given are still made unique
  const q = newProject(true)
  const cramped = await openProject(q, 'Project Home', { file_info: { video_path: join(FILMS, 'astronaut30.mp4') } })
  // role 1 (three faces) waits for a name; roles 2 and 3 share one
  const names = { 1: '角色1', 2: '王五', 3: '王五' }
  await world.harness.call('SaveRoles', q.dir, JSON.stringify((await roles(q)).map((r) => ({ ...r, name: names[r.id] }))))
  await world.fake.script({ method: 'POST', path: ANCHOR, data: null, code: 4023, success: false, message: '积分不足了' })
  await cramped.page.click('[data-role-step-fold]')
  // the naming needs the roles: only once the row has read them
  await cramped.page.waitForSelector('[data-role-substep="grouping"][data-done="1"]')
  await cramped.page.click('[data-role-substep-run="naming"]')
  await eventually(async () => (await cramped.page.$('.app-dialog-message')) && (await dialogText(cramped.page)).includes('积分'), 'credit alert', WORK_MS)
  await eventually(async () => (await roles(q)).find((r) => r.id === 3).name === '未知人物1', 'de-duplication', 30000)
  assert.deepEqual((await roles(q)).map((r) => r.name), ['角色1', '王五', '未知人物1'])
  await cramped.page.close()
})

test('the reconcile renames at 80 and later requests exclude the name', async () => {
  const p = newProject(true)
  const app = await openProject(p, 'Project Home', {}, async () => {
    await world.fake.script({ method: 'POST', path: `${A}/reconcileRoleCharacter`, data: { name: '王五', accuracy: 80.0 }, once: true })
    await world.fake.script({ method: 'POST', path: `${A}/reconcileRoleCharacter`, data: { name: 'unknown', accuracy: 99 }, once: true })
    await world.fake.ok('GET', `${A}/scenes`, { scenes: [] })
  })
  // the reconcile sits in the recognition step's folded panel
  if (!(await app.page.isVisible('[data-reconcile-run]'))) await app.page.click('[data-step="视频识别"] [data-rec-panel-toggle]')
  await app.page.click('[data-reconcile-run]')
  await eventually(async () => (await app.page.textContent('[data-reconcile-result]'))?.startsWith('人物对账完成'), 'reconcile', 30000)
  assert.equal((await app.page.textContent('[data-reconcile-result]')).trim(), '人物对账完成：1 个角色更名，1 个准确率<80 保持原名')
  const sent = (await world.fake.requests(`${A}/reconcileRoleCharacter`)).map((r) => JSON.parse(r.body))
  // most faces first: AB23 (3), then CD45 (2); the role without a code is not asked
  assert.deepEqual(sent, [
    { project_code: p.code, role_code: 'AB23', exclude_list: [] },
    { project_code: p.code, role_code: 'CD45', exclude_list: ['王五'] },
  ])
  const after = await roles(p)
  assert.deepEqual(after.map((r) => [r.id, r.name]), [[1, '王五'], [2, '角色2'], [3, '李四']])
  await app.page.close()
})

test('role management: rename trimmed, profile shots, a file in two garbage clusters moves once', async () => {
  const p = newProject(true)
  const app = await openProject(p, 'Scene List Detail', {}, async () => {
    await world.fake.ok('GET', `${A}/storyboardList`, {
      shots: [
        { shot_id: 'S1', start_time: '00:00:01', end_time: '00:00:03', visual_description: 'AB23 走进房间' },
        { shot_id: 'S2', start_time: '00:00:04', end_time: '00:00:06', visual_description: 'XAB23 不是他' },
        { shot_id: 'S3', start_time: '00:00:07', end_time: '00:00:09', visual_description: '（AB23）望向窗外' },
      ],
    })
  })
  const { page } = app
  await openCharacterTab(page)
  const before = await roles(p)
  await page.fill('[data-role-card="2"] [data-role-name-input]', '  赵六  ')
  await page.press('[data-role-card="2"] [data-role-name-input]', 'Enter')
  await eventually(async () => (await roles(p)).find((r) => r.id === 2).name === '赵六', 'rename')
  const renamed = await roles(p)
  // codes and faces kept; a stored representative kept, none stored becomes the first face
  assert.deepEqual(
    renamed.map((r) => [r.id, r.roleCode, r.representative, r.faces]),
    before.map((r) => [r.id, r.roleCode, r.representative || r.faces[0], r.faces]),
  )
  assert.deepEqual(renamed.map((r) => r.name), ['张三', '赵六', '李四'])

  await page.click('[data-role-card="1"] [data-role-header]')
  await page.waitForSelector('[data-profile-face]')
  assert.equal(await page.$$eval('[data-profile-face]', (els) => els.length), 3)
  await page.click('[data-profile-tab="shots"]')
  await page.waitForSelector('[data-profile-shot]')
  assert.deepEqual(await page.$$eval('[data-profile-shot] .sid', (els) => els.map((e) => e.textContent)), ['S1', 'S3'])
  await page.click('[data-profile-tab="faces"]')
  await page.screenshot({ path: screenshotPath('role-grid-profile.png') })
  await page.click('[data-profile] .x')

  await page.click('[data-garbage-open]')
  await page.waitForSelector('[data-garbage-face] img')
  assert.equal((await page.textContent('[data-garbage-summary]')).trim(), '共 2 个垃圾簇， 4 张图被过滤')
  await page.click('[data-garbage-face="1::frame_00-00-33.000_person_0.jpg"]')
  await page.click('[data-garbage-face="2::frame_00-00-33.000_person_0.jpg"]')
  await page.selectOption('[data-garbage-target]', '3')
  await page.screenshot({ path: screenshotPath('role-garbage-dialog.png') })
  await page.click('[data-garbage-move]')
  await page.click('.app-dialog-btn.confirm')
  await eventually(async () => (await roles(p)).find((r) => r.id === 3).faceCount === 2, 'move')
  const move = app.calls.find((c) => c.name === 'MoveGarbageFacesToRole')
  assert.deepEqual(JSON.parse(move.args[2]), ['frame_00-00-33.000_person_0.jpg'])
  // the dialog reloads its clusters and pictures, and the toast gives the moved count
  await page.waitForFunction(() => document.querySelector('[data-garbage-move]')?.textContent.trim() === '归类到所选角色' && !document.querySelector('[data-garbage-count]'))
  const left = JSON.parse(await world.harness.call('GetGarbageClusters', p.dir)).clusters.flatMap((c) => c.faces ?? []).length
  assert.equal((await page.textContent('[data-garbage-summary]')).trim(), `共 2 个垃圾簇， ${left} 张图被过滤`)
  await eventually(async () => (await page.$$eval('.app-toast .toast-text', (els) => els.map((e) => e.textContent))).includes('已将 1 张人脸图归类到「李四」，该角色现有 2 张'), 'move toast')
  await page.close()
})

test('recognition sends placeholders as no name; an apply with no scenes announces nothing', async () => {
  const p = newProject(true)
  const app = await openProject(p, 'Scene List Detail', {}, async () => {
    await world.fake.ok('POST', `${A}/reconcile`, { results: [{ code: 'CD45', apply_name: '钱七', status: 'llm', note: '依据对白' }] })
    await world.fake.ok('POST', `${A}/reconcileApply`, { renamed_rows: 4 })
    await world.fake.ok('GET', `${A}/scenes`, { scenes: [] })
  })
  const { page } = app
  await openCharacterTab(page)
  await page.evaluate(() => {
    window.__scenesUpdated = 0
    window.__quimbrelBridge.onEvent('scenes-updated', () => window.__scenesUpdated++)
  })
  await page.click('[data-role-card="2"] [data-role-ai]')
  await page.waitForSelector('[data-recognition-row]')
  const [req] = await world.fake.requests(`${A}/reconcile`)
  assert.deepEqual(JSON.parse(req.body), { project_code: p.code, role_names: {}, role_codes: ['CD45'] })
  assert.match(req.headers.Authorization ?? req.headers.authorization, /^Bearer /)
  await page.screenshot({ path: screenshotPath('role-recognition-dialog.png') })
  await page.click('[data-recognition-apply]')
  await page.waitForSelector('[data-recognition-applied]')
  assert.equal((await page.textContent('[data-recognition-applied]')).trim(), '已应用：识别结果统一 4 条场景记录，角色名改为「钱七」')
  const [apply] = await world.fake.requests(`${A}/reconcileApply`)
  assert.deepEqual(JSON.parse(apply.body), { project_code: p.code, names: { CD45: '钱七' } })
  // the notice comes first, then the rename is saved
  await eventually(async () => (await roles(p)).find((r) => r.id === 2).name === '钱七', 'the renamed role stored')
  await eventually(async () => (await world.fake.requests(`${A}/scenes`)).length > 0, 'scene fetch')
  await new Promise((r) => setTimeout(r, 300))
  assert.equal(await page.evaluate(() => window.__scenesUpdated), 0)

  // a role with a given name goes with it
  await page.click('[data-recognition] .x')
  await page.click('[data-role-card="1"] [data-role-ai]')
  await page.waitForSelector('[data-recognition-row]')
  const sent = await world.fake.requests(`${A}/reconcile`)
  assert.deepEqual(JSON.parse(sent.at(-1).body).role_names, { AB23: '张三' })
  await page.close()
})

test('cast binding from a JSON text: best role first in the picker, an unchanged name marks the row bound', async () => {
  const p = newProject(true)
  const cast = [
    { name: 'Actor One', character: '张三', profile_path: '/one.png', still_path: '' },
    { name: 'Actor Two', character: '', profile_path: '/two.png', still_path: '' },
  ]
  const app = await openProject(p, 'Scene List Detail', { cast_list: JSON.stringify(cast) })
  const { page } = app
  await openCharacterTab(page)
  await page.click('[data-bind-open]')
  await page.waitForSelector('[data-bind-results]', { timeout: WORK_MS })
  const bind = app.calls.find((c) => c.name === 'BindRolesToCast')
  // entries without a character stay home
  assert.deepEqual(JSON.parse(bind.args[2]).map((c) => c.name), ['Actor One'])
  const rows = await page.$$('[data-bind-row]')
  assert.equal(rows.length, 1)
  await page.screenshot({ path: screenshotPath('role-binding-results.png') })
  await page.click('[data-bind-row="0"] [data-bind-pick]')
  await page.waitForSelector('[data-bind-picker]')
  const bestId = Number(JSON.parse(await world.harness.call('BindRolesToCast', p.dir, p.code, bind.args[2])).results[0].bestRoleID)
  assert.equal(Number(await page.getAttribute('[data-bind-picker] [data-bind-role]', 'data-bind-role')), bestId)
  await page.fill('[data-bind-search]', '1')
  await page.click('[data-bind-picker] [data-bind-role="1"]')
  await page.waitForSelector('[data-bind-row="0"][data-bound="1"]')
  assert.match(await page.textContent('[data-bind-row="0"] [data-bind-state]'), /✓ 已绑定：张三/)
  assert.equal((await page.getAttribute('[data-banner]', 'data-kind')), 'success')
  await page.close()
})

test('the picker grabs at its time plus 2 s, hands back the crop without a film, and sends one select for two quick picks', async () => {
  const p = newProject(true)
  const film = join(FIXTURE, 'moving.mp4')
  const app = await openProject(p, 'Asset Library', { file_info: { video_path: film } })
  const { page } = app
  await page.evaluate(() => {
    window.__picks = []
  })
  await page.click('[data-screen="Asset Library"] button:has-text("选择人脸图")')
  await page.waitForSelector('[data-fis-face]')
  await page.hover('[data-fis-face="frame_00-01-03.000_person_0.jpg"]')
  await page.waitForSelector('[data-fis-preview]')
  await page.screenshot({ path: screenshotPath('role-face-picker.png') })
  await page.click('[data-fis-face="frame_00-00-58.500_person_0.jpg"]')
  await page.click('[data-fis-face="frame_23-59-59.000_person_0.jpg"]')
  await page.waitForSelector('[data-face-image-selector]', { state: 'detached', timeout: 10000 })
  const grabs = app.calls.filter((c) => c.name === 'ExtractVideoFrame').map((c) => c.args)
  assert.deepEqual(grabs, [
    [film, '00:01:00.500'],
    [film, '00:00:01.000'],
  ])
  const shown = await page.getAttribute('[data-screen="Asset Library"] img[data-cover-reference]', 'src')
  const second = await world.harness.call('ExtractVideoFrame', film, '00:00:01.000')
  assert.equal(shown, second)
  await page.close()

  const q = newProject(true)
  const bare = await openProject(q, 'Asset Library', {})
  await bare.page.click('[data-screen="Asset Library"] button:has-text("选择人脸图")')
  await bare.page.waitForSelector('[data-fis-face]')
  await bare.page.click('[data-fis-face="frame_00-00-58.500_person_0.jpg"]')
  await bare.page.waitForSelector('[data-face-image-selector]', { state: 'detached' })
  assert.ok(!bare.names().includes('ExtractVideoFrame'))
  assert.match(await bare.page.getAttribute('[data-screen="Asset Library"] img[data-cover-reference]', 'src'), /^data:image\/jpeg;base64,/)
  await bare.page.close()
})
