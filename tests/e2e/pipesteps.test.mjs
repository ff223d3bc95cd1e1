// The pipeline's writing steps in Chromium against the real native core and the fake back end:
// the edit script from its button (normalised, versioned, music first), the smart edit dubbing
// and aligning on the mounted script screen, then the deletions.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { WORK_MS, eventually, localFetch, screenshotPath, startWorld, workspaceSettings } from './support.mjs'

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const CODE = 'PS1'
const PROJECT_ID = 611
const A = '/desktop/video/analysis'
const SYNTH = '/desktop/style/synthesize'

let world
let wav // base64 of a 1.5-s WAV
let mp3 // bytes of a 2-s MP3

before(async () => {
  const dir = mkdtempSync(join(tmpdir(), 'pipesteps-e2e-'))
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=300:duration=1.5', '-ar', '16000', '-ac', '1', join(dir, 'n.wav')])
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=500:duration=2', '-c:a', 'libmp3lame', '-b:a', '64k', join(dir, 'm.mp3')])
  wav = readFileSync(join(dir, 'n.wav')).toString('base64')
  mp3 = readFileSync(join(dir, 'm.mp3'))
  rmSync(dir, { recursive: true, force: true })
  world = await startWorld({})
})

after(async () => {
  await world?.stop()
})

const projectDir = () => join(world.harness.appDir, 'projects', CODE)

const control = (path, body) => world.fake.control(path, body)
const chapter0 = async () => (await control(`chapters?project_code=${CODE}`))[0]
const storedItems = async () => JSON.parse((await chapter0()).script || '[]')
const stepStatus = (page, name) => page.getAttribute(`[data-step="${name}"]`, 'data-step-status')
async function answerDialog(page, text) {
  const button = `.app-dialog-card:has(.app-dialog-message:has-text("${text}")) .app-dialog-btn.confirm`
  await page.waitForSelector(button)
  await page.click(button)
  await page.waitForSelector('.app-dialog-overlay', { state: 'detached' })
}

// The generator answers two items of shot S1 and one of S2; the storyboard knows their times.
const generated = [
  { shot_id: 'S1', text: '雨夜里他推门而入' },
  { shot_id: 'S1', text: '，四下无人' },
  { shot_id: 'S2', text: '桌上只留下一封信' },
]
const shots = [
  { scene_index: 1, shot_id: 'S1', start_time: '00:00:01.000', end_time: '00:00:04.000', visual_description: '门口' },
  { scene_index: 1, shot_id: 'S2', start_time: '00:00:04.000', end_time: '00:00:07.000', visual_description: '书桌' },
]

test('the edit script and the smart edit run from their buttons to done, then the script and the copy are deleted', async () => {
  await world.prepare({
    user: USER,
    settings: workspaceSettings({ id: PROJECT_ID, code: CODE, dir: projectDir(), label: '雨夜', tab: 'Project Home' }),
  })
  rmSync(projectDir(), { recursive: true, force: true })
  mkdirSync(join(projectDir(), 'audio'), { recursive: true })
  const fileInfo = { path: '/films/rain.mp4', video_path: '/films/rain.mp4', duration: '00:01:00' }
  await world.fake.ok('GET', '/desktop/project/detail', { project: { id: PROJECT_ID, project_id: CODE, project_name: '雨夜', project_type: 'movie', style_id: 9, file_info: JSON.stringify(fileInfo) } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('POST', '/desktop/project/update', null)
  await world.fake.ok('POST', '/desktop/project/setting', null)
  // the recognition is complete: the last scene ends within five minutes of the film's end
  await world.fake.ok('GET', `${A}/scenes`, { scenes: [{ scene_index: 1, plot: '他在雨夜推门而入', start_time: '00:00:00.000', end_time: '00:00:58.000' }] })
  await world.fake.ok('GET', `${A}/storyboardList`, { shots })
  await control('styles', { styles: [{ id: 9, name: '默认风格', tts_engine: 'qwen', voice: '', speech_rate: 0, is_default: 1 }] })
  await control('chapters', { project_code: CODE, chapters: [{ chapter_index: 0, title: '雨夜', summary: '雨夜里的一封信。', script: '' }] })
  await control('generatedScripts', { project_code: CODE, scripts: { 0: JSON.stringify(generated) } })
  await world.fake.ok('POST', SYNTH, { audio_data: wav, audio_format: 'wav' })
  const put = await localFetch(`${world.fake.url}/oss/auto-bgm.mp3`, { method: 'PUT', body: mp3 })
  assert.equal(put.status, 200)

  const { page, errors } = await world.open({ waitFor: '[data-script-step]' })
  await eventually(async () => (await stepStatus(page, '视频识别')) === 'done', 'the recognition complete')
  // the step shows done from the stored scenes before the progress is read: a click before the
  // read ends is refused as an incomplete recognition
  await page.waitForSelector('[data-pipeline-syncing]', { state: 'detached' })
  assert.equal(await stepStatus(page, '撰写文案'), 'done')

  // ---- the edit script ----
  await page.click('[data-script-step]')
  await eventually(async () => (await stepStatus(page, '生成剪辑脚本')) === 'done', 'the script step done', WORK_MS).catch(async (e) => {
    throw new Error(`${e.message}; the step shows: ${await page.textContent('[data-step="生成剪辑脚本"]')}; page errors: ${errors.join(' | ')}`)
  })
  assert.equal(await page.textContent('[data-script-text]'), '剪辑脚本已生成')
  const body = JSON.parse((await world.fake.requests('/desktop/chapter/generateScript'))[0].body)
  assert.deepEqual([body.project_code, body.chapter_index, body.title, body.summary], [CODE, 0, '雨夜', '雨夜里的一封信。'])
  assert.match(body.scene_text, /S1，00:00:01.000~00:00:04.000，门口。/)
  // then the automatic music, first in the chapter, its file in the project
  await eventually(async () => (await storedItems())[0]?.type === 'bgm', 'the music first', 30000)
  const [music, ...items] = await storedItems()
  assert.equal(music.name, '雨夜钢琴')
  assert.deepEqual(readFileSync(join(projectDir(), 'audio', music.audio)), mp3)
  assert.deepEqual(
    items.map((i) => [i.shot_id, i.text, i.start, i.end, i.type]),
    [
      ['S1', '雨夜里他推门而入，四下无人', '00:00:01.000', '00:00:04.000', 'video'],
      ['S2', '桌上只留下一封信', '00:00:04.000', '00:00:07.000', 'video'],
    ],
  )
  const versions = JSON.parse(await world.harness.call('LoadScriptVersions', projectDir())).versions
  assert.equal(versions.length, 1)
  assert.equal(versions[0].language, '中文')
  assert.equal(JSON.parse(versions[0].content)[0].summary, '雨夜里的一封信。')

  // ---- the smart edit on the mounted script screen ----
  await page.click('[data-smart-step]')
  await eventually(async () => (await stepStatus(page, '智能剪辑')) === 'done', 'the smart edit done', WORK_MS)
  const voiced = await storedItems()
  for (const it of voiced.slice(1)) {
    assert.equal(it.audio, `shot_${it.clip_id}.wav`)
    assert.ok(existsSync(join(projectDir(), 'audio', it.audio)), it.audio)
  }
  assert.deepEqual((await world.fake.requests(SYNTH)).map((r) => JSON.parse(r.body).text).sort(), items.map((i) => i.text).sort())
  // the 3-s pictures fitted to their 1.5-s narrations
  assert.deepEqual(voiced.slice(1).map((i) => [i.start, i.end]), [['00:00:01.600', '00:00:03.400'], ['00:00:04.600', '00:00:06.400']])
  await page.screenshot({ path: screenshotPath('pipesteps.png'), fullPage: true })

  // ---- deleting the script keeps the copy and the versions ----
  const versionCount = async () => JSON.parse(await world.harness.call('LoadScriptVersions', projectDir())).versions.length
  // the script screen's own autosave of the voiced timeline lands first
  await page.waitForTimeout(1500)
  const kept = await versionCount()
  await page.click('[data-script-delete]')
  await answerDialog(page, '删除后剪辑脚本将被清空')
  await eventually(async () => (await stepStatus(page, '生成剪辑脚本')) === 'pending', 'the script step reset')
  assert.equal(await stepStatus(page, '智能剪辑'), 'pending')
  assert.equal(await stepStatus(page, '撰写文案'), 'done')
  assert.deepEqual([(await chapter0()).script, (await chapter0()).summary], ['', '雨夜里的一封信。'])
  assert.equal(await versionCount(), kept)

  // ---- deleting the copy clears both texts ----
  await page.click('[data-copy-delete]')
  await answerDialog(page, '删除后解说文案和已生成的剪辑脚本将被清空')
  await eventually(async () => (await stepStatus(page, '撰写文案')) === 'pending', 'the copy step reset')
  assert.deepEqual([(await chapter0()).script, (await chapter0()).summary], ['', ''])
  const clears = (await world.fake.requests('/desktop/chapter/clear')).map((r) => JSON.parse(r.body))
  assert.deepEqual(clears, [
    { project_code: CODE, field: 'script' },
    { project_code: CODE, field: 'both' },
  ])
  assert.deepEqual(errors, [])
  await page.close()
})
