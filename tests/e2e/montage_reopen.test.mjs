// A stored montage project opened while its film's metadata is still on its way: what the user
// changes as soon as the shots show stays, on the screen and in the saved file.
import assert from 'node:assert/strict'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { WORK_MS, eventually, makeTestFilm, startWorld } from './support.mjs'

let world
const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }

before(async () => {
  world = await startWorld({ chooseFiles: true })
})

after(async () => {
  await world?.stop()
})

test('montage: shots deleted before the film metadata answers stay deleted when it does', async () => {
  const dir = join(world.harness.appDir, 'media')
  mkdirSync(dir, { recursive: true })
  const film = join(dir, 'film.mp4')
  makeTestFilm(film, 4, '320x240')
  const saves = join(world.harness.appDir, 'montage-saves')
  mkdirSync(saves, { recursive: true })
  const shot = (a, b) => ({ type: 'video', srcStart: a, srcEnd: b, dur: b - a, start: 0, mosaic: [], imagePath: '', inputPath: film })
  const file = join(saves, 'late.json')
  writeFileSync(file, JSON.stringify({ version: 3, inputPath: film, sourceFile: 'film.mp4', videoFiles: [{ name: 'film.mp4', path: film, duration: 4 }], segments: [shot(0, 1), shot(1, 2), shot(2, 3)], audios: [], subtitles: [], mosaics: [], bgms: [] }))

  await world.prepare({ user: USER, settings: { currentPage: 'home', activeRailItem: 'project' } })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  const { page, errors } = await world.open({ signedIn: true })
  // The metadata's answer is held until the edits are made.
  let release = () => {}
  const held = new Promise((r) => (release = r))
  let metadataAsked = false
  await page.route('**/__bridge/call/GetVideoMetadata', async (route) => {
    metadataAsked = true
    await held
    await route.continue()
  })
  await page.click('[data-rail="tools"]')
  await page.waitForSelector('[data-crop-entry="late"]')
  await page.click('[data-crop-entry="late"] [data-crop-open]')
  await page.waitForFunction(() => document.querySelectorAll('[data-montage-shot]').length === 3, null, { timeout: WORK_MS })
  await eventually(() => metadataAsked, 'the metadata asked for')

  const srcStarts = () => page.evaluate(() => window.__quimbrelCropTool.timeline().doc.segments.map((s) => s.srcStart))
  for (const left of [2, 1]) {
    await page.click('[data-montage-shot]', { button: 'right' })
    await page.click('[data-montage-menu-delete]')
    await page.waitForFunction((n) => document.querySelectorAll('[data-montage-shot]').length === n, left)
  }
  assert.deepEqual(await srcStarts(), [2])

  const answered = page.waitForResponse((r) => r.url().includes('/__bridge/call/GetVideoMetadata'))
  release()
  await answered
  // The film's properties show once the whole open has run.
  await page.waitForFunction(() => document.querySelector('[data-crop-top] .muted')?.textContent?.includes('320'), null, { timeout: WORK_MS })
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())))
  assert.equal(await page.$$eval('[data-montage-shot]', (e) => e.length), 1)
  assert.deepEqual(await srcStarts(), [2])
  await eventually(() => {
    const saved = JSON.parse(readFileSync(file, 'utf8'))
    return saved.segments.length === 1 && saved.segments[0].srcStart === 2
  }, 'the file saved with the one shot left')
  assert.deepEqual(errors, [])
  await page.close()
})
