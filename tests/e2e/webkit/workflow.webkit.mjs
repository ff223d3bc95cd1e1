// The page in WebKitGTK, the window's own engine, against the real native core and the fake back
// end: sign-in, home, a project opened with each of its seven tabs, the script preview playing
// the film from the media server, a narration recorded with the mock microphone and saved, and
// a finished export, and a running recognition left for home, opened again and stopped.
// Screenshots go to webkit-*.png.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { WORK_MS, eventually, jwt, prepareStores, screenshotPath, startFakeBackend, startHarness, workspaceSettings } from '../support.mjs'
import { startWebKit } from './webkit.mjs'

let fake
let harness
let wk

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const CODE = 'WK1'
const PROJECT_ID = 301
const CARD = { id: PROJECT_ID, project_name: '雨夜', project_type: 'movie', update_time: '2026-01-01 10:00:00' }
const ITEMS = [
  { clip_id: 'c0', shot_id: 'S0', text: '雨夜里他推开门。', start: '00:00:01.000', end: '00:00:04.000' },
  { clip_id: 'c1', shot_id: 'S1', text: '屋里没有人。', start: '00:00:04.000', end: '00:00:07.000' },
  { clip_id: 'c2', shot_id: 'S2', text: '', start: '00:00:07.500', end: '00:00:09.000' },
]
const TAB_KEYS = ['Project Home', 'Project Details', 'Scene List Detail', 'Plot Outline', 'Narrative Script', 'Export & Share', 'Asset Library']

const projectDir = () => join(harness.appDir, 'projects', CODE)
const film = () => join(projectDir(), 'film.mp4')

before(async () => {
  fake = await startFakeBackend()
  harness = await startHarness({ tenant: 'T-E2E', apiBase: fake.url, imageBase: fake.url, chooseFiles: true })
  wk = await startWebKit()
})

after(async () => {
  await wk?.stop()
  await harness?.stop()
  await fake?.stop()
})

// The project folder with a 12-s H.264/AAC film, made once.
function makeFilm() {
  mkdirSync(join(projectDir(), 'audio'), { recursive: true })
  if (existsSync(film())) return
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=25:duration=12', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=12',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', film()])
}

// The back end of one analysed project with a three-entry script, and the native stores as a
// start finds them.
// detailDelayMs: how long the back end takes over the project's detail.
async function prepare({ settings = {}, user = USER, items = ITEMS, detailDelayMs = 0 } = {}) {
  // The last test's page first: it saves its own settings as it goes (pagehide), which would
  // otherwise land over these.
  await wk.goto('about:blank')
  makeFilm()
  await prepareStores(fake, harness, { settings, user })
  await fake.ok('GET', '/desktop/project/list', { list: [CARD] })
  const fileInfo = { path: film(), video_path: film(), original_name: 'film.mp4', resolution: '640x360', fps: '25', duration: '00:00:12', codec: 'h264' }
  await fake.ok('GET', '/desktop/project/detail', {
    project: { id: PROJECT_ID, project_id: CODE, project_name: '雨夜', project_type: 'movie', original_title: 'Rain Night', style_id: 5, file_info: JSON.stringify(fileInfo) },
  }, { delayMs: detailDelayMs })
  await fake.ok('POST', '/desktop/project/update', null)
  await fake.ok('POST', '/desktop/chapter/detectLanguage', { language: '中文' })
  await fake.ok('GET', '/desktop/video/analysis/storyboardList', { shots: [] })
  await fake.control('styles', { styles: [{ id: 5, name: '沉稳', tts_engine: 'qwen', voice: '', is_default: 1 }] })
  await fake.control('analysis', {
    projects: {
      [CODE]: {
        video_path: film(),
        segments: [{ index: 0, start_time: '00:00:00.000', end_time: '00:00:12.000', duration: '00:00:12.000' }],
        scenes: [
          { segmentIndex: 0, localSceneIndex: 0, start_time: '00:00:00.000', end_time: '00:00:06.000', plot: '他在雨夜回到家。' },
          { segmentIndex: 0, localSceneIndex: 1, start_time: '00:00:06.000', end_time: '00:00:12.000', plot: '屋里空无一人。' },
        ],
      },
    },
  })
  await fake.control('chapters', { project_code: CODE, chapters: [{ chapter_index: 0, title: '一', summary: '雨夜', script: JSON.stringify(items) }] })
}

// The lightest grey level (0-1) in the x, y, width, height box of a picture.
function brightest(png, [x, y, w, h]) {
  return Number(execFileSync('convert', [png, '-crop', `${w}x${h}+${x}+${y}`, '+repage', '-colorspace', 'Gray', '-format', '%[fx:maxima]', 'info:']).toString())
}

// The page loaded afresh; uncaught errors and rejections are kept in window.__pageErrors.
async function openPage(waitSelector) {
  await wk.goto(harness.url)
  await wk.evaluate(() => {
    window.__pageErrors = []
    window.addEventListener('error', (e) => window.__pageErrors.push(String(e.message)))
    window.addEventListener('unhandledrejection', (e) => window.__pageErrors.push(String(e.reason?.message ?? e.reason)))
  })
  await wk.waitFor(waitSelector)
}
const pageErrors = () => wk.evaluate(() => window.__pageErrors)
const workspace = (tab) => workspaceSettings({ id: PROJECT_ID, code: CODE, dir: projectDir(), label: '雨夜', tab })
const storedItems = async () => JSON.parse((await fake.control(`chapters?project_code=${CODE}`))[0].script)

// What each tab shows once its screen has loaded.
const TAB_READY = {
  'Project Home': () => document.querySelectorAll('[data-project-home] [data-step]').length > 0,
  'Project Details': () => document.querySelector('[data-field="movieTitle"]')?.value === 'Rain Night',
  'Scene List Detail': () => document.querySelector('[data-scene-count]')?.textContent === '2',
  'Plot Outline': () => !!document.querySelector('[data-plot-outline] [data-copy-input]'),
  'Narrative Script': () => document.querySelectorAll('[data-timeline-entry]').length === 3,
  // loaded, the film known, only the output left to choose
  'Export & Share': () => document.querySelector('[data-export-rows]')?.textContent.includes('3 条') && document.querySelector('[data-export-hint]')?.textContent === '请先选择输出路径',
  'Asset Library': () => !!document.querySelector('[data-cover-page] [data-cover-prompt]'),
}

test('sign-in, home, and a project opened on each of its seven tabs', async () => {
  // the detail late enough that the stage has drawn the project's name before its title
  await prepare({ user: null, detailDelayMs: 1500 })
  await openPage('[data-login] .login-card')
  await wk.screenshot('webkit-sign-in.png')
  await fake.ok('POST', '/desktop/auth/login', { token: jwt(), refreshToken: 'r1', expireTime: 3600, userInfo: USER })
  await wk.fill('[data-login] input[name="account"]', 'e2e-user')
  await wk.fill('[data-login] input[name="password"]', 'abc123')
  await wk.click('[data-submit]')
  await wk.waitFor('[data-login]', { gone: true })
  const sent = (await fake.requests('/desktop/auth/login')).map((r) => JSON.parse(r.body))
  assert.deepEqual(sent, [{ account: 'e2e-user', password: 'abc123', remember: true }])
  assert.equal(await wk.text('[data-rail="account"]'), '用户')

  // Home: the project's card, and the strip's placeholders counted as in the window.
  await wk.waitFor('[data-strip][data-loaded] [data-project-card]')
  const row = await wk.evaluate(() => {
    const r = document.querySelector('[data-strip-row]')
    return {
      width: r.getBoundingClientRect().width,
      cards: [...r.querySelectorAll('[data-project-card]')].map((c) => c.dataset.projectId),
      placeholders: r.querySelectorAll('[data-placeholder]').length,
    }
  })
  // 1,190 px: three cards of 120 px with two gaps of 14 use 388, five placeholders of 134 the rest
  assert.deepEqual(row, { width: 1190, cards: ['301'], placeholders: 5 })
  // the stage shows the project's detail once it has come (its name until then)
  const stage = () => ({ title: document.querySelector('[data-stage-title]')?.textContent, video: document.querySelector('[data-info="video"]')?.textContent })
  await wk.waitUntil(() => document.querySelector('[data-info="video"]')?.textContent === 'film.mp4', 'the detail on the stage')
  assert.deepEqual(await wk.evaluate(stage), { title: 'Rain Night', video: 'film.mp4' })
  await wk.evaluate(() => document.fonts.ready)
  await wk.screenshot('webkit-home.png')
  // The title came after the project's name had been shown there: its last word is painted too
  // (white on the dark stage), not only what the name's width covered.
  const word = await wk.evaluate(() => {
    const r = document.createRange()
    const text = document.querySelector('[data-stage-title]').firstChild
    r.setStart(text, 'Rain '.length)
    r.setEnd(text, text.length)
    const b = r.getBoundingClientRect()
    return [b.x, b.y, b.width, b.height].map(Math.round)
  })
  assert.ok(brightest(screenshotPath('webkit-home.png'), word) > 0.9, `"Night" at ${word} is not painted`)

  await wk.doubleClick(`[data-project-card][data-project-id="${PROJECT_ID}"]`)
  await wk.waitFor('[data-workspace]')
  await eventually(() => existsSync(projectDir()), 'the project folder')
  const shown = () =>
    wk.evaluate(() => ({
      active: [...document.querySelectorAll('[data-tab].active')].map((e) => e.dataset.tab),
      shown: [...document.querySelectorAll('[data-screen]')].filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.dataset.screen),
    }))
  assert.deepEqual(await wk.evaluate(() => [...document.querySelectorAll('[data-tab]')].map((e) => e.dataset.tab)), TAB_KEYS)
  for (const key of TAB_KEYS) {
    await wk.click(`[data-tab="${key}"]`)
    assert.deepEqual(await shown(), { active: [key], shown: [key] })
    await wk.waitUntil(TAB_READY[key], `the ${key} screen loaded`)
    await wk.screenshot(`webkit-${key.toLowerCase().replace(/[^a-z]+/g, '-')}.png`)
  }
  assert.deepEqual(await pageErrors(), [])
})

// The entry is picked once the film has loaded, and while it has no metadata yet (the element
// loads its film afresh and the row is clicked in the same task): WebKitGTK's player takes a
// position set before the metadata and then stays on that frame.
for (const [when, pick] of [
  ['once the film has loaded', () => wk.click('[data-timeline-entry]')],
  ['before the film has its metadata', async () => {
    const state = await wk.evaluate(() => {
      const v = document.querySelector('[data-timeline-editor] video')
      v.load()
      document.querySelector('[data-timeline-entry]').click()
      return v.readyState
    })
    assert.equal(state, 0)
  }],
]) {
  test(`the script preview plays the film from the media server, an entry picked ${when}`, async () => {
    await prepare({ settings: workspace('Narrative Script') })
    await openPage('[data-timeline-entry]')
    const probe = () => wk.evaluate(() => window.__quimbrelScript.previewProbe())
    // the page's own film first: a source it sets after the pick would stop the pick's play
    await wk.waitUntil(() => document.querySelector('[data-timeline-editor] video')?.readyState >= 1, 'the film metadata')
    await pick()
    const first = await wk
      .waitUntil(() => {
        const p = window.__quimbrelScript.previewProbe()
        return !p.filmPaused && p.filmTime > 1 && p
      }, 'the film playing')
      .catch(async (e) => {
        const state = await wk.evaluate(() => {
          const v = document.querySelector('[data-timeline-editor] video')
          return { ...window.__quimbrelScript.previewProbe(), readyState: v?.readyState, networkState: v?.networkState, seeking: v?.seeking, error: v?.error?.code }
        })
        throw new Error(`${e.message}; ${JSON.stringify(state)}`)
      })
    await eventually(async () => (await probe()).filmTime > first.filmTime + 0.5, 'the film time advancing')
    const src = new URL(await wk.evaluate(() => document.querySelector('[data-timeline-editor] video').currentSrc))
    assert.equal(src.hostname, '127.0.0.1')
    assert.notEqual(src.origin, harness.origin, 'served by the media server, not the harness')
    await wk.screenshot('webkit-script-preview.png')
    assert.deepEqual(await pageErrors(), [])
  })
}

test('a narration recorded with the mock microphone is saved as MP3 on its entry', async () => {
  await prepare({ settings: workspace('Narrative Script') })
  rmSync(join(projectDir(), 'audio', 'shot_c0.mp3'), { force: true })
  await openPage('[data-timeline-entry]')
  // WebKitGTK records MP4 sound only; the page's recorder takes what the engine offers
  assert.deepEqual(await wk.evaluate(() => ['audio/webm;codecs=opus', 'audio/webm', 'audio/mp4'].map((t) => MediaRecorder.isTypeSupported(t))), [false, false, true])
  await wk.click('[data-timeline-entry]')
  await wk.click('[data-entry-record]')
  await wk.waitUntil(() => document.querySelector('[data-entry-record]')?.textContent.includes('停止录制'), 'recording')
  await new Promise((r) => setTimeout(r, 1500)) // a take long enough to hold sound
  await wk.click('[data-entry-record]')
  await eventually(async () => (await storedItems())[0].audio === 'shot_c0.mp3', 'the take on its entry', 20000)
  const out = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,sample_rate,channels:format=duration', '-of', 'json', join(projectDir(), 'audio', 'shot_c0.mp3')]).toString())
  assert.deepEqual([out.streams[0].codec_name, out.streams[0].sample_rate, out.streams[0].channels], ['mp3', '44100', 2])
  assert.ok(Number(out.format.duration) > 0.5, `take of ${out.format.duration} s`)
  assert.deepEqual(await pageErrors(), [])
})

test('an export of the script with its narrations finishes with its record', async () => {
  makeFilm()
  const voiced = ITEMS.map((item, i) => (item.text ? { ...item, audio: `n${i}.mp3` } : item))
  for (const item of voiced.filter((it) => it.audio)) {
    execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=660:sample_rate=44100:duration=2', '-c:a', 'libmp3lame', join(projectDir(), 'audio', item.audio)])
  }
  await prepare({ settings: workspace('Export & Share'), items: voiced })
  await openPage('[data-export-page]')
  await wk.waitUntil(TAB_READY['Export & Share'], 'the rows')
  await wk.waitUntil(() => document.querySelector('[data-export-film]')?.textContent === 'film.mp4', 'the film')
  const output = join(harness.appDir, 'out', 'webkit.mp4')
  harness.chooseFiles([output])
  await wk.click('[data-export-choose]')
  await wk.waitUntil((p) => document.querySelector('[data-export-output]')?.textContent === p, 'the output', { args: [output] })
  await wk.click('[data-export-start]')
  const message = await wk.waitUntil(() => document.querySelector('.app-dialog-message')?.textContent, 'the end dialog', { timeout: WORK_MS })
  assert.match(message, /导出完成！/)
  assert.ok(message.includes('输出文件：' + output), message)
  await wk.click('.app-dialog-btn.confirm')
  await wk.waitFor('[data-export-record]')
  // The length's read of the metadata gives up after 4 s, which a loaded machine can take more
  // than once; opening the record reads it again, as it would for the user, until a read is in time.
  const recordLength = () =>
    wk.waitUntil(() => document.querySelector('[data-export-record-duration]')?.textContent.trim(), 'the record length', { timeout: 15000 }).catch(() => '')
  let duration = await recordLength()
  for (let tries = 0; !duration && tries < 10; tries++) {
    if (await wk.evaluate(() => !!document.querySelector('[data-export-player]'))) await wk.click('[data-export-player] .row button')
    await wk.click('[data-export-record-name]')
    duration = await recordLength()
  }
  assert.match(duration, /^0:0[78]$/)
  const streams = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type', '-of', 'csv=p=0', output]).toString().split('\n').filter(Boolean)
  assert.deepEqual(streams.sort(), ['audio', 'video'])
  await wk.screenshot('webkit-export.png')
  assert.deepEqual(await pageErrors(), [])
})

test('a double-clicked 开始导出 starts one export, and no stop', async () => {
  // no narration asked for: the press goes straight to the start call
  await prepare({ settings: workspace('Export & Share'), items: ITEMS.map((item) => ({ ...item, text: '' })) })
  await openPage('[data-export-page]')
  await wk.waitUntil(TAB_READY['Export & Share'], 'the rows')
  await wk.waitUntil(() => document.querySelector('[data-export-film]')?.textContent === 'film.mp4', 'the film')
  const output = join(harness.appDir, 'out', 'webkit-twice.mp4')
  harness.chooseFiles([output])
  await wk.click('[data-export-choose]')
  await wk.waitUntil((p) => document.querySelector('[data-export-output]')?.textContent === p, 'the output', { args: [output] })
  const before = await harness.calls()
  await wk.doubleClick('[data-export-start]')
  const message = await wk.waitUntil(() => document.querySelector('.app-dialog-message')?.textContent, 'the end dialog', { timeout: WORK_MS })
  assert.match(message, /导出完成！/)
  const now = await harness.calls()
  const count = (name) => (now[name] ?? 0) - (before[name] ?? 0)
  assert.deepEqual([count('ExportClipVideo'), count('CancelExportClipVideo')], [1, 0])
  await wk.click('.app-dialog-btn.confirm')
  const streams = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type', '-of', 'csv=p=0', output]).toString().split('\n').filter(Boolean)
  assert.deepEqual(streams.sort(), ['audio', 'video'])
  assert.deepEqual(await pageErrors(), [])
})

test('a running recognition left for home shows its run at once when opened again; its stop shows where 继续 starts', async () => {
  await prepare({ settings: workspace('Project Home') })
  // the one piece's analysis answers late: the run goes on meanwhile
  const analysis = JSON.stringify({ scenes: [{ start_time: '00:00:00.000', end_time: '00:00:12.000', visual_description: '雨夜' }] })
  await fake.control('analysis', { analyze: [{ project: CODE, segment: 0, analysis, replyDelayMs: 20000 }] })
  await openPage('[data-rec-rerun]')
  await wk.click('[data-rec-rerun]')
  await wk.waitFor('.app-dialog-btn.confirm')
  await wk.click('.app-dialog-btn.confirm')
  await wk.waitFor('[data-rec-stop]', { timeout: WORK_MS })
  await wk.waitUntil(() => /正在(标注|识别)第 1 段/.test(document.querySelector('[data-rec-stage]')?.textContent ?? ''), 'the piece under way', { timeout: WORK_MS })

  await wk.click('[data-ws-back]')
  await wk.waitFor(`[data-project-card][data-project-id="${PROJECT_ID}"]`)
  await wk.doubleClick(`[data-project-card][data-project-id="${PROJECT_ID}"]`)
  await wk.waitFor('[data-rec-badge]')
  // at once the run as it goes on: neither "未开始" nor a stale 0 % of a finished run
  const row = () => ({ status: document.querySelector('[data-step="视频识别"]').dataset.stepStatus, badge: document.querySelector('[data-rec-badge]').textContent.trim(), stop: !!document.querySelector('[data-rec-stop]') })
  const shown = await wk.evaluate(row)
  assert.equal(shown.status, 'active', JSON.stringify(shown))
  assert.match(shown.badge, /^\d+%$/)
  assert.equal(shown.stop, true)
  await wk.screenshot('webkit-recognition-returned.png')

  await wk.click('[data-rec-stop]')
  await wk.waitFor('.app-dialog-btn.confirm')
  await wk.click('.app-dialog-btn.confirm')
  await wk.waitUntil(() => document.querySelector('[data-rec-badge]')?.textContent.trim() === '已暂停', 'the pause', { timeout: WORK_MS })
  assert.equal(await wk.text('[data-rec-line]'), '已处理到-00:00:00.000/00:00:12.000(0.0%)')
  assert.deepEqual(await pageErrors(), [])
})
