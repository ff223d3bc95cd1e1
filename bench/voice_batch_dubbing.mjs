// Batch dubbing of 30 back-end entries through the real page, harness and fake back end (each
// synthesis answered after 200 ms), against its floor: 10 rounds of 3 at once, each round
// 200 ms plus one SaveAudioFile as measured here. Run from tests/e2e (its packages):
//   QUIMBREL_HARNESS=... QUIMBREL_FAKE_BACKEND=... node ../../bench/voice_batch_dubbing.mjs
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startWorld } from '../tests/e2e/support.mjs'

const N = 30
const DELAY = 200
const CODE = 'B1'

const tmp = mkdtempSync(join(tmpdir(), 'voice-bench-'))
execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=duration=1', '-ar', '16000', '-ac', '1', join(tmp, 'n.wav')])
const wav = readFileSync(join(tmp, 'n.wav')).toString('base64')
rmSync(tmp, { recursive: true, force: true })

const world = await startWorld({ standIns: { CheckAudioFilesExist: { value: { success: true, missing: [], missingCount: 0 } } } })
try {
  const dir = join(world.harness.appDir, 'projects', CODE)
  const control = (path, body) =>
    fetch(`${world.fake.url}/__control/${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })

  // one SaveAudioFile, measured the way the page calls it (median of 5)
  // in a folder of its own: the screen levels its project's folder when it opens
  const probeDir = join(world.harness.appDir, 'projects', 'probe')
  mkdirSync(join(probeDir, 'audio'), { recursive: true })
  const saves = []
  for (let i = 0; i < 5; i++) {
    const t = performance.now()
    await world.harness.call('SaveAudioFile', probeDir, `probe_${i}.wav`, wav)
    saves.push(performance.now() - t)
  }
  saves.sort((a, b) => a - b)
  const save = saves[2]
  // three at once, as the batch saves them (shows what the machine's load adds)
  const t3 = performance.now()
  await Promise.all([0, 1, 2].map((i) => world.harness.call('SaveAudioFile', probeDir, `probe3_${i}.wav`, wav)))
  const save3 = performance.now() - t3

  await world.prepare({
    user: { id: 1, username: 'bench', nickname: 'bench', points: 1 },
    settings: { currentPage: 'workspace', activeRailItem: 'project', currentProjectId: 1, currentProjectCode: CODE, currentProjectDir: dir, flowKind: 'movie', projectLabel: 'bench', workspaceActiveKey: 'Narrative Script' },
  })
  await world.fake.ok('GET', '/desktop/project/detail', { project: { id: 1, project_id: CODE, style_id: 9 } })
  await world.fake.ok('POST', '/desktop/chapter/detectLanguage', { language: '中文' })
  await world.fake.ok('GET', '/desktop/project/list', { list: [] })
  await world.fake.ok('GET', '/desktop/video/analysis/storyboardList', { shots: [] })
  await world.fake.ok('POST', '/desktop/style/synthesize', { audio_data: wav, audio_format: 'wav' }, { delayMs: DELAY })
  await control('styles', { styles: [{ id: 9, name: 'b', tts_engine: 'qwen', voice: '', is_default: 1 }] })
  const items = Array.from({ length: N }, (_, i) => ({ clip_id: `c${i}`, shot_id: `S${i}`, text: `第${i}段`, start: `00:00:${String(i).padStart(2, '0')}.000`, end: `00:00:${String(i + 1).padStart(2, '0')}.000` }))
  await control('chapters', { project_code: CODE, chapters: [{ chapter_index: 0, title: 't', summary: 's', script: JSON.stringify(items) }] })
  const { page } = await world.open({ waitFor: '[data-timeline-entry]' })
  const ms = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const v = window.__quimbrelVoice
        const t0 = performance.now()
        const timer = setInterval(() => {
          if (v.dubbing.progress === 100 && !v.dubbing.running) {
            clearInterval(timer)
            resolve(performance.now() - t0)
          }
        }, 2)
        void v.batchGenerateAudio(true)
      }),
  )
  const floor = (N / 3) * (DELAY + save)
  console.log(JSON.stringify({ entries: N, batchMs: Math.round(ms), saveAudioFileMs: Number(save.toFixed(1)), threeSavesAtOnceMs: Math.round(save3), floorMs: Math.round(floor), ratio: Number((ms / floor).toFixed(3)), target: 1.2 }))
  await page.close()
} finally {
  await world.stop()
}
