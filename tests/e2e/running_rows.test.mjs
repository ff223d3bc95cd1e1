// Rows of jobs that run on while the page changes, in Chromium against the real native core and
// the fake back end: after a reload the recognition and role step rows show their running job
// at once and a start starts nothing again; the recognition's 终止 that becomes 重跑 under the
// pointer takes no click just after the change; a batch dubbing stopped while its saves are under
// way counts the files it wrote.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { WORK_MS, eventually, filmShown, localFetch, settled, startWorld, workspaceSettings } from './support.mjs'

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 500 }
const STYLE = { id: 2, name: '悬疑解说', is_default: 1, tts_engine: 'qwen', voice: '', speech_rate: 0 }

let world
let films
let projectNo = 0
// the keyframe probe of the role steps waits while this file is missing
let probeRelease

before(async () => {
  films = mkdtempSync(join(tmpdir(), 'quimbrel-running-rows-'))
  world = await startWorld({
    // a narration's file is written at once, its answer comes late: a stop lands between the two
    holds: { SaveAudioFile: 8000 },
    programFolder: (dir) => {
      probeRelease = join(dir, 'probe-release')
      mkdirSync(join(dir, 'bin'), { recursive: true })
      writeFileSync(join(dir, 'bin', 'ffprobe'), `#!/bin/sh\ncase "$*" in *skip_frame*) while [ ! -e '${probeRelease}' ]; do sleep 0.05; done;; esac\nexec /usr/bin/ffprobe "$@"\n`, { mode: 0o755 })
    },
  })
})

after(async () => {
  await world?.stop()
  if (films) rmSync(films, { recursive: true, force: true })
})

function makeFilm(name, seconds) {
  const film = join(films, name)
  if (!existsSync(film)) execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=gray:s=64x36:r=1:d=${seconds}`, '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', film])
  return film
}

function newProject() {
  const code = `RR${++projectNo}`
  const dir = join(world.harness.appDir, 'projects', code)
  mkdirSync(dir, { recursive: true })
  return { code, dir, id: 700 + projectNo }
}

// The workspace of `p` on `tab`; `project`: more of the back end's record; `beforeOpen` scripts
// more of the back end.
async function openProject(p, { tab = 'Project Home', project = {}, waitFor = '[data-role-step]', beforeOpen = async () => {} } = {}) {
  await world.prepare({ user: USER, settings: workspaceSettings({ id: p.id, code: p.code, dir: p.dir, label: '运行', tab }) })
  await world.fake.ok('GET', '/desktop/project/detail', { project: { id: p.id, project_id: p.code, project_name: '运行', project_type: 'movie', style_id: STYLE.id, ...project } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('POST', '/desktop/project/update', null)
  await world.fake.ok('POST', '/desktop/project/setting', null)
  await world.fake.ok('GET', '/desktop/style/list', { styles: [STYLE] })
  await beforeOpen()
  return world.open({ waitFor })
}

const fileInfo = (film, duration) => ({ file_info: JSON.stringify({ path: film, video_path: film, duration }) })
const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim())
const callsOf = async (name) => (await world.harness.calls())[name] ?? 0
const emit = (name, payload) =>
  localFetch(`${world.harness.origin}/__bridge/emit`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': world.harness.token },
    body: JSON.stringify({ name, args: [payload] }),
  })
// the page after a reload, once its opening has read everything
async function reloaded(page) {
  await page.reload()
  await page.waitForSelector('[data-role-step]')
  await page.waitForSelector('[data-pipeline-syncing]', { state: 'detached' })
}

test('视频识别 after a reload: the running run shows at its piece at once, and 终止 stops it', async () => {
  const film = makeFilm('rec.mp4', 240)
  const p = newProject()
  // the piece's analysis answers only after the test's bound: no report comes meanwhile
  const analysis = JSON.stringify({ scenes: [{ start_time: '00:00:00.000', end_time: '00:03:00.000', visual_description: '灰' }] })
  const { page, errors } = await openProject(p, {
    project: fileInfo(film, '00:04:00'),
    beforeOpen: () => world.fake.control('analysis', { analyze: [{ project: p.code, segment: 0, analysis, replyDelayMs: WORK_MS }] }),
  })
  try {
    await filmShown(page, 'rec.mp4')
    await page.click(settled('[data-rec-start]'))
    // the piece's analysis, whose answer is held: no report comes while it waits (the faces'
    // annotation before it still reports)
    await page.waitForFunction(() => /正在识别第 1 段/.test(document.querySelector('[data-rec-stage]')?.textContent ?? ''), null, { timeout: WORK_MS })
    const stage = await text(page, '[data-rec-stage]')

    await reloaded(page)
    // no report has come since: the row shows the run from its last one
    assert.equal(await page.getAttribute('[data-step="视频识别"]', 'data-step-status'), 'active')
    assert.equal(await text(page, '[data-rec-stage]'), stage)
    assert.match(await text(page, '[data-rec-badge]'), /^\d+%$/)
    assert.ok(await page.$('[data-rec-stop]'))
    await page.click(settled('[data-rec-stop]'))
    await page.click('.app-dialog-card:has(.app-dialog-message:has-text("确定要终止视频识别吗？")) .app-dialog-btn.confirm')
    await page.waitForFunction(() => document.querySelector('[data-rec-badge]')?.textContent.trim() === '已暂停', null, { timeout: WORK_MS })
    assert.equal(await callsOf('StartChunkedAnalysis'), 1)
    assert.deepEqual(errors, [])
  } finally {
    await page.close()
  }
})

test('角色库提取 after a reload: the running step shows at once, and its end is followed to the row\'s result', async () => {
  const film = makeFilm('faceless.mp4', 12)
  const p = newProject()
  rmSync(probeRelease, { force: true })
  const { page, errors } = await openProject(p, { project: fileInfo(film, '00:00:12') })
  try {
    await filmShown(page, 'faceless.mp4')
    const started = await callsOf('ExtractAndDetectRoleFrames')
    await page.click('[data-role-step-action="start"]')
    await page.waitForSelector('[data-role-step-running]')

    await reloaded(page)
    // the step waits in its keyframe probe: it shows running, with no start of its own
    assert.ok(await page.$('[data-role-step-running]'))
    assert.deepEqual(await page.$$eval('[data-role-step-action]', (els) => els.length), 0)
    writeFileSync(probeRelease, '')
    // the step's own end, as the start before the reload would have ended it
    await page.waitForSelector('.app-dialog-message:has-text("角色库提取已完成，但视频中未检测到人脸，未生成任何角色")', { timeout: WORK_MS })
    await page.click('.app-dialog-btn.confirm')
    assert.equal(await text(page, '[data-role-step-badge]'), '未检测到人脸')
    assert.equal((await callsOf('ExtractAndDetectRoleFrames')) - started, 1)
    assert.deepEqual(errors, [])
  } finally {
    writeFileSync(probeRelease, '')
    await page.close()
  }
})

test('视频识别: the 重跑 that takes 终止\'s place as the run ends takes no click in its first 500 ms, and says 启动中 only once asked', async () => {
  const film = makeFilm('rerun.mp4', 240)
  const p = newProject()
  const { page, errors } = await openProject(p, {
    project: fileInfo(film, '00:04:00'),
    beforeOpen: () => world.fake.ok('GET', '/desktop/video/analysis/scenes', { scenes: [{ scene_id: 1, start_time: '00:00:00.000', end_time: '00:04:00.000' }] }),
  })
  try {
    await filmShown(page, 'rerun.mp4')
    // the row has taken its first state: what follows changes it under the pointer
    await page.waitForSelector('[data-pipeline-syncing]', { state: 'detached' })
    const started = await callsOf('StartChunkedAnalysis')
    await emit('chunked-analysis-progress', { code: p.code, status: 'running', progress: 50, nextStart: '00:02:00.000' })
    const stop = await page.waitForSelector('[data-rec-stop]')
    const box = await stop.boundingBox()
    // the page's time stands still: the click below comes at the moment of the change
    await page.clock.pauseAt(Date.now() + 1000)
    await emit('chunked-analysis-progress', { code: p.code, done: true, progress: 100, message: '视频分片识别完成' })
    await page.waitForSelector('[data-rec-rerun]')
    // a 重跑 taken asks for the running jobs first, before its click has bubbled up
    await page.evaluate(() => {
      const send = window.fetch
      window.asked = 0
      window.fetch = (url, ...rest) => {
        if (String(url).endsWith('/__bridge/call/GetRunningJobs')) window.asked++
        return send(url, ...rest)
      }
      window.askedByClick = []
      window.addEventListener('click', () => window.askedByClick.push(window.asked))
    })
    const click = async (n) => {
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2)
      await eventually(() => page.evaluate((k) => window.askedByClick.length === k, n), `click ${n} handled`)
      return page.evaluate((k) => window.askedByClick[k - 1], n)
    }
    assert.equal(await click(1), 0)
    // half a second on, the same click is the control's own: it asks first, the row still at rest
    await page.clock.runFor(600)
    assert.equal(await click(2), 1)
    await page.clock.resume()
    await page.waitForSelector('.app-dialog-message:has-text("重跑将清空 1 条场景记录")')
    assert.equal(await page.$('[data-rec-starting]'), null)
    assert.equal(await text(page, '[data-rec-badge]'), '已完成')
    await page.click('.app-dialog-btn.cancel')
    assert.equal(await callsOf('StartChunkedAnalysis'), started)
    assert.deepEqual(errors, [])
  } finally {
    await page.clock.resume()
    await page.close()
  }
})

test('一键配音 全部重新生成 stopped while its saves are under way counts the narrations it wrote', async () => {
  const p = newProject()
  mkdirSync(join(p.dir, 'audio'), { recursive: true })
  const wav = join(films, 'n.wav')
  if (!existsSync(wav)) execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=300:duration=1', '-ar', '16000', '-ac', '1', wav])
  const at = (s) => `00:00:${String(s).padStart(2, '0')}.000`
  const items = [0, 1, 2, 3].map((i) => ({ clip_id: `c${i}`, shot_id: `S${i}`, text: `第${i}段解说`, start: at(i * 3), end: at(i * 3 + 3), audio: `old_${i}.wav` }))
  for (const i of items) writeFileSync(join(p.dir, 'audio', i.audio), readFileSync(wav))
  const { page, errors } = await openProject(p, {
    tab: 'Narrative Script',
    waitFor: '[data-timeline-entry]',
    beforeOpen: async () => {
      await world.fake.ok('POST', '/desktop/style/synthesize', { audio_data: readFileSync(wav).toString('base64'), audio_format: 'wav' })
      await world.fake.ok('POST', '/desktop/chapter/detectLanguage', { language: '中文' })
      await world.fake.ok('GET', '/desktop/video/analysis/storyboardList', { shots: [] })
      await world.fake.control('styles', { styles: [STYLE] })
      await world.fake.control('chapters', { project_code: p.code, chapters: [{ chapter_index: 0, title: '一', summary: '概要', script: JSON.stringify(items) }] })
    },
  })
  try {
    await page.click('[data-batch-audio]')
    await page.click('[data-batch-all]')
    // three requests at once: their files are written, their answers held
    const shots = () => readdirSync(join(p.dir, 'audio')).filter((f) => f.startsWith('shot_'))
    await eventually(async () => shots().length === 3, 'three narrations written', WORK_MS)
    await page.click('[data-batch-stop]')
    assert.equal(await text(page, '[data-batch-status]'), '已终止生成')
    await page.waitForFunction(() => document.querySelector('[data-batch-count]')?.textContent.trim() === '3 / 4', null, { timeout: WORK_MS })
    assert.equal(shots().length, 3)
    assert.deepEqual(errors, [])
  } finally {
    await page.close()
  }
})
