// The crop tool and its montage time line in Chromium against the real montage export of small
// generated films: a new project built from a clip, an image, a subtitle and a drawn mosaic box;
// exports to success, cancelled and refused; the auto-save in the history reopened and deleted;
// leaving the tools page asks. Then the dubbing and music dialogs: a fake microphone, synthesis
// sentence by sentence, the music library, a refused upload and an AI music job.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readFileSync, statSync, truncateSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { WORK_MS, eventually, ffmpeg, makeTestFilm, screenshotPath, startWorld } from './support.mjs'

let world
const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }

before(async () => {
  world = await startWorld({ chooseFiles: true, holds: { ExportMontageVideo: 700 } })
})

after(async () => {
  await world?.stop()
})

const media = () => join(world.harness.appDir, 'media')

function fixtures() {
  const dir = media()
  const f = { film: join(dir, 'film.mp4'), long: join(dir, 'long.mp4'), still: join(dir, 'still.png'), voice: join(dir, 'voice.mp3') }
  if (existsSync(f.film)) return f
  mkdirSync(dir, { recursive: true })
  makeTestFilm(f.film, 4, '320x240')
  makeTestFilm(f.long, 90, '640x360')
  ffmpeg('-f', 'lavfi', '-i', 'color=c=blue:size=320x240', '-frames:v', '1', f.still)
  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=660:sample_rate=44100', '-t', '1.2', '-c:a', 'libmp3lame', f.voice)
  return f
}

async function openTools() {
  await world.prepare({ user: USER, settings: { currentPage: 'home', activeRailItem: 'project' } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  const app = await world.open({ signedIn: true })
  await app.page.click('[data-rail="tools"]')
  await app.page.waitForSelector('[data-crop-history]')
  return app
}

async function choose(page, paths, click) {
  world.harness.chooseFiles(paths)
  await page.click(click)
}

async function answerDialog(page, text, yes = true) {
  await page.waitForFunction((t) => document.querySelector('.app-dialog-message')?.textContent?.includes(t), text, { timeout: WORK_MS })
  await page.click(yes ? '.app-dialog-btn.confirm' : '.app-dialog-btn.cancel')
  await page.waitForFunction((t) => !document.querySelector('.app-dialog-message')?.textContent?.includes(t), text)
}

const doc = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__quimbrelCropTool.timeline().doc)))

async function addClip(page, path) {
  await page.click('[data-montage-add-video]')
  await page.click('[data-picker-local-tab]')
  await choose(page, [path], '[data-picker-local]')
  await page.waitForSelector('[data-clip-picker]')
  await page.waitForSelector('[data-clip-add]:not([disabled])')
  await page.click('[data-clip-add]')
  await page.waitForSelector('[data-clip-picker]', { state: 'detached' })
}

async function runExport(page, out) {
  world.harness.chooseFiles([out])
  await page.click('[data-crop-export]')
  await page.waitForSelector('[data-montage-export]')
}

test('crop tool: a new project of a clip, an image, a subtitle and a drawn box, exported, reopened and deleted', async () => {
  const f = fixtures()
  const { page, names, calls, errors } = await openTools()
  await page.click('[data-crop-new]')
  await page.waitForSelector('[data-crop-empty]')
  assert.equal(await page.$eval('[data-crop-name]', (e) => e.textContent), '未命名工程')

  await addClip(page, f.film)
  await page.waitForFunction(() => document.querySelectorAll('[data-montage-shot]').length === 1)
  assert.equal(await page.$$eval('[data-montage-file]', (els) => els.length), 1)

  await page.click('[data-montage-add-image]')
  await page.click('[data-picker-local-tab]')
  await choose(page, [f.still], '[data-picker-local]')
  await page.waitForSelector('[data-image-dialog]')
  await page.click('[data-image-done]')
  await page.waitForFunction(() => document.querySelectorAll('[data-montage-shot]').length === 2)

  await page.click('[data-montage-add-sub]')
  await page.fill('[data-sub-text]', '第一句字幕')
  await page.click('[data-sub-confirm]')
  await page.waitForSelector('[data-montage-sub]')

  // Dubbing from a local audio file takes the file's length.
  await page.click('[data-montage-add-dub]')
  await page.waitForSelector('[data-dubbing-dialog]')
  await choose(page, [f.voice], '[data-dub-file]')
  await page.waitForSelector('[data-dub-current]')
  await page.waitForFunction(() => Number(document.querySelector('[data-dub-duration]').value) < 2)
  await page.click('[data-dub-done]')

  // A mosaic track: a box dragged on the canvas over the player.
  await page.click('[data-montage-add-mosaic]')
  await page.waitForSelector('[data-mosaic-panel]')
  await page.click('[data-mosaic-mode="block"]')
  const box = await (await page.waitForSelector('[data-crop-canvas]', { state: 'visible' })).boundingBox()
  await page.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.2)
  await page.mouse.down()
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.6, { steps: 5 })
  await page.screenshot({ path: screenshotPath('montage-mosaic-drawing.png') })
  await page.mouse.up()
  await page.waitForSelector('[data-mosaic-region]')
  // A drag of 1 % of the width draws nothing.
  await page.mouse.move(box.x + 10, box.y + 10)
  await page.mouse.down()
  await page.mouse.move(box.x + 10 + box.width * 0.01, box.y + 60)
  await page.mouse.up()
  assert.equal(await page.$$eval('[data-mosaic-region]', (els) => els.length), 1)
  await page.click('[data-mosaic-confirm]')

  // The parameter menus: the first opens downwards, the last would leave the dialog and opens upwards.
  await page.click('[data-crop-params]')
  await page.click('[data-param-codec] .drop-button')
  assert.equal(await page.locator('[data-param-codec] [data-menu-up]').count(), 0)
  await page.click('[data-param-codec] [data-value="libx265"]')
  assert.equal(await page.$eval('[data-crop-params-summary]', (e) => e.textContent), '参数 原帧率 · 原分辨率 · 265')
  await page.click('[data-param-audio] .drop-button')
  await page.waitForSelector('[data-param-audio] [data-menu-up]')
  const [list, dialogBox] = await Promise.all([page.locator('[data-param-audio] .drop-list').boundingBox(), page.locator('[data-crop-params-dialog] .dialog').boundingBox()])
  assert.ok(list.y + list.height <= dialogBox.y + dialogBox.height, 'the upward menu stays inside the dialog')
  await page.screenshot({ path: screenshotPath('montage-params-menu.png') })
  await page.click('[data-crop-params-dialog] h3')
  assert.equal(await page.locator('.drop-list').count(), 0, 'a click beside a menu closes it')
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-crop-params-dialog]', { state: 'detached' })

  const d = await doc(page)
  assert.deepEqual(d.segments.map((s) => s.type), ['video', 'image'])
  assert.equal(d.mosaics[0].regions[0].mode, 'block')
  assert.ok(d.mosaics[0].regions[0].w > 0.25 && d.mosaics[0].regions[0].w < 0.35)
  assert.equal(d.subtitles[0].text, '第一句字幕')
  assert.ok(d.audios[0].path.endsWith('voice.mp3'))
  await page.screenshot({ path: screenshotPath('montage-timeline.png') })

  // Export: the job renders to success.
  const out = join(world.harness.appDir, 'out', 'montage.mp4')
  await runExport(page, out)
  await page.waitForSelector('[data-montage-export-ok]', { timeout: WORK_MS })
  assert.equal(await page.$eval('[data-montage-export-title]', (e) => e.textContent), '导出完成')
  assert.ok(statSync(out).size > 1000)
  await page.screenshot({ path: screenshotPath('montage-export.png') })
  const req = JSON.parse(calls.find((c) => c.name === 'ExportMontageVideo').args[0])
  assert.deepEqual(req.shots.map((s) => s.type), ['video', 'image'])
  assert.equal(req.mosaics.length, 1)
  assert.deepEqual(req.subtitles.map((s) => [s.text, s.fontSize, s.bottomOffset]), [['第一句字幕', 22, 5]])
  assert.equal(req.audios.length, 1)
  assert.deepEqual([req.width, req.height, req.fps], [0, 0, 0])
  await page.click('[data-montage-export-close]')

  // The output is a source: refused by an event before the id arrives, shown all the same.
  await runExport(page, f.film)
  await page.waitForSelector('[data-montage-export-error]')
  assert.equal(await page.$eval('[data-montage-export-error]', (e) => e.textContent), '输出文件不能与源文件相同')
  await page.click('[data-montage-export-close]')

  // A long shot, cancelled with the close button while it renders.
  await addClip(page, f.long)
  const started = page.waitForResponse((r) => r.url().includes('/__bridge/call/ExportMontageVideo'))
  await runExport(page, join(world.harness.appDir, 'out', 'cancelled.mp4'))
  await started
  await page.click('[data-montage-export-x]')
  await page.waitForFunction(() => document.querySelector('[data-montage-export-error]')?.textContent === '已取消导出', null, { timeout: WORK_MS })
  await page.click('[data-montage-export-close]')

  // Closing the project lists its auto-save; it reopens with its shots; it is deleted after asking.
  await eventually(() => names().filter((n) => n === 'SaveMontageAutoJSON').length > 0, 'an auto-save')
  await new Promise((r) => setTimeout(r, 600))
  await page.click('[data-crop-close]')
  await page.waitForSelector('[data-crop-entry]')
  assert.match(await page.$eval('[data-crop-entry]', (e) => e.textContent), /2 个视频 · 3 段/)
  await page.screenshot({ path: screenshotPath('montage-history.png') })
  await page.click('[data-crop-open]')
  await page.waitForFunction(() => document.querySelectorAll('[data-montage-shot]').length === 3)
  assert.equal(await page.$eval('[data-crop-name]', (e) => e.textContent), 'film.mp4')
  await page.click('[data-crop-close]')
  await page.waitForSelector('[data-crop-entry]')
  await page.click('[data-crop-delete]')
  await answerDialog(page, '将永久删除工程')
  await page.waitForSelector('[data-crop-entry]', { state: 'detached' })

  // Leaving the tools page with a project open asks first and closes it.
  await page.click('[data-crop-new]')
  await page.waitForSelector('[data-crop-empty]')
  await page.click('[data-rail="project"]')
  await answerDialog(page, '当前剪辑工程尚未关闭')
  await page.waitForSelector('[data-page="home"]')
  assert.deepEqual(errors, [])
  await page.close()
})

test('dubbing and music: a recording, synthesis by sentence, the music library, upload and AI music', async () => {
  const f = fixtures()
  const { page, calls } = await openTools()
  await page.click('[data-crop-new]')
  await addClip(page, f.film)

  // The fake microphone gives a clip with a length.
  await page.click('[data-montage-add-dub]')
  await page.click('[data-dub-record]')
  await page.waitForFunction(() => document.querySelector('[data-dub-record]')?.textContent === '停止录音')
  await new Promise((r) => setTimeout(r, 1500))
  await page.click('[data-dub-record]')
  await page.waitForSelector('[data-dub-current]', { timeout: 30000 })
  // The length follows once the saved file has been probed.
  const rec = await eventually(async () => {
    const a = (await doc(page)).audios[0]
    return a.dur !== 5 && a
  }, 'the recording length', 30000)
  assert.equal(rec.name, '录音')
  assert.match(rec.path, /rec_\d+\.mp3$/)
  assert.ok(rec.dur > 0.5 && rec.dur < 4, `recording length ${rec.dur}`)
  // The clip that just got its file is the one the player's audio element holds; a file chosen
  // for the same track replaces it there, playable, and the recording is removed.
  const held = () => page.$eval('[data-crop-audio]', (a) => ({ src: decodeURIComponent(a.src), duration: a.duration }))
  await eventually(async () => (await held()).src.includes(rec.path.split('/').pop()), 'the recording in the audio element')
  await choose(page, [f.voice], '[data-dub-file]')
  const swapped = await eventually(async () => {
    const h = await held()
    return h.src.includes('voice.mp3') && h.duration > 1 && h
  }, 'the chosen file in the audio element', 30000)
  assert.ok(swapped.duration < 2, `voice length ${swapped.duration}`)
  await eventually(() => calls.some((c) => c.name === 'RemoveMontageMedia' && JSON.stringify(c.args).includes(rec.path.split('/').pop())), 'the recording removed')
  await page.click('[data-dub-done]')

  // Synthesis: three sentences, three tracks with their subtitles; a failure at the second keeps one.
  const mp3 = readFileSync(f.voice).toString('base64')
  await world.fake.ok('GET', '/desktop/style/list', { styles: [{ id: 3, is_default: 1, tts_engine: 'doubao', voice: 'v1', speech_rate: 1 }] })
  await world.fake.ok('GET', '/desktop/style/voiceList', { voices: [{ id: 11, name: '温柔女声', voice_id: 'zh_f' }] })
  await world.fake.ok('POST', '/desktop/style/synthesize', { audio_data: mp3, audio_format: 'mp3' })
  await page.click('[data-montage-add-dub]')
  await page.click('[data-dub-tts]')
  await page.waitForSelector('[data-dub-tts-panel]')
  await page.fill('[data-dub-text]', '你好，世界！今天')
  await page.click('[data-dub-synthesize]')
  await page.waitForFunction(() => document.querySelectorAll('[data-dub-sentence]').length === 3, null, { timeout: 30000 })
  await page.screenshot({ path: screenshotPath('montage-dubbing.png') })
  await page.click('[data-dub-insert]')
  await page.waitForSelector('[data-dubbing-dialog]', { state: 'detached' })
  let d = await doc(page)
  assert.deepEqual(d.audios.filter((a) => a.name === 'TTS 配音').length, 3)
  assert.deepEqual(d.subtitles.map((s) => s.text), ['你好', '世界', '今天'])
  const bodies = (await world.fake.requests('/desktop/style/synthesize')).map((r) => JSON.parse(r.body))
  assert.deepEqual(bodies.map((b) => b.text), ['你好，', '世界！', '今天'])
  assert.deepEqual(bodies[0], { style_id: 3, text: '你好，', voice_id: '' })

  await world.fake.ok('POST', '/desktop/style/synthesize', { audio_data: mp3, audio_format: '../x' }, { once: true })
  await world.fake.script({ method: 'POST', path: '/desktop/style/synthesize', data: null, success: false, code: 500, message: '额度不足', once: true })
  await page.click('[data-montage-add-dub]')
  await page.click('[data-dub-tts]')
  await page.fill('[data-dub-text]', '一，二，三')
  await page.click('[data-dub-synthesize]')
  await page.waitForFunction(() => document.querySelector('[data-dub-notice]')?.textContent === '第 2 句「二，」合成失败：额度不足', null, { timeout: 30000 })
  assert.equal(await page.$$eval('[data-dub-sentence]', (els) => els.length), 1)
  await page.click('[data-dub-insert]')
  d = await doc(page)
  assert.equal(d.audios.filter((a) => a.name === 'TTS 配音').length, 4)
  assert.match(d.audios.at(-1).path, /tts_\d+_0\.mp3$/)

  // Music: the user's library, one added from the cache; a 60-MB file refused before any request.
  // A material is kept only when it is a sound.
  await world.fake.script({ method: 'GET', path: '/files/night.mp3', contentType: 'audio/mpeg', chunks: [{ base64: mp3 }] })
  await world.fake.ok('GET', '/desktop/voice-material/list', { list: [{ id: 41, name: '夜曲', audio_url: `${world.fake.url}/files/night.mp3`, ext: '.mp3', duration: 125, file_size: 4096 }] })
  await page.click('[data-montage-add-bgm]')
  await page.waitForSelector('[data-music-item]')
  assert.equal(await page.$eval('[data-music-count]', (e) => e.textContent), '1 首')
  await page.screenshot({ path: screenshotPath('montage-music.png') })
  await page.click('[data-music-add]')
  await page.waitForSelector('[data-music-dialog]', { state: 'detached' })
  d = await doc(page)
  assert.equal(d.bgms[0].name, '夜曲')
  assert.equal(d.bgms[0].volume, 80)
  assert.ok(d.bgms[0].path.endsWith('41.mp3'))
  // A confirmed mosaic track without boxes is kept, so every kind of track shows.
  await page.click('[data-montage-add-mosaic]')
  await page.click('[data-mosaic-confirm]')
  await page.waitForSelector('[data-montage-mosaic]')
  await page.screenshot({ path: screenshotPath('montage-timeline-tracks.png') })

  const big = join(media(), 'big.mp3')
  writeFileSync(big, '')
  truncateSync(big, 60 * 1024 * 1024)
  await page.click('[data-montage-add-bgm]')
  await page.waitForSelector('[data-music-item]')
  await page.setInputFiles('[data-music-file]', big)
  await answerDialog(page, '文件大小不能超过 50MB')
  assert.deepEqual(await world.fake.requests('/desktop/voice-material/upload'), [])

  // An AI job followed until it is done, then the list reloads.
  await world.fake.ok('POST', '/desktop/voice-material/generateAi', { job_id: 'M1' })
  await world.fake.ok('GET', '/desktop/voice-material/jobStatus', { status: 'pending', queue_position: 2 }, { once: true })
  await world.fake.ok('GET', '/desktop/voice-material/jobStatus', { status: 'completed' })
  const listsBefore = (await world.fake.requests('/desktop/voice-material/list')).length
  await page.click('[data-music-ai]')
  await page.fill('[data-ai-prompt]', '悬疑氛围的钢琴')
  await page.click('[data-ai-start]')
  await answerDialog(page, 'AI 生成背景音乐成功')
  assert.ok((await world.fake.requests('/desktop/voice-material/list')).length > listsBefore)
  const [ai] = (await world.fake.requests('/desktop/voice-material/generateAi')).map((r) => JSON.parse(r.body))
  assert.equal(ai.is_instrumental, true)
  assert.equal(ai.prompt, '悬疑氛围的钢琴')
  await page.close()
})
