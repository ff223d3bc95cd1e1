// The script screen's timeline editing in Chromium against the real native core and the fake
// back end's chapter store: trims, merges, deletes, drags (by the mouse, under a notice),
// regeneration, the one-shot export and play-all of a highlight, scrubbing, the music row's own
// preview, the band's edge and the regeneration's subtitle detection, with screenshots of the
// merged entry's menu, the reorder notice, the preview with its band, and the regeneration and
// export dialogs.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { eventually, localFetch, screenshotPath, startWorld, workspaceSettings } from './support.mjs'

let world
let media

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const CODE = 'TL1'
const PROJECT_ID = 601

// Media made once in the test's program folder: a 30 s H.264/AAC film, narrations of 6 s and
// 7.5 s and a music file (MP3).
function makeMedia(dir) {
  mkdirSync(dir, { recursive: true })
  const ff = (...args) => execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args])
  const film = join(dir, 'film.mp4')
  ff('-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=25:duration=30', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=30', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', film)
  const tone = (name, seconds, hz) => {
    const out = join(dir, name)
    ff('-f', 'lavfi', '-i', `sine=frequency=${hz}:duration=${seconds}`, '-c:a', 'libmp3lame', '-b:a', '64k', out)
    return out
  }
  return { dir, film, narr6: tone('narr6.mp3', 6, 660), narr75: tone('narr75.mp3', 7.5, 550), music: tone('music.mp3', 20, 330) }
}

before(async () => {
  media = makeMedia(mkdtempSync(join(tmpdir(), 'quimbrel-timeline-')))
  world = await startWorld({ delays: { ExportClipVideo: 1500 }, chooseFiles: true, browserArgs: ['--autoplay-policy=no-user-gesture-required'] })
})

after(async () => {
  await world?.stop()
  if (media) rmSync(media.dir, { recursive: true, force: true })
})

const projectDir = () => join(world.harness.appDir, 'projects', CODE)
const audioDir = () => join(projectDir(), 'audio')

const control = (path, body) => world.fake.control(path, body)
const storedChapters = () => control(`chapters?project_code=${CODE}`)
const storedItems = async (i = 0) => JSON.parse((await storedChapters())[i].script)

const shot = (clip, sid, a, b, more = {}) => ({ clip_id: clip, shot_id: sid, text: `文案${clip}`, start: a, end: b, ...more })

const SCENES = [{ scene_index: 1, plot: '雨夜', subtitles: [{ appear_time: '00:00:07.000', content: '你来了' }] }]

async function openScript(chapters, { audio = [], copies = {}, project = {}, scenes = SCENES, clock = false } = {}) {
  await world.prepare({
    user: USER,
    settings: workspaceSettings({ id: PROJECT_ID, code: CODE, dir: projectDir(), label: '雨夜', tab: 'Narrative Script' }),
  })
  rmSync(projectDir(), { recursive: true, force: true })
  mkdirSync(audioDir(), { recursive: true })
  for (const name of audio) writeFileSync(join(audioDir(), name), 'x')
  // real narrations, on disk before the load: its sweep clears the audio of missing files
  for (const [name, source] of Object.entries(copies)) copyFileSync(source, join(audioDir(), name))
  await world.fake.ok('GET', '/desktop/project/detail', { project: { id: PROJECT_ID, project_id: CODE, project_name: '雨夜', subtitle_mask_height: 20, ...project } })
  await world.fake.ok('POST', '/desktop/project/update', null)
  await world.fake.ok('GET', '/desktop/project/setting', { value: media.film })
  await world.fake.ok('POST', '/desktop/chapter/detectLanguage', { language: '中文' })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('GET', '/desktop/video/analysis/scenes', { scenes })
  await world.fake.ok('GET', '/desktop/video/analysis/storyboardList', {
    shots: [
      { shot_id: 'S20', scene_index: 1, start_time: '00:00:20.000', end_time: '00:00:22.000' },
      { shot_id: 'S21', scene_index: 1, start_time: '00:00:23.000', end_time: '00:00:25.000' },
    ],
  })
  await control('chapters', { project_code: CODE, chapters })
  const app = await world.open({ waitFor: '[data-timeline-entry]', clock })
  return app
}

const entryAt = (page, i) => page.locator('[data-timeline-entry]').nth(i)
const notice = (page) => page.textContent('[data-script-notice]')
const confirmDialog = (page) => page.click('.app-dialog-btn.confirm')
const texts = (page) => page.$$eval('[data-entry-text]', (els) => els.map((e) => e.textContent))

test('a start trimmed to 0 is stored as 00:00:00.000', async () => {
  const { page, errors } = await openScript([{ chapter_index: 0, title: '一', summary: '甲', script: JSON.stringify([shot('a', 'S1', '00:00:00.300', '00:00:02.000', { keep: 1 })]) }])
  await entryAt(page, 0).click()
  await page.click('[data-trim="start-"]')
  assert.equal(await page.textContent('[data-panel-start]'), '00:00:00.000')
  await page.click('[data-panel-save]')
  await eventually(async () => (await storedItems())[0].start === '00:00:00.000', 'the trimmed start stored')
  const [item] = await storedItems()
  assert.deepEqual([item.end, item.keep], ['00:00:02.000', 1])
  assert.deepEqual(errors, [])
  await page.close()
})

test('two selected entries, one inserted above, merge joins those two', async () => {
  const { page, errors } = await openScript(
    [
      {
        chapter_index: 0,
        title: '一',
        summary: '甲',
        script: JSON.stringify([shot('a', 'S1', '00:00:01.000', '00:00:02.000'), shot('b', 'S2', '00:00:02.000', '00:00:03.000'), shot('c', 'S3', '00:00:04.000', '00:00:05.000')]),
      },
    ],
    {},
  )
  await entryAt(page, 1).click()
  await entryAt(page, 2).click({ modifiers: ['Control'] })
  // a shot inserted above the selected entry moves both by one
  await page.click('[data-insert-open]')
  await page.click('[data-insert="shot"]')
  await page.waitForSelector('[data-shot-picker] [data-shot-row]')
  await page.click('[data-shot-row][data-shot-id="S20"]')
  await page.click('[data-shot-picker] [data-picker-confirm]')
  await eventually(async () => (await storedItems()).length === 4, 'the inserted item')
  assert.deepEqual((await storedItems()).map((i) => i.shot_id), ['S1', 'S20', 'S2', 'S3'])
  await entryAt(page, 2).click({ button: 'right' })
  await page.waitForSelector('[data-menu-merge]')
  assert.equal(await page.textContent('[data-menu-merge]'), '合并场景（2）')
  await page.click('[data-menu-merge]')
  await confirmDialog(page)
  await eventually(async () => (await storedItems()).length === 3, 'the merged item')
  const items = await storedItems()
  assert.deepEqual(items.map((i) => i.shot_id), ['S1', 'S20', ''])
  assert.deepEqual(items[2].shots.map((s) => s.shot_id), ['S2', 'S3'])
  assert.equal(items[2].text, '文案b文案c')
  await entryAt(page, 2).click({ button: 'right' })
  await page.waitForSelector('[data-entry-menu]')
  await page.screenshot({ path: screenshotPath('timeline-merged-menu.png') })
  assert.deepEqual(errors, [])
  await page.close()
})

test('a delete whose save fails calls no DeleteAudioFile', async () => {
  const { page, names, errors } = await openScript([{ chapter_index: 0, title: '一', summary: '甲', script: JSON.stringify([shot('a', 'S1', '1', '2', { audio: 'a.mp3' }), shot('b', 'S2', '2', '3')]) }], { audio: ['a.mp3'] })
  await world.fake.script({ method: 'POST', path: '/desktop/chapter/save', data: null, success: false, message: '写入失败', once: true })
  await entryAt(page, 0).click({ button: 'right' })
  await page.click('[data-menu-delete]')
  await confirmDialog(page)
  await eventually(async () => (await notice(page))?.includes('删除失败'), 'the failure notice')
  assert.equal(names().includes('DeleteAudioFile'), false)
  assert.equal(existsSync(join(audioDir(), 'a.mp3')), true)
  assert.equal((await storedItems()).length, 2)
  assert.deepEqual(errors, [])
  await page.close()
})

test('a merge with a failed save reloads', async () => {
  const { page, errors } = await openScript([{ chapter_index: 0, title: '一', summary: '甲', script: JSON.stringify([shot('a', 'S1', '1', '2'), shot('b', 'S2', '2', '3')]) }])
  await entryAt(page, 0).click()
  await entryAt(page, 1).click({ modifiers: ['Control'] })
  await world.fake.script({ method: 'POST', path: '/desktop/chapter/save', data: null, success: false, message: '写入失败', once: true })
  await entryAt(page, 1).click({ button: 'right' })
  await page.click('[data-menu-merge]')
  await confirmDialog(page)
  await eventually(async () => (await notice(page)) === '合并失败：保存章节失败', 'the failure notice')
  assert.deepEqual(await texts(page), ['文案a', '文案b'])
  assert.deepEqual(errors, [])
  await page.close()
})

test('dragging an image and a highlight keeps every key', async () => {
  const image = { clip_id: 'i', type: 'image', text: '图', image_path: '/m/p.png', name: 'p', duration: 7, audio: '', extra: { x: 1 } }
  const high = { ...shot('h', 'S1', '00:00:01.000', '00:00:02.000'), highlight: 'true', subtitle: [{ appear_time: '00:00:01.500', content: '嗯' }] }
  const plain = shot('p', 'S2', '00:00:03.000', '00:00:04.000')
  const { page, errors } = await openScript([{ chapter_index: 0, title: '一', summary: '甲', script: JSON.stringify([image, high, plain]) }])
  const drag = (from, to, below) =>
    page.evaluate(
      ([f, t, b]) => {
        const rows = document.querySelectorAll('[data-timeline-entry]')
        const dt = new DataTransfer()
        rows[f].dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer: dt }))
        const r = rows[t].getBoundingClientRect()
        const y = b ? r.bottom - 2 : r.top + 2
        rows[t].dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt, clientY: y }))
        rows[t].dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt, clientY: y }))
      },
      [from, to, below],
    )
  await drag(0, 2, true)
  await eventually(async () => (await notice(page)) === '分镜顺序已保存', 'the order saved')
  await drag(0, 1, true)
  await eventually(async () => (await storedItems())[0].clip_id === 'p', 'the second order saved')
  assert.deepEqual(await storedItems(), [plain, high, image])
  assert.deepEqual(errors, [])
  await page.close()
})

// A drag with the mouse, as a person makes it: pressed in the middle of one row, released at a
// point; `midway` runs once the drag has begun.
async function dragRow(page, from, to, midway = async () => {}) {
  await entryAt(page, from).scrollIntoViewIfNeeded()
  const a = await entryAt(page, from).boundingBox()
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2)
  await page.mouse.down()
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2 + 10, { steps: 4 })
  await midway()
  await page.mouse.move(to.x, to.y, { steps: 8 })
  await page.mouse.up()
}
const upperQuarter = (box) => ({ x: box.x + box.width / 2, y: box.y + box.height / 4 })
const layoutBoxes = (page) => page.$$eval('[data-preview], [data-timeline-entry]', (els) => els.map((e) => JSON.stringify(e.getBoundingClientRect())))

test('a notice moves nothing: a drag lands on the row under the pointer at release, also when the notice goes meanwhile', async () => {
  const six = ['a', 'b', 'c', 'd', 'e', 'f'].map((c, i) => shot(c, `S${i + 1}`, `00:00:0${i}.000`, `00:00:0${i + 1}.000`))
  const { page, errors } = await openScript([{ chapter_index: 0, title: '一', summary: '甲', script: JSON.stringify(six) }], { clock: true })
  const before = await layoutBoxes(page)
  // the fifth entry to the top
  await dragRow(page, 4, upperQuarter(await entryAt(page, 0).boundingBox()))
  await eventually(async () => (await notice(page)) === '分镜顺序已保存', 'the notice')
  assert.deepEqual((await storedItems()).map((i) => i.clip_id), ['e', 'a', 'b', 'c', 'd', 'f'])
  assert.deepEqual(await layoutBoxes(page), before, 'the preview and the rows where they were without the notice')
  // one line over the bar, above the preview
  const bar = await page.locator('[data-script-notice]').boundingBox()
  const stage = await page.locator('[data-preview]').boundingBox()
  assert.ok(bar.y + bar.height <= stage.y, JSON.stringify([bar, stage]))
  assert.ok(bar.height < 32, String(bar.height))
  await page.screenshot({ path: screenshotPath('timeline-reorder-notice.png') })
  // the sixth (below the list's fold) to the second row's place, measured with the notice shown;
  // the notice goes mid-drag
  await entryAt(page, 5).scrollIntoViewIfNeeded()
  const second = upperQuarter(await entryAt(page, 1).boundingBox())
  await dragRow(page, 5, second, async () => {
    await page.clock.runFor(3000)
    await page.waitForSelector('[data-script-notice]', { state: 'detached' })
  })
  await eventually(async () => (await storedItems())[1].clip_id === 'f', 'the second order')
  assert.deepEqual((await storedItems()).map((i) => i.clip_id), ['e', 'f', 'a', 'b', 'c', 'd'])
  assert.deepEqual(await texts(page), ['文案e', '文案f', '文案a', '文案b', '文案c', '文案d'])
  assert.deepEqual(errors, [])
  await page.close()
})

test('regenerating three chapters with the second stream failing keeps chapter 2 and deletes only unused audio', async () => {
  const chapters = [
    { chapter_index: 0, title: '一', summary: '甲。乙。', script: JSON.stringify([shot('a', 'S1', '00:00:01.000', '00:00:02.000', { text: '甲。', audio: 'a.mp3' }), shot('b', 'S2', '2', '3', { text: '旧', audio: 'b.mp3' })]) },
    { chapter_index: 1, title: '二', summary: '丙。', script: JSON.stringify([{ clip_id: 'g', type: 'bgm', audio_url: 'u', name: '曲', volume: 40 }, shot('c', 'S3', '3', '4', { text: '丙', audio: 'c.mp3' })]) },
    { chapter_index: 2, title: '三', summary: '丁。', script: JSON.stringify([shot('d', 'S4', '4', '5', { text: '丁', audio: 'd.mp3' })]) },
  ]
  const { page, errors } = await openScript(chapters, { audio: ['a.mp3', 'b.mp3', 'c.mp3', 'd.mp3'] })
  await world.fake.ok('GET', '/desktop/chunkedState/get', { status: 'done' })
  await world.fake.ok('GET', '/desktop/video/analysis/status', { status: {} })
  // chapter 1 has no generated answer: its stream is refused
  await control('generatedScripts', { project_code: CODE, scripts: { 0: JSON.stringify([{ shot_id: 'S7', text: '甲' }, { shot_id: 'S8', text: '新' }]), 2: JSON.stringify([{ shot_id: 'S9', text: '另' }]) } })
  await page.click('[data-regenerate]')
  await confirmDialog(page)
  await page.waitForSelector('[data-regen-dialog]')
  await eventually(async () => (await page.$('[data-regen-close]')) !== null, 'the run to end', 30000)
  await page.screenshot({ path: screenshotPath('timeline-regeneration.png') })
  const stored = await storedChapters()
  assert.equal(stored[1].script, chapters[1].script)
  assert.deepEqual(JSON.parse(stored[0].script).map((i) => [i.text, i.audio ?? '']), [
    ['甲', 'a.mp3'],
    ['新', ''],
  ])
  assert.deepEqual(['a.mp3', 'b.mp3', 'c.mp3', 'd.mp3'].map((n) => existsSync(join(audioDir(), n))), [true, false, true, false])
  assert.deepEqual(errors, [])
  await page.close()
})

test('an aborted regeneration shows the stored audio again', async () => {
  const { page, errors } = await openScript([{ chapter_index: 0, title: '一', summary: '甲。', script: JSON.stringify([shot('a', 'S1', '1', '2', { audio: 'a.mp3' })]) }], { audio: ['a.mp3'] })
  await world.fake.ok('GET', '/desktop/chunkedState/get', { status: 'done' })
  await world.fake.ok('GET', '/desktop/video/analysis/status', { status: {} })
  await world.fake.script({ method: 'POST', path: '/desktop/chapter/generateScript', stall: true, once: true })
  await page.click('[data-regenerate]')
  await confirmDialog(page)
  await page.waitForSelector('[data-regen-abort]')
  assert.equal(await page.$('.badge.voiced'), null)
  await page.click('[data-regen-abort]')
  await page.waitForSelector('[data-regen-close]')
  await page.waitForSelector('.badge.voiced')
  assert.equal(await page.textContent('[data-regen-status]'), '已终止生成')
  assert.equal(existsSync(join(audioDir(), 'a.mp3')), true)
  assert.deepEqual(errors, [])
  await page.close()
})

test('a refusal emitted while ExportClipVideo is delayed shows 导出失败; a second export sees only its own events', async () => {
  const { page, errors } = await openScript([{ chapter_index: 0, title: '一', summary: '甲', script: JSON.stringify([shot('a', 'S1', '00:00:01.000', '00:00:03.000')]) }])
  // the save dialog answers the film itself: the export is refused before the call answers
  world.harness.chooseFiles([media.film])
  await entryAt(page, 0).click({ button: 'right' })
  await page.click('[data-menu-export]')
  await page.waitForSelector('[data-export-dialog]')
  await eventually(async () => (await page.textContent('[data-export-status]')) === '导出失败: 输出文件不能与源文件相同', 'the refusal', 10000)
  await page.screenshot({ path: screenshotPath('timeline-export.png') })
  await page.click('[data-export-close]')
  await entryAt(page, 0).click({ button: 'right' })
  await page.click('[data-menu-export]')
  await page.waitForSelector('[data-export-dialog]')
  // another job's end while this one is being started changes nothing
  await localFetch(`${world.harness.origin}/__bridge/emit`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': world.harness.token },
    body: JSON.stringify({ name: 'clip-export-progress', args: [{ jobId: 'someone-else', done: true, failed: true, error: '别人的' }] }),
  })
  await eventually(async () => (await page.textContent('[data-export-status]')) === '导出失败: 输出文件不能与源文件相同', 'its own end', 10000)
  assert.deepEqual(errors, [])
  await page.close()
})

test('play-all of the highlight unmutes the film at 6 s and ducks the music', async () => {
  const { page, errors } = await openScript([
    {
      chapter_index: 0,
      title: '一',
      summary: '甲',
      script: JSON.stringify([
        { clip_id: 'g', type: 'bgm', audio_url: 'u', name: '曲', volume: 40 },
        { ...shot('h', 'S1', '00:00:02.000', '00:00:12.000', { audio: 'narr6.mp3', text: '他推开门，屋里没有人。' }), highlight: 'true' },
      ]),
    },
  ], { copies: { 'narr6.mp3': media.narr6 } })
  await page.click('[data-play-all]')
  await eventually(async () => (await page.evaluate(() => window.__quimbrelScript.previewProbe())).narrationPlaying, 'the narration', 10000)
  const early = await page.evaluate(() => window.__quimbrelScript.previewProbe())
  assert.deepEqual([early.muted, early.ducked, early.playAll], [true, false, true])
  await page.waitForSelector('[data-subtitle-band]')
  await page.screenshot({ path: screenshotPath('timeline-preview-band.png') })
  await eventually(async () => !(await page.evaluate(() => window.__quimbrelScript.previewProbe())).muted, 'the film sound', 15000)
  const later = await page.evaluate(() => window.__quimbrelScript.previewProbe())
  assert.equal(later.ducked, true)
  assert.ok(later.filmTime >= 7.5 && later.filmTime < 9.5, `film at ${later.filmTime}`)
  assert.deepEqual(errors, [])
  await page.close()
})

const probe = (page) => page.evaluate(() => window.__quimbrelScript.previewProbe())
const near = (a, b, what) => assert.ok(Math.abs(a - b) < 0.25, `${what}: ${a}, wanted ${b}`)

test('the trim track seeks the film and moves the narration with it; releasing resumes what played', async () => {
  const { page, errors } = await openScript(
    [{ chapter_index: 0, title: '一', summary: '甲', script: JSON.stringify([{ ...shot('h', 'S1', '00:00:02.000', '00:00:12.000', { audio: 'narr6.mp3', text: '他推开门，屋里没有人。' }), highlight: 'true' }]) }],
    { copies: { 'narr6.mp3': media.narr6 } },
  )
  await entryAt(page, 0).click()
  await eventually(async () => (await probe(page)).narrationPlaying, 'the narration', 10000)
  // the track spans the entry, 2 to 12 s
  const box = await page.locator('[data-scrub-track]').boundingBox()
  const y = box.y + box.height / 2
  const x = (t) => box.x + ((t - 2) / 10) * box.width
  await page.mouse.move(x(5), y)
  await page.mouse.down()
  await eventually(async () => (await probe(page)).filmPaused && !(await probe(page)).narrationPlaying, 'film and narration paused')
  let p = await probe(page)
  near(p.filmTime, 5, 'film')
  near(p.narrationTime, 3, 'narration')
  // past the 6 s narration of a 10 s highlight: the film's own sound
  await page.mouse.move(x(11), y, { steps: 4 })
  await eventually(async () => !(await probe(page)).muted, 'the film sound')
  near((await probe(page)).filmTime, 11, 'film')
  await page.mouse.move(x(6), y, { steps: 4 })
  await eventually(async () => (await probe(page)).muted, 'muted within the narration')
  near((await probe(page)).narrationTime, 4, 'narration')
  await page.mouse.up()
  await eventually(async () => (await probe(page)).narrationPlaying && !(await probe(page)).filmPaused, 'both playing again')
  p = await probe(page)
  assert.ok(p.filmTime >= 6 && p.filmTime < 8, `film at ${p.filmTime}`)
  assert.deepEqual(errors, [])
  await page.close()
})

test("the music row's own preview follows the selection and stops on its button", async () => {
  const music = (id, name) => ({ clip_id: id, type: 'bgm', audio: `bgm_${id}.mp3`, name, volume: 40 })
  const { page, errors } = await openScript(
    [{ chapter_index: 0, title: '一', summary: '甲', script: JSON.stringify([music('g', '曲一'), shot('a', 'S1', '1', '2'), music('k', '曲二'), shot('b', 'S2', '3', '4')]) }],
    { copies: { 'bgm_g.mp3': media.music, 'bgm_k.mp3': media.music } },
  )
  const button = (i) => entryAt(page, i).locator('[data-bgm-preview]')
  const playing = async () => (await probe(page)).musicPreview
  assert.equal(await button(0).getAttribute('title'), '播放 BGM')
  await button(0).click()
  await eventually(async () => (await playing()) === 'g', 'the first music')
  assert.equal(await button(0).getAttribute('title'), '停止播放')
  // down past the second music entry: it takes over
  await entryAt(page, 3).click()
  await eventually(async () => (await playing()) === 'k', 'the second music')
  // up with no music entry between the selection and the playing one: it stops
  await entryAt(page, 1).click()
  await eventually(async () => (await playing()) === '', 'stopped')
  await button(2).click()
  await eventually(async () => (await playing()) === 'k', 'the second music again')
  await button(2).click()
  await eventually(async () => (await playing()) === '', 'stopped by its button')
  assert.equal(await button(2).getAttribute('title'), '播放 BGM')
  assert.deepEqual(errors, [])
  await page.close()
})

test("dragging the band's edge stores the new height without automatic centring; a double click puts back 8", async () => {
  const { page, errors } = await openScript([{ chapter_index: 0, title: '一', summary: '甲', script: JSON.stringify([shot('a', 'S1', '00:00:01.000', '00:00:03.000')]) }])
  await page.waitForSelector('[data-subtitle-band]')
  const band = await page.locator('[data-subtitle-band]').boundingBox()
  const pictureH = (band.width * 360) / 640
  const edge = await page.locator('[data-band-edge]').boundingBox()
  const ex = edge.x + edge.width / 2
  const ey = edge.y + edge.height / 2
  const updates = async () => (await world.fake.requests('/desktop/project/update')).map((r) => JSON.parse(r.body))
  const want = Math.round(20 + (30 / pictureH) * 100)
  await page.mouse.move(ex, ey)
  await page.mouse.down()
  await page.mouse.move(ex, ey - 30, { steps: 5 })
  await page.mouse.up()
  await eventually(async () => (await updates()).some((u) => u.subtitle_mask_height === want && u.subtitle_mask_auto === 0), `a saved height of ${want}`)
  near((await page.locator('[data-subtitle-band]').boundingBox()).height, Math.round((want / 100) * pictureH), 'band pixels')
  const moved = await page.locator('[data-band-edge]').boundingBox()
  await page.mouse.dblclick(moved.x + moved.width / 2, moved.y + moved.height / 2)
  await eventually(async () => {
    const last = (await updates()).at(-1)
    return last.subtitle_mask_height === 8 && last.subtitle_mask_auto === 0
  }, 'the height put back')
  // the stage under the edge was not toggled into playing
  assert.equal((await probe(page)).narrationPlaying, false)
  assert.deepEqual(errors, [])
  await page.close()
})

test("the regeneration runs the workspace's subtitle detection and stores the band it finds", async () => {
  const lines = ['00:00:05.000', '00:00:10.000', '00:00:15.000'].map((t) => ({ appear_time: t, content: '台词' }))
  const { page, errors } = await openScript([{ chapter_index: 0, title: '一', summary: '甲。', script: JSON.stringify([shot('a', 'S1', '1', '2')]) }], {
    project: { file_info: JSON.stringify({ path: media.film }) },
    scenes: [{ scene_index: 1, plot: '雨夜', subtitles: lines }],
  })
  await world.fake.ok('GET', '/desktop/chunkedState/get', { status: 'done' })
  await world.fake.ok('GET', '/desktop/video/analysis/status', { status: {} })
  await world.fake.ok('POST', '/desktop/image/subtitlePosition', { position: 85 })
  await control('generatedScripts', { project_code: CODE, scripts: { 0: JSON.stringify([{ shot_id: 'S7', text: '甲' }]) } })
  await page.click('[data-regenerate]')
  await confirmDialog(page)
  await eventually(async () => (await page.$('[data-regen-close]')) !== null, 'the run to end', 30000)
  const stored = async () => (await world.fake.requests('/desktop/project/update')).map((r) => JSON.parse(r.body)).find((u) => u.subtitle_mask_auto === 1 && u.subtitle_mode === 'black_bar' && 'video_zoom_extra' in u && !('audio_volume' in u))
  await eventually(async () => (await stored()) !== undefined, 'the detected band stored', 20000)
  assert.deepEqual(await stored(), { project_id: PROJECT_ID, subtitle_mask_height: 17, subtitle_mask_auto: 1, subtitle_mode: 'black_bar', subtitle_bottom_offset_black: 9, subtitle_bottom_offset_zoom: 17, video_zoom_extra: 32 })
  assert.ok((await world.fake.requests('/desktop/image/subtitlePosition')).length >= 1)
  assert.deepEqual(errors, [])
  await page.close()
})
