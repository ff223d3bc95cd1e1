// The one-click creation on the pipeline screen in Chromium against the real native core and the
// fake back end, the page's clock moved by the test: the fully automatic run to a previewable
// edit, the semi-automatic run on a short film, the repair of a rejected piece of a done
// recognition, and a stop during the recognition.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { WORK_MS, eventually, localFetch, screenshotPath, startWorld, workspaceSettings } from './support.mjs'

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 500 }
const PROJECT_ID = 701
const A = '/desktop/video/analysis'

let world
let films

function makeFilm(name, seconds) {
  const film = join(films, name)
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=gray:s=64x36:r=1:d=${seconds}`, '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', film])
  return film
}

before(async () => {
  films = mkdtempSync(join(tmpdir(), 'quimbrel-oneclick-films-'))
  world = await startWorld({ chooseFiles: true })
})

after(async () => {
  await world?.stop()
  if (films) rmSync(films, { recursive: true, force: true })
})

const projectDir = (code) => join(world.harness.appDir, 'projects', code)
const bodies = async (method, path) => (await world.fake.requests(path)).filter((r) => r.method === method).map((r) => JSON.parse(r.body || 'null'))

// beforeOpen: scripts the back end once the stores are prepared, before the page reads anything.
async function openHome(code, film, duration, { name = '电影解说', beforeOpen = async () => {} } = {}) {
  await world.prepare({
    user: USER,
    settings: workspaceSettings({ id: PROJECT_ID, code, dir: projectDir(code), label: name, tab: 'Project Home' }),
  })
  mkdirSync(projectDir(code), { recursive: true })
  const project = { id: PROJECT_ID, project_id: code, project_name: name, project_type: 'movie', original_title: '雨夜', style_id: 2, file_info: JSON.stringify({ path: film, duration }) }
  await world.fake.ok('GET', '/desktop/project/detail', { project })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('POST', '/desktop/project/update', null)
  await world.fake.ok('POST', '/desktop/project/setting', null)
  await world.fake.ok('GET', '/desktop/project/setting', { value: film })
  await world.fake.ok('GET', '/desktop/style/list', { styles: [{ id: 2, name: '悬疑解说', is_default: 1, voice: 'zh_male', tts_engine: 'doubao', speech_rate: 0 }] })
  await beforeOpen()
  const page = await world.browser.context.newPage()
  const calls = []
  page.on('request', (r) => {
    const m = /\/__bridge\/call\/([A-Za-z0-9_]+)/.exec(r.url())
    if (m) calls.push(m[1])
  })
  await page.clock.install()
  await page.goto(world.harness.url)
  await page.waitForSelector('[data-one-click]')
  return { page, calls }
}

// Moves the page's clock on in small jumps while the real work goes on, until `done` answers.
async function drive(page, done, { jumpMs = 2000, timeoutMs = WORK_MS } = {}) {
  const end = Date.now() + timeoutMs
  for (;;) {
    const v = await done()
    if (v) return v
    if (Date.now() > end) throw new Error('timed out moving the page clock')
    await page.clock.fastForward(jumpMs)
    await new Promise((r) => setTimeout(r, 100))
  }
}

// The role step waits up to 10 minutes for a naming that a film without faces never finishes: the
// clock jumps there, and runs on by itself afterwards (a token checked against a far later clock
// would be refreshed).
const roleStepDone = (page) => drive(page, async () => (await stepStatus(page, '角色库提取')) === 'done', { jumpMs: 5000 })

const stepStatus = (page, name) => page.getAttribute(`[data-auto-step="${name}"]`, 'data-auto-status')
const banner = async (page) => ((await page.$('[data-oneclick-banner]')) ? page.textContent('[data-oneclick-banner]') : '')
async function answerDialog(page, text) {
  const sel = `.app-dialog-card:has(.app-dialog-message:has-text("${text}")) .app-dialog-btn.confirm`
  await page.waitForSelector(sel)
  await page.click(sel)
}

const control = async (path, body) => {
  const r = await localFetch(`${world.fake.url}/__control/${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
  assert.ok(r.ok, path)
}

test('"全自动模式" takes a 1,250-second film with a back-end voice to a previewable edit, music first and nothing exported', async () => {
  const started = Date.now()
  const film = makeFilm('full.mp4', 1250)
  const code = 'OC4'
  // the stored scenes the copy and the script read, one per piece; the screen finds the
  // recognition done from them as it opens
  const at = (s) => `00:${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}.000`
  const scenes = [0, 1, 2].map((i) => ({ scene_id: i + 1, scene_index: i + 1, segmentIndex: i, localSceneIndex: 0, start_time: at(i * 600), end_time: at(Math.min(1250, i * 600 + 600)), plot: `第${i + 1}段：雨夜里的追逐`, visual_description: `第${i + 1}段：雨夜里的追逐`, subtitles: [{ appear_time: at(i * 600 + 30), content: '快走' }] }))
  const { page, calls } = await openHome(code, film, '00:20:50', { beforeOpen: () => world.fake.ok('GET', `${A}/scenes`, { scenes }) })
  await world.fake.ok('POST', '/desktop/image/subtitlePosition', { position: 85 })
  const items = [0, 1, 2].map((i) => ({ shot_id: String(i + 1), text: `第${i + 1}段解说，雨夜里他奔跑。`, start: at(i * 600 + 10), end: at(i * 600 + 16) }))
  await control('generatedScripts', { project_code: code, scripts: { 0: JSON.stringify(items) } })
  const mp3 = join(films, 'bgm.mp3')
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=f=440:d=5', '-c:a', 'libmp3lame', mp3])
  await localFetch(`${world.fake.url}/oss/auto-bgm.mp3`, { method: 'PUT', body: readFileSync(mp3) })

  await page.click('[data-one-click]')
  await page.waitForSelector('[data-oneclick-dialog]')
  await page.click('[data-mode="all"]')
  // the notice follows the stored recognition once the screen has read it
  await page.waitForFunction(() => /将清空所有步骤的结果/.test(document.querySelector('[data-oneclick-notice]')?.textContent))
  await page.click('[data-length="20"]')
  await page.click('[data-oneclick-start]')
  await roleStepDone(page)
  await eventually(async () => (await stepStatus(page, '撰写文案')) !== 'pending', 'the copy step', WORK_MS)
  await page.screenshot({ path: screenshotPath('oneclick-full-during.png') })
  await eventually(async () => (await banner(page)) !== '', 'the end of the run', WORK_MS)
  assert.equal(await banner(page), '剪辑成功 — 可预览成片，满意后手动导出', await page.textContent('[data-oneclick-dialog]'))
  assert.equal(await page.textContent('[data-oneclick-status]'), '剪辑成功 — 可预览成片')
  console.log(`fully automatic run: ${Date.now() - started} ms`)
  await page.screenshot({ path: screenshotPath('oneclick-full-after.png') })

  const outline = (await bodies('POST', '/desktop/chapter/generateOutline'))[0]
  assert.ok(outline && JSON.stringify(outline).length > 0)
  const chapter = (await (await localFetch(`${world.fake.url}/__control/chapters?project_code=${code}`)).json()).find((c) => c.chapter_index === 0)
  const script = JSON.parse(chapter.script)
  assert.equal(script[0].type, 'bgm')
  // the script screen stores its entries: music first, then the shots with their narrations,
  // each fitted to its narration's length
  assert.deepEqual([script[0].type, script[0].name], ['bgm', '雨夜钢琴'])
  const shots = script.slice(1)
  assert.deepEqual(shots.map((it) => it.shot_id), ['1', '2', '3'])
  assert.ok(shots.every((it) => it.clip_id && it.end !== items.find((x) => x.shot_id === it.shot_id).end), JSON.stringify(shots))
  const audio = join(projectDir(code), 'audio')
  for (const it of shots) assert.ok(existsSync(join(audio, it.audio)), it.audio)
  assert.ok(existsSync(join(audio, script[0].audio)))
  // the real recognition ran in three pieces
  assert.ok(calls.includes('StartChunkedAnalysis'))
  assert.deepEqual([...new Set((await bodies('POST', `${A}/save`)).map((b) => b.segment_index))].sort(), [0, 1, 2])
  assert.ok(!calls.some((c) => /^Export/.test(c)))
  assert.equal((await bodies('POST', '/desktop/style/synthesize')).length >= 3, true)
  // the script step's own end: a script version and one detected subtitle band
  const versions = JSON.parse(readFileSync(join(projectDir(code), 'script_versions.json'), 'utf8'))
  assert.equal(versions.length, 1)
  const masks = async () => (await bodies('POST', '/desktop/project/update')).filter((u) => u.subtitle_mask_auto === 1 && 'video_zoom_extra' in u)
  await eventually(async () => (await masks()).length > 0, 'the detected band stored', 20000)
  const [mask, ...more] = await masks()
  assert.deepEqual([mask.subtitle_mask_height, mask.subtitle_bottom_offset_black, mask.video_zoom_extra, more.length], [17, 9, 32, 0])
  await page.close()
})

test('a 540-second film runs semi-automatically: roles without faces end partial, the recognition runs, then the run ends', async () => {
  const started = Date.now()
  const film = makeFilm('short.mp4', 540)
  const { page, calls } = await openHome('OC1', film, '00:09:00')
  await page.click('[data-one-click]')
  await page.waitForSelector('[data-oneclick-dialog]')
  assert.equal(await page.getAttribute('[data-mode="semi-auto"]', 'class'), 'on')
  assert.equal(await page.isDisabled('[data-mode="all"]'), true)
  assert.match(await page.textContent('[data-oneclick-short]'), /导入的视频时长过短/)
  assert.deepEqual(await page.$$eval('[data-length]:not([disabled])', (els) => els.map((e) => e.dataset.length)), ['5'])
  // the title is the project's, which may arrive after the dialog opened
  await eventually(async () => (await page.inputValue('[data-oneclick-title]')) === '雨夜', "the project's title")
  await page.screenshot({ path: screenshotPath('oneclick-before.png') })
  await page.click('[data-oneclick-start]')
  await roleStepDone(page)
  await eventually(async () => (await stepStatus(page, '视频识别')) === 'active', 'the recognition running')
  await page.screenshot({ path: screenshotPath('oneclick-during.png') })
  await eventually(async () => (await banner(page)) !== '', 'the end of the run', WORK_MS)
  assert.equal(await banner(page), '视频识别已完成 — 请前往解说文案页与文案Agent讨论生成解说文案')
  assert.equal(await page.textContent('[data-oneclick-status]'), '半自动模式已停止 — 请前往解说文案页')
  assert.match(await page.textContent('[data-auto-step="角色库提取"]'), /角色库提取部分完成/)
  assert.equal(await stepStatus(page, '撰写文案'), 'pending')
  assert.ok(calls.includes('ResetProjectWorkflow') && calls.includes('StartChunkedAnalysis'))
  // the title and the style reached the project
  const updates = await bodies('POST', '/desktop/project/update')
  assert.ok(updates.some((u) => u.style_id === 2))
  assert.ok(updates.some((u) => u.original_title === '雨夜' && u.project_name === '雨夜'))
  assert.equal((await bodies('POST', '/desktop/chapter/save')).length, 0)
  await page.waitForSelector('[data-oneclick-go-plot]')
  await page.screenshot({ path: screenshotPath('oneclick-after.png') })
  console.log(`semi-automatic run: ${Date.now() - started} ms`)
  await page.close()
})

test('a done recognition with a rejected piece is repaired through the native operations, then skipped', async () => {
  const film = makeFilm('repair.mp4', 1250)
  const code = 'OC2'
  const { page, calls } = await openHome(code, film, '00:20:50', { name: '雨夜' })
  const seg = (i, s, e) => ({ index: i, start_time: s, end_time: e })
  await world.fake.ok('GET', `${A}/segments`, { segments: [seg(0, '00:00:00.000', '00:10:00.000'), seg(1, '00:10:00.000', '00:20:00.000'), seg(2, '00:20:00.000', '00:20:50.000')] })
  const stored = [0, 2].map((i) => ({ scene_id: i + 1, scene_index: i + 1, segmentIndex: i, localSceneIndex: 0, start_time: i ? '00:20:00.000' : '00:00:00.000', end_time: i ? '00:20:50.000' : '00:10:00.000', plot: '已识别' }))
  await world.fake.ok('GET', `${A}/scenes`, { scenes: stored })
  await world.fake.ok('GET', `${A}/status`, { status: { '1': { violation: true, segment_index: 1 }, '0': { violation: false } } })
  await page.reload()
  await page.waitForSelector('[data-step="视频识别"][data-step-status="done"]')
  await page.click('[data-one-click]')
  await page.waitForSelector('[data-oneclick-dialog]')
  assert.equal(await page.getAttribute('[data-mode="incomplete"]', 'class'), 'on')
  await page.click('[data-oneclick-start]')
  await roleStepDone(page)
  // while the piece's scenes are detected, the back end comes to hold the placeholders the page
  // saves next: the per-scene analysis reads them there
  await eventually(() => calls.includes('DetectScenesInSegment'), 'the scene detection', WORK_MS)
  const placeholder = { scene_id: 11, scene_index: 2, segmentIndex: 1, localSceneIndex: 0, start_time: '00:10:00.000', end_time: '00:20:00.000', plot: '' }
  await world.fake.ok('GET', `${A}/scenes`, { scenes: [stored[0], placeholder, stored[1]] })
  await eventually(async () => (await stepStatus(page, '视频识别')) === 'done', 'the repair', WORK_MS)
  assert.match(await page.textContent('[data-auto-step="视频识别"]'), /已完成，跳过.*已跳过/)
  assert.ok(calls.includes('DetectScenesInSegment') && calls.includes('ApplyMosaicAndAnalyzeScenes'))
  const saves = (await bodies('POST', `${A}/save`)).filter((b) => b.segment_index === 1)
  assert.equal(saves.length, 2)
  const ids = { project_code: code, segment_id: 1, segment_index: 1, segment_start_time: '00:10:00.000', segment_end_time: '00:20:00.000' }
  assert.deepEqual({ ...saves[0], result: undefined }, { ...ids, result: undefined })
  assert.ok(saves[0].result.scenes.length > 0 && saves[0].result.scenes.every((s, i) => s.scene_id === i + 1 && s.violation === 0 && s.visual_description === ''))
  const seconds = saves[1].result.scenes.map((sc) => sc.start_time.split(':').reduce((t, x) => t * 60 + Number(x), 0))
  assert.ok(seconds.length > 0 && seconds.every((t, i) => i === 0 || seconds[i - 1] <= t), JSON.stringify(seconds))
  assert.ok([0, 1].includes(saves[1].violation))
  await page.screenshot({ path: screenshotPath('oneclick-repaired.png') })
  // the rest of the run is not this case's: stop it. The run may end first, and its question
  // goes away with it.
  if (await page.$('[data-oneclick-stop]')) {
    await page.click('[data-oneclick-stop]')
    const asked = page.locator('.app-dialog-card:has(.app-dialog-message:has-text("确定要终止全自动任务吗？")) .app-dialog-btn.confirm')
    await Promise.race([asked.waitFor(), page.waitForSelector('[data-oneclick-stop]', { state: 'detached', timeout: WORK_MS })])
    await page.evaluate(() =>
      [...document.querySelectorAll('.app-dialog-card')]
        .find((c) => c.querySelector('.app-dialog-message')?.textContent.includes('确定要终止全自动任务吗？'))
        ?.querySelector('.app-dialog-btn.confirm')
        ?.click(),
    )
    await page.waitForSelector('[data-oneclick-stop]', { state: 'detached', timeout: WORK_MS })
  }
  await page.close()
})

test('a stop during the recognition asks twice and pauses it', async () => {
  const film = makeFilm('stop.mp4', 1250)
  const code = 'OC3'
  const { page, calls } = await openHome(code, film, '00:20:50')
  // the first piece's analysis answers late, so that the run can be stopped there
  await localFetch(`${world.fake.url}/__control/analysis`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ analyze: [{ project: code, segment: 0, analysis: JSON.stringify({ scenes: [{ start_time: '00:00:01.000', end_time: '00:00:05.000', visual_description: '第一段' }] }), replyDelayMs: 20000 }] }),
  })
  await page.click('[data-one-click]')
  await page.waitForSelector('[data-oneclick-dialog]')
  await page.click('[data-mode="semi-auto"]')
  await page.click('[data-oneclick-start]')
  await roleStepDone(page)
  await eventually(async () => (await world.fake.requests('/desktop/video/analyze')).length >= 1, 'the first piece asked', WORK_MS)
  assert.equal(await stepStatus(page, '视频识别'), 'active')
  await page.click('[data-oneclick-stop]')
  await answerDialog(page, '确定要终止全自动任务吗？当前进行中的步骤将被取消。')
  await answerDialog(page, '确定要终止视频识别吗？未完成的任务将被取消。')
  await eventually(async () => (await banner(page)) === '任务已终止', 'the stopped banner')
  await eventually(() => calls.includes('PauseChunkedAnalysis'), 'the pause')
  assert.equal(await stepStatus(page, '视频识别'), 'aborted')
  assert.equal(await page.textContent('[data-oneclick-status]'), '任务已终止')
  await page.screenshot({ path: screenshotPath('oneclick-stopped.png') })
  await page.close()
})
