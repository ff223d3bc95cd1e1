// The first playback of a scene in WebKitGTK, the window's own engine, with the window's media
// environment: a fresh web view plays a scene of a 32-s, 64-MB film from the media server through
// 20 s of media without a stall (no 'waiting' once it plays), three times in a row, for a film whose
// index comes last (every answer a range request) and for one whose index comes first. Prints the
// time from the double click to the first frame and the longest gap between timeupdates. Its media
// plays in real time, so ctest runs it alone (webkit_playback): beside other tests it would measure
// their load.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { prepareStores, startFakeBackend, startHarness, workspaceSettings } from '../support.mjs'
import { startWebKit } from './webkit.mjs'

let fake
let harness

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const CODE = 'WKP'
const PROJECT_ID = 302
const LENGTH = 32
const PLAYED = 20
const RUNS = 3

const projectDir = () => join(harness.appDir, 'projects', CODE)

before(async () => {
  fake = await startFakeBackend()
  harness = await startHarness({ tenant: 'T-E2E', apiBase: fake.url, imageBase: fake.url })
})

after(async () => {
  await harness?.stop()
  await fake?.stop()
})

// A 32-s H.264/AAC film; faststart puts its index before the media, else it comes last.
function makeFilm(name, faststart) {
  const file = join(projectDir(), name)
  mkdirSync(projectDir(), { recursive: true })
  if (existsSync(file)) return file
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc=size=640x360:rate=25:duration=${LENGTH}`, '-f', 'lavfi', '-i', `sine=frequency=440:duration=${LENGTH}`,
    // 16 Mbit/s held with filler, as a camera's film: the file is far more than one answer's worth
    '-c:v', 'libx264', '-preset', 'ultrafast', '-b:v', '16M', '-minrate', '16M', '-maxrate', '16M', '-bufsize', '4M', '-x264-params', 'nal-hrd=cbr',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
    ...(faststart ? ['-movflags', '+faststart'] : []), file])
  return file
}

async function prepare(film) {
  await prepareStores(fake, harness, { settings: workspaceSettings({ id: PROJECT_ID, code: CODE, dir: projectDir(), label: '长片', tab: 'Scene List Detail' }), user: USER })
  const fileInfo = { path: film, video_path: film, original_name: 'film.mp4', resolution: '640x360', fps: '25', duration: `00:00:${LENGTH}`, codec: 'h264' }
  await fake.ok('GET', '/desktop/project/list', { list: [{ id: PROJECT_ID, project_name: '长片', project_type: 'movie', update_time: '2026-01-01 10:00:00' }] })
  await fake.ok('GET', '/desktop/project/detail', {
    project: { id: PROJECT_ID, project_id: CODE, project_name: '长片', project_type: 'movie', original_title: 'Long Take', style_id: 5, file_info: JSON.stringify(fileInfo) },
  })
  await fake.ok('POST', '/desktop/project/update', null)
  await fake.ok('GET', '/desktop/video/analysis/storyboardList', { shots: [] })
  await fake.control('styles', { styles: [{ id: 5, name: '沉稳', tts_engine: 'qwen', voice: '', is_default: 1 }] })
  await fake.control('analysis', {
    projects: {
      [CODE]: {
        video_path: film,
        segments: [{ index: 0, start_time: '00:00:00.000', end_time: `00:00:${LENGTH}.000`, duration: `00:00:${LENGTH}.000` }],
        scenes: [
          { segmentIndex: 0, localSceneIndex: 0, start_time: '00:00:00.000', end_time: '00:00:24.000', plot: '长镜头。' },
          { segmentIndex: 0, localSceneIndex: 1, start_time: '00:00:24.000', end_time: `00:00:${LENGTH}.000`, plot: '收尾。' },
        ],
      },
    },
  })
}

// What the scene's <video> did from the double click on, kept by listeners on the document
// (media events do not bubble, but they pass the document's capture phase).
function watchMedia() {
  const w = { t0: performance.now(), events: [], firstFrame: null, playingAt: null, lastUpdate: null, longestGap: 0, afterPlaying: [] }
  window.__playback = w
  const on = (type) =>
    document.addEventListener(
      type,
      (e) => {
        const v = e.target
        if (!(v instanceof HTMLVideoElement) || !v.matches('[data-scene-video]')) return
        const now = performance.now()
        w.events.push(`${type}@${Math.round(now - w.t0)}:${v.currentTime.toFixed(2)}`)
        if (type === 'playing' && w.playingAt === null) {
          w.playingAt = now
          w.playingFrom = v.currentTime
          w.bufferedAtPlaying = Array.from({ length: v.buffered.length }, (_, i) => `${v.buffered.start(i).toFixed(2)}-${v.buffered.end(i).toFixed(2)}`).join(' ')
          if (v.requestVideoFrameCallback) v.requestVideoFrameCallback(() => (w.firstFrame ??= performance.now()))
        }
        // WebKit may say 'waiting' once more before the first frame moves: that is still the start
        if (w.playingAt !== null && type === 'waiting' && v.currentTime > w.playingFrom + 0.05) w.afterPlaying.push(`${type} at ${v.currentTime.toFixed(2)}`)
        if (type === 'timeupdate' && w.playingAt !== null && v.currentTime > 0) {
          w.firstFrame ??= now
          if (w.lastUpdate !== null && v.currentTime < 23.5) w.longestGap = Math.max(w.longestGap, now - w.lastUpdate)
          w.lastUpdate = now
          w.time = v.currentTime
        }
      },
      true,
    )
  for (const type of ['loadstart', 'loadedmetadata', 'loadeddata', 'canplay', 'canplaythrough', 'playing', 'waiting', 'stalled', 'pause', 'seeking', 'seeked', 'timeupdate', 'error', 'suspend'])
    on(type)
}

async function playFirstScene(film) {
  await prepare(film)
  const wk = await startWebKit()
  try {
    await wk.goto(harness.url)
    await wk.waitUntil(() => document.querySelector('[data-scene-count]')?.textContent === '2', 'the scenes loaded')
    await wk.click('[data-tab-key="scene"]')
    await wk.waitFor('[data-segment="0"] [data-scene-row]')
    await wk.evaluate(watchMedia)
    await wk.doubleClick('[data-segment="0"] [data-scene-row]')
    const state = () =>
      wk.evaluate(() => {
        const v = document.querySelector('[data-scene-video]')
        const w = window.__playback
        return { time: v?.currentTime, readyState: v?.readyState, networkState: v?.networkState, paused: v?.paused, error: v?.error?.code, afterPlaying: w.afterPlaying, events: w.events.filter((e) => !e.startsWith('timeupdate')).slice(-20) }
      })
    // a loaded machine still starts within 15 s
    await wk.waitUntil(() => window.__playback.firstFrame !== null, 'the first frame', { timeout: 15000 }).catch(async (e) => {
      throw new Error(`${e.message}; ${JSON.stringify(await state())}`)
    })
    await wk
      .waitUntil((t) => window.__playback.time >= t, `${PLAYED} s of media played`, { args: [PLAYED], timeout: (PLAYED + 40) * 1000 })
      .catch(async (e) => {
        throw new Error(`${e.message}; ${JSON.stringify(await state())}`)
      })
    const w = await wk.evaluate(() => window.__playback)
    const figures = { firstFrameMs: Math.round(w.firstFrame - w.t0), longestGapMs: Math.round(w.longestGap), events: w.events.filter((e) => !e.startsWith('timeupdate')) }
    console.log(`# ${film.split('/').pop()}: buffered at playing ${w.bufferedAtPlaying}; first frame after ${figures.firstFrameMs} ms, longest gap between timeupdates ${figures.longestGapMs} ms; ${figures.events.join(' ')}`)
    assert.deepEqual(w.afterPlaying, [], `a stall after playing began: ${JSON.stringify(await state())}`)
    assert.ok(w.time >= PLAYED, `media time ${w.time}`)
    return figures
  } finally {
    await wk.stop()
  }
}

for (const [kind, name, faststart] of [
  ['its index last', 'film-moov-last.mp4', false],
  ['its index first', 'film-faststart.mp4', true],
]) {
  test(`a fresh web view plays the first scene of a film with ${kind} through ${PLAYED} s without a stall, ${RUNS} times`, { timeout: RUNS * 180000 }, async () => {
    const film = makeFilm(name, faststart)
    for (let run = 1; run <= RUNS; run++) {
      const f = await playFirstScene(film)
      console.log(`# run ${run}: first frame ${f.firstFrameMs} ms, longest gap ${f.longestGapMs} ms`)
    }
  })
}
