// The materials screen in Chromium against the real material libraries, the voice-material cache
// and the fake back end: tags, upload refusal, videos from the media server, local and remote
// images, and an AI image job whose status request fails.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, truncateSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { eventually, screenshotPath, startWorld } from './support.mjs'

const USER = { id: 41, username: '素材用户' }
let world
let media

before(async () => {
  world = await startWorld({ chooseFiles: true })
  media = join(world.harness.appDir, 'media')
  mkdirSync(media, { recursive: true })
  const ff = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args])
  for (const [name, colour] of [['red.png', 'red'], ['green.png', 'green'], ['blue.png', 'blue'], ['cat.png', 'orange']]) {
    ff('-f', 'lavfi', '-i', `color=c=${colour}:s=96x64`, '-frames:v', '1', join(media, name))
  }
  ff('-f', 'lavfi', '-i', 'testsrc=duration=2:size=320x240:rate=25', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', join(media, 'clip.mp4'))
  ff('-f', 'lavfi', '-i', 'sine=frequency=440:duration=3', '-c:a', 'libmp3lame', '-b:a', '64k', join(media, 'song.mp3'))
})

after(async () => {
  await world?.stop()
})

const SONG = (id, name) => ({ id, name, audio_url: `${world.fake.url}/files/song-${id}.mp3`, ext: 'mp3', file_size: 4000, duration: 65, style_tag: '摇滚' })

async function scriptMusic() {
  const song = readFileSync(join(media, 'song.mp3')).toString('base64')
  for (const id of [1, 2, 3]) await world.fake.script({ method: 'GET', path: `/files/song-${id}.mp3`, contentType: 'audio/mpeg', chunks: [{ base64: song }] })
  await world.fake.ok('GET', '/desktop/voice-material/tags', {
    tags: { style: [{ tag: '摇滚', count: 3 }, { tag: '轻快', count: 2 }], emotion: [], instrument: [{ tag: '钢琴', count: 1 }] },
  })
  await world.fake.script({ method: 'GET', path: '/desktop/voice-material/list', query: { user_scope: 'private' }, data: { list: [], total: 0 } })
  await world.fake.script({ method: 'GET', path: '/desktop/voice-material/list', query: { style_tag: '摇滚,轻快' }, data: { list: [SONG(2, '筛选曲')], total: 5 } })
  await world.fake.ok('GET', '/desktop/voice-material/list', { list: [SONG(1, '片头曲'), SONG(3, '片尾曲')], total: 30 })
  await world.fake.ok('GET', '/desktop/voice-material/jobList', { list: [] })
  await world.fake.ok('GET', '/desktop/image/jobList', { list: [] })
}

async function openMaterials() {
  const opened = await world.open({ signedIn: true })
  await opened.page.click('[data-rail="material"]')
  await opened.page.waitForSelector('[data-materials]')
  return opened
}

async function alertText(page) {
  await page.waitForSelector('.app-dialog-card')
  const t = { title: await page.textContent('.app-dialog-title'), message: await page.textContent('.app-dialog-message') }
  await page.click('.app-dialog-btn.confirm')
  await page.waitForSelector('.app-dialog-card', { state: 'detached' })
  return t
}

async function screenshot(page, name) {
  await page.evaluate(() => document.fonts.ready)
  await page.waitForTimeout(250)
  await page.screenshot({ path: screenshotPath(name) })
}

test('music: tags make one filtered request after 200 ms; rows play from the local cache; a 51 MB upload sends nothing', async () => {
  await world.prepare({ user: USER })
  await scriptMusic()
  const { page, errors } = await openMaterials()
  await page.waitForSelector('[data-music-row="1"]')
  // Made local by the voice-material cache: the row plays from the media server.
  await eventually(
    () => page.$eval('[data-music-row="1"] audio', (a) => a.getAttribute('src')).then((s) => s.startsWith('http://127.0.0.1') && !s.includes('/files/')),
    'the local address',
  )
  assert.match(await page.textContent('[data-library-button="platform"]'), /30/)
  assert.match(await page.textContent('[data-music-row="1"]'), /1:05/)
  await page.click('[data-music-row="1"] .play-btn')
  await page.waitForSelector('[data-music-row="1"] .play-btn[title="暂停"]')
  await page.click('[data-music-row="1"] .play-btn')
  await screenshot(page, 'materials-music.png')

  const before = (await world.fake.requests('/desktop/voice-material/list')).length
  // Three changes well within 200 ms of each other, however busy the machine is.
  await page.evaluate(async () => {
    const press = (sel) => document.querySelector(sel).click()
    const rendered = () => new Promise((r) => setTimeout(r, 0))
    press('[data-tag-trigger="style"]')
    await rendered()
    press('[data-group="style"] [data-tag="摇滚"]')
    press('[data-group="style"] [data-tag="轻快"]')
    press('[data-tag-trigger="instrument"]')
    await rendered()
    press('[data-group="instrument"] [data-tag="钢琴"]')
  })
  assert.equal((await page.textContent('[data-tag-trigger="style"]')).trim(), '风格：摇滚 等2项')
  await page.waitForSelector('[data-music-row="2"]')
  await page.waitForTimeout(400)
  const lists = (await world.fake.requests('/desktop/voice-material/list')).slice(before)
  assert.equal(lists.length, 1, JSON.stringify(lists.map((r) => r.query)))
  assert.deepEqual(lists[0].query, { page: '1', pageSize: '24', user_scope: 'public', style_tag: '摇滚,轻快', instrument_tag: '钢琴' })
  assert.match(await page.textContent('[data-library-button="platform"]'), /30/, 'the platform count stays unfiltered')
  await page.mouse.click(700, 700) // a press outside closes the drop-down
  assert.equal(await page.locator('.tag-menu').count(), 0)

  await page.click('[data-library-button="user"]')
  await page.waitForSelector('[data-music-empty]')
  assert.match(await page.textContent('[data-music-empty]'), /暂无背景音乐/)
  const big = join(media, 'big.mp3')
  closeSync(openSync(big, 'w'))
  truncateSync(big, 51 * 1024 * 1024)
  await page.setInputFiles('[data-upload-input]', big)
  assert.deepEqual(await alertText(page), { title: '上传失败', message: '文件大小不能超过 50MB' })
  assert.equal((await world.fake.requests('/desktop/voice-material/upload')).length, 0)
  assert.deepEqual(errors, [])
  await page.close()
})

test('videos: a lavfi clip is added, shown with its still and previewed from the media server', async () => {
  await world.prepare({ user: USER })
  await scriptMusic()
  const { page } = await openMaterials()
  await page.click('[data-materials-tab="Video Material"]')
  await page.waitForSelector('[data-video-empty]')
  world.harness.chooseFiles([join(media, 'clip.mp4')])
  await page.click('[data-video-tab] [data-add]')
  await page.waitForSelector('[data-video-tab] [data-video]', { timeout: 20000 })
  assert.equal(await page.textContent('[data-video-tab] [data-name]'), 'clip')
  assert.match(await page.textContent('[data-video-tab] [data-meta]'), /^0:02 · 320×240 · /)
  assert.match(await page.getAttribute('[data-video-tab] .mat-still img', 'src'), /^data:image\/png;base64,/)
  await screenshot(page, 'materials-video.png')
  await page.click('[data-video-tab] [data-preview]')
  await page.waitForSelector('[data-video-preview] video')
  assert.match(await page.getAttribute('[data-video-preview] video', 'src'), /^http:\/\/127\.0\.0\.1:\d+\//)
  await page.waitForFunction(() => document.querySelector('[data-video-preview] video')?.readyState >= 2, null, { timeout: 15000 })
  await page.click('[data-preview-close]')
  assert.equal(await page.locator('[data-video-preview]').count(), 0)
  await page.close()
})

test('images: three chosen, one already there; local and remote renamed and deleted; a failing job frees "AI 生成"', async () => {
  await world.prepare({ user: USER })
  await scriptMusic()
  await world.fake.ok('GET', '/desktop/image/userList', { list: [{ id: 77, original_name: 'ai-cat.png', url: `${world.fake.url}/files/cat.png`, file_size: 2048, mime_type: 'image/png' }] })
  await world.fake.script({ method: 'GET', path: '/files/cat.png', contentType: 'image/png', chunks: [{ base64: readFileSync(join(media, 'cat.png')).toString('base64') }] })
  await world.harness.call('AddImageMaterial', String(USER.id), join(media, 'red.png'), '')
  const { page } = await openMaterials()
  await page.click('[data-materials-tab="Image Material"]')
  await page.waitForSelector('[data-image^="remote:"]')
  assert.equal(await page.locator('[data-image^="local:"]').count(), 1)

  world.harness.chooseFiles([join(media, 'green.png'), join(media, 'red.png'), join(media, 'blue.png')])
  await page.click('[data-image-tab] [data-add]')
  const partial = await alertText(page)
  assert.equal(partial.title, '部分失败')
  assert.match(partial.message, /^成功 2 个，失败 1 个：.+/)
  await eventually(async () => (await page.locator('[data-image^="local:"]').count()) === 3, 'three local images')
  // local rows first, then the remote one
  const order = await page.$$eval('[data-image]', (els) => els.map((e) => e.getAttribute('data-image').split(':')[0]))
  assert.deepEqual(order, ['local', 'local', 'local', 'remote'])
  assert.match(await page.textContent('[data-image^="remote:"] [data-meta]'), /^PNG · 2\.0 KB$/)
  await screenshot(page, 'materials-images.png')

  // the remote image through the back end
  await world.fake.script({ method: 'POST', path: '/desktop/image/userRename', data: { original_name: '云端猫.png' } })
  await page.click('[data-image="remote:77"] [data-rename]')
  assert.equal(await page.inputValue('[data-image="remote:77"] [data-rename-input]'), 'ai-cat')
  await page.fill('[data-image="remote:77"] [data-rename-input]', '云端猫')
  await page.press('[data-image="remote:77"] [data-rename-input]', 'Enter')
  await page.waitForSelector('[data-image="remote:77"] [data-name]:has-text("云端猫.png")')
  const rename = (await world.fake.requests('/desktop/image/userRename'))[0]
  assert.deepEqual(JSON.parse(rename.body), { id: 77, name: '云端猫' })
  assert.ok(rename.headers.authorization?.startsWith('Bearer '))
  await page.click('[data-image="remote:77"] [data-delete]')
  await page.waitForSelector('.app-dialog-message:has-text("将同时删除云端文件")')
  await world.fake.ok('GET', '/desktop/image/userList', { list: [] })
  await world.fake.ok('POST', '/desktop/image/userDelete', null)
  await page.click('.app-dialog-btn.confirm')
  await page.waitForSelector('[data-image="remote:77"]', { state: 'detached' })
  assert.deepEqual(JSON.parse((await world.fake.requests('/desktop/image/userDelete'))[0].body), { id: 77 })

  // a local one through the native library; its file stays
  const local = page.locator('[data-image^="local:"]').first()
  const key = await local.getAttribute('data-image')
  await local.locator('[data-rename]').click()
  await page.fill(`[data-image="${key}"] [data-rename-input]`, '本地图')
  await page.press(`[data-image="${key}"] [data-rename-input]`, 'Enter')
  await page.waitForSelector(`[data-image="${key}"] [data-name]:has-text("本地图")`)
  const listed = JSON.parse(await world.harness.call('GetImageMaterials', String(USER.id)))
  assert.ok(listed.data.some((r) => r.name === '本地图'))
  const path = listed.data.find((r) => r.name === '本地图').file_path
  await page.click(`[data-image="${key}"] [data-delete]`)
  await page.waitForSelector('.app-dialog-message:has-text("源文件不会被删除")')
  await page.click('.app-dialog-btn.confirm')
  await page.waitForSelector(`[data-image="${key}"]`, { state: 'detached' })
  assert.ok(existsSync(path), 'the image file stays on disk')
  assert.equal(JSON.parse(await world.harness.call('GetImageMaterials', String(USER.id))).data.length, 2)

  // an AI image job whose status request fails stops being tracked
  await world.fake.ok('POST', '/desktop/image/aiGenerate', { job_id: 'job-9' })
  await world.fake.script({ method: 'GET', path: '/desktop/image/jobStatus', status: 500, body: 'down' })
  await page.click('[data-ai-open]')
  await page.fill('[data-ai-prompt]', '  一只在屋顶上看月亮的猫  ')
  await page.click('[data-ai-submit]')
  await eventually(() => world.fake.requests('/desktop/image/jobStatus').then((r) => r.length === 1), 'the status poll')
  await page.waitForSelector('[data-ai-open]:not([disabled])')
  const submitted = JSON.parse((await world.fake.requests('/desktop/image/aiGenerate'))[0].body)
  assert.deepEqual(submitted, { prompt: '一只在屋顶上看月亮的猫', aspect_ratio: '16:9', reference_image: '', name: '' })
  assert.equal(await page.locator('[data-image-job]').count(), 0)
  await page.close()
})
