// The pipeline and scene list screens in Chromium against the real native core and the fake back
// end: the film import with its subtitle settings, the scene list's groups, detail, saves and
// deletion, the re-analysis of a segment and its fallback, and the mosaic editor's boxes. The
// re-analyses cut a generated film with the real ffmpeg and send the clips to the fake back end's
// analyze route, whose answers each case scripts per segment.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import { WORK_MS, eventually, localFetch, screenshotPath, settled, startWorld, workspaceSettings } from './support.mjs'

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const CODE = 'PL 1&x'
const PROJECT_ID = 601
const A = '/desktop/video/analysis'
const here = dirname(fileURLToPath(import.meta.url))

let world
let films
let letterbox
// letterbox.mp4's picture (320 x 240, bars of 44 rows), 1,250 s at 1 fps: long enough for the
// scenes at 10 and 20 minutes that the re-analyses cut from it.
let longLetterbox

// Answers of the analyze route for one segment of CODE, in the order its clips arrive.
async function scriptAnalyses(segment, answers) {
  const res = await localFetch(`${world.fake.url}/__control/analysis`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ analyze: answers.map((a) => ({ project: CODE, segment, ...a })) }),
  })
  assert.equal(res.status, 200)
}
// The analysis of one clip, its times counting from the clip's start.
const analysed = (scenes) => ({ analysis: JSON.stringify({ scenes }) })
const rejected = (error) => ({ events: [`event: error\ndata: ${JSON.stringify({ error })}\n\n`] })
const REJECTION = 'DataInspectionFailed: 内容安全'

before(async () => {
  films = mkdtempSync(join(tmpdir(), 'quimbrel-pipeline-films-'))
  execFileSync('sh', [join(here, '..', 'fixtures', 'make-media-fixtures.sh'), films], { stdio: 'ignore' })
  letterbox = join(films, 'letterbox.mp4')
  longLetterbox = join(films, 'letterbox-long.mp4')
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=gray:s=320x152:r=1:d=1250', '-vf', 'pad=320:240:0:44:black', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', longLetterbox])
  world = await startWorld({ chooseFiles: true })
})

after(async () => {
  await world?.stop()
  if (films) rmSync(films, { recursive: true, force: true })
})

const projectDir = () => join(world.harness.appDir, 'projects', 'PL1')

async function openTab(tab, { fileInfo = null, code = CODE } = {}) {
  await world.prepare({
    user: USER,
    settings: workspaceSettings({ id: PROJECT_ID, code, dir: projectDir(), label: '雨夜', tab }),
  })
  mkdirSync(projectDir(), { recursive: true })
  const project = { id: PROJECT_ID, project_id: code, project_name: '雨夜', project_type: 'movie' }
  if (fileInfo) project.file_info = JSON.stringify(fileInfo)
  await world.fake.ok('GET', '/desktop/project/detail', { project })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('POST', '/desktop/project/update', null)
  await world.fake.ok('POST', '/desktop/project/setting', null)
  await world.fake.ok('GET', '/desktop/project/setting', { value: fileInfo ? fileInfo.path : '' })
}

const bodies = async (method, path) => (await world.fake.requests(path)).filter((r) => r.method === method).map((r) => JSON.parse(r.body || 'null'))
const confirmDialog = (page) => page.click('.app-dialog-btn.confirm')
// Answers the dialog that shows this text (a closing one may still be on screen).
async function answerDialog(page, text) {
  await page.waitForSelector(`.app-dialog-card:has(.app-dialog-message:has-text("${text}")) .app-dialog-btn.confirm`)
  await page.click(`.app-dialog-card:has(.app-dialog-message:has-text("${text}")) .app-dialog-btn.confirm`)
  await page.waitForSelector('.app-dialog-overlay', { state: 'detached' })
}
const debugLog = (page) => page.evaluate(() => window.__quimbrelServices.debugLog())

test('a film import stores its facts, the bar settings and the video_path setting, then reloads the screens', async () => {
  await openTab('Project Home')
  world.harness.chooseFiles([letterbox])
  const app = await world.open({ waitFor: '[data-import-film]' })
  const detailsBefore = (await world.fake.requests('/desktop/project/detail')).length
  await app.page.click('[data-import-film]')
  await eventually(async () => (await bodies('POST', '/desktop/project/setting')).some((b) => b.value === letterbox), 'the video_path setting')
  const updates = await bodies('POST', '/desktop/project/update')
  const info = JSON.parse(updates.find((u) => u.file_info).file_info)
  assert.deepEqual([info.path, info.video_path, info.original_name, info.black_bar_top, info.black_bar_bottom, info.raw_height], [letterbox, letterbox, 'letterbox.mp4', 44, 44, 240])
  assert.deepEqual(updates.find((u) => 'subtitle_mask_height' in u), {
    project_id: PROJECT_ID,
    subtitle_mask_height: 18,
    subtitle_mask_auto: 1,
    subtitle_mode: 'black_bar',
    video_zoom_extra: 58,
    subtitle_bottom_offset_black: 9,
    subtitle_bottom_offset_zoom: 3,
  })
  const setting = (await bodies('POST', '/desktop/project/setting')).find((b) => b.value === letterbox)
  assert.deepEqual(setting, { project_code: CODE, key: 'video_path', value: letterbox })
  // the screen's own reload and the details form's share one read of the record after the import
  await eventually(async () => (await world.fake.requests('/desktop/project/detail')).length >= detailsBefore + 1, 'the reloads')
  await eventually(async () => {
    const log = await debugLog(app.page)
    return ['已通知智能剪辑页面 reloadVideoPath', '已通知导出页面 reloadVideoPath'].every((l) => log.includes(l))
  }, 'the script and export screens told')
  await app.page.screenshot({ path: screenshotPath('pipeline.png'), fullPage: true })

  // a cancelled dialog sends nothing
  const projectRequests = async () => (await world.fake.requests()).filter((r) => r.path.startsWith('/desktop/project/')).length
  const sent = await projectRequests()
  world.harness.chooseFiles(null)
  await app.page.click('[data-import-again], [data-import-film]')
  await eventually(async () => (await debugLog(app.page)).includes('用户取消了视频文件选择'), 'the cancel')
  assert.equal(await projectRequests(), sent)
  await app.page.close()
})

// Segments 0..2; segment 2 is rejected with five scenes without plots.
async function seedList() {
  const seg = (i) => ({ index: i, start_time: `00:${String(i * 10).padStart(2, '0')}:00.000`, end_time: `00:${String(i * 10 + 10).padStart(2, '0')}:00.000` })
  await world.fake.ok('GET', `${A}/segments`, { segments: [seg(0), seg(1), seg(2)] })
  const save = (i, scenes) =>
    localFetch(`${world.fake.url}${A}/save`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ project_code: CODE, segment_id: i, segment_index: i, result: { scenes } }),
    })
  const scene0 = [
    { scene_id: 1, scene_index: 1, start_time: '00:00:00.000', end_time: '00:00:04.000', visual_description: 'AB12走进雨夜', subtitles: [{ appear_time: '00:00:01.000', content: '下雨了' }], storyboard: [{ start_time: '00:00:00.000', end_time: '00:00:02.000', visual_description: '门口' }] },
    { scene_id: 2, scene_index: 2, start_time: '00:00:04.000', end_time: '00:00:08.000', visual_description: '第二场' },
  ]
  await save(0, scene0)
  await save(1, [{ scene_id: 3, scene_index: 3, start_time: '00:10:00.000', end_time: '00:10:30.000', visual_description: '第一段' }])
  await localFetch(`${world.fake.url}${A}/saveViolation`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ project_code: CODE, segment_id: 2, segment_index: 2, error_message: '台词前文' }),
  })
  const flat = [
    ...scene0.map((s, i) => ({ ...s, segmentIndex: 0, localSceneIndex: i, plot: s.visual_description })),
    { scene_id: 3, scene_index: 3, segmentIndex: 1, localSceneIndex: 0, start_time: '00:10:00.000', end_time: '00:10:30.000', plot: '第一段' },
    ...[0, 1, 2, 3, 4].map((i) => ({ scene_id: 10 + i, scene_index: 10 + i, segmentIndex: 2, localSceneIndex: i, start_time: `00:20:0${i * 2}.000`, end_time: `00:20:0${i * 2 + 2}.000`, plot: '' })),
  ]
  await world.fake.ok('GET', `${A}/scenes`, { scenes: flat })
}

test('the scene list groups, shows a detail with shots, saves both bodies, deletes only the last segment and plays a scene', async () => {
  await openTab('Scene List Detail', { fileInfo: { path: letterbox } })
  await world.harness.call('SaveRoles', projectDir(), JSON.stringify([{ id: 1, name: '李雷', roleCode: 'AB12' }]))
  await seedList()
  const app = await world.open({ waitFor: '[data-scene-list]' })
  await eventually(async () => (await app.page.textContent('[data-scene-count]')) === '8', 'the scenes loaded')
  await app.page.click('[data-tab-key="scene"]')
  await app.page.waitForSelector('[data-segment-card]')
  assert.deepEqual(await app.page.$$eval('[data-segment-card] strong', (els) => els.map((e) => e.textContent)), ['段落 1', '段落 2', '段落 3'])
  // the first card opened by itself
  await app.page.waitForSelector('[data-segment="0"] [data-scene-row]')
  await app.page.screenshot({ path: screenshotPath('pipeline-open-segment.png') })
  await app.page.click('[data-segment="0"] [data-scene-row]')
  await app.page.waitForSelector('[data-shot]')
  assert.equal(await app.page.inputValue('[data-plot]'), '(李雷)走进雨夜')
  assert.match(await app.page.textContent('[data-scene-detail]'), /下雨了/)
  await app.page.screenshot({ path: screenshotPath('pipeline-scene-detail.png') })
  await app.page.click('[data-plot]')
  await app.page.fill('[data-plot]', 'AB12冲进雨夜')
  await app.page.click('[data-save-scene]')
  await eventually(async () => (await bodies('POST', `${A}/updateStoryboardShots`)).length > 0, 'the shot save')
  const scene = (await bodies('POST', `${A}/updateScene`)).at(-1)
  assert.deepEqual(scene, { project_code: CODE, segment_id: 0, scene_id: 1, visual_description: 'AB12冲进雨夜' })
  assert.equal((await bodies('POST', `${A}/updateStoryboardShots`)).at(-1).shots[0].visual_description, '门口')

  // only the last segment may go
  await app.page.click('[data-segment-card] >> nth=1')
  await app.page.waitForSelector('[data-info-panel]')
  assert.equal(await app.page.$('[data-delete-segment]'), null)
  await app.page.click('[data-segment-card] >> nth=2')
  await app.page.click('[data-delete-segment]')
  await confirmDialog(app.page)
  await eventually(async () => (await bodies('POST', `${A}/deleteSegment`)).length === 1, 'the deletion')
  assert.deepEqual((await bodies('POST', `${A}/deleteSegment`))[0], { project_code: CODE, segment_id: 2, segment_index: 2 })
  await answerDialog(app.page, '已删除段落 3 及其所有场景')

  // a double click plays the scene from its start
  await app.page.click('[data-segment-card] >> nth=0')
  await app.page.dblclick('[data-segment="0"] [data-scene-row] >> nth=1')
  await app.page.waitForSelector('[data-scene-video]')
  assert.equal(await app.page.textContent('[data-scene-range]'), '0:04 → 0:08')
  await eventually(() => app.page.$eval('[data-scene-video]', (v) => v.currentTime >= 4 && v.currentTime <= 8.05), 'playback inside the scene')
  await app.page.close()
})

test('at 1280 x 800 a scene row keeps its title on one line and its times whole on the next', async () => {
  await openTab('Scene List Detail', { fileInfo: { path: letterbox } })
  const clock = (s) => `01:${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}.000`
  const scenes = Array.from({ length: 12 }, (_, i) => ({ scene_id: 40 + i, scene_index: 40 + i, segmentIndex: 0, localSceneIndex: i, start_time: clock(i * 50), end_time: clock(i * 50 + 50), plot: `第${i + 1}场` }))
  await world.fake.ok('GET', `${A}/segments`, { segments: [{ index: 0, start_time: '01:00:00.000', end_time: '01:10:00.000' }] })
  await world.fake.ok('GET', `${A}/scenes`, { scenes })
  const app = await world.open({ waitFor: '[data-scene-list]' })
  // the scene tab opens the first card only once the list has loaded
  await eventually(async () => (await app.page.textContent('[data-scene-count]')) === '12', 'the scenes loaded')
  await app.page.click('[data-tab-key="scene"]')
  await eventually(async () => (await app.page.locator('[data-segment="0"] [data-scene-row]').count()) === 12, 'the twelve rows')
  await app.page.evaluate(() => document.fonts.ready)
  const rows = await app.page.$$eval('[data-segment="0"] [data-scene-row]', (els) =>
    els.map((row) => {
      const lines = (el) => {
        const range = document.createRange()
        range.selectNodeContents(el)
        return new Set([...range.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.top))).size
      }
      const title = row.querySelector('[data-scene-title]')
      const times = row.querySelector('[data-scene-times]')
      return {
        title: title.textContent,
        titleLines: lines(title),
        timesLines: lines(times),
        timesBelow: times.getBoundingClientRect().top >= title.getBoundingClientRect().bottom - 0.5,
        timesWhole: times.scrollWidth <= times.clientWidth,
        inside: row.scrollWidth <= row.clientWidth,
      }
    }),
  )
  const want = (title) => ({ title, titleLines: 1, timesLines: 1, timesBelow: true, timesWhole: true, inside: true })
  assert.deepEqual(rows, scenes.map((_, i) => want(`场景 ${i + 1}`)))
  assert.equal(await app.page.textContent('[data-segment="0"] [data-scene-row] >> nth=9 >> [data-scene-times]'), '01:07:30.000 - 01:08:20.000')
  await app.page.screenshot({ path: screenshotPath('pipeline-scene-rows.png') })
  await app.page.close()
})

test('segment 2 re-analysed from a fresh cut stores film times; the box editor and the mosaic re-analysis keep only still-violating boxes', async () => {
  await openTab('Scene List Detail', { fileInfo: { path: longLetterbox } })
  await seedList()
  // No piece file is left in the project, so segment 2 (10:00-20:00) is cut again from the film.
  await scriptAnalyses(1, [analysed([{ start_time: '00:00:05.000', end_time: '00:00:20.000', visual_description: '重识别的剧情', subtitles: [{ appear_time: '00:00:06.000', content: '你好' }], storyboard: [] }])])
  // Segment 3's five scenes, one clip each: the second and the fourth are still rejected.
  const sceneAnswer = analysed([{ start_time: '00:00:00.500', end_time: '00:00:01.500', visual_description: '打码后剧情' }])
  await scriptAnalyses(2, [sceneAnswer, rejected(REJECTION), sceneAnswer, rejected(REJECTION), sceneAnswer])
  const app = await world.open({ waitFor: '[data-scene-list]' })
  await app.page.click('[data-tab-key="scene"]')
  await app.page.click('[data-segment-card] >> nth=1')
  await app.page.click('[data-reanalyze]')
  await confirmDialog(app.page)
  await eventually(async () => (await bodies('POST', `${A}/save`)).length >= 3, 'the re-analysis save', WORK_MS)
  const saved = (await bodies('POST', `${A}/save`)).at(-1)
  assert.equal(saved.segment_index, 1)
  assert.deepEqual([saved.result.scenes[0].start_time, saved.result.scenes[0].subtitles[0].appear_time], ['00:10:05.000', '00:10:06.000'])
  // the clip analysed was the fresh cut of segment 2
  assert.deepEqual((await bodies('POST', '/desktop/video/oss-upload-token')).map((b) => b.segment_index), [1])
  assert.ok(app.names().includes('AnalyzeSegmentVideo'))

  // the rejected segment's first scene opens the editor; boxes on scenes 1 and 2 (local 0, 1)
  await app.page.click('[data-segment-card] >> nth=2')
  const rows = '[data-segment="2"] [data-scene-row]'
  for (const n of [0, 1]) {
    await app.page.click(`${rows} >> nth=${n}`)
    await app.page.waitForSelector('[data-mosaic-canvas]')
    await app.page.waitForFunction(() => document.querySelector('[data-mosaic-video]')?.videoWidth > 0)
    const box = await app.page.$eval('[data-mosaic-canvas]', (c) => {
      const r = c.getBoundingClientRect()
      const v = document.querySelector('[data-mosaic-video]')
      const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight)
      const w = v.videoWidth * scale
      const h = v.videoHeight * scale
      return { x: r.left + (r.width - w) / 2, y: r.top + (r.height - h) / 2, w, h, bars: r.width - w + r.height - h }
    })
    assert.ok(box.bars > 10, 'the picture does not fill the player')
    await app.page.mouse.move(box.x + 1, box.y + 1)
    await app.page.mouse.down()
    await app.page.mouse.move(box.x + box.w / 2, box.y + box.h / 2, { steps: 4 })
    await app.page.mouse.up()
    await app.page.waitForSelector('[data-mosaic-box]')
  }
  await app.page.screenshot({ path: screenshotPath('pipeline-mosaic-editor.png') })
  await app.page.click('[data-mosaic-reanalyze]')
  await app.page.waitForSelector('[data-progress-dialog]')
  await app.page.screenshot({ path: screenshotPath('pipeline-progress-dialog.png') })
  const call = await eventually(() => app.calls.find((c) => c.name === 'ApplyMosaicAndAnalyzeScenes'), 'the mosaic call')
  const regions = JSON.parse(call.args[4])
  assert.equal(regions.length, 2)
  for (const r of regions) {
    for (const k of ['x', 'y', 'w', 'h']) assert.ok(Math.abs(r[k] - (k === 'w' || k === 'h' ? 0.5 : 0)) < 0.01, `${k} ${r[k]}`)
  }
  assert.deepEqual(regions.map((r) => r.scene_local_index), [0, 1])
  const mosaicSaved = async () => (await bodies('POST', `${A}/save`)).find((b) => b.segment_index === 2 && b.violation === 1)
  const mosaicSave = await eventually(mosaicSaved, 'the mosaic save', WORK_MS)
  assert.equal(mosaicSave.segment_id, 2)
  // the three analysed scenes in film times between placeholders of the two still rejected
  assert.deepEqual(
    mosaicSave.result.scenes.map((s) => [s.scene_id ?? null, s.start_time, s.violation ?? null]),
    [[null, '00:20:00.500', null], [11, '00:20:02.000', 1], [null, '00:20:04.500', null], [13, '00:20:06.000', 1], [null, '00:20:08.500', null]],
  )
  assert.equal((await bodies('POST', `${A}/saveViolation`)).filter((b) => b.segment_index === 2 && b.error_message.includes(REJECTION)).length, 2)
  await answerDialog(app.page, '2 个场景仍命中违规')
  // scene 2 (local 1) still violates and keeps its box; scene 1's box is gone
  await eventually(async () => {
    const badges = await app.page.$$eval(`${rows}`, (els) => els.map((e) => e.querySelector('.badge')?.textContent ?? ''))
    return badges[0] === '' && badges[1] === '1码'
  }, 'only the still-violating box kept')
  await app.page.close()
})

test('a rejected whole-segment re-analysis records the violation, detects the scenes and saves the per-scene fallback with violation 1', async () => {
  await openTab('Scene List Detail', { fileInfo: { path: longLetterbox } })
  await seedList()
  // the whole segment, then its scenes 2 and 4 (local 1, 3), are rejected
  const sceneAnswer = analysed([{ start_time: '00:00:00.500', end_time: '00:00:01.500', visual_description: '兜底剧情' }])
  await scriptAnalyses(1, [rejected(REJECTION), rejected(REJECTION), sceneAnswer, rejected(REJECTION), sceneAnswer])
  const app = await world.open({ waitFor: '[data-scene-list]' })
  const page = app.page
  await eventually(async () => (await page.textContent('[data-scene-count]')) === '8', 'the scenes loaded')
  await page.click('[data-tab-key="scene"]')
  await page.click('[data-segment-card] >> nth=1')
  await page.click('[data-reanalyze]')
  await confirmDialog(page)
  // Once the fresh cut goes out the screens' own reads are long done: the fallback's read of the
  // scenes and then the mosaic operation's both find five scenes under segment 2 (index 1), the
  // first with its plot already.
  await eventually(async () => (await world.fake.requests('/desktop/video/analyze')).length === 1, 'the whole segment sent', WORK_MS)
  const five = [0, 1, 2, 3, 4].map((i) => ({ scene_id: 20 + i, scene_index: 20 + i, segmentIndex: 1, localSceneIndex: i, start_time: `00:10:0${i * 2}.000`, end_time: `00:10:0${i * 2 + 2}.000`, plot: i === 0 ? '已有剧情' : '' }))
  await world.fake.ok('GET', `${A}/scenes`, { scenes: five }, { once: true })
  await world.fake.ok('GET', `${A}/scenes`, { scenes: five }, { once: true })
  const fallbackSaved = async () => (await bodies('POST', `${A}/save`)).some((b) => b.segment_index === 1 && b.violation === 1)
  await eventually(fallbackSaved, 'the fallback save', WORK_MS)
  // recorded by the operation and by the screen, each with the back end's words
  const recorded = (await bodies('POST', `${A}/saveViolation`)).filter((b) => b.segment_index === 1)
  assert.ok(recorded.length >= 2)
  assert.ok(recorded.slice(0, 2).every((b) => b.error_message.includes(REJECTION)), JSON.stringify(recorded))
  assert.deepEqual(recorded[0].start_time, '00:10:00.000')
  assert.ok(app.names().includes('DetectScenesInSegment'))
  const seg1 = (await bodies('POST', `${A}/save`)).filter((b) => b.segment_index === 1)
  // the placeholders of the detected scenes (film times inside the segment), then the merged result
  const placeholders = seg1.at(-2).result.scenes
  assert.ok(placeholders.length > 0)
  assert.ok(placeholders.every((s, i) => s.scene_id === i + 1 && s.violation === 0 && s.keep_scene_id === 1 && s.visual_description === ''))
  assert.equal(placeholders[0].start_time, '00:10:00.000')
  assert.deepEqual(
    seg1.at(-1).result.scenes.map((s) => [s.scene_id ?? null, s.start_time, s.violation ?? null]),
    [[20, '00:10:00.000', 0], [21, '00:10:02.000', 1], [null, '00:10:04.500', null], [23, '00:10:06.000', 1], [null, '00:10:08.500', null]],
  )
  assert.equal(seg1.at(-1).result.scenes[0].visual_description, '已有剧情')
  await page.close()
})

test('a 1,250-second film is recognised in three pieces by the real run; a stop ends a stalled piece and pauses, a resume finishes and the scene list hears them', async () => {
  const film = join(films, 'long.mp4')
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=gray:s=64x36:r=1:d=1250', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', film])
  // a project of its own: none of the list's saves
  const RUN = 'RUN2'
  await openTab('Project Home', { fileInfo: { path: film, duration: '00:20:50' }, code: RUN })
  // The back end takes the second piece's first analysis and never answers: only the stop ends
  // that exchange. The stop waits for that very request (pieces run side by side), else the
  // resumed run would meet the stall instead.
  await localFetch(`${world.fake.url}/__control/analysis`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ analyze: [{ project: RUN, segment: 1, stall: true }] }),
  })
  const pieceTwoAsked = async () => (await bodies('POST', '/desktop/video/analyze')).filter((b) => b.object_key.startsWith(`analysis/${RUN}/1/`)).length
  const app = await world.open({ waitFor: '[data-rec-start]' })
  await app.page.click(settled('[data-rec-start]'))
  // the first pieces are cut, examined and sent first: real work, slow on a loaded machine
  await eventually(async () => (await pieceTwoAsked()) === 1, 'the second piece asked', WORK_MS)
  await app.page.click(settled('[data-rec-stop]'))
  await confirmDialog(app.page)
  await app.page.waitForSelector('[data-rec-resume]', { timeout: WORK_MS })
  assert.ok(app.names().includes('PauseChunkedAnalysis'))
  // 继续 has just taken 终止's place: the click waits out the row's settling
  await app.page.click(settled('[data-rec-resume]'))
  await app.page.waitForSelector('[data-step="视频识别"][data-step-status="done"]', { timeout: WORK_MS })
  assert.ok(app.names().includes('ResumeChunkedAnalysis'))
  assert.equal(await pieceTwoAsked(), 2)
  const saved = [...new Set((await bodies('POST', `${A}/save`)).map((b) => b.segment_index))].sort()
  assert.deepEqual(saved, [0, 1, 2])
  assert.match(await app.page.textContent('[data-task-log]'), /✓ 全部完成，共识别 \d+ 个场景/)
  assert.equal(await app.page.textContent('[data-rec-badge]'), '已完成')
  // the scene list heard the pieces: one card per analysed segment
  await app.page.click('[data-tab="Scene List Detail"]')
  await app.page.click('[data-tab-key="scene"]')
  await eventually(async () => (await app.page.$$('[data-segment-card]')).length === 3, 'three segment cards', 30000)
  await app.page.close()
})
