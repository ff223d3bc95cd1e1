// One project from the sign-in to an exported film, through the screens only, as a user goes:
// in WebKitGTK against the real native core and the fake back end's demo world with the program
// folder `make demo` sets up (speech stand-ins, face model). Sign in as the demo account, create
// a project and name it, import the sample film, find and group the faces, run the recognition,
// pause it and resume it, write the copy and the edit script with the stand-in AI, voice the
// entries, export, and find the project as it was after signing out and in again.
// Screenshots go to walk-*.png.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { WORK_MS, demoProgramFolder, eventually, startDemoBackend, startHarness } from '../support.mjs'
import { startWebKit } from './webkit.mjs'

// Four sections of 12 s: a keyframe every 3 s gives each face of the film four faces, enough for
// the AI naming, and the whole walk stays short.
const SECTION_SECONDS = 12
const NAME = '雨夜来客'
const TITLE = '示例影片'

let fake
let harness
let wk

before(async () => {
  fake = await startDemoBackend({ sectionSeconds: SECTION_SECONDS })
  harness = await startHarness({ tenant: 'T-DEMO', apiBase: fake.url, imageBase: fake.url, chooseFiles: true, programFolder: demoProgramFolder })
  wk = await startWebKit()
})

after(async () => {
  await wk?.stop()
  await harness?.stop()
  await fake?.stop()
})

// [step, status] in the order shown
const stepStatuses = () => wk.evaluate(() => [...document.querySelectorAll('[data-project-home] [data-step]')].map((s) => [s.dataset.step, s.dataset.stepStatus]))
const waitStep = (name, status, timeout = WORK_MS) =>
  wk.waitUntil((n, s) => document.querySelector(`[data-step="${n}"]`)?.dataset.stepStatus === s, `${name} ${status}`, { args: [name, status], timeout })
const dialogText = () => wk.waitUntil(() => document.querySelector('.app-dialog-message')?.textContent, 'a dialog')
const storedItems = async (code) => JSON.parse((await fake.control(`chapters?project_code=${code}`))[0]?.script || '[]')
const demoProjects = async () => (await fake.control('projects')).projects.demo
const seconds = (t) => t.split(':').reduce((sum, part) => sum * 60 + Number(part), 0)
const probe = (file, entries) => JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_entries', entries, '-of', 'json', file]).toString())

async function signIn() {
  await wk.waitFor('[data-login] .login-card')
  await wk.fill('[data-login] input[name="account"]', 'demo')
  await wk.fill('[data-login] input[name="password"]', 'demo1234')
  await wk.click('[data-submit]')
  await wk.waitFor('[data-login]', { gone: true })
  await wk.waitUntil(() => document.querySelector('[data-rail="account"]')?.textContent.trim() === '用户', 'signed in')
  await wk.waitFor('[data-strip][data-loaded]')
}

// The home stage of the project with id `id`, chosen on its card: its name, film title and facts.
async function stageOf(id, code) {
  await wk.click(`[data-project-card][data-project-id="${id}"]`)
  // the progress is read last: once it shows, the stage no longer changes
  await wk.waitUntil(
    (c) => document.querySelector('[data-info="id"]')?.textContent === c && document.querySelector('[data-info="progress"] .pct')?.textContent === '100%',
    'the stage of the project at 100 %',
    { args: [code] },
  )
  return wk.evaluate(() => ({
    name: document.querySelector('.stage-name')?.textContent,
    title: document.querySelector('[data-stage-title]')?.textContent,
    facts: Object.fromEntries([...document.querySelectorAll('[data-stage-info] dd[data-info]')].map((d) => [d.dataset.info, d.textContent.trim()])),
  }))
}

test('a project walked from the sign-in to an exported film, and found as it was after signing in again', async () => {
  assert.ok(fake.face, 'the demo film needs the face fixture (fixtures/faces in the build tree)')
  await wk.goto(harness.url, '[data-app-shell]')
  await wk.evaluate(() => {
    window.__pageErrors = []
    window.addEventListener('error', (e) => window.__pageErrors.push(String(e.message)))
    window.addEventListener('unhandledrejection', (e) => window.__pageErrors.push(String(e.reason?.message ?? e.reason)))
  })

  // ---- sign-in, a new project, its name and film title typed in Chinese ----
  await signIn()
  await wk.waitUntil(() => document.querySelector('.stage-name')?.textContent === '示例影片', 'the seeded project on the stage')
  await wk.screenshot('walk-home.png')
  await wk.click('[data-create-card]')
  await wk.click('[data-kind="movie"]')
  await wk.click('[data-create]')
  await wk.waitFor('[data-workspace]')
  const created = (await demoProjects()).find((p) => p.project_name === '电影解说')
  assert.ok(created, 'the new project in the back end')
  const { id, project_id: code } = created
  const projectDir = join(harness.appDir, 'projects', code)
  await wk.click('[data-tab="Project Details"]')
  // the tab reads the stored record again as it is chosen; until that read has answered, what is
  // typed is overwritten by it
  await wk.waitUntil(() => !document.querySelector('[data-details-loading]') && document.querySelector('[data-field="projectName"]')?.value === '电影解说', 'the details read')
  await wk.typeText('[data-field="projectName"]', NAME, { replace: true })
  await wk.typeText('[data-field="movieTitle"]', TITLE)
  await wk.click('[data-save]')
  await wk.waitUntil(() => document.querySelector('[data-status]')?.textContent.trim() === '✓ 保存成功', 'the details saved')
  const named = (await demoProjects()).find((p) => p.id === id)
  assert.deepEqual([named.project_name, named.original_title], [NAME, TITLE])

  // ---- the film ----
  await wk.click('[data-tab="Project Home"]')
  harness.chooseFiles([fake.film])
  await wk.click('[data-import-film]')
  await waitStep('导入项目', 'done')
  await wk.waitFor('[data-import-overlay]', { gone: true, timeout: WORK_MS })
  assert.equal(await wk.text('[data-film-path]'), fake.film)
  assert.equal(await wk.evaluate(() => [...document.querySelectorAll('[data-import-panel] dt')].find((d) => d.textContent === '时长')?.nextElementSibling.textContent), '00:00:48')

  // ---- faces found, grouped and named ----
  await wk.click('[data-role-step-action="start"]')
  await wk.waitUntil(() => document.querySelector('[data-role-step-badge]')?.textContent.trim() === '已完成' && !document.querySelector('[data-role-step-running]'), 'the role step complete', { timeout: WORK_MS })
  const roles = JSON.parse(await harness.call('GetRoles', projectDir)).roles
  assert.deepEqual(roles.map((r) => r.name).sort(), ['宇航员', '镜中人'])
  assert.ok(roles.every((r) => r.faceCount >= 3), JSON.stringify(roles.map((r) => r.faceCount)))
  await wk.screenshot('walk-roles.png')

  // ---- the recognition, paused and resumed ----
  // The first analysis of the piece is held by the back end: the pause lands while the run
  // certainly goes on, whatever the machine's pace. The resumed run gets the demo answer.
  await fake.control('analysis', { analyze: [{ project: code, segment: 0, stall: true }] })
  await wk.click('[data-rec-start]')
  await wk.waitFor('[data-rec-stop]', { timeout: WORK_MS })
  const analyses = async () => (await fake.requests('/desktop/video/analyze')).filter((r) => r.method === 'POST').length
  await wk.waitUntil(() => /正在识别第 1 段/.test(document.querySelector('[data-rec-stage]')?.textContent ?? ''), 'the piece being analysed', { timeout: WORK_MS })
  await eventually(async () => (await analyses()) === 1, 'the held analysis', WORK_MS)
  await wk.click('[data-rec-stop]')
  assert.match(await dialogText(), /确定要终止视频识别吗/)
  await wk.click('.app-dialog-btn.confirm')
  await wk.waitUntil(() => document.querySelector('[data-rec-badge]')?.textContent.trim() === '已暂停', 'the pause', { timeout: WORK_MS })
  assert.equal(await wk.text('[data-rec-line]'), '已处理到-00:00:00.000/00:00:48.000(0.0%)')
  await wk.screenshot('walk-paused.png')
  // 继续 has just taken 终止's place: the click waits out the row's settling
  await wk.click('[data-rec-resume]')
  await waitStep('视频识别', 'done')
  assert.equal(await wk.text('[data-rec-badge]'), '已完成')
  assert.equal(await wk.text('[data-rec-line]'), '已处理到-00:00:48.000/00:00:48.000(100%)')
  assert.equal(await analyses(), 2)
  const saved = (await fake.control('analysis')).saves[code]
  assert.deepEqual(saved.map((s) => s.result.scenes.length), [4])

  // ---- the copy: the assistant reads the scenes and the film's facts, then writes ----
  await wk.click('[data-copy-step]')
  await wk.waitUntil(() => document.querySelector('[data-tab].active')?.dataset.tab === 'Plot Outline', 'the copy screen')
  await wk.waitFor('[data-copy-version][data-current="true"]', { timeout: WORK_MS })
  await wk.waitUntil(() => document.querySelector('[data-copy-send]')?.textContent.trim() === '发送', 'the assistant done')
  const copy = (await fake.control(`chapters?project_code=${code}`))[0].summary
  assert.match(copy, /^一张面孔，一段图案/)
  await wk.screenshot('walk-copy.png')

  // ---- the edit script, then the music and the subtitle band that follow it ----
  await wk.click('[data-tab="Project Home"]')
  await waitStep('撰写文案', 'done')
  await wk.click('[data-script-step]')
  await waitStep('生成剪辑脚本', 'done')
  assert.equal(await wk.text('[data-script-text]'), '剪辑脚本已生成')
  await eventually(async () => (await storedItems(code))[0]?.type === 'bgm', 'the music before the shots', WORK_MS)
  await eventually(async () => (await demoProjects()).find((p) => p.id === id).subtitle_mask_auto === 1, 'the subtitle band found', WORK_MS)
  const shots = (await storedItems(code)).filter((i) => i.type === 'video')
  assert.deepEqual(shots.map((i) => i.text), ['这是故事的开始。', '一切都在变化。', '他回来了，却已不是原来的样子。', '故事在这里结束。'])

  // ---- the narrations ----
  await wk.click('[data-tab="Narrative Script"]')
  await wk.waitUntil(() => document.querySelectorAll('[data-timeline-entry]').length === 5 && !document.querySelector('[data-narrative-script] .toolbar .loading'), 'the timeline: the music and four shots')
  await wk.click('[data-batch-audio]')
  await wk.waitFor('[data-batch-missing]')
  await wk.click('[data-batch-missing]')
  // the dubbing, then the picture aligned to it
  await wk.waitUntil(() => document.querySelector('[data-batch-status]')?.textContent === '配音生成完成：成功 4 个' && document.querySelector('[data-batch-close]'), 'the dubbing and alignment done', { timeout: WORK_MS })
  await wk.screenshot('walk-voiced.png')
  await wk.click('[data-batch-close]')
  const voiced = (await storedItems(code)).filter((i) => i.type === 'video')
  for (const item of voiced) {
    const file = join(projectDir, 'audio', item.audio ?? '')
    assert.ok(item.audio && existsSync(file), `narration of ${item.text}`)
    // each shot trimmed around its narration
    const narration = Number(probe(file, 'format=duration').format.duration)
    assert.ok(seconds(item.end) - seconds(item.start) >= narration, `${item.start}-${item.end} holds ${narration} s`)
  }

  // ---- the export ----
  await wk.click('[data-tab="Export & Share"]')
  await wk.waitUntil(() => /5 条 · 已生成语音 4 \/ 4/.test(document.querySelector('[data-export-rows]')?.textContent ?? '') && document.querySelector('[data-export-hint]')?.textContent === '请先选择输出路径', 'the export screen loaded')
  const output = join(harness.appDir, 'out', 'walk.mp4')
  harness.chooseFiles([output])
  await wk.click('[data-export-choose]')
  await wk.waitUntil((p) => document.querySelector('[data-export-output]')?.textContent === p, 'the output chosen', { args: [output] })
  await wk.click('[data-export-start]')
  const message = await wk.waitUntil(() => document.querySelector('.app-dialog-message')?.textContent, 'the end of the export', { timeout: WORK_MS })
  assert.equal(message, `导出完成！\n输出文件：${output}`)
  await wk.click('.app-dialog-btn.confirm')
  await wk.waitFor('[data-export-record]')
  await wk.screenshot('walk-export.png')

  // The whole film decodes, and it lasts what the script's shots last: each shot becomes a whole
  // number of frames (less than a frame off its length) and the sound ends on a whole AAC frame
  // (1024 samples), so they differ by a frame a shot and an AAC frame at most.
  execFileSync('ffmpeg', ['-v', 'error', '-xerror', '-i', output, '-f', 'null', '-'])
  const made = probe(output, 'stream=codec_type,r_frame_rate,sample_rate:format=duration')
  assert.deepEqual(made.streams.map((s) => s.codec_type).sort(), ['audio', 'video'])
  const [num, den] = made.streams.find((s) => s.codec_type === 'video').r_frame_rate.split('/').map(Number)
  const rate = Number(made.streams.find((s) => s.codec_type === 'audio').sample_rate)
  const want = voiced.reduce((sum, i) => sum + seconds(i.end) - seconds(i.start), 0)
  const tolerance = voiced.length * (den / num) + 1024 / rate
  const got = Number(made.format.duration)
  assert.ok(Math.abs(got - want) <= tolerance, `${got} s exported, the script says ${want} s (± ${tolerance.toFixed(3)})`)

  // ---- signed out, the demo service started again as the next `make demo` does, signed in:
  // the project as it was ----
  // the home reads again what the other screens did: every step done, the smart edit with the
  // narrations
  await wk.click('[data-tab="Project Home"]')
  await wk.waitUntil(() => [...document.querySelectorAll('[data-project-home] [data-step]')].every((s) => s.dataset.stepStatus === 'done'), 'every step done')
  const steps = await stepStatuses()
  assert.equal(steps.length, 7)
  await wk.click('[data-ws-back]')
  await wk.waitFor('[data-strip][data-loaded]')
  const stage = await stageOf(id, code)
  assert.deepEqual([stage.name, stage.title, stage.facts.video, stage.facts.duration], [NAME, TITLE, fake.film.split('/').pop(), '00:00:48'])
  await wk.click('[data-rail="account"]')
  await wk.click('[data-profile-logout]')
  await wk.waitUntil(() => document.querySelector('[data-rail="account"]')?.textContent.trim() === '登录', 'signed out')
  await wk.waitFor(`[data-project-card][data-project-id="${id}"]`, { gone: true })
  await fake.restart({ projectsDir: join(harness.appDir, 'projects') })
  await signIn()
  await wk.waitFor(`[data-project-card][data-project-id="${id}"]`)
  assert.deepEqual(await stageOf(id, code), stage)
  await wk.screenshot('walk-home-again.png')
  await wk.doubleClick(`[data-project-card][data-project-id="${id}"]`)
  await wk.waitFor('[data-workspace]')
  await wk.click('[data-tab="Project Home"]')
  await wk
    .waitUntil((want) => JSON.stringify([...document.querySelectorAll('[data-project-home] [data-step]')].map((s) => [s.dataset.step, s.dataset.stepStatus])) === want, 'the steps as they were', {
      args: [JSON.stringify(steps)],
    })
    .catch(async (e) => {
      throw new Error(`${e.message}; the steps: ${JSON.stringify(await stepStatuses())}, before: ${JSON.stringify(steps)}`)
    })
  // The tab shows once the workspace has switched to it; its name is read as shown.
  await wk.waitUntil(() => {
    const e = document.querySelector('[data-project-name]')
    return !!e && e.getClientRects().length > 0 && e.textContent.trim() !== ''
  }, 'the project home shown')
  assert.equal(await wk.text('[data-project-name]'), NAME)
  await wk.screenshot('walk-reopened.png')
  // the script screen shows the stored script under its version
  await wk.click('[data-tab="Narrative Script"]')
  await wk.waitUntil(() => document.querySelectorAll('[data-timeline-entry]').length === 5 && !document.querySelector('[data-narrative-script] .toolbar .loading'), 'the stored script')
  assert.equal(await wk.text('[data-entry-count]'), '5 条')
  await wk.waitUntil(() => /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/.test(document.querySelector('[data-version-button]')?.textContent.trim() ?? ''), 'its version current')
  assert.deepEqual(await wk.evaluate(() => window.__pageErrors), [])
})
