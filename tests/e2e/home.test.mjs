// The home page, project creation and the workspace in Chromium against the real native core and
// the fake back end: the card strip's placeholders, order and texts, stale selections voided,
// the progress with the role status, a new project's folder, the seven tabs, and screenshots.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { landscape } from './pictures.mjs'
import { eventually, localFetch, screenshotPath, STAND_INS, startWorld } from './support.mjs'

let world

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }

// The role steps' frames on disk for these projects, their roles not yet grouped.
function framesWithoutRoles(...codes) {
  for (const code of codes) {
    const dir = join(world.harness.appDir, 'projects', code, 'role_frames')
    mkdirSync(dir, { recursive: true })
    writeFileSync(join(dir, 'frame_00-00-03.000.jpg'), 'jpg')
  }
}

before(async () => {
  world = await startWorld({ standIns: STAND_INS })
  framesWithoutRoles('code-b', 'P203-dusk')
})

after(async () => {
  await world?.stop()
})

const LIST = '/desktop/project/list'
const DETAIL = '/desktop/project/detail'
const PROGRESS = '/desktop/project/progress'

// Back-end time text of `ms` ago, in local time as the back end writes it.
function backendTime(msAgo) {
  const d = new Date(Date.now() - msAgo)
  const p = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
}
const MIN = 60 * 1000

// A picture kept in the fake back end's object store; answers its URL.
async function putPicture(key, buffer) {
  const res = await localFetch(`${world.fake.url}/oss/${key}`, { method: 'PUT', body: buffer })
  assert.equal(res.status, 200)
  return `${world.fake.url}/oss/${key}`
}

// A signed-in start on the home page with these projects.
async function openHome(projects, { settings = {} } = {}) {
  await world.prepare({ user: USER, settings })
  await world.fake.ok('GET', LIST, { list: projects })
  const app = await world.open({ waitFor: '[data-strip][data-loaded]', signedIn: true })
  return app
}

const row = (page) =>
  page.evaluate(() => {
    const r = document.querySelector('[data-strip-row]')
    return {
      width: r.getBoundingClientRect().width,
      placeholders: r.querySelectorAll('[data-placeholder]').length,
      cards: r.querySelectorAll('[data-project-card]').length,
      viewAll: r.querySelector('[data-view-all]') ? [...r.querySelectorAll('[data-view-all] > span')].map((s) => s.textContent).join('|') : null,
    }
  })

// The rule: n cards (create, projects, view-all when any), 120 px wide and 14 px apart; each
// placeholder takes 120 px and a gap.
function placeholdersFor(width, projects) {
  const n = 1 + projects + (projects > 0 ? 1 : 0)
  const spare = width - (n * 120 + (n - 1) * 14)
  if (spare <= 0) return 0
  return Math.floor(spare / 134)
}

// How the row's cards sit in it: how many reach past its right edge, and the width left after
// the last one.
const fit = (page) =>
  page.evaluate(() => {
    const r = document.querySelector('[data-strip-row]')
    const right = r.getBoundingClientRect().right
    const cards = [...r.children].map((c) => c.getBoundingClientRect().right)
    return { clipped: cards.filter((x) => x > right + 0.5).length, room: Math.round(right - Math.max(...cards)) }
  })

// Sets the window width and waits for the strip to count again; answers the row.
async function atWidth(page, width) {
  await page.setViewportSize({ width, height: 800 })
  return eventually(async () => {
    const r = await row(page)
    return r.placeholders === placeholdersFor(r.width, r.cards) && r
  }, `the placeholders at ${width} px`)
}

test('the strip fills its spare width with placeholders, with and without projects', async () => {
  const three = [1, 2, 3].map((id) => ({ id, project_name: `项目${id}`, project_type: 'movie', update_time: backendTime(2 * MIN) }))
  const { page } = await openHome(three)
  try {
    const wide = await atWidth(page, 1280)
    // a concrete case: 1190 px row, five cards use 656 px, 534 px spare: three placeholders
    assert.deepEqual(wide, { width: 1190, placeholders: 3, cards: 3, viewAll: '|查看所有|3 个项目' })
    const margin = 1280 - wide.width
    const used = 5 * 120 + 4 * 14
    for (const [rowWidth, want] of [
      [used, 0], // exactly as wide as the cards need
      [used + 133, 0],
      [used + 134, 1],
      [1000 - margin, placeholdersFor(1000 - margin, 3)],
    ]) {
      const r = await atWidth(page, rowWidth + margin)
      assert.equal(r.width, rowWidth)
      assert.equal(r.placeholders, want, `row ${rowWidth}`)
    }

    // Expanded: the stage hides and the grid holds the create card and every project, without
    // placeholders or the view-all card; collapsing brings the row back.
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.click('[data-view-all]')
    await page.waitForSelector('[data-strip-grid]')
    const grid = await page.evaluate(() => {
      const g = document.querySelector('[data-strip-grid]')
      return {
        stage: document.querySelector('[data-stage]').checkVisibility(),
        heading: document.querySelector('.grid-title')?.textContent,
        cards: g.querySelectorAll('[data-project-card]').length,
        extras: g.querySelectorAll('[data-placeholder], [data-view-all]').length,
      }
    })
    assert.deepEqual(grid, { stage: false, heading: '所有项目卡片', cards: 3, extras: 0 })
    await page.click('[data-collapse]')
    assert.equal((await atWidth(page, 1280)).placeholders, 3)

    // Without projects there is no view-all card; each placeholder still needs its gap, so none
    // is clipped: at 1190 px the create card and seven placeholders take 1,058 px, an eighth
    // would need 1,192.
    await world.fake.ok('GET', LIST, { list: [] })
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.reload()
    await page.waitForSelector('[data-strip][data-loaded]')
    const empty = await atWidth(page, 1280)
    assert.deepEqual(empty, { width: 1190, placeholders: 7, cards: 0, viewAll: null })
    assert.deepEqual(await fit(page), { clipped: 0, room: 132 })
    await page.screenshot({ path: screenshotPath('home-empty.png') })
    // 1049 px: 929 spare, six placeholders; a seventh would reach 9 px past the edge
    const r = await atWidth(page, 1049 + margin)
    assert.equal(r.width, 1049)
    assert.equal(r.placeholders, 6)
    assert.deepEqual(await fit(page), { clipped: 0, room: 125 })
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.close()
  }
})

test('a slow detail of project A never lands on project B selected meanwhile', async () => {
  const projects = [
    { id: 101, project_name: '项目甲', project_type: 'movie', update_time: backendTime(MIN) },
    { id: 102, project_name: '项目乙', project_type: 'movie', update_time: backendTime(2 * MIN) },
  ]
  const { page } = await openHome(projects)
  try {
    await world.fake.ok(
      'GET',
      DETAIL,
      {
        project: {
          project_id: 'code-a',
          original_title: 'Alpha Original',
          create_time: '2025-01-02 03:04:05',
          file_info: { original_name: 'alpha.mp4', video_path: '/films/alpha.mp4', path: '/films', file_size: '1.0 GB' },
        },
      },
      { query: { project_id: '101' }, delayMs: 4000 },
    )
    await world.fake.ok(
      'GET',
      DETAIL,
      {
        project: {
          project_id: 'code-b',
          original_title: 'Beta Original',
          create_time: '2025-03-07 14:03:22',
          file_info: JSON.stringify({ original_name: 'beta.mkv', video_path: 'D:\\films\\beta.mkv', path: 'D:\\films', file_size: '2.5 GB', resolution: '1920x1080', duration: '01:52:10' }),
        },
      },
      { query: { project_id: '102' }, delayMs: 1000 },
    )
    // preprocess 100, outline 0, script 0, frames done without roles (50): 37.5, rounded up
    await world.fake.ok('GET', PROGRESS, { preprocess: 100, outline: 0, script: 0 }, { query: { project_id: '102' } })
    await world.fake.ok('GET', PROGRESS, { preprocess: 100, outline: 100, script: 100 }, { query: { project_id: '101' } })

    const aAnswered = page.waitForResponse((r) => r.url().includes(`${DETAIL}?project_id=101`), { timeout: 30000 })
    await page.click('[data-project-card][data-project-id="101"]')
    await eventually(() => world.fake.requests(DETAIL).then((l) => l.some((r) => r.query.project_id === '101')), "A's detail request")
    await page.click('[data-project-card][data-project-id="102"]')
    // cleared at once: B's own name, nothing of A
    assert.equal(await page.textContent('[data-stage-title]'), '项目乙')
    assert.equal(await page.textContent('[data-info="id"]'), '#0102')

    await page.waitForFunction(() => document.querySelector('[data-stage-title]')?.textContent === 'Beta Original')
    await page.waitForFunction(() => document.querySelector('[data-info="progress"]')?.textContent.trim() === '38%')
    await aAnswered
    await page.waitForTimeout(500)
    const stage = await page.evaluate(() => {
      const t = (sel) => document.querySelector(sel)?.textContent.trim()
      return {
        title: t('[data-stage-title]'),
        kicker: [...document.querySelectorAll('[data-stage-kicker] span')].map((e) => e.textContent).join('|'),
        id: t('[data-info="id"]'),
        video: t('[data-info="video"]'),
        path: t('[data-info="path"]'),
        size: t('[data-info="size"]'),
        resolution: t('[data-info="resolution"]'),
        duration: t('[data-info="duration"]'),
        progress: t('[data-info="progress"]'),
        selected: [...document.querySelectorAll('[data-project-card].selected')].map((c) => c.dataset.projectId),
      }
    })
    assert.deepEqual(stage, {
      title: 'Beta Original',
      kicker: '项目乙||2025年03月07日 14:03',
      id: 'code-b',
      video: 'beta.mkv',
      path: 'D:\\films\\beta.mkv',
      size: '2.5 GB',
      resolution: '1920x1080',
      duration: '01:52:10',
      progress: '38%',
      selected: ['102'],
    })
    // the shell keeps B's record; its progress asked only for B
    const kept = await eventually(async () => {
      const s = JSON.parse(await world.harness.call('LoadSettings'))
      return s.selectedProject?.progress === 38 && s.selectedProject
    }, "B's record in the settings")
    assert.equal(kept.id, 102)
    assert.equal(kept.originalTitle, 'Beta Original')
    assert.equal(kept.projectCode, 'code-b')
    assert.deepEqual(
      (await world.fake.requests(PROGRESS)).map((r) => r.query.project_id),
      ['102'],
    )
  } finally {
    await page.close()
  }
})

test('a project created on the create page gets its folder and opens in the workspace', async () => {
  const { page, calls } = await openHome([])
  try {
    await page.click('[data-create-card]')
    await page.waitForSelector('[data-create-page]')
    const create = page.locator('[data-create]')
    assert.equal(await create.isDisabled(), true, 'no kind chosen yet')
    for (const kind of ['tv', 'video']) {
      await page.click(`[data-kind="${kind}"]`, { force: true })
      assert.match(await page.textContent(`[data-kind="${kind}"]`), /敬请期待/)
      assert.equal(await create.isDisabled(), true, `${kind} cannot be created`)
    }
    await page.click('[data-kind="movie"]')
    assert.equal(await page.getAttribute('[data-kind="movie"]', 'aria-pressed'), 'true')

    // A failed creation leaves the page as it was, with the button usable again.
    await world.fake.script({ method: 'POST', path: '/desktop/project/create', data: null, success: false, code: 500, message: '服务繁忙', once: true, delayMs: 1500 })
    await create.click()
    await page.waitForSelector('[data-create] [data-spinner]')
    assert.equal(await create.isDisabled(), true, 'disabled while creating')
    await page.waitForSelector('[data-create] [data-spinner]', { state: 'detached' })
    assert.equal(await create.isDisabled(), false)
    assert.equal(await page.locator('[data-create-page]').count(), 1)

    await world.fake.ok('POST', '/desktop/project/create', { projectId: 501, project_id: 'P501-e2e' })
    await create.click()
    await page.waitForSelector('[data-workspace]')
    const folder = join(world.harness.appDir, 'projects', 'P501-e2e')
    await eventually(() => existsSync(folder), 'the project folder')
    assert.ok(statSync(folder).isDirectory())
    assert.deepEqual(
      calls.filter((c) => c.name === 'CreateProjectDir').map((c) => c.args),
      [['P501-e2e']],
    )
    const bodies = (await world.fake.requests('/desktop/project/create')).map((r) => JSON.parse(r.body))
    assert.deepEqual(bodies, [
      { project_name: '电影解说', project_type: 'movie' },
      { project_name: '电影解说', project_type: 'movie' },
    ])
    assert.equal(await page.getAttribute('[data-tab="Project Home"]', 'class'), 'ws-tab active')
    const s = await eventually(async () => {
      const v = JSON.parse(await world.harness.call('LoadSettings'))
      return v.currentProjectDir === folder && v
    }, 'the folder in the settings')
    assert.equal(s.currentProjectId, 501)
    assert.equal(s.currentProjectCode, 'P501-e2e')
    assert.deepEqual(s.recentProjectIds, ['501'])
  } finally {
    await page.close()
  }
})

const TAB_LABELS = ['项目主页', '项目设置', '识别结果', '解说文案', '智能剪辑', '导出分享', '封面生成']

test('the workspace: seven tabs, each shows its screen; choosing details reloads them; back to home', async () => {
  const project = { id: 301, project_name: '工作区项目', project_type: 'movie', update_time: backendTime(3 * 60 * MIN) }
  const { page } = await openHome([project])
  try {
    await world.fake.ok('GET', DETAIL, { project: { project_id: 'W301', project_name: '工作区项目', original_title: 'Workspace Film' } }, { query: { project_id: '301' } })
    await page.dblclick('[data-project-card][data-project-id="301"]')
    await page.waitForSelector('[data-workspace]')
    // opening looks the code up and makes the missing folder
    const folder = join(world.harness.appDir, 'projects', 'W301')
    await eventually(() => existsSync(folder), 'the opened project folder')

    const tabs = await page.$$eval('[data-tab]', (els) => els.map((e) => [e.dataset.tab, e.textContent.trim()]))
    assert.deepEqual(
      tabs.map((t) => t[1]),
      TAB_LABELS,
    )
    const state = () =>
      page.evaluate(() => ({
        active: [...document.querySelectorAll('[data-tab].active')].map((e) => e.dataset.tab),
        shown: [...document.querySelectorAll('[data-screen]')].filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.dataset.screen),
      }))
    assert.deepEqual(await state(), { active: ['Project Home'], shown: ['Project Home'] })
    await page.evaluate(() => document.fonts.ready)
    await page.waitForTimeout(500) // the page transition
    await page.screenshot({ path: screenshotPath('workspace.png') })

    for (const [key] of tabs) {
      const before = (await world.fake.requests(DETAIL)).length
      await page.click(`[data-tab="${key}"]`)
      assert.deepEqual(await state(), { active: [key], shown: [key] })
      await eventually(async () => JSON.parse(await world.harness.call('LoadSettings')).workspaceActiveKey === key, `${key} kept`)
      // the details form, the pipeline screen, the scene list (its film, with no stored path), the
      // export screen (its subtitle settings) and the cover screen (cover and film) read the
      // project each time they are chosen
      const reads = ['Project Details', 'Project Home', 'Scene List Detail', 'Export & Share', 'Asset Library'].includes(key) ? 1 : 0
      await eventually(async () => (await world.fake.requests(DETAIL)).length - before >= reads, `the read on choosing ${key}`)
      const after = (await world.fake.requests(DETAIL)).length
      assert.equal(after - before, reads, `detail loads on choosing ${key}`)
    }
    // choosing the active tab reloads it again
    await page.click('[data-tab="Project Details"]')
    await page.click('[data-tab="Project Details"]')
    await eventually(async () => (await world.fake.requests(DETAIL)).filter((r) => r.query.project_id === '301').length >= 4, 'two more reloads')
    assert.equal(await page.inputValue('[data-field="movieTitle"]'), 'Workspace Film')

    await page.click('[data-ws-back]')
    await page.waitForSelector('[data-home]')
    assert.equal(await page.locator('[data-workspace]').count(), 0)
  } finally {
    await page.close()
  }
})

test('home with projects: recent ones first, kind labels and ages, the selected one on the stage', async () => {
  const palette = [
    { top: '#0f2027', bottom: '#f7797d', sun: '#ffe29f', hills: '#1b1035', phase: 0.3 },
    { top: '#141e30', bottom: '#4ca1af', sun: '#f5f7fa', hills: '#0b1a2a', phase: 1.7 },
    { top: '#3a1c71', bottom: '#ffaf7b', sun: '#fff1c1', hills: '#2b0f3a', phase: 2.9 },
    { top: '#1f4037', bottom: '#99f2c8', sun: '#fffbd5', hills: '#10261f', phase: 4.2 },
  ]
  await world.prepare({ user: USER, settings: { recentProjectIds: ['203', '999', '203', '201'] } })
  const pics = []
  for (const [i, colours] of palette.entries()) pics.push(await putPicture(`still-${i}.png`, landscape(640, 360, colours)))
  const cover = await putPicture('cover-203.png', landscape(240, 320, palette[2]))
  const projects = [
    { id: 201, project_name: '星际漫游解说', project_type: 'movie', update_time: backendTime(5 * MIN + 30000), first_still: pics[1] },
    { id: 202, project_name: '', project_type: 'tv', update_time: '', create_time: backendTime(3 * 60 * MIN + 30 * MIN) },
    { id: 203, project_name: '黄昏之城', project_type: 'movie', update_time: backendTime(10000), cover_image: cover },
    { id: 204, project_name: '海岸线', project_type: '', update_time: backendTime(2 * 24 * 60 * MIN + 60 * MIN), cover_image: `${world.fake.url}/oss/missing.png` },
    { id: 205, project_name: '城市纪录', project_type: 'vlog', update_time: '2025-03-07 10:00:00' },
  ]
  await world.fake.ok('GET', LIST, { list: projects })
  await world.fake.ok(
    'GET',
    DETAIL,
    {
      project: {
        project_id: 'P203-dusk',
        original_title: 'City of Dusk',
        create_time: '2025-11-18 20:15:00',
        stills: JSON.stringify([pics[2], '', pics[0], pics[3]]),
        file_info: { original_name: 'city_of_dusk.mp4', video_path: '/home/e2e/films/city_of_dusk.mp4', path: '/home/e2e/films', file_size: '3.2 GB', resolution: '3840x2160', duration: '02:01:44' },
      },
    },
    { query: { project_id: '203' } },
  )
  await world.fake.ok('GET', PROGRESS, { preprocess: 100, outline: 100, script: 40 }, { query: { project_id: '203' } })
  const { page, errors } = await world.open({ waitFor: '[data-strip][data-loaded]' })
  try {
    await page.waitForFunction(() => document.querySelectorAll('[data-project-card]').length === 5)
    // the missing cover's picture stays until its load has failed
    await page.waitForSelector('[data-project-card][data-project-id="204"] img', { state: 'detached' })
    const cards = await page.$$eval('[data-project-card]', (els) =>
      els.map((e) => ({
        id: e.dataset.projectId,
        title: e.querySelector('.pc-title').textContent,
        owner: e.querySelector('.pc-owner').textContent,
        meta: e.querySelector('.pc-meta').textContent,
        picture: !!e.querySelector('img'),
      })),
    )
    assert.deepEqual(cards, [
      { id: '203', title: '黄昏之城', owner: '电影解说', meta: '刚刚', picture: true },
      { id: '201', title: '星际漫游解说', owner: '电影解说', meta: '5分钟前', picture: true },
      { id: '202', title: '未命名项目', owner: '电视剧解说', meta: '3小时前', picture: false },
      // a cover that does not load leaves the card's colour
      { id: '204', title: '海岸线', owner: '未分类', meta: '2天前', picture: false },
      { id: '205', title: '城市纪录', owner: 'vlog', meta: '2025/3/7', picture: false },
    ])

    await page.click('[data-project-card][data-project-id="203"]')
    await page.waitForFunction(() => document.querySelector('[data-stage-title]')?.textContent === 'City of Dusk')
    // frames done, roles not: (50 + 100 + 100 + 40) / 4 = 72.5, rounded up
    await page.waitForFunction(() => document.querySelector('[data-info="progress"]')?.textContent.trim() === '73%')
    await page.waitForFunction(() => {
      const img = document.querySelector('[data-stage-picture]')
      return img && img.complete && img.naturalWidth === 640
    })
    assert.equal(await page.getAttribute('[data-stage-picture]', 'src'), pics[2])
    assert.equal(await page.locator('[data-stage-dots] button').count(), 3)
    await page.waitForFunction(() => [...document.querySelectorAll('[data-project-card] img')].every((i) => i.complete))
    await page.evaluate(() => document.fonts.ready)
    await page.mouse.move(640, 790)
    await page.waitForTimeout(600) // the stage's fade
    await page.screenshot({ path: screenshotPath('home-projects.png') })

    // "进入项目" opens the selected project
    await page.click('[data-enter-project]')
    await page.waitForSelector('[data-workspace]')
    assert.equal(await page.textContent('.bar-project'), '黄昏之城 工作区')
    assert.deepEqual(errors, [])
  } finally {
    await page.close()
  }
})
