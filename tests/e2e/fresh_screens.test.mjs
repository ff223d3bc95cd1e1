// The workspace keeps its seven screens alive while another tab is shown, so each must show what
// the others changed meanwhile. In Chromium against the real native core and the fake back end:
// the role tab after the pipeline's role step, its naming and the reconcile (no "刷新" pressed),
// the role tab and its profile shots read again when the tab is chosen, the export screen's
// records and dialogue lines, the cover screen's cover and film, and the top bar after a rename.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { cpSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { WORK_MS, eventually, filmShown, localFetch, screenshotPath, startWorld, workspaceSettings } from './support.mjs'

const FIXTURE = process.env.QUIMBREL_ROLE_SCREENS
const FILMS = process.env.QUIMBREL_ROLE_FILMS
const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const DETAIL = '/desktop/project/detail'
const LIST = '/desktop/project/list'
const ANCHOR = '/desktop/image/anchor-characters'
const A = '/desktop/video/analysis'
const SCENE_TAB = '[data-screen="Scene List Detail"]'

let world
let projectNo = 0

before(async () => {
  world = await startWorld({
    binFiles: { 'arcface.onnx': process.env.QUIMBREL_FACE_MODEL, 'libonnxruntime.so.1': process.env.QUIMBREL_ORT_LIBRARY },
    chooseFiles: true,
    // time to script the naming answer once the grouped roles' codes are known
    delays: { AnchorRoleNames: 3000 },
  })
})

after(async () => {
  await world?.stop()
})

// A fresh project folder: the prepared one (three roles, garbage, crops named by film time) or an
// empty one.
function newProject(prepared) {
  const code = `FS${++projectNo}`
  const dir = join(world.harness.appDir, 'projects', code)
  if (prepared) cpSync(join(FIXTURE, 'project'), dir, { recursive: true })
  else mkdirSync(dir, { recursive: true })
  return { code, dir, id: 800 + projectNo }
}

// The workspace of `p` restored on `tab`; the back end's project record is `project`.
async function openProject(p, tab, project = {}, beforeOpen = async () => {}) {
  await world.prepare({ user: USER, settings: workspaceSettings({ id: p.id, code: p.code, dir: p.dir, label: '新鲜度', tab }) })
  await world.fake.ok('GET', DETAIL, { project: { project_id: p.code, project_name: '新鲜度', ...project } }, { query: { project_id: String(p.id) } })
  await world.fake.ok('GET', LIST, { list: [] })
  await beforeOpen()
  return world.open()
}

const roles = async (p) => JSON.parse(await world.harness.call('GetRoles', p.dir)).roles ?? []
// The role tab's cards as [id, name in its field], read whether the tab is shown or not.
const cards = (page) =>
  page.$$eval(`${SCENE_TAB} [data-role-card]`, (els) => els.map((e) => [Number(e.dataset.roleCard), e.querySelector('[data-role-name-input]').value]))
const stored = async (p) => (await roles(p)).map((r) => [r.id, r.name ?? ''])
const squeezed = (s) => (s ?? '').replace(/\s+/g, '')

test('the role step, its naming and the reconcile reach the 人物 tab without 刷新', async () => {
  const p = newProject(false)
  const { page, names } = await openProject(p, 'Scene List Detail', { file_info: { video_path: join(FILMS, 'astronaut30.mp4') }, original_title: 'Space' }, async () => {
    await world.fake.ok('GET', `${A}/scenes`, { scenes: [] })
  })
  await page.waitForSelector(`${SCENE_TAB} [data-roles-empty]`)
  assert.equal(squeezed(await page.textContent('[data-roles-empty]')), '🛡️暂无角色数据，请先在项目主页执行「角色库提取」')

  await page.click('[data-tab="Project Home"]')
  await filmShown(page, 'astronaut30.mp4')
  await page.click('[data-role-step-action="start"]')
  const grouped = await eventually(async () => {
    const list = await roles(p).catch(() => [])
    return list.length ? list : null
  }, 'the grouped roles', WORK_MS)
  await world.fake.ok('POST', ANCHOR, { result: JSON.stringify(Object.fromEntries(grouped.map((r) => [r.roleCode, '宇航员']))) })
  // right after the grouping, while the naming is held back: the tab shows the stored roles
  await page.click('[data-tab="Scene List Detail"]')
  await eventually(async () => (await cards(page)).length === grouped.length, 'a card per grouped role')
  assert.deepEqual(await cards(page), await stored(p))
  // the naming ends while the tab is shown: its names arrive without a click
  await page.waitForFunction(() => document.querySelector('[data-role-step-badge]')?.textContent.trim() === '已完成', null, { timeout: WORK_MS })
  await eventually(async () => JSON.stringify(await cards(page)) === JSON.stringify(await stored(p)), 'the named roles shown', 30000)
  assert.ok((await cards(page)).some(([, n]) => n === '宇航员'), JSON.stringify(await cards(page)))
  await page.screenshot({ path: screenshotPath('fresh-roles-after-naming.png') })

  // the reconcile on the pipeline renames the role with most faces; the hidden tab follows
  const most = [...(await roles(p))].sort((a, b) => b.faceCount - a.faceCount)[0]
  await world.fake.script({ method: 'POST', path: `${A}/reconcileRoleCharacter`, data: { name: '王五', accuracy: 90 }, once: true })
  await page.click('[data-tab="Project Home"]')
  if (!(await page.isVisible('[data-reconcile-run]'))) await page.click('[data-step="视频识别"] [data-rec-panel-toggle]')
  await page.click('[data-reconcile-run]')
  await eventually(async () => (await page.textContent('[data-reconcile-result]'))?.startsWith('人物对账完成'), 'the reconcile', 30000)
  await eventually(async () => (await cards(page)).find(([id]) => id === most.id)?.[1] === '王五', 'the reconciled name on the hidden tab')
  await page.click('[data-tab="Scene List Detail"]')
  assert.deepEqual(await cards(page), await stored(p))
  assert.ok(!(await page.$('[data-roles-empty]')))
  // nobody pressed 刷新: every read of the roles came from the changes themselves
  assert.ok(names().filter((n) => n === 'GetRoles').length >= 4)
  await page.close()
})

test('choosing 识别结果 reads the roles again, and a profile asks for its shots again', async () => {
  const p = newProject(true)
  const { page } = await openProject(p, 'Scene List Detail', {}, async () => {
    await world.fake.ok('GET', `${A}/storyboardList`, { shots: [] })
  })
  await page.waitForSelector(`${SCENE_TAB} [data-role-card="1"]`)
  await page.click('[data-role-card="1"] [data-role-header]')
  await page.click('[data-profile-tab="shots"]')
  await page.waitForSelector('[data-profile-no-shots]')
  await page.click('[data-profile] .x')

  // meanwhile elsewhere: a name stored behind the screen's back and an analysis that made shots
  await page.click('[data-tab="Project Home"]')
  const list = await roles(p)
  await world.harness.call('SaveRoles', p.dir, JSON.stringify(list.map((r) => (r.id === 2 ? { ...r, name: '赵六' } : r))))
  await world.fake.ok('GET', `${A}/storyboardList`, {
    shots: [{ shot_id: 'S1', start_time: '00:00:01', end_time: '00:00:03', visual_description: 'AB23 走进房间' }],
  })
  await page.click('[data-tab="Scene List Detail"]')
  await eventually(async () => (await cards(page)).find(([id]) => id === 2)?.[1] === '赵六', 'the name stored elsewhere')
  await page.click('[data-role-card="1"] [data-role-header]')
  await page.click('[data-profile-tab="shots"]')
  await page.waitForSelector('[data-profile-shot]')
  assert.deepEqual(await page.$$eval('[data-profile-shot] .sid', (els) => els.map((e) => e.textContent)), ['S1'])
  await page.close()
})

test('a name given on 人物 reaches the open scene detail on 场景 beside it', async () => {
  const p = newProject(true)
  const role = (await roles(p)).find((r) => r.id === 1)
  const { page } = await openProject(p, 'Scene List Detail', {}, async () => {
    await world.fake.ok('GET', `${A}/segments`, { segments: [{ index: 0, start_time: '00:00:00.000', end_time: '00:00:04.000' }] })
    await world.fake.ok('GET', `${A}/scenes`, {
      scenes: [{ scene_id: 1, scene_index: 1, segmentIndex: 0, localSceneIndex: 0, start_time: '00:00:00.000', end_time: '00:00:02.000', visual_description: `${role.roleCode}走进房间` }],
    })
  })
  const plot = () => page.$eval('[data-plot]', (e) => e.value)
  await eventually(async () => (await page.textContent('[data-scene-count]')) === '1', 'the scene loaded')
  await page.click('[data-tab-key="scene"]')
  await page.click('[data-segment="0"] [data-scene-row]')
  await eventually(async () => (await plot()) === `(${role.name})走进房间`, 'the scene detail')

  const input = `${SCENE_TAB} [data-role-card="1"] [data-role-name-input]`
  await page.click('[data-tab-key="character"]')
  await page.fill(input, '孙七')
  await page.press(input, 'Enter')
  await eventually(async () => (await stored(p)).find(([id]) => id === 1)?.[1] === '孙七', 'the stored name')
  await page.click('[data-tab-key="scene"]')
  await eventually(async () => (await plot()) === '(孙七)走进房间', 'the new name in the open detail')
  await page.close()
})

test('after a film is imported again on the project home, the scene list plays the new one', async () => {
  const p = newProject(false)
  const [first, second] = [join(FIXTURE, 'gray.mp4'), join(FIXTURE, 'moving.mp4')]
  const { page } = await openProject(p, 'Scene List Detail', {}, async () => {
    await world.fake.ok('GET', '/desktop/project/setting', { value: first })
    await world.fake.ok('GET', `${A}/segments`, { segments: [{ index: 0, start_time: '00:00:00.000', end_time: '00:00:04.000' }] })
    await world.fake.ok('GET', `${A}/scenes`, {
      scenes: [{ scene_id: 1, scene_index: 1, segmentIndex: 0, localSceneIndex: 0, start_time: '00:00:00.000', end_time: '00:00:02.000', plot: '门口' }],
    })
  })
  // the address the player gets for the scene
  const played = async () => {
    await page.dblclick(`${SCENE_TAB} [data-segment="0"] [data-scene-row]`)
    await page.waitForSelector('[data-scene-video]')
    const src = await page.getAttribute('[data-scene-video]', 'src')
    await page.click('[data-scene-player] header button')
    await page.waitForSelector('[data-scene-player]', { state: 'detached' })
    return src
  }
  // the first segment opens by itself once the scenes are in
  await eventually(async () => (await page.textContent('[data-scene-count]')) === '1', 'the scene loaded')
  await page.click('[data-tab-key="scene"]')
  await page.waitForSelector('[data-segment="0"] [data-scene-row]')
  assert.equal(await played(), await world.harness.call('GetOriginalVideoURL', first))

  // what the import stores: the project setting "video_path"
  await page.click('[data-tab="Project Home"]')
  await world.fake.ok('GET', '/desktop/project/setting', { value: second })
  await page.click('[data-tab="Scene List Detail"]')
  const wanted = await world.harness.call('GetOriginalVideoURL', second)
  await eventually(async () => (await played()) === wanted, 'the new film played')
  await page.close()
})

// A 6-second film with sound and a 1.5-second narration in the project's audio folder.
function exportFixtures(dir) {
  const ffmpeg = (...args) => execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args])
  const film = join(dir, 'film.mp4')
  mkdirSync(join(dir, 'audio'), { recursive: true })
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100', '-t', '6', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', film)
  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=660:sample_rate=44100', '-t', '1.5', '-c:a', 'libmp3lame', join(dir, 'audio', 'n1.mp3'))
  return film
}

async function waitDialog(page, text) {
  await page.waitForFunction((t) => document.querySelector('.app-dialog-message')?.textContent?.includes(t), text, { timeout: WORK_MS })
  await page.click('.app-dialog-btn.confirm')
}

test('opened from its card, the export screen lists its own records and exports the dialogue lines the analysis made later', async () => {
  const p = newProject(false)
  const film = exportFixtures(p.dir)
  await world.prepare({ user: USER })
  await world.fake.ok('GET', LIST, { list: [{ id: p.id, project_name: '导出新鲜度', project_type: 'movie' }] })
  await world.fake.ok('GET', DETAIL, { project: { project_id: p.code, project_name: '导出新鲜度' } }, { query: { project_id: String(p.id) } })
  await world.fake.ok('GET', '/desktop/project/setting', { value: film })
  await world.fake.ok('GET', `${A}/scenes`, { scenes: [] })
  await localFetch(`${world.fake.url}/__control/chapters`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      project_code: p.code,
      chapters: [{ chapter_index: 0, title: '一', script: JSON.stringify([{ clip_id: 'c1', shot_id: 'S1', text: '雨夜里他推开门。', audio: 'n1.mp3', start: '00:00:00.000', end: '00:00:02.000' }]) }],
    }),
  })
  const { page, calls } = await world.open({ waitFor: '[data-strip][data-loaded]' })
  const record = (id, filePath) => ({ id, fileName: filePath.split('/').pop(), filePath, createdAt: '2026-01-02 03:04:05', duration: '0:06' })
  const own = record('1_aaaa', '/films/own-export.mp4')
  await page.evaluate(
    ([code, mine, other]) => {
      localStorage.setItem('export_records:' + code, JSON.stringify([mine]))
      localStorage.setItem('export_records:default', JSON.stringify([other]))
    },
    [p.code, own, record('2_bbbb', '/films/someone-else.mp4')],
  )
  await page.waitForSelector(`[data-project-card][data-project-id="${p.id}"]`)
  await page.dblclick(`[data-project-card][data-project-id="${p.id}"]`)
  await page.waitForSelector('[data-workspace]')
  await page.click('[data-tab="Export & Share"]')
  await page.waitForFunction(() => document.querySelector('[data-export-rows]')?.textContent?.includes('1 条'))
  assert.deepEqual(await page.$$eval('[data-export-record-name]', (els) => els.map((e) => e.textContent)), ['own-export.mp4'])

  // the analysis made the dialogue lines after the screen first read them
  await page.click('[data-tab="Project Home"]')
  await world.fake.ok('GET', `${A}/scenes`, { scenes: [{ subtitles: [{ appear_time: '00:00:01.000', content: '谁？' }] }] })
  await page.click('[data-tab="Export & Share"]')
  await eventually(async () => (await page.$eval('[data-export-film]', (e) => e.textContent)) === 'film.mp4', 'the film')
  const out = join(world.harness.appDir, 'out', `${p.code}.mp4`)
  world.harness.chooseFiles([out])
  await page.click('[data-export-choose]')
  await page.waitForFunction((o) => document.querySelector('[data-export-output]')?.textContent === o, out)
  await page.click('[data-export-start]')
  await waitDialog(page, '导出完成！')
  const req = JSON.parse(calls.find((c) => c.name === 'ExportClipVideo').args[0])
  assert.deepEqual(req.shots[0].dialogues, [{ appearSec: 1, content: '谁？' }])
  const kept = await page.evaluate((code) => JSON.parse(localStorage.getItem('export_records:' + code)), p.code)
  assert.deepEqual(kept.map((r) => r.filePath), [out, own.filePath])
  await page.close()
})

test('the cover screen shows the cover set in 项目设置 and grabs from the film imported later', async () => {
  const p = newProject(true)
  const film = join(FIXTURE, 'moving.mp4')
  const { page, calls } = await openProject(p, 'Asset Library')
  await page.waitForSelector('[data-cover-page]')
  assert.equal(await page.textContent('[data-cover-preview-title]'), '封面预览')

  const put = await localFetch(`${world.fake.url}/oss/fresh-cover.png`, { method: 'PUT', body: Buffer.from('png') })
  assert.equal(put.status, 200)
  const cover = `${world.fake.url}/oss/fresh-cover.png`
  await world.fake.ok('GET', DETAIL, { project: { project_id: p.code, project_name: '新鲜度', cover_image: cover, file_info: { video_path: film } } }, { query: { project_id: String(p.id) } })
  await page.click('[data-tab="Project Details"]')
  await page.click('[data-tab="Asset Library"]')
  await page.waitForFunction(() => document.querySelector('[data-cover-preview-title]')?.textContent === '当前封面')
  assert.equal(await page.getAttribute('[data-cover-preview]', 'src'), cover)
  await page.click('[data-screen="Asset Library"] button:has-text("选择人脸图")')
  await page.waitForSelector('[data-fis-face]')
  await page.click('[data-fis-face="frame_00-00-58.500_person_0.jpg"]')
  await page.waitForSelector('[data-face-image-selector]', { state: 'detached', timeout: 20000 })
  assert.deepEqual(calls.filter((c) => c.name === 'ExtractVideoFrame').map((c) => c.args), [[film, '00:01:00.500']])
  await page.close()
})

test('a rename in 项目设置 reaches the top bar at once, and the home stage and the next opening', async () => {
  const p = newProject(false)
  await world.prepare({ user: USER })
  const listed = (name) => world.fake.ok('GET', LIST, { list: [{ id: p.id, project_name: name, project_type: 'movie' }] })
  await listed('旧片名')
  await world.fake.ok('GET', DETAIL, { project: { project_id: p.code, project_name: '旧片名', original_title: 'Old Film' } }, { query: { project_id: String(p.id) } })
  await world.fake.ok('POST', '/desktop/project/update', null)
  const { page } = await world.open({ waitFor: '[data-strip][data-loaded]' })
  await page.dblclick(`[data-project-card][data-project-id="${p.id}"]`)
  await page.waitForSelector('[data-workspace]')
  assert.equal(await page.textContent('.bar-project'), '旧片名 工作区')

  await page.click('[data-tab="Project Details"]')
  // the tab's own load landed too (the one at the workspace's opening may answer first)
  await page.waitForFunction(() => document.querySelector('[data-field="movieTitle"]')?.value === 'Old Film' && !document.querySelector('[data-details-loading]'))
  await page.fill('[data-field="projectName"]', '新片名')
  await page.click('[data-save]')
  await page.waitForFunction(() => document.querySelector('[data-status]')?.textContent === '✓ 保存成功')
  assert.equal(await page.textContent('.bar-project'), '新片名 工作区')
  const sent = (await world.fake.requests('/desktop/project/update')).map((r) => JSON.parse(r.body))
  assert.equal(sent.at(-1).project_name, '新片名')
  await page.screenshot({ path: screenshotPath('fresh-renamed-top-bar.png') })

  // the back end now lists the new name; the stage and the next opening show it too
  await listed('新片名')
  await page.click('[data-ws-back]')
  await page.waitForSelector('[data-home]')
  await page.waitForFunction(() => document.querySelector('[data-stage-kicker] .stage-name')?.textContent === '新片名')
  await page.click('[data-enter-project]')
  await page.waitForSelector('[data-workspace]')
  assert.equal(await page.textContent('.bar-project'), '新片名 工作区')
  await page.close()
})
