// A user's double click (two clicks at one point 50 ms apart) on each start button of the project
// home, in Chromium against the real native core and the fake back end: each job starts once
// (counted at the harness or the back end), its stop control opens no question, and the row shows
// the run that started. With them what the rows say when a job stops, fails or finds nothing: the
// recognition stopped at its position, a corrupt film's import, a film without faces, and the
// smart edit without a narration style.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { WORK_MS, clickTwice, eventually, filmShown, localFetch, screenshotPath, settled, startWorld, workspaceSettings } from './support.mjs'

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 500 }
const A = '/desktop/video/analysis'
const STYLE = { id: 2, name: '悬疑解说', is_default: 1, tts_engine: 'qwen', voice: '', speech_rate: 0 }

let world
let films
let projectNo = 0

before(async () => {
  films = mkdtempSync(join(tmpdir(), 'quimbrel-double-films-'))
  // the start calls answer late, so that the second click lands while the first is under way;
  // the probe long enough to show its stage
  world = await startWorld({ chooseFiles: true, delays: { StartChunkedAnalysis: 400, GetVideoMetadata: 2500 } })
})

after(async () => {
  await world?.stop()
  if (films) rmSync(films, { recursive: true, force: true })
})

// A grey film without faces, made once per name.
function makeFilm(name, seconds) {
  const film = join(films, name)
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=gray:s=64x36:r=1:d=${seconds}`, '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', film])
  return film
}

function newProject() {
  const code = `DS${++projectNo}`
  const dir = join(world.harness.appDir, 'projects', code)
  mkdirSync(dir, { recursive: true })
  return { code, dir, id: 900 + projectNo }
}

const control = async (path, body) => {
  const r = await localFetch(`${world.fake.url}/__control/${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
  assert.ok(r.ok, path)
}

// The project home of `p`; `project`: more of the back end's project record.
async function openHome(p, project = {}, { styles = [STYLE], beforeOpen = async () => {} } = {}) {
  await world.prepare({ user: USER, settings: workspaceSettings({ id: p.id, code: p.code, dir: p.dir, label: '双击', tab: 'Project Home' }) })
  await world.fake.ok('GET', '/desktop/project/detail', { project: { id: p.id, project_id: p.code, project_name: '双击', project_type: 'movie', ...project } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('POST', '/desktop/project/update', null)
  await world.fake.ok('POST', '/desktop/project/setting', null)
  await world.fake.ok('GET', '/desktop/style/list', { styles })
  await beforeOpen()
  const app = await world.open({ waitFor: '[data-role-step]' })
  await app.page.waitForSelector('[data-pipeline-syncing]', { state: 'detached' })
  return app
}

const fileInfo = (film, duration) => ({ file_info: JSON.stringify({ path: film, video_path: film, duration }) })
const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim())
const dialogShown = async (page) => (await page.$('.app-dialog-overlay')) !== null
// How many calls of `name` arrived at the harness so far.
async function callsOf(name) {
  return (await world.harness.calls())[name] ?? 0
}
async function answerDialog(page, message) {
  const sel = `.app-dialog-card:has(.app-dialog-message:has-text("${message}")) .app-dialog-btn.confirm`
  await page.waitForSelector(sel, { timeout: WORK_MS })
  await page.click(sel)
  await page.waitForSelector('.app-dialog-overlay', { state: 'detached' })
}

test('视频识别: a double-clicked 开始 starts one run and the row shows it; 终止 then shows where 继续 starts', async () => {
  const film = makeFilm('rec.mp4', 240)
  const p = newProject()
  // the piece's analysis answers late: the run is under way for a while
  const analysis = JSON.stringify({ scenes: [{ start_time: '00:00:00.000', end_time: '00:03:00.000', visual_description: '灰' }] })
  const { page, errors } = await openHome(p, fileInfo(film, '00:04:00'), {
    beforeOpen: () => control('analysis', { analyze: [{ project: p.code, segment: 0, analysis, replyDelayMs: 20000 }] }),
  })
  await filmShown(page, 'rec.mp4')
  const before = await callsOf('StartChunkedAnalysis')
  await clickTwice(page, page.locator('[data-rec-start]'))
  // the second click found the button waiting for the start's answer
  assert.equal(await page.isDisabled('[data-rec-starting]'), true)
  await page.waitForSelector('[data-rec-stop]')
  // the run reached its first piece's analysis: any second start would have been answered by now
  await page.waitForFunction(() => /正在(标注|识别)第 1 段/.test(document.querySelector('[data-rec-stage]')?.textContent ?? ''), null, { timeout: WORK_MS })
  assert.equal((await callsOf('StartChunkedAnalysis')) - before, 1)
  assert.equal(await dialogShown(page), false)
  assert.equal(await page.getAttribute('[data-step="视频识别"]', 'data-step-status'), 'active')
  assert.match(await text(page, '[data-rec-badge]'), /^\d+%$/)
  assert.equal(await page.$('[data-rec-line]'), null)
  await page.screenshot({ path: screenshotPath('double-rec-running.png') })

  // stopped before its only piece was committed: 继续 starts at 0, and the line and bar say so
  await page.click(settled('[data-rec-stop]'))
  await answerDialog(page, '确定要终止视频识别吗？')
  await page.waitForFunction(() => document.querySelector('[data-rec-badge]')?.textContent.trim() === '已暂停', null, { timeout: WORK_MS })
  assert.equal(await text(page, '[data-rec-line]'), '已处理到-00:00:00.000/00:04:00.000(0.0%)')
  assert.equal(await page.$eval('[data-step="视频识别"] .bar i', (e) => e.style.width), '0%')
  assert.ok(await page.$('[data-rec-resume]'))
  assert.deepEqual(errors, [])
  await page.close()
})

test('导入项目: a double-clicked 开始 picks once; a corrupt film fails on the import row only, a good one clears it', async () => {
  const p = newProject()
  const broken = join(films, 'broken.mp4')
  writeFileSync(broken, Buffer.concat([Buffer.from('\0\0\0\x18ftypmp42'), Buffer.alloc(4096, 7)]))
  const { page, errors } = await openHome(p)
  world.harness.chooseFiles([broken])
  const before = await callsOf('SelectVideoFile')
  await clickTwice(page, page.locator('[data-import-film]'))
  // the probe takes its time: its stage is shown meanwhile
  await page.waitForFunction(() => document.querySelector('[data-import-stage]')?.textContent === '正在解析视频信息（时长、画面黑边与字幕位置）…，请稍候')
  await answerDialog(page, '导入失败：无法读取该视频文件，文件可能已损坏、不完整或格式不受支持')
  assert.equal((await callsOf('SelectVideoFile')) - before, 1)
  assert.equal(await text(page, '[data-import-badge]'), '导入失败')
  assert.match(await text(page, '[data-import-error]'), /^导入失败：无法读取该视频文件，文件可能已损坏、不完整或格式不受支持/)
  assert.ok((await page.$eval('[data-import-detail]', (e) => e.textContent)).length > 0)
  // the recognition never ran and says nothing of this
  assert.equal(await text(page, '[data-rec-badge]'), '未开始')
  assert.equal(await page.$('[data-rec-line]'), null)
  await page.screenshot({ path: screenshotPath('double-import-failed.png') })

  const good = makeFilm('good.mp4', 20)
  // the back end holds what the import stores
  await world.fake.ok('GET', '/desktop/project/detail', { project: { id: p.id, project_id: p.code, project_name: '双击', project_type: 'movie', ...fileInfo(good, '00:00:20') } })
  world.harness.chooseFiles([good])
  await page.click('[data-import-film]')
  await filmShown(page, 'good.mp4')
  await page.waitForSelector('[data-import-overlay]', { state: 'detached' })
  assert.equal(await page.$('[data-import-error]'), null)
  assert.equal(await text(page, '[data-rec-badge]'), '未开始')
  assert.deepEqual(errors, [])
  await page.close()
})

test('角色库提取: a double-clicked 开始 and sub-step start once; a film without faces says so there and on 人物', async () => {
  const film = makeFilm('faceless.mp4', 20)
  const p = newProject()
  const { page, errors } = await openHome(p, fileInfo(film, '00:00:20'))
  await filmShown(page, 'faceless.mp4')
  const before = await callsOf('ExtractAndDetectRoleFrames')
  await clickTwice(page, page.locator('[data-role-step-action="start"]'))
  await answerDialog(page, '角色库提取已完成，但视频中未检测到人脸，未生成任何角色')
  assert.equal((await callsOf('ExtractAndDetectRoleFrames')) - before, 1)
  assert.equal(await text(page, '[data-role-step-badge]'), '未检测到人脸')
  assert.deepEqual(await page.$$eval('[data-role-step-action]', (els) => els.map((e) => e.dataset.roleStepAction)), ['rerun'])

  await page.click('[data-role-step-fold]')
  const clusters = await callsOf('ClusterRoleFaces')
  await clickTwice(page, page.locator('[data-role-substep-run="grouping"]'))
  // the grouping finds no faces to group and ends at once, its alert perhaps closed by the second
  // click on the backdrop; once the button takes clicks again, one call has arrived
  await eventually(async () => (await callsOf('ClusterRoleFaces')) > clusters, 'the grouping called', WORK_MS)
  await page.waitForFunction(() => !document.querySelector('[data-role-substep-run="grouping"]')?.disabled)
  await eventually(async () => {
    const ok = await page.$('.app-dialog-card:has(.app-dialog-message:has-text("人物聚类失败")) .app-dialog-btn.confirm')
    if (ok) await ok.click({ timeout: 1000 }).catch(() => {})
    return !(await dialogShown(page))
  }, 'the grouping alert answered')
  assert.equal((await callsOf('ClusterRoleFaces')) - clusters, 1)

  await page.click('[data-tab="Scene List Detail"]')
  await page.waitForFunction(() => document.querySelector('[data-roles-empty]')?.textContent.includes('影片中未检测到人脸，暂无角色数据（可在项目主页重跑「角色库提取」）'))
  assert.deepEqual(errors, [])
  await page.close()
})

test('生成剪辑脚本: a double-clicked 开始 asks for one script and opens no stop question', async () => {
  const p = newProject()
  const items = [{ shot_id: 'S1', text: '雨夜里他推门而入' }]
  // the stream comes slowly, so that the step runs under the second click and after it
  const frames = [{ ready: true }, ...JSON.stringify(items).match(/.{1,8}/g).map((delta) => ({ delta })), { done: true, model: 'fake' }]
  const { page, errors } = await openHome(p, fileInfo('/films/rain.mp4', '00:01:00'), {
    beforeOpen: async () => {
      await world.fake.ok('GET', `${A}/scenes`, { scenes: [{ scene_index: 1, plot: '他在雨夜推门而入', start_time: '00:00:00.000', end_time: '00:00:58.000' }] })
      await world.fake.ok('GET', `${A}/storyboardList`, { shots: [{ scene_index: 1, shot_id: 'S1', start_time: '00:00:01.000', end_time: '00:00:04.000' }] })
      await control('chapters', { project_code: p.code, chapters: [{ chapter_index: 0, title: '雨夜', summary: '雨夜里的一封信。', script: '' }] })
      await world.fake.stream('POST', '/desktop/chapter/generateScript', frames, { delayMs: 150 })
    },
  })
  await page.waitForFunction(() => document.querySelector('[data-step="视频识别"]')?.dataset.stepStatus === 'done')
  await clickTwice(page, page.locator('[data-script-step]'))
  await page.waitForSelector('[data-script-stop]')
  assert.equal(await dialogShown(page), false)
  assert.match(await text(page, '[data-script-badge]'), /^\d+%$/)
  await page.waitForFunction(() => document.querySelector('[data-step="生成剪辑脚本"]')?.dataset.stepStatus === 'done', null, { timeout: WORK_MS })
  assert.equal((await world.fake.requests('/desktop/chapter/generateScript')).length, 1)
  assert.equal(await dialogShown(page), false)
  assert.deepEqual(errors, [])
  await page.close()
})

test('智能剪辑 without a narration style says why in a dialog and asks for no voice', async () => {
  const p = newProject()
  const script = JSON.stringify([{ clip_id: 'c1', shot_id: 'S1', text: '雨夜里他推门而入', start: '00:00:01.000', end: '00:00:04.000' }])
  const { page, errors } = await openHome(p, fileInfo('/films/rain.mp4', '00:01:00'), {
    styles: [],
    beforeOpen: async () => {
      await world.fake.ok('GET', `${A}/scenes`, { scenes: [{ scene_index: 1, plot: '他在雨夜推门而入', start_time: '00:00:00.000', end_time: '00:00:58.000' }] })
      await control('chapters', { project_code: p.code, chapters: [{ chapter_index: 0, title: '雨夜', summary: '雨夜里的一封信。', script }] })
      await world.harness.call('SaveScriptVersion', p.dir, JSON.stringify([{ chapter_index: 0, title: '雨夜', script }]), '中文')
    },
  })
  await page.waitForFunction(() => document.querySelector('[data-step="生成剪辑脚本"]')?.dataset.stepStatus === 'done')
  await clickTwice(page, page.locator('[data-smart-step]'))
  await answerDialog(page, '未选择解说风格，无法配音：请先在「风格设置」中选择解说风格')
  assert.equal(await text(page, '[data-smart-badge]'), '未开始')
  assert.equal(await text(page, '[data-smart-error]'), '未选择解说风格，无法配音：请先在「风格设置」中选择解说风格')
  assert.equal((await world.fake.requests('/desktop/style/synthesize')).length, 0)
  assert.deepEqual(errors, [])
  await page.close()
})

test('一键创作: a double-clicked 开始 starts one run; its second click on 终止任务 asks nothing', async () => {
  const film = makeFilm('oneclick.mp4', 20)
  const p = newProject()
  const { page, errors } = await openHome(p, { ...fileInfo(film, '00:00:20'), style_id: 2, original_title: '雨夜' })
  await filmShown(page, 'oneclick.mp4')
  await page.click('[data-one-click]')
  await page.waitForSelector('[data-oneclick-dialog]')
  const before = await callsOf('ResetProjectWorkflow')
  const frames = await callsOf('ExtractAndDetectRoleFrames')
  await clickTwice(page, page.locator('[data-oneclick-start]'))
  await page.waitForSelector('[data-oneclick-stop]')
  // the run has cleared the project and begun its role step: a second run would have cleared it too
  await eventually(async () => (await callsOf('ExtractAndDetectRoleFrames')) > frames, 'the role step under way', WORK_MS)
  assert.equal((await callsOf('ResetProjectWorkflow')) - before, 1)
  assert.equal(await dialogShown(page), false)
  // a click this soon after the start still counts as the double click's: clicked until it asks
  const confirm = '.app-dialog-card .app-dialog-btn.confirm'
  await eventually(async () => {
    if (!(await page.$(confirm))) await page.click('[data-oneclick-stop]')
    return page.$(confirm)
  }, 'the stop question')
  // the run's question, then the recognition's when it had begun by then
  await eventually(async () => {
    if (await page.$(confirm)) await page.click(confirm).catch(() => {})
    return (await page.$('[data-oneclick-banner]')) && (await text(page, '[data-oneclick-banner]')) === '任务已终止'
  }, 'the stopped banner', WORK_MS)
  assert.equal((await callsOf('ResetProjectWorkflow')) - before, 1)
  assert.deepEqual(errors, [])
  await page.close()
})
