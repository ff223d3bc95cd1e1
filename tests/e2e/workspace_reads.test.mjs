// A workspace's opening in Chromium against the real native core and the fake back end: its
// seven screens show the project's record and scene list from one request of each, whether the
// workspace comes back from the stored settings (a restart) or opens from the home's stage.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { startWorld, workspaceSettings } from './support.mjs'

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const DETAIL = '/desktop/project/detail'
const SCENES = '/desktop/video/analysis/scenes'

let world
let projectNo = 0

before(async () => {
  world = await startWorld()
})

after(async () => {
  await world?.stop()
})

const OPENINGS = [
  {
    name: 'from the stored settings',
    settings: (p) => workspaceSettings({ id: p.id, code: p.code, dir: p.dir, label: '读一次', tab: 'Project Home' }),
    open: () => world.open({ waitFor: '[data-workspace]', signedIn: true }),
  },
  {
    // the stage's own read of the selected project is the home's, before the workspace opens
    name: "from the home's stage",
    settings: () => ({}),
    open: async (p) => {
      const app = await world.open({ waitFor: '[data-strip][data-loaded] [data-project-card]', signedIn: true })
      await app.page.click(`[data-project-card][data-project-id="${p.id}"]`)
      await app.page.waitForFunction(() => document.querySelector('[data-stage-title]')?.textContent.includes('读一次'))
      const home = (await world.fake.requests(DETAIL)).length
      await app.page.click('[data-enter-project]')
      await app.page.waitForSelector('[data-workspace]')
      return { ...app, before: { detail: home } }
    },
  },
]

for (const opening of OPENINGS) {
  test(`a workspace opened ${opening.name} reads its record and its scene list once`, async () => {
    const code = `WR${++projectNo}`
    const p = { code, id: 640 + projectNo, dir: join(world.harness.appDir, 'projects', code) }
    mkdirSync(p.dir, { recursive: true })
    await world.prepare({ user: USER, settings: opening.settings(p) })
    const film = JSON.stringify({ path: '/films/rain.mp4', video_path: '/films/rain.mp4', duration: '00:40:00' })
    await world.fake.ok('GET', '/desktop/project/list', { list: [{ id: p.id, project_name: '读一次', project_type: 'movie' }] })
    await world.fake.ok('GET', DETAIL, { project: { id: p.id, project_id: code, project_name: '读一次', project_type: 'movie', file_info: film } })
    const scenes = [
      { scene_id: 1, segment_index: 0, start_time: '00:00:00.000', end_time: '00:05:00.000', plot: '雨' },
      { scene_id: 2, segment_index: 0, start_time: '00:05:00.000', end_time: '00:10:00.000', plot: '夜' },
    ]
    await world.fake.ok('GET', SCENES, { scenes })
    const { page, errors, before = { detail: 0 } } = await opening.open(p)
    try {
      // every screen shows what it read: the home's paused line, the scene count, the details form
      await page.waitForFunction(() => document.querySelector('[data-rec-line]')?.textContent.includes('00:10:00.000'))
      await page.waitForFunction(() => document.querySelector('[data-scene-count]')?.textContent.trim() === '2')
      await page.waitForFunction(() => document.querySelector('[data-field="projectName"]')?.value === '读一次')
      await page.waitForSelector('[data-pipeline-syncing]', { state: 'detached' })
      const counts = { detail: (await world.fake.requests(DETAIL)).length - before.detail, scenes: (await world.fake.requests(SCENES)).length }
      assert.deepEqual(counts, { detail: 1, scenes: 1 })
      assert.deepEqual(errors, [])
    } finally {
      await page.close()
    }
  })
}
