// The voice screens with local synthesis and the microphone: the synthesis stand-in in the
// harness's program folder, and Chromium's fake capture device reading a generated WAV.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { copyFileSync, chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { eventually, FIELD_LOOK, installStandInAsr, screenshotPath, showTheme, startWorld, themeMismatches, workspaceSettings } from './support.mjs'

let world
const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const CODE = 'V2'
const capture = join(tmpdir(), `quimbrel-capture-${process.pid}.wav`)

before(async () => {
  execFileSync('ffmpeg', ['-y', '-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=220:duration=8', '-ar', '48000', '-ac', '1', capture])
  world = await startWorld({
    delays: { LocalTtsSynthesize: 150 },
    chooseFiles: true,
    browserArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${capture}`],
  })
  // the synthesis stand-in and one single-voice model
  const bin = join(world.harness.appDir, 'bin')
  mkdirSync(bin, { recursive: true })
  copyFileSync(process.env.QUIMBREL_FAKE_SHERPA_TTS, join(bin, 'sherpa-onnx-offline-tts'))
  chmodSync(join(bin, 'sherpa-onnx-offline-tts'), 0o755)
  writeFileSync(join(bin, 'sherpa-onnx-offline-tts.scenario'), 'tone 1\n')
  installStandInAsr(world.harness.appDir)
  const model = join(world.harness.appDir, 'sherpa-onnx-models', 'e2e-tts')
  mkdirSync(model, { recursive: true })
  writeFileSync(join(model, 'model.onnx'), 'm')
  writeFileSync(join(model, 'tokens.txt'), 't')
})

after(async () => {
  await world?.stop()
  rmSync(capture, { force: true })
  rmSync(join(tmpdir(), `quimbrel-learning-${process.pid}.mp4`), { force: true })
})

const projectDir = () => join(world.harness.appDir, 'projects', CODE)

const control = (path, body) => world.fake.control(path, body)
const storedItems = async () => JSON.parse((await control(`chapters?project_code=${CODE}`))[0].script || '[]')
const ttsArgs = () => readFileSync(join(world.harness.appDir, 'bin', 'sherpa-onnx-offline-tts.args'), 'utf8').split('\n')

function probe(path) {
  const out = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries', 'stream=codec_name,sample_rate,channels', '-of', 'json', path]).toString())
  return out.streams[0]
}

async function openScript(n, style) {
  await world.prepare({
    user: USER,
    settings: workspaceSettings({ id: 602, code: CODE, dir: projectDir(), label: '雨夜', tab: 'Narrative Script' }),
  })
  rmSync(projectDir(), { recursive: true, force: true })
  mkdirSync(join(projectDir(), 'audio'), { recursive: true })
  await world.fake.ok('GET', '/desktop/project/detail', { project: { id: 602, project_id: CODE, project_name: '雨夜', style_id: 5 } })
  await world.fake.ok('POST', '/desktop/chapter/detectLanguage', { language: '中文' })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('GET', '/desktop/video/analysis/storyboardList', { shots: [] })
  await control('styles', { styles: [{ id: 5, name: '本地', is_default: 1, ...style }] })
  const items = Array.from({ length: n }, (_, i) => ({ clip_id: `c${i}`, shot_id: `S${i}`, text: `第${i}段`, start: `00:00:0${i}.000`, end: `00:00:0${i + 1}.000` }))
  await control('chapters', { project_code: CODE, chapters: [{ chapter_index: 0, title: '一', summary: '', script: JSON.stringify(items) }] })
  return world.open({ waitFor: '[data-timeline-entry]' })
}

test('local dubbing: 7 entries with at most 2 syntheses running, at the style speed', async () => {
  const { page, errors } = await openScript(7, { tts_engine: 'local', voice: 'e2e-tts', speech_rate: 50 })
  await page.evaluate(() => window.__quimbrelVoice.batchGenerateAudio(true))
  await eventually(async () => (await storedItems()).every((i) => i.audio), 'every audio name', 30000)
  assert.equal((await world.harness.inflight()).LocalTtsSynthesize, 2)
  for (let i = 0; i < 7; i++) assert.ok(existsSync(join(projectDir(), 'audio', `shot_c${i}.wav`)))
  assert.ok(ttsArgs().includes('--speed=1.5'), ttsArgs().join(' '))
  assert.deepEqual(errors, [])
  await page.close()
})

test('recording an entry: the take is saved as a 44.1 kHz stereo MP3 and set on the entry', async () => {
  const { page, errors } = await openScript(1, { tts_engine: 'qwen', voice: '' })
  await page.evaluate(() => window.__quimbrelVoice.select(0))
  await page.click('[data-entry-record]')
  await page.waitForSelector('[data-entry-record]:has-text("停止录制")')
  await new Promise((r) => setTimeout(r, 2000))
  await page.click('[data-entry-record]')
  await eventually(async () => (await storedItems())[0].audio === 'shot_c0.mp3', 'the recording', 20000)
  const s = probe(join(projectDir(), 'audio', 'shot_c0.mp3'))
  assert.deepEqual([s.codec_name, s.sample_rate, s.channels], ['mp3', '44100', 2])
  assert.deepEqual(errors, [])
  await page.close()
})

async function openStyles(styles) {
  await world.prepare({ user: USER, settings: { currentPage: 'style' } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('GET', '/desktop/style/voiceList', { voices: [], engine_alias: '' })
  await control('styles', { styles })
  const app = await world.open({ waitFor: '[data-style-page]' })
  await app.page.waitForSelector('[data-style-editor]')
  return app
}

test('styles: a local preview synthesises at the style speed', async () => {
  const { page, errors } = await openStyles([{ id: 1, name: '本地', tts_engine: 'local', voice: 'e2e-tts', speech_rate: 20, is_default: 1 }])
  await page.click('[data-voice-card][data-voice-id="e2e-tts"] [data-voice-preview]')
  await eventually(async () => existsSync(join(world.harness.appDir, 'bin', 'sherpa-onnx-offline-tts.args')) && ttsArgs().includes('--speed=1.2'), 'the synthesis')
  assert.deepEqual(errors, [])
  await page.close()
})

test('styles: a recorded sample under 3 s is refused', async () => {
  const { page, errors } = await openStyles([{ id: 1, name: '复刻', tts_engine: 'clone', voice: '', is_default: 1 }])
  await page.click('[data-clone-open]')
  await page.click('[data-clone-tab-record]')
  await page.click('[data-rec-start]')
  await page.waitForSelector('[data-rec-clock]')
  await new Promise((r) => setTimeout(r, 1500))
  await page.click('[data-rec-stop]')
  await page.waitForSelector('.app-dialog-message >> text=录音时长过短（少于 3 秒），请重新录制 10~20 秒的样本')
  await page.screenshot({ path: screenshotPath('voice-clone-refused.png') })
  await page.click('.app-dialog-btn.confirm')
  assert.equal(await page.getAttribute('[data-clone-recorder]', 'data-state'), 'idle')
  assert.deepEqual(errors, [])
  await page.close()
})

test('styles: a 4-s recorded sample becomes a WAV upload', async () => {
  const { page, errors } = await openStyles([{ id: 1, name: '复刻', tts_engine: 'clone', voice: '', is_default: 1 }])
  await world.fake.ok('POST', '/desktop/style/voiceCloneCreate', { voice: { id: 78 } })
  await page.click('[data-clone-open]')
  await page.fill('[data-clone-name]', '录音')
  await page.click('[data-clone-tab-record]')
  await page.click('[data-rec-start]')
  await page.waitForSelector('[data-rec-clock]')
  await new Promise((r) => setTimeout(r, 4200))
  await page.click('[data-rec-stop]')
  await page.waitForSelector('[data-rec-done]')
  await page.click('[data-clone-submit]')
  await page.waitForSelector('[data-clone-dialog]', { state: 'detached' })
  const [req] = await world.fake.requests('/desktop/style/voiceCloneCreate')
  assert.match(req.files[0].filename, /^recording_\d+\.wav$/)
  assert.equal(req.files[0].contentType, 'audio/wav')
  assert.ok(req.files[0].size > 44 + 4 * 8000, String(req.files[0].size))
  assert.deepEqual(errors, [])
  await page.close()
})

// ---- script learning -----------------------------------------------------------------------

const TIDY = '/desktop/chapter/copywritingOrganization'
const ANALYSIS = '/desktop/chapter/copywritingAnalysis'
const film = join(tmpdir(), `quimbrel-learning-${process.pid}.mp4`)

function frames(answer, size = 3) {
  const out = [{ ready: true }]
  for (let i = 0; i < answer.length; i += size) out.push({ delta: answer.slice(i, i + size) })
  out.push({ done: true, model: 'e2e' })
  return out
}

async function openLearning(scenario) {
  if (!existsSync(film)) {
    execFileSync('ffmpeg', ['-y', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10:duration=4', '-f', 'lavfi', '-i', 'sine=duration=4', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', film])
  }
  writeFileSync(join(world.harness.appDir, 'bin', 'sherpa-onnx-offline.scenario'), `${scenario}\n`)
  await world.prepare({ user: USER, settings: { currentPage: 'tools' } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  world.harness.chooseFiles([film])
  const app = await world.open({ waitFor: '[data-tool-item="script-learning"]' })
  await app.page.click('[data-tool-item="script-learning"]')
  await app.page.click('[data-learning-import]')
  await app.page.waitForSelector('[data-learning-file]')
  return app
}

test('script learning: transcribed, tidied and analysed in one go, then saved as a new custom style', async () => {
  const { page, errors } = await openLearning('ok')
  await world.fake.stream('POST', TIDY, frames('整理后的文案：语音4秒'), { delayMs: 20 })
  await world.fake.stream('POST', ANALYSIS, frames(JSON.stringify({ prompt: '用冷静克制的语气解说' })), { delayMs: 20 })
  assert.equal(await page.textContent('[data-learning-file]'), film.split('/').pop())
  await page.click('[data-learning-start]')
  await eventually(async () => (await world.fake.requests(ANALYSIS)).length === 1 && !(await page.$('[data-learning-busy]')), 'the three steps', 30000)
  assert.equal(JSON.parse((await world.fake.requests(TIDY))[0].body).transcript, '语音4秒')
  assert.equal(JSON.parse((await world.fake.requests(ANALYSIS))[0].body).transcript, '整理后的文案：语音4秒')
  assert.equal(await page.inputValue('[data-transcript]'), '整理后的文案：语音4秒')
  await page.click('[data-tab-analysis]')
  assert.equal(await page.inputValue('[data-analysis]'), '用冷静克制的语气解说')
  await page.screenshot({ path: screenshotPath('voice-script-learning.png') })
  await world.fake.ok('GET', '/desktop/style/list', { styles: [] })
  await world.fake.ok('GET', '/desktop/style/voiceList', { voices: [{ id: 11, name: '晓晓', voice_id: 'xiao', supported_languages: ['中文'] }], engine_alias: '' })
  await page.click('[data-save-as-style]')
  await page.waitForSelector('[data-style-editor]')
  assert.equal(await page.inputValue('[data-style-name]'), '新风格（来自分析）')
  assert.equal(await page.inputValue('[data-style-prompt]'), '用冷静克制的语气解说')
  assert.ok(await page.$('[data-style-dirty]'))
  assert.equal(await page.$$eval('[data-style-card]', (els) => els.length), 1)
  assert.deepEqual(errors, [])
  await page.close()
})

test('script learning: the save button whole and reachable at 1280 x 800, 1480 x 860 and a short window; text areas in the theme', async () => {
  const { page, errors } = await openLearning('ok')
  await world.fake.stream('POST', TIDY, frames('整理后的文案：语音4秒'))
  await world.fake.stream('POST', ANALYSIS, frames(JSON.stringify({ prompt: '用冷静克制的语气解说' })))
  await page.click('[data-learning-start]')
  await eventually(async () => (await world.fake.requests(ANALYSIS)).length === 1 && !(await page.$('[data-learning-busy]')), 'the three steps', 30000)
  await page.click('[data-tab-analysis]')
  await page.waitForSelector('[data-save-as-style]')
  for (const size of [{ width: 1280, height: 800 }, { width: 1480, height: 860 }, { width: 1280, height: 560 }]) {
    await page.setViewportSize(size)
    await page.locator('[data-save-as-style]').scrollIntoViewIfNeeded()
    const g = await page.evaluate(() => {
      const area = document.querySelector('.tool-area')
      const b = document.querySelector('[data-save-as-style]').getBoundingClientRect()
      const a = area.getBoundingClientRect()
      const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2)
      return { overflow: area.scrollHeight - area.clientHeight, inside: b.top >= a.top && b.bottom <= a.bottom && b.bottom <= innerHeight, hit: hit?.closest('[data-save-as-style]') !== null, text: hit?.textContent }
    })
    assert.deepEqual(g, { overflow: 0, inside: true, hit: true, text: '保存为新解说风格' }, JSON.stringify(size))
  }
  await page.setViewportSize({ width: 1280, height: 800 })
  for (const theme of ['dark', 'light']) {
    await showTheme(page, theme)
    assert.deepEqual(await themeMismatches(page, ['[data-analysis]'], FIELD_LOOK), [], theme)
    await page.screenshot({ path: screenshotPath(`voice-script-learning-${theme}.png`) })
    await page.click('[data-tab-transcript]')
    assert.deepEqual(await themeMismatches(page, ['[data-transcript]'], FIELD_LOOK), [], theme)
    await page.click('[data-tab-analysis]')
  }
  assert.deepEqual(errors, [])
  await page.close()
})

test('script learning: a failed tidy restores the raw text; 终止任务 ends a hanging recogniser', async () => {
  const first = await openLearning('ok')
  await world.fake.script({ method: 'POST', path: TIDY, status: 502, body: 'bad gateway' })
  await first.page.click('[data-learning-start]')
  await first.page.waitForSelector('[data-tidy-error]', { timeout: 30000 })
  assert.equal(await first.page.textContent('[data-tidy-error]'), '生成文案失败：HTTP 502：bad gateway')
  assert.equal(await first.page.inputValue('[data-transcript]'), '语音4秒')
  assert.equal((await world.fake.requests(ANALYSIS)).length, 0)
  await first.page.close()

  const { page, errors } = await openLearning('hang')
  await page.click('[data-learning-start]')
  const child = join(world.harness.appDir, 'bin', 'sherpa-onnx-offline.child')
  await eventually(() => existsSync(child), 'the hanging recogniser', 30000)
  const pid = Number(readFileSync(child, 'utf8').trim())
  // the frame does not let the screen be left while it runs; its stop goes to the native job
  await page.click('[data-busy-stop]')
  await eventually(() => {
    try {
      process.kill(pid, 0)
      return false
    } catch {
      return true
    }
  }, 'the recogniser to end', 15000)
  await page.waitForSelector('[data-learning-busy]', { state: 'detached' })
  assert.deepEqual(errors, [])
  await page.close()
})
