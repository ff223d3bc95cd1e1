// The analysis re-run operations called by the page over the bridge against the fake back end:
// a segment cut again from the film, the mosaic re-analysis of its scenes and of the whole
// segment, and the chunk export, each with its events.
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { localFetch, startWorld } from './support.mjs'

let world
const CODE = 'A1'

before(async () => {
  world = await startWorld()
})

after(async () => {
  await world?.stop()
})

// A 12-s film with sound, made on the spot.
function makeFilm() {
  const dir = join(world.harness.appDir, 'films')
  mkdirSync(dir, { recursive: true })
  const path = join(dir, 'film.mp4')
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=320x240:r=10', '-f', 'lavfi',
    '-i', 'sine=frequency=440', '-t', '12', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
    '-shortest', path])
  assert.equal(r.status, 0, String(r.stderr))
  return path
}

async function seed(film) {
  const res = await localFetch(`${world.fake.url}/__control/analysis`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      projects: {
        [CODE]: {
          video_path: film,
          segments: [
            { index: 0, start_time: '00:00:00.000', end_time: '00:00:06.000', duration: '00:00:06.000' },
            { index: 1, start_time: '00:00:06.000', end_time: '00:00:12.000', duration: '00:00:06.000' },
          ],
          scenes: [
            { segmentIndex: 1, localSceneIndex: 0, start_time: '00:00:06.000', end_time: '00:00:08.000', plot: '' },
            { segmentIndex: 1, localSceneIndex: 1, start_time: '00:00:08.000', end_time: '00:00:10.000', plot: '已有' },
          ],
        },
      },
    }),
  })
  assert.equal(res.status, 200)
}

test('the re-run operations answer the page over the bridge', async () => {
  const film = makeFilm()
  await world.fake.reset()
  await seed(film)
  const { page, errors } = await world.open()
  const got = await page.evaluate(async ({ code, api, film }) => {
    const b = window.__quimbrelBridge
    const events = { segment: [], mosaic: [], export: [] }
    b.onEvent('segment-analysis-progress', (e) => events.segment.push(e))
    b.onEvent('mosaic-analysis-progress', (e) => events.mosaic.push(e))
    b.onEvent('chunk-export-progress', (e) => events.export.push(e))
    const segment = JSON.parse(await b.callApp('AnalyzeSegmentVideo', code, 1, 'tok', api))
    const boxes = JSON.stringify([{ x: 0.1, y: 0.1, w: 0.4, h: 0.4, start_sec: 0, end_sec: 2, scene_local_index: 0 }])
    const scenes = JSON.parse(await b.callApp('ApplyMosaicAndAnalyzeScenes', code, 1, 'tok', api, boxes))
    const whole = JSON.parse(await b.callApp('ApplyMosaicAndAnalyze', code, 0, 'tok', api, '[]'))
    const cancelled = await b.callApp('CancelAnalyzeSegmentVideo')
    const exported = JSON.parse(await b.callApp('ExportVideoChunks', film, code, 'tok', api))
    for (let i = 0; i < 300 && !events.export.some((e) => e.done || e.cancelled); i++) await new Promise((r) => setTimeout(r, 100))
    const wrongShape = await b.callApp('ApplyMosaicAndAnalyze', code, '0', 'tok', api, '[]').then(() => 'resolved', (e) => e.message)
    return { segment, scenes, whole, cancelled, exported, wrongShape, events }
  }, { code: CODE, api: world.fake.url, film })

  assert.equal(got.segment.success, true, JSON.stringify(got.segment))
  assert.equal(JSON.parse(got.segment.data).scenes[0].start_time, '00:00:07.000') // film time
  assert.equal(got.scenes.success, true, JSON.stringify(got.scenes))
  assert.deepEqual(got.scenes.skipped_scenes, [1])
  assert.deepEqual(got.scenes.violating_scenes, [])
  assert.equal(JSON.parse(got.scenes.data).scenes[0].start_time, '00:00:07.000')
  assert.equal(got.whole.success, true, JSON.stringify(got.whole))
  assert.equal(got.cancelled, true)
  assert.deepEqual(got.exported, { error: '', success: true, total: 2 })
  assert.match(got.wrongShape, /^ApplyMosaicAndAnalyze: argument 2/)

  const ex = got.events.export
  assert.deepEqual(ex[0], { code: CODE, progress: 0, current: 0, total: 2 })
  assert.deepEqual(ex.at(-1), { code: CODE, progress: 100, current: 2, total: 2, done: true })
  assert.deepEqual(got.events.segment.filter((e) => e.stage === 'start' || e.stage === 'done').map((e) => e.stage), ['start', 'done'])
  assert.ok(got.events.mosaic.some((e) => e.stage === 'mosaic' && e.message === '场景1/1: 正在对 1 个区域打方格马赛克...'))
  assert.ok(got.events.mosaic.some((e) => e.stage === 'done' && e.progress === 100))
  const analyses = await world.fake.requests('/desktop/video/analyze')
  assert.equal(analyses.length, 3)
  assert.deepEqual(errors, [])
  await page.close()
})
