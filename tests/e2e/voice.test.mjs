// The voice side of the script screen and the style screen in Chromium against the real native
// core and the fake back end: batch dubbing and the alignment after it, the missing-file sweep,
// music entries, and narration styles (clear of the side rail, in the theme's colours).
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { BUTTON_LOOK, eventually, FIELD_LOOK, screenshotPath, showTheme, startWorld, themeMismatches, workspaceSettings } from './support.mjs'

let world
let wav15 // base64 of a 1.5-s WAV
let rain, drums // two short MP3s, the music library's materials (a material is kept only when it is a sound)

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const CODE = 'V1'
const PROJECT_ID = 601
const SYNTH = '/desktop/style/synthesize'

before(async () => {
  const dir = mkdtempSync(join(tmpdir(), 'voice-e2e-'))
  const out = join(dir, 'n.wav')
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=300:duration=1.5', '-ar', '16000', '-ac', '1', out])
  wav15 = readFileSync(out).toString('base64')
  const mp3 = (hz) => {
    const f = join(dir, `${hz}.mp3`)
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=${hz}:duration=1`, '-c:a', 'libmp3lame', f])
    return readFileSync(f)
  }
  rain = mp3(330)
  drums = mp3(550)
  rmSync(dir, { recursive: true, force: true })
  world = await startWorld({})
})

after(async () => {
  await world?.stop()
})

const projectDir = () => join(world.harness.appDir, 'projects', CODE)

const control = (path, body) => world.fake.control(path, body)
const storedItems = async (i = 0) => JSON.parse((await control(`chapters?project_code=${CODE}`))[i].script || '[]')

const at = (s) => `00:00:${String(s).padStart(2, '0')}.000`
const items = (n, more = () => ({})) => Array.from({ length: n }, (_, i) => ({ clip_id: `c${i}`, shot_id: `S${i}`, text: `第${i}段解说`, start: at(i * 3), end: at(i * 3 + 3), ...more(i) }))

async function openScript(scriptItems, { version = false, files } = {}) {
  await world.prepare({
    user: USER,
    settings: workspaceSettings({ id: PROJECT_ID, code: CODE, dir: projectDir(), label: '雨夜', tab: 'Narrative Script' }),
  })
  rmSync(projectDir(), { recursive: true, force: true })
  mkdirSync(join(projectDir(), 'audio'), { recursive: true })
  // narration files on disk before the load: its sweep clears the audio of missing ones
  files?.()
  await world.fake.ok('GET', '/desktop/project/detail', { project: { id: PROJECT_ID, project_id: CODE, project_name: '雨夜', style_id: 9 } })
  await world.fake.ok('POST', '/desktop/chapter/detectLanguage', { language: '中文' })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('GET', '/desktop/video/analysis/storyboardList', { shots: [] })
  await control('styles', { styles: [{ id: 9, name: '默认风格', tts_engine: 'qwen', voice: '', speech_rate: 0, is_default: 1 }] })
  const chapters = [{ chapter_index: 0, title: '一', summary: '概要', script: JSON.stringify(scriptItems) }]
  await control('chapters', { project_code: CODE, chapters })
  if (version) await world.harness.call('SaveScriptVersion', projectDir(), JSON.stringify(chapters), '中文')
  return world.open({ waitFor: '[data-timeline-entry]' })
}

test('dubbing: 7 entries with at most 3 requests in flight, then each picture fitted to its WAV narration', async () => {
  const { page, errors } = await openScript(items(7))
  await world.fake.ok('POST', SYNTH, { audio_data: wav15, audio_format: 'wav' }, { delayMs: 200 })
  await page.click('[data-batch-audio]')
  await page.click('[data-batch-all]')
  await page.waitForSelector('[data-batch-progress]')
  await eventually(async () => (await page.textContent('[data-batch-status]')) === '配音生成完成：成功 7 个', 'the summary', 30000)
  await eventually(async () => (await page.textContent('[data-smart-align]')).trim() === '对齐画面', 'the alignment to end')
  await page.screenshot({ path: screenshotPath('voice-batch.png') })
  const most = await control('inflight')
  assert.equal(most[`POST ${SYNTH}`], 3)
  const requests = await world.fake.requests(SYNTH)
  assert.deepEqual(requests.map((r) => JSON.parse(r.body).text).sort(), items(7).map((i) => i.text).sort())
  for (let i = 0; i < 7; i++) assert.ok(existsSync(join(projectDir(), 'audio', `shot_c${i}.wav`)), `shot_c${i}.wav`)
  // 3-s pictures with 1.5-s narrations become 1.8 s, trimmed 0.6 s at each end
  const stored = await storedItems()
  assert.deepEqual(stored.map((i) => [i.audio, i.start, i.end]), items(7).map((it, i) => [`shot_c${i}.wav`, `00:00:${String(i * 3).padStart(2, '0')}.600`, `00:00:${String(i * 3 + 2).padStart(2, '0')}.400`]))
  await page.click('[data-batch-close]')
  assert.deepEqual(errors, [])
  await page.close()
})

test('dubbing: a stop keeps the saved narrations; a volume save during the batch loses no audio name', async () => {
  const music = { clip_id: 'm', type: 'bgm', name: '乐', audio: 'bgm_m.mp3', volume: 30 }
  const { page, errors } = await openScript([music, ...items(7)])
  await world.fake.ok('POST', SYNTH, { audio_data: wav15, audio_format: 'wav' }, { delayMs: 400 })
  await page.evaluate(() => void window.__quimbrelVoice.batchGenerateAudio(true))
  await page.waitForSelector('[data-batch-stop]')
  // the music entry's volume changes while the first narrations are being written
  await page.evaluate(() => window.__quimbrelVoice.select(0))
  await page.fill('[data-bgm-volume]', '150')
  await page.dispatchEvent('[data-bgm-volume]', 'change')
  await eventually(async () => (await storedItems()).filter((i) => i.audio && i.type !== 'bgm').length >= 3, 'the first round')
  await page.click('[data-batch-stop]')
  await page.waitForSelector('[data-batch-close]')
  assert.equal(await page.textContent('[data-batch-status]'), '已终止生成')
  await new Promise((r) => setTimeout(r, 1200)) // the pending volume save and any write in flight
  const got = await storedItems()
  assert.equal(got[0].volume, 100)
  const voiced = got.filter((i) => i.type !== 'bgm' && i.audio)
  assert.ok(voiced.length >= 3 && voiced.length < 7, String(voiced.length))
  for (const i of voiced) assert.ok(existsSync(join(projectDir(), 'audio', i.audio)), i.audio)
  assert.ok((await world.fake.requests(SYNTH)).length < 7)
  assert.deepEqual(errors, [])
  await page.close()
})

test('dubbing: one entry synthesised by hand, then its narration deleted (chapter first, file after)', async () => {
  const { page, errors } = await openScript(items(2))
  await world.fake.ok('POST', SYNTH, { audio_data: wav15, audio_format: 'wav' })
  await page.evaluate(() => window.__quimbrelVoice.select(1))
  await page.click('[data-entry-generate]')
  await eventually(async () => (await storedItems())[1].audio === 'shot_c1.wav', 'the narration')
  assert.ok(existsSync(join(projectDir(), 'audio', 'shot_c1.wav')))
  assert.deepEqual(JSON.parse((await world.fake.requests(SYNTH))[0].body), { style_id: 9, text: '第1段解说' })
  await eventually(async () => (await page.textContent('[data-entry-length]'))?.trim() === '音频时长 0:01', 'the length')
  await page.click('[data-entry-delete-audio]')
  await page.click('.app-dialog-btn.confirm')
  await eventually(async () => !('audio' in (await storedItems())[1]), 'the chapter write')
  await eventually(() => !existsSync(join(projectDir(), 'audio', 'shot_c1.wav')), 'the file to go')
  await page.waitForSelector('[data-entry-generate]')
  assert.deepEqual(errors, [])
  await page.close()
})

test('version voice: a chosen voice is stored on the version and every synthesis asks for it', async () => {
  const { page, errors } = await openScript(items(1), { version: true })
  await world.fake.script({ method: 'GET', path: '/desktop/style/voiceList', query: { engine: 'qwen' }, data: { voices: [{ id: 11, name: '晓晓', voice_id: 'xiao', supported_languages: ['中文'] }], engine_alias: '' } })
  await world.fake.script({ method: 'GET', path: '/desktop/style/voiceList', query: { engine: 'doubao' }, data: { voices: [], engine_alias: '' } })
  await world.fake.script({ method: 'GET', path: '/desktop/style/voiceList', query: { engine: 'clone' }, data: { voices: [], engine_alias: '' } })
  await world.fake.ok('POST', SYNTH, { audio_data: wav15, audio_format: 'wav' })
  await page.waitForSelector('[data-version-voice-button]:not([disabled])')
  assert.equal(await page.textContent('[data-version-voice-button]'), '音色：跟随风格设置')
  await page.click('[data-version-voice-button]')
  await page.click('[data-version-voice-row][data-voice-id="11"] .name')
  await eventually(async () => (await page.textContent('[data-version-voice-button]')) === '音色：晓晓', 'the choice')
  assert.equal(JSON.parse(await world.harness.call('LoadScriptVersions', projectDir())).versions[0].voice_id, '11')
  await page.screenshot({ path: screenshotPath('voice-version-voice.png') })
  await page.evaluate(() => window.__quimbrelVoice.batchGenerateAudio(true))
  await eventually(async () => (await world.fake.requests(SYNTH)).length === 1, 'the synthesis')
  assert.deepEqual(JSON.parse((await world.fake.requests(SYNTH))[0].body), { style_id: 9, text: '第0段解说', voice_id: '11' })
  assert.deepEqual(errors, [])
  await page.close()
})

test('dubbing: narrations whose files are gone are cleared after the load', async () => {
  const { page, errors } = await openScript(items(2, (i) => ({ audio: i === 0 ? 'gone.wav' : 'kept.wav' })), { files: () => writeWav('kept.wav', 1) })
  await eventually(async () => (await storedItems())[0].audio === '', 'the sweep')
  assert.equal((await storedItems())[1].audio, 'kept.wav')
  assert.deepEqual(errors, [])
  await page.close()
})

test('dubbing: a project folder the check refuses clears no narration and saves no chapter', async (t) => {
  // the project's folder is a link to a folder outside the projects; neither narration is on disk
  const outside = mkdtempSync(join(tmpdir(), 'voice-outside-'))
  t.after(() => {
    rmSync(projectDir(), { force: true })
    rmSync(outside, { recursive: true, force: true })
  })
  const { page, errors, calls } = await openScript(items(2, (i) => ({ audio: `shot_c${i}.wav` })), {
    files: () => {
      rmSync(projectDir(), { recursive: true, force: true })
      mkdirSync(join(outside, 'audio'))
      symlinkSync(outside, projectDir())
    },
  })
  // a load of our own, awaited with its sweep: a check read as "all missing" would write both
  await page.evaluate(() => window.__quimbrelScript.reloadTimeline())
  const checks = calls.filter((c) => c.name === 'CheckAudioFilesExist')
  assert.ok(checks.length >= 2, String(checks.length))
  for (const c of checks) assert.deepEqual(c.args[1], ['shot_c0.wav', 'shot_c1.wav'])
  assert.deepEqual(await page.evaluate(() => window.__quimbrelScript.timeline.value.map((e) => e.audio)), ['shot_c0.wav', 'shot_c1.wav'])
  assert.deepEqual((await storedItems()).map((i) => i.audio), ['shot_c0.wav', 'shot_c1.wav'])
  assert.deepEqual(await world.fake.requests('/desktop/chapter/save'), [])
  // what the page was answered: the check refuses the folder
  assert.deepEqual(await world.harness.call('CheckAudioFilesExist', ...checks[0].args), { success: false, error: `项目目录中的链接不可使用: ${projectDir()}`, missing: [], missingCount: 0 })
  assert.deepEqual(errors, [])
  await page.close()
})

test('music: inserted before the first entry from the library, its copy bgm_{clip_id}.mp3 in the project', async () => {
  const { page, errors } = await openScript(items(2))
  await world.fake.script({ method: 'GET', path: '/files/rain.mp3', chunks: [{ base64: rain.toString('base64') }], contentType: 'audio/mpeg' })
  await world.fake.ok('GET', '/desktop/voice-material/tags', { tags: { style: ['抒情', '摇滚'], emotion: [], instrument: ['钢琴'] } })
  await world.fake.ok('GET', '/desktop/voice-material/list', {
    list: [
      { id: 31, name: '雨声', audio_url: `${world.fake.url}/files/rain.mp3`, ext: 'mp3', style: '抒情', instrument: '钢琴' },
      { id: 32, name: '鼓点', audio_url: `${world.fake.url}/files/drum.mp3`, ext: 'mp3', style: '摇滚', instrument: '鼓' },
    ],
  })
  await page.evaluate(() => window.__quimbrelVoice.openBgmInsert(0))
  await page.waitForSelector('[data-bgm-row]')
  await page.click('[data-tag-group="style"] .tag >> text=抒情')
  await page.click('[data-tag-group="instrument"] .tag >> text=钢琴')
  assert.deepEqual(await page.$$eval('[data-bgm-row] .name', (els) => els.map((e) => e.textContent)), ['雨声'])
  await page.screenshot({ path: screenshotPath('voice-bgm-picker.png') })
  await page.click('[data-bgm-choose]')
  await eventually(async () => (await storedItems())[0].type === 'bgm', 'the music item')
  const [music, first] = await storedItems()
  assert.equal(music.audio, `bgm_${music.clip_id}.mp3`)
  assert.equal(music.volume, 30)
  assert.equal(first.clip_id, 'c0')
  assert.ok(readFileSync(join(projectDir(), 'audio', music.audio)).equals(rain))

  // replacing its music writes the same bgm_{clip_id}.mp3 anew
  await world.fake.script({ method: 'GET', path: '/files/drum.mp3', chunks: [{ base64: drums.toString('base64') }], contentType: 'audio/mpeg' })
  await page.evaluate(() => window.__quimbrelVoice.select(0))
  await page.click('[data-bgm-replace]')
  await page.waitForSelector('[data-bgm-row]')
  await page.click('[data-bgm-row]:has-text("鼓点") [data-bgm-choose]')
  await eventually(async () => (await storedItems())[0].name === '鼓点', 'the replacement')
  assert.equal((await storedItems())[0].audio, music.audio)
  assert.ok(readFileSync(join(projectDir(), 'audio', music.audio)).equals(drums))
  assert.deepEqual(errors, [])
  await page.close()
})

// ---- narration styles ---------------------------------------------------------------------

const VOICES = {
  qwen: [{ id: 11, name: '晓晓', voice_id: 'xiao', description: '温柔女声', supported_languages: ['中文'], is_default: true }],
  doubao: [{ id: 21, name: '磁性男声', voice_id: 'bass', description: '', supported_languages: ['中文'] }],
  clone: [],
}

async function openStyles(styles) {
  await world.prepare({ user: USER, settings: { currentPage: 'style' } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  for (const [engine, voices] of Object.entries(VOICES)) {
    await world.fake.script({ method: 'GET', path: '/desktop/style/voiceList', query: { engine }, data: { voices, engine_alias: '' } })
  }
  await control('styles', { styles })
  const app = await world.open({ waitFor: '[data-style-page]' })
  await app.page.waitForSelector('[data-style-card]')
  return app
}
const stored = () => control('styles')
const cardNames = (page) => page.$$eval('[data-style-card] .name', (els) => els.map((e) => e.textContent))

test('styles: edited and saved, made default, deleted', async () => {
  const { page, errors } = await openStyles([
    { id: 1, name: '悬疑', tts_engine: 'qwen', voice: 'xiao', is_default: 1, speech_rate: -50 },
    { id: 2, name: '搞笑', tts_engine: 'mystery', voice: 21, is_default: 0 },
  ])
  // the default style is selected, its stored voice id read as the voice's numeric id
  assert.equal(await page.inputValue('[data-style-name]'), '悬疑')
  assert.equal(await page.inputValue('[data-speech-rate]'), '-100')
  assert.equal(await page.getAttribute('[data-voice-card].on', 'data-voice-id'), '11')
  await page.fill('[data-style-name]', '悬疑解说')
  await page.$eval('[data-speech-rate]', (el) => {
    el.value = '-33'
    el.dispatchEvent(new Event('input', { bubbles: true }))
  })
  await page.waitForSelector('[data-style-dirty]')
  await page.screenshot({ path: screenshotPath('voice-styles.png') })
  await page.click('[data-style-save]')
  await eventually(async () => (await stored())[0].name === '悬疑解说', 'the save')
  const saved = (await stored())[0]
  assert.equal(saved.speech_rate, -16)
  assert.equal(saved.voice, 11)
  assert.equal(saved.__dirty, undefined)

  // the unknown engine reads as doubao and is saved back so
  await page.click('[data-style-card] >> nth=1')
  await page.waitForSelector('[data-style-make-default]:not([disabled])')
  await page.click('[data-style-make-default]')
  await eventually(async () => (await stored()).map((s) => s.is_default).join() === '0,1', 'the default')
  await page.fill('[data-style-name]', '搞笑解说')
  await page.click('[data-style-save]')
  await eventually(async () => (await stored())[1].name === '搞笑解说', 'the second save')
  assert.equal((await stored())[1].tts_engine, 'doubao')
  // the save's own answer has reached the screen before the delete
  await eventually(async () => (await cardNames(page)).includes('搞笑解说') && !(await page.$('[data-style-dirty]')), 'the saved card')

  await page.click('[data-style-delete]')
  await page.click('.app-dialog-btn.confirm')
  await eventually(async () => (await stored()).length === 1, 'the delete')
  // the deleted one was the default: the one now selected becomes it
  await eventually(async () => (await stored())[0].is_default === 1, 'the new default')
  assert.deepEqual(await cardNames(page), ['悬疑解说'])
  assert.deepEqual(errors, [])
  await page.close()
})

test('styles: a cloned voice from an uploaded sample sends the file and the trimmed fields', async () => {
  const { page, errors } = await openStyles([{ id: 1, name: '复刻', tts_engine: 'clone', voice: '', is_default: 1 }])
  await world.fake.ok('POST', '/desktop/style/voiceCloneCreate', { voice: { id: 77 } })
  await page.click('[data-clone-open]')
  await page.fill('[data-clone-name]', '  我的声音  ')
  await page.setInputFiles('[data-clone-file]', { name: 'sample.wav', mimeType: 'audio/wav', buffer: Buffer.from(wav15, 'base64') })
  assert.equal(await page.textContent('[data-clone-file-name]'), 'sample.wav')
  await page.click('[data-clone-submit]')
  await page.waitForSelector('[data-clone-dialog]', { state: 'detached' })
  const [req] = await world.fake.requests('/desktop/style/voiceCloneCreate')
  assert.deepEqual(req.files.map((f) => [f.name, f.filename, f.size]), [['file', 'sample.wav', Buffer.from(wav15, 'base64').length]])
  assert.deepEqual(req.fields, { name: '我的声音', description: '' })
  assert.match(req.headers.authorization, /^Bearer /)
  await page.waitForSelector('[data-style-dirty]')
  assert.deepEqual(errors, [])
  await page.close()
})

test('styles at 1280 x 800: the list clear of the side rail; fields and the clone dialog in the theme, dark and light', async () => {
  const { page, errors } = await openStyles([
    { id: 1, name: '复刻', tts_engine: 'clone', voice: '', is_default: 1 },
    { id: 2, name: '悬疑', tts_engine: 'qwen', voice: 'xiao', is_default: 0 },
  ])
  const rail = await page.locator('.side-rail').boundingBox()
  const heading = await page.locator('[data-style-page] .list header strong').boundingBox()
  assert.ok(heading.x >= rail.x + rail.width, JSON.stringify([heading, rail]))
  assert.equal(await page.textContent('[data-style-page] .list header strong'), '解说风格')
  assert.equal(await page.textContent('[data-style-count]'), '2')
  // what is drawn at the heading's first character is the heading, not the rail
  assert.equal(await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.textContent, [heading.x + 3, heading.y + heading.height / 2]), '解说风格')
  for (const card of await page.locator('[data-style-card]').all()) assert.ok((await card.boundingBox()).x >= rail.x + rail.width)

  for (const theme of ['dark', 'light']) {
    await showTheme(page, theme)
    assert.deepEqual(await themeMismatches(page, ['[data-style-name]', '[data-voice-search]'], FIELD_LOOK), [], theme)
    await page.screenshot({ path: screenshotPath(`voice-styles-${theme}.png`) })
    await page.click('[data-clone-open]')
    await page.waitForSelector('[data-clone-dialog]')
    assert.deepEqual(await themeMismatches(page, ['[data-clone-name]', '[data-clone-dialog] textarea'], FIELD_LOOK), [], theme)
    assert.deepEqual(await themeMismatches(page, ['[data-clone-tab-upload]', '[data-clone-tab-record]', '[data-clone-cancel]'], BUTTON_LOOK), [], theme)
    assert.deepEqual(await themeMismatches(page, ['[data-clone-submit]'], { backgroundImage: '--gradient-primary' }), [], theme)
    await page.click('[data-clone-tab-record]')
    await page.click('[data-rec-start]')
    await page.waitForSelector('[data-rec-stop]')
    assert.deepEqual(await themeMismatches(page, ['[data-rec-stop]'], BUTTON_LOOK), [], theme)
    await page.screenshot({ path: screenshotPath(`voice-clone-recording-${theme}.png`) })
    await page.click('[data-clone-cancel]')
    await page.waitForSelector('[data-clone-dialog]', { state: 'detached' })
  }
  assert.deepEqual(errors, [])
  await page.close()
})

// ---- alignment and chaining over real files ---------------------------------------------

function writeWav(name, seconds) {
  mkdirSync(join(projectDir(), 'audio'), { recursive: true })
  execFileSync('ffmpeg', ['-y', '-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=300:duration=${seconds}`, '-ar', '16000', '-ac', '1', join(projectDir(), 'audio', name)])
}

test('alignment: WAV narrations fit their pictures; an image neighbour is never merged; an unreadable file is skipped', async () => {
  const scriptItems = [
    { clip_id: 'a', shot_id: 'S1', text: '甲', start: at(0), end: at(10), audio: 'a.wav' }, // 10 s, 6 s: trimmed
    { clip_id: 'b', shot_id: 'S2', text: '乙', start: at(10), end: at(14), audio: 'b.wav' }, // 4 s, 6 s: runs into c, merged
    { clip_id: 'c', shot_id: 'S3', text: '丙', start: at(15), end: at(18), audio: 'c.wav' },
    { clip_id: 'd', shot_id: 'S4', text: '丁', start: at(20), end: at(22), audio: 'd.wav' }, // 2 s, 3 s, image next: extended
    { clip_id: 'img', type: 'image', text: '图', duration: 3 },
    { clip_id: 'e', shot_id: 'S5', text: '戊', start: at(30), end: at(35), audio: 'broken.wav' },
  ]
  const { page, errors } = await openScript(scriptItems, {
    files: () => {
      writeWav('a.wav', 6)
      writeWav('b.wav', 6)
      writeWav('c.wav', 2)
      writeWav('d.wav', 3)
      writeFileSync(join(projectDir(), 'audio', 'broken.wav'), 'not audio at all')
    },
  })
  await page.click('[data-smart-align]')
  await eventually(async () => (await storedItems()).length === 5, 'the merge', 30000)
  await eventually(async () => (await page.textContent('[data-smart-align]')).trim() === '对齐画面', 'the end')
  const got = await storedItems()
  assert.deepEqual(got.map((i) => i.clip_id), ['a', 'b', 'd', 'img', 'e'])
  assert.deepEqual([got[0].start, got[0].end], ['00:00:01.850', '00:00:08.150'])
  assert.match(got[1].audio, /^merged_b_\d+\.mp3$/)
  assert.equal(got[1].text, '乙丙')
  // the joined narration is 8 s of WAV re-encoded as MP3 (its padding adds a little)
  const end = Number(got[1].end.slice(6))
  assert.ok(end >= 18 && end < 18.2, got[1].end)
  assert.deepEqual([got[2].start, got[2].end], ['00:00:20.000', '00:00:23.000'])
  assert.deepEqual([got[4].start, got[4].end], [at(30), at(35)])
  assert.ok(existsSync(join(projectDir(), 'audio', got[1].audio)))
  assert.deepEqual(errors, [])
  await page.close()
})

test('chaining three narrations leaves one file and no temporary one', async () => {
  const { page, errors } = await openScript(items(1))
  writeWav('x1.wav', 1)
  writeWav('x2.wav', 1)
  writeWav('x3.wav', 1)
  const r = await page.evaluate(() => window.__quimbrelVoice.chainAudioFiles(['x1.wav', 'x2.wav', 'x3.wav'], 'm1', 'step'))
  assert.deepEqual(r, { ok: true, name: 'merged_m1.mp3' })
  const names = readdirSync(join(projectDir(), 'audio')).filter((n) => n.startsWith('merged_'))
  assert.deepEqual(names, ['merged_m1.mp3'])
  assert.deepEqual(errors, [])
  await page.close()
})
