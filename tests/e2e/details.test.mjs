// The project details page in Chromium against the real native core and the fake back end: the
// form loaded from both list forms, the saved body, the checks, the film lookup in both modes,
// pictures that fail to load, still uploads through the native UploadImage, and a screenshot.
import assert from 'node:assert/strict'
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { landscape } from './pictures.mjs'
import { eventually, localFetch, screenshotPath, startWorld } from './support.mjs'

let world

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', points: 100 }
const PROJECT_ID = 401
const DETAIL = '/desktop/project/detail'
const UPDATE = '/desktop/project/update'
const SEARCH = '/desktop/movie/searchDetail'
const GET_DETAIL = '/desktop/movie/getDetail'
const TRANSLATE = '/desktop/movie/translateCast'
const UPLOAD = '/desktop/image/upload'

before(async () => {
  world = await startWorld({ chooseFiles: true })
})

after(async () => {
  await world?.stop()
})

// Pictures kept in the fake back end's object store (emptied by prepare, so put them after it).
const pictureUrl = (key) => `${world.fake.url}/oss/${key}`
async function putPicture(key, buffer) {
  const res = await localFetch(pictureUrl(key), { method: 'PUT', body: buffer })
  assert.equal(res.status, 200)
  return pictureUrl(key)
}
async function putPictures(table) {
  for (const [key, buffer] of Object.entries(table)) await putPicture(key, buffer)
}

const COLOURS = [
  { top: '#0f2027', bottom: '#f7797d', sun: '#ffe29f', hills: '#1b1035', phase: 0.3 },
  { top: '#141e30', bottom: '#4ca1af', sun: '#f5f7fa', hills: '#0b1a2a', phase: 1.7 },
  { top: '#3a1c71', bottom: '#ffaf7b', sun: '#fff1c1', hills: '#2b0f3a', phase: 2.9 },
  { top: '#1f4037', bottom: '#99f2c8', sun: '#fffbd5', hills: '#10261f', phase: 4.2 },
]

// The workspace restored on the details tab of the project the back end answers with `project`;
// `beforeOpen` scripts more of the fake back end first.
async function openDetails(project, beforeOpen = async () => {}) {
  await world.prepare({
    user: USER,
    settings: {
      currentPage: 'workspace',
      activeRailItem: 'project',
      currentProjectId: PROJECT_ID,
      currentProjectCode: 'D401',
      flowKind: 'movie',
      projectLabel: project.project_name,
      workspaceActiveKey: 'Project Details',
    },
  })
  // a stored style, so that the pipeline screen mounted beside the form has nothing to store
  await world.fake.ok('GET', DETAIL, { project: { style_id: 1, ...project } }, { query: { project_id: String(PROJECT_ID) } })
  await beforeOpen()
  const app = await world.open({ waitFor: '[data-details]' })
  await app.page.waitForFunction((name) => document.querySelector('[data-field="projectName"]')?.value === name, project.project_name)
  return app
}

// Answers a new detail and has the page load it again by choosing its tab.
async function reload(page, project) {
  // a stored style, so that the pipeline screen mounted beside the form has nothing to store
  await world.fake.ok('GET', DETAIL, { project: { style_id: 1, ...project } }, { query: { project_id: String(PROJECT_ID) } })
  await page.click('[data-tab="Project Details"]')
  await page.waitForFunction((name) => document.querySelector('[data-field="projectName"]')?.value === name, project.project_name)
}

// The form as the page shows it.
function shownForm(page) {
  return page.evaluate(() => {
    const v = (f) => document.querySelector(`[data-field="${f}"]`).value
    const list = (name) => [...document.querySelectorAll(`[data-list="${name}"] input`)].map((i) => i.value)
    return {
      projectName: v('projectName'),
      movieTitle: v('movieTitle'),
      synopsis: v('synopsis'),
      tagline: v('tagline'),
      releaseDate: v('releaseDate'),
      releaseYear: v('releaseYear'),
      runtime: v('runtime'),
      originalLanguage: v('originalLanguage'),
      collectionName: v('collectionName'),
      themeTone: v('themeTone'),
      imdbId: v('imdbId'),
      voteAverage: v('voteAverage'),
      voteCount: v('voteCount'),
      popularity: v('popularity'),
      homepage: v('homepage'),
      genres: list('genres'),
      writers: list('writers'),
      countries: list('countries'),
      companies: list('companies'),
      directors: list('directors'),
      cast: [...document.querySelectorAll('[data-cast-row]')].map((r) => [r.querySelector('[data-cast-name]').value, r.querySelector('[data-cast-character]').value]),
      stills: [...document.querySelectorAll('[data-still] img')].map((i) => i.getAttribute('src')),
      cover: document.querySelector('[data-cover] img')?.getAttribute('src') ?? '',
      posters: document.querySelector('[data-poster-count]').textContent.trim(),
    }
  })
}

const status = (page) => page.textContent('[data-status]').then((t) => t.trim())

test('details load from lists and from JSON texts, and save every field with all directors', async () => {
  const pictures = { 'd-cover.png': landscape(300, 420, COLOURS[2]), 'd-face.png': landscape(90, 120, COLOURS[1]) }
  for (const [i, c] of COLOURS.entries()) pictures[`d-still-${i}.png`] = landscape(480, 270, c)
  const stills = COLOURS.map((_, i) => pictureUrl(`d-still-${i}.png`))
  const cover = pictureUrl('d-cover.png')
  const face = pictureUrl('d-face.png')
  const fileInfo = { original_name: 'inception.mkv', video_path: '/films/inception.mkv', path: '/films', file_size: '4.1 GB', resolution: '1920x800', duration: '02:28:00' }
  const common = {
    project_id: 'D401',
    project_name: '盗梦空间解说',
    original_title: 'Inception',
    original_description: '多姆·柯布是一名盗梦者，潜入他人梦境窃取机密。',
    director: '克里斯托弗·诺兰、艾玛·托马斯',
    cover_image: cover,
    project_type: 'movie',
    theme_tone: '悬疑、烧脑、层层递进',
    tmdb_id: 27205,
    imdb_id: 'tt1375666',
    original_language: 'en',
    tagline: 'Your mind is the scene of the crime.',
    runtime: 148,
    release_date: '2010-07-15',
    release_year: 2010,
    vote_average: 8.4,
    vote_count: 35000,
    popularity: 83.952,
    status: 'Released',
    homepage: 'https://www.inception.example',
    collection_name: '',
    backdrop_path: '/s3TBrRGB1iav7gFOCNx3H31MoES.jpg',
  }
  const cast = [
    { name: '莱昂纳多·迪卡普里奥', character: '柯布', profile_path: face },
    { name: '约瑟夫·高登-莱维特', character: '亚瑟', profile_path: '/jgl.jpg', still_path: stills[3] },
  ]
  const posters = [
    '/9gk7adHYeDvHkCSEqAvQNLV5Uge.jpg',
    { file_path: '/edv5CZvWj09upOsy2Y6IwDhK8bt.jpg', width: 1000, height: 1500, iso_639_1: 'en', vote_average: 5.6, vote_count: 12, thumb_url: stills[1] },
  ]
  const asLists = {
    ...common,
    stills: [stills[0], '', stills[1], stills[2]],
    genres: ['动作', '科幻', '悬疑'],
    production_countries: ['美国', '英国'],
    production_companies: ['华纳兄弟', '传奇影业'],
    writers: ['克里斯托弗·诺兰'],
    cast_list: cast,
    posters,
    file_info: fileInfo,
  }
  const asTexts = {
    ...common,
    stills: JSON.stringify([stills[0], '', stills[1], stills[2]]),
    genres: '动作、科幻, 悬疑',
    production_countries: '美国,英国',
    production_companies: JSON.stringify(['华纳兄弟', '传奇影业']),
    writers: JSON.stringify(['克里斯托弗·诺兰']),
    cast_list: JSON.stringify(cast),
    posters: JSON.stringify(posters),
    file_info: JSON.stringify(fileInfo),
  }
  const want = {
    projectName: '盗梦空间解说',
    movieTitle: 'Inception',
    synopsis: common.original_description,
    tagline: common.tagline,
    releaseDate: '2010-07-15',
    releaseYear: '2010',
    runtime: '148',
    originalLanguage: 'en',
    collectionName: '',
    themeTone: common.theme_tone,
    imdbId: 'tt1375666',
    voteAverage: '8.4',
    voteCount: '35000',
    popularity: '83.952',
    homepage: 'https://www.inception.example',
    genres: ['动作', '科幻', '悬疑'],
    writers: ['克里斯托弗·诺兰'],
    countries: ['美国', '英国'],
    companies: ['华纳兄弟', '传奇影业'],
    directors: ['克里斯托弗·诺兰', '艾玛·托马斯'],
    cast: [
      ['莱昂纳多·迪卡普里奥', '柯布'],
      ['约瑟夫·高登-莱维特', '亚瑟'],
    ],
    stills: [stills[0], stills[1], stills[2]],
    cover,
    posters: '2 张',
  }
  const savedPosters = [
    { file_path: '/9gk7adHYeDvHkCSEqAvQNLV5Uge.jpg', width: 0, height: 0, iso_639_1: null, vote_average: 0, vote_count: 0 },
    { file_path: '/edv5CZvWj09upOsy2Y6IwDhK8bt.jpg', width: 1000, height: 1500, iso_639_1: 'en', vote_average: 5.6, vote_count: 12 },
  ]
  const savedBody = (fileInfoSent, directors) => ({
    project_id: PROJECT_ID,
    project_name: '盗梦空间解说',
    original_title: 'Inception',
    original_description: common.original_description,
    director: directors,
    stills: JSON.stringify([stills[0], stills[1], stills[2]]),
    cover_image: cover,
    tmdb_id: 27205,
    imdb_id: 'tt1375666',
    original_language: 'en',
    tagline: common.tagline,
    runtime: 148,
    release_date: '2010-07-15',
    release_year: 2010,
    genres: ['动作', '科幻', '悬疑'],
    vote_average: 8.4,
    vote_count: 35000,
    popularity: 83.952,
    status: 'Released',
    homepage: 'https://www.inception.example',
    collection_name: '',
    backdrop_path: common.backdrop_path,
    production_companies: ['华纳兄弟', '传奇影业'],
    production_countries: ['美国', '英国'],
    writers: ['克里斯托弗·诺兰'],
    cast_list: [
      { name: '莱昂纳多·迪卡普里奥', character: '柯布', profile_path: face, still_path: '' },
      { name: '约瑟夫·高登-莱维特', character: '亚瑟', profile_path: '/jgl.jpg', still_path: stills[3] },
    ],
    project_type: 'movie',
    theme_tone: common.theme_tone,
    posters: savedPosters,
    file_info: fileInfoSent,
  })

  const { page, errors } = await openDetails(asLists, () => putPictures(pictures))
  try {
    await world.fake.ok('POST', UPDATE, null, { message: '更新成功' })
    for (const [form, project, fileInfoSent] of [
      ['lists', asLists, fileInfo],
      ['JSON texts', asTexts, JSON.stringify(fileInfo)],
    ]) {
      if (form !== 'lists') await reload(page, project)
      assert.deepEqual(await shownForm(page), want, `loaded from ${form}`)
      const before = (await world.fake.requests(UPDATE)).length
      await page.click('[data-save]')
      await eventually(async () => (await world.fake.requests(UPDATE)).length === before + 1, `the save (${form})`)
      await eventually(async () => (await status(page)) === '✓ 保存成功', `saved (${form})`)
      const sent = await world.fake.requests(UPDATE)
      assert.deepEqual(JSON.parse(sent.at(-1).body), savedBody(fileInfoSent, '克里斯托弗·诺兰、艾玛·托马斯'), `saved from ${form}`)
    }

    // Every director entered is kept, blanks dropped; a reload lists them all again.
    const addDirector = async (name) => {
      await page.click('[data-list="directors"] .tl-add')
      await page.locator('[data-list="directors"] input').last().fill(name)
    }
    await addDirector('  乔纳森·诺兰 ')
    await addDirector('   ')
    await page.click('[data-save]')
    await eventually(async () => (await world.fake.requests(UPDATE)).length === 3, 'the third save')
    const third = JSON.parse((await world.fake.requests(UPDATE)).at(-1).body)
    assert.equal(third.director, '克里斯托弗·诺兰、艾玛·托马斯、乔纳森·诺兰')
    await reload(page, { ...asTexts, project_name: '盗梦空间解说（已保存）', director: third.director })
    assert.deepEqual((await shownForm(page)).directors, ['克里斯托弗·诺兰', '艾玛·托马斯', '乔纳森·诺兰'])

    // The filled form, tall enough to show every field.
    await page.waitForFunction(() => [...document.querySelectorAll('[data-details] img')].every((i) => i.complete))
    const tall = await page.evaluate(() => {
      const area = document.querySelector('[data-form-area]')
      // the fields end where the scroll allowance below the last one starts
      const fields = area.querySelector('.form-tail').getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop
      return Math.ceil(window.innerHeight - area.clientHeight + fields + 16)
    })
    await page.setViewportSize({ width: 1280, height: Math.min(tall, 3200) })
    await page.evaluate(() => document.querySelector('[data-form-area]').scrollTo(0, 0))
    await page.evaluate(() => document.fonts.ready)
    await page.waitForTimeout(300)
    await page.screenshot({ path: screenshotPath('project-details.png') })
    assert.deepEqual(errors, [])
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.close()
  }
})

test('the checks: blank name and title, a synopsis of 1000 characters passes and 1001 fails', async () => {
  const { page } = await openDetails({ project_id: 'D401', project_name: '检查项目', original_title: 'Check', project_type: 'movie' })
  try {
    await world.fake.ok('POST', UPDATE, null)
    const shownErrors = () =>
      page.evaluate(() => Object.fromEntries([...document.querySelectorAll('[data-error]')].map((e) => [e.dataset.error, e.textContent.trim()])))

    await page.fill('[data-field="projectName"]', '   ')
    await page.fill('[data-field="movieTitle"]', '')
    await page.fill('[data-field="synopsis"]', '影'.repeat(1001))
    assert.equal((await page.textContent('[data-synopsis-count]')).trim(), '1001 / 1000')
    await page.click('[data-save]')
    assert.deepEqual(await shownErrors(), {
      projectName: '项目名称不能为空，请输入合法的项目标记名称',
      movieTitle: '电影原片名称不能为空，这协助AI匹配正确的媒体元资源',
      synopsis: '电影简介字数不能超过 1000 字。（当前字数：1001字）',
    })

    await page.fill('[data-field="projectName"]', '检查项目')
    await page.fill('[data-field="movieTitle"]', 'Check')
    await page.click('[data-save]')
    assert.deepEqual(await shownErrors(), { synopsis: '电影简介字数不能超过 1000 字。（当前字数：1001字）' })
    await page.waitForTimeout(300)
    assert.equal((await world.fake.requests(UPDATE)).length, 0, 'nothing sent with an error')

    await page.fill('[data-field="synopsis"]', '影'.repeat(1000))
    assert.equal((await page.textContent('[data-synopsis-count]')).trim(), '1000 / 1000')
    await page.click('[data-save]')
    await eventually(async () => (await status(page)) === '✓ 保存成功', 'the save')
    assert.deepEqual(await shownErrors(), {})
    const sent = await world.fake.requests(UPDATE)
    assert.equal(sent.length, 1)
    assert.equal(JSON.parse(sent[0].body).original_description, '影'.repeat(1000))

    // a failed save says why
    await world.fake.script({ method: 'POST', path: UPDATE, data: null, success: false, code: 500, message: '数据库繁忙', once: true })
    await page.click('[data-save]')
    await eventually(async () => (await status(page)) === '保存失败：数据库繁忙', 'the failure')
  } finally {
    await page.close()
  }
})

test('a save notice is gone once another tab was shown; the form comes back as stored', async () => {
  const project = { project_id: 'D401', project_name: '通知项目', original_title: 'Notice', project_type: 'movie' }
  const { page, errors } = await openDetails(project)
  try {
    for (const [answer, notice] of [
      [{}, '✓ 保存成功'],
      [{ success: false, code: 500, message: '数据库繁忙' }, '保存失败：数据库繁忙'],
    ]) {
      await world.fake.script({ method: 'POST', path: UPDATE, data: null, once: true, ...answer })
      await page.click('[data-save]')
      await eventually(async () => (await status(page)) === notice, notice)
      await page.click('[data-tab="Project Home"]')
      await page.waitForSelector('[data-details]', { state: 'hidden' })
      await page.click('[data-tab="Project Details"]')
      await page.waitForSelector('[data-details]')
      assert.equal(await status(page), '', `after ${notice}`)
      assert.equal(await page.inputValue('[data-field="projectName"]'), '通知项目')
      if (notice === '✓ 保存成功') await page.screenshot({ path: screenshotPath('details-after-tab-change.png') })
    }
    assert.deepEqual(errors, [])
  } finally {
    await page.close()
  }
})

const LONG_OVERVIEW =
  '洛杉矶警探文森特·汉纳追捕以尼尔·麦考利为首的职业劫匪团伙。两人都是各自领域中最好的人，在一次次交锋中彼此欣赏，却注定只能有一人活着离开。影片以写实的枪战与细腻的人物刻画著称，' +
  '被誉为犯罪片的巅峰之作。两位主角在咖啡馆中的对话成为影史经典，影片对职业、孤独与宿命的讨论令人回味无穷，至今仍被反复讨论与致敬。'

function heatDetail() {
  return {
    title: '盗火线',
    original_title: 'Heat',
    overview: '一名警探与一名职业大盗之间的较量。',
    directors: ['迈克尔·曼'],
    raw_credits: {
      cast: Array.from({ length: 12 }, (_, i) => ({ name: `Actor ${i + 1}`, character: `Role ${i + 1}`, profile_path: `/actor-${i + 1}.jpg`, id: 1000 + i })),
    },
    writers: ['迈克尔·曼'],
    genres: ['动作', '犯罪', '剧情'],
    production_countries: ['美国'],
    production_companies: ['Regency Enterprises'],
    tmdb_id: 949,
    imdb_id: 'tt0113277',
    original_language: 'en',
    tagline: 'A Los Angeles crime saga',
    runtime: 170,
    release_date: '1995-12-15',
    release_year: 1995,
    vote_average: 7.9,
    vote_count: 7000,
    popularity: 45.5,
    status: 'Released',
    homepage: '',
    raw_images: {
      posters: [
        { file_path: '/heat-poster-1.jpg', width: 1000, height: 1500, iso_639_1: 'en', vote_average: 5.4, vote_count: 8 },
        { file_path: '/heat-poster-2.jpg', width: 800, height: 1200, iso_639_1: null, vote_average: 5.1, vote_count: 3 },
      ],
      backdrops: Array.from({ length: 20 }, (_, i) => ({ file_path: `/heat-backdrop-${i + 1}.jpg`, width: 1920, height: 1080 })),
    },
  }
}

test('the lookup in candidate mode: pick one, its detail fills the form, role names translated', async () => {
  const { page } = await openDetails({ project_id: 'D401', project_name: '盗火线解说', original_title: '  Heat ', project_type: '' })
  try {
    await world.fake.ok('POST', SEARCH, {
      content: '',
      source: 'tmdb',
      selection_required: true,
      candidates: [
        { tmdb_id: 949, title: '盗火线', original_title: 'Heat', year: '1995', vote_average: 7.94, overview: LONG_OVERVIEW, poster_path: '/heat.jpg' },
        { tmdb_id: 3050, title: 'Heat', original_title: 'Heat', year: '1986', overview: '短片简介', poster_path: '' },
      ],
    })
    await world.fake.ok('POST', GET_DETAIL, { content: '《盗火线》（1995）迈克尔·曼执导的犯罪片。', detail: heatDetail() }, { delayMs: 1500 })
    await world.fake.ok('POST', TRANSLATE, {
      cast_list: Array.from({ length: 10 }, (_, i) => ({ name: `Actor ${i + 1}`, character: i === 3 ? '' : `角色${i + 1}` })),
    })

    assert.equal(await page.getAttribute('[data-lookup]', 'title'), 'AI识别：使用默认LLM模型搜索电影资料')
    await page.click('[data-lookup]')
    await page.waitForSelector('[data-lookup-dialog] [data-mode="candidates"]')
    assert.equal((await page.textContent('.ld-line')).trim(), '🎬 返回 2 个候选结果，请点击「使用此条目」加载完整资料：')
    const cards = await page.$$eval('[data-candidate]', (els) =>
      els.map((e) => ({
        name: e.querySelector('.ld-name').textContent.trim(),
        facts: [...e.querySelectorAll('.ld-facts span')].map((s) => s.textContent),
        overview: e.querySelector('.ld-overview').textContent,
        poster: e.querySelector('.ld-poster img')?.getAttribute('src') ?? e.querySelector('.ld-poster').textContent.trim(),
      })),
    )
    assert.deepEqual(cards, [
      { name: '盗火线（Heat）', facts: ['1995', '⭐ 7.9', '#949'], overview: Array.from(LONG_OVERVIEW).slice(0, 140).join('') + '…', poster: `${world.fake.url}/t/p/w185/heat.jpg` },
      { name: 'Heat', facts: ['1986', '#3050'], overview: '短片简介', poster: '🎬' },
    ])
    assert.deepEqual(JSON.parse((await world.fake.requests(SEARCH))[0].body), { movie_title: 'Heat' })

    await page.click('[data-candidate]:first-child [data-use-candidate]')
    await page.waitForSelector('[data-candidate]:first-child .ld-spinner')
    assert.deepEqual(await page.$$eval('[data-use-candidate]', (els) => els.map((e) => e.disabled)), [true, true])
    await page.waitForSelector('[data-lookup-dialog] [data-mode="text"]')
    assert.equal(await page.inputValue('[data-lookup-text]'), '《盗火线》（1995）迈克尔·曼执导的犯罪片。')
    assert.equal((await page.textContent('[data-source]')).trim(), 'tmdb')
    assert.deepEqual(JSON.parse((await world.fake.requests(GET_DETAIL))[0].body), { movie_title: 'Heat', tmdb_id: 949 })

    const img = (size, path) => `${world.fake.url}/t/p/${size}${path}`
    // the role names come back translated, the empty one left as it was
    await eventually(async () => (await shownForm(page)).cast[0]?.[1] === '角色1', 'the translated roles')
    const form = await shownForm(page)
    assert.equal(form.movieTitle, '盗火线')
    assert.equal(form.synopsis, '一名警探与一名职业大盗之间的较量。')
    assert.deepEqual(form.directors, ['迈克尔·曼'])
    assert.deepEqual(form.genres, ['动作', '犯罪', '剧情'])
    assert.equal(form.runtime, '170')
    assert.equal(form.imdbId, 'tt0113277')
    assert.deepEqual(
      form.cast,
      Array.from({ length: 10 }, (_, i) => [`Actor ${i + 1}`, i === 3 ? 'Role 4' : `角色${i + 1}`]),
    )
    assert.equal(form.cover, img('w1280', '/heat-poster-1.jpg'))
    assert.equal(form.posters, '2 张')
    assert.deepEqual(
      form.stills,
      Array.from({ length: 16 }, (_, i) => img('w1280', `/heat-backdrop-${i + 1}.jpg`)),
    )
    const sent = JSON.parse((await world.fake.requests(TRANSLATE))[0].body)
    assert.equal(sent.original_title, 'Heat')
    assert.equal(sent.cast_list.length, 10)
    assert.deepEqual(sent.cast_list[0], { name: 'Actor 1', character: 'Role 1', profile_path: '/actor-1.jpg', still_path: '' })
    // the cast photos come from the picture host at their list size
    assert.equal(await page.getAttribute('[data-cast-row]:first-child [data-cast-photo] img', 'src'), img('w45', '/actor-1.jpg'))

    // closing forgets the dialog
    await page.click('[data-lookup-dismiss]')
    assert.equal(await page.locator('[data-lookup-dialog]').count(), 0)
  } finally {
    await page.close()
  }
})

test('the lookup in text mode keeps what the form holds; "应用全部资料" writes the rest and counts it', async () => {
  const { page } = await openDetails({
    project_id: 'D401',
    project_name: '文本模式',
    original_title: 'Film',
    original_description: 'old synopsis',
    tagline: 'old tagline',
    director: 'Old Director',
    runtime: 100,
    project_type: 'movie',
  })
  try {
    // a blank title asks for one and sends nothing
    await page.fill('[data-field="movieTitle"]', '  ')
    assert.equal(await page.isDisabled('[data-lookup]'), true)
    await page.press('[data-field="movieTitle"]', 'Enter')
    assert.equal((await page.textContent('[data-error="movieTitle"]')).trim(), '请先填写电影原片名称，再使用 AI 识别')
    assert.equal((await world.fake.requests(SEARCH)).length, 0)

    await world.fake.ok(
      'POST',
      SEARCH,
      {
        content: '找到影片《Film X》的资料。',
        source: 'llm',
        selection_required: false,
        detail: { title: 'Film X', overview: 'new overview', directors: ['New Director'], tagline: 'new tagline', genres: ['剧情'], runtime: 120 },
      },
      { delayMs: 1500 },
    )
    await page.fill('[data-field="movieTitle"]', 'Film')
    await page.press('[data-field="movieTitle"]', 'Enter')
    await page.waitForSelector('[data-lookup].running')
    assert.equal(await page.getAttribute('[data-lookup]', 'title'), 'AI 识别中…')
    await page.waitForSelector('[data-lookup-dialog] [data-mode="text"]')
    assert.equal(await page.inputValue('[data-lookup-text]'), '找到影片《Film X》的资料。')
    assert.equal(await page.locator('[data-error="movieTitle"]').count(), 0)
    let form = await shownForm(page)
    // kept: texts and a list no longer than the form's; filled: the empty list; a positive number replaces
    assert.deepEqual(
      [form.movieTitle, form.synopsis, form.tagline, form.directors, form.genres, form.runtime],
      ['Film X', 'old synopsis', 'old tagline', ['Old Director'], ['剧情'], '120'],
    )

    await page.click('[data-apply-all]')
    // synopsis, tagline and directors change; genres and runtime already hold these values
    assert.equal(await status(page), '✓ 已将 3 项资料写入表单')
    assert.equal(await page.locator('[data-lookup-dialog]').count(), 0)
    form = await shownForm(page)
    assert.deepEqual(
      [form.movieTitle, form.synopsis, form.tagline, form.directors, form.genres, form.runtime],
      ['Film X', 'new overview', 'new tagline', ['New Director'], ['剧情'], '120'],
    )
    assert.equal((await world.fake.requests(TRANSLATE)).length, 0, 'no cast, nothing to translate')

    // a failed lookup says so in the status line
    await world.fake.script({ method: 'POST', path: SEARCH, data: null, success: false, code: 500, message: '模型超时', once: true })
    await page.click('[data-lookup]')
    await eventually(async () => (await status(page)) === 'AI识别失败：模型超时', 'the lookup failure')
    assert.equal(await page.locator('[data-lookup-dialog]').count(), 0)
  } finally {
    await page.close()
  }
})

test('pictures that fail to load show their placeholders; removing a cast row keeps the others', async () => {
  const still = pictureUrl('f-still.png')
  const missing = pictureUrl
  const project = {
    project_id: 'D401',
    project_name: '坏图项目',
    original_title: 'Broken',
    project_type: 'movie',
    cover_image: missing('no-cover.png'),
    stills: [still, missing('no-still.png')],
    cast_list: [
      { name: 'alice', character: 'A', profile_path: '/missing-face.jpg', still_path: missing('no-cast-still.png') },
      { name: 'Bob', character: 'B', profile_path: '/bob.jpg', still_path: still },
      { name: '', character: '路人' },
    ],
    posters: ['/missing-poster.jpg', '/poster-ok.jpg'],
  }
  const { page } = await openDetails(project, async () => {
    await putPicture('f-still.png', landscape(320, 180, COLOURS[0]))
    // two film-database pictures the picture host does not have
    await world.fake.script({ method: 'GET', path: '/t/p/w45/missing-face.jpg', status: 404, body: 'not found' })
    await world.fake.script({ method: 'GET', path: '/t/p/w185/missing-poster.jpg', status: 404, body: 'not found' })
  })
  try {
    const pictures = () =>
      page.evaluate(() => {
        const cell = (el) => (el.querySelector('img') ? 'img' : el.querySelector('[data-photo-placeholder], [data-still-placeholder], [data-poster-placeholder], [data-cover-placeholder]')?.textContent.trim() ?? '-')
        return {
          cast: [...document.querySelectorAll('[data-cast-row]')].map((r) => [
            cell(r.querySelector('[data-cast-photo]')),
            r.querySelector('[data-cast-photo]').title,
            cell(r.querySelector('[data-cast-still]')),
          ]),
          cover: cell(document.querySelector('[data-cover]')),
          stills: [...document.querySelectorAll('[data-still]')].map(cell),
          posters: [...document.querySelectorAll('[data-poster]')].map(cell),
        }
      })
    const want = {
      cast: [
        ['A', 'TMDB头像 · 点击放大', '🖼'],
        ['img', 'TMDB头像 · 点击放大', 'img'],
        ['?', '暂无TMDB头像', '-'],
      ],
      cover: '🖼',
      stills: ['img', '🖼'],
      posters: ['🖼', 'img'],
    }
    await eventually(async () => JSON.stringify(await pictures()) === JSON.stringify(want) || (await pictures()), 'the placeholders', 20000)

    await page.click('[data-cast-row]:first-child [data-cast-remove]')
    assert.deepEqual((await pictures()).cast, want.cast.slice(1))
  } finally {
    await page.close()
  }
})

test('stills chosen in the file dialog are uploaded through the native UploadImage', async () => {
  const { page } = await openDetails({ project_id: 'D401', project_name: '上传项目', original_title: 'Upload', project_type: 'movie' })
  try {
    const urls = [await putPicture('u-1.png', landscape(320, 180, COLOURS[1])), await putPicture('u-2.png', landscape(320, 180, COLOURS[3]))]
    const files = ['第一张.png', 'second.png'].map((name, i) => {
      const p = join(world.harness.appDir, name)
      writeFileSync(p, landscape(64, 36, COLOURS[i]))
      return p
    })
    for (const url of urls) await world.fake.script({ method: 'POST', path: UPLOAD, data: { url, name: 'x.png' }, once: true })
    world.harness.chooseFiles(files)
    await page.click('[data-stills-add]')
    await eventually(async () => (await status(page)) === '已上传 2 张剧照', 'the uploads')
    assert.deepEqual((await shownForm(page)).stills, urls)
    const sent = await world.fake.requests(UPLOAD)
    assert.deepEqual(
      sent.map((r) => [r.files.map((f) => [f.name, f.filename]), r.fields.category]),
      [
        [[['file', '第一张.png']], 'stills'],
        [[['file', 'second.png']], 'stills'],
      ],
    )
    for (const r of sent) {
      assert.match(r.headers.authorization, /^Bearer [\w-]+\.[\w-]+\.sig$/)
      assert.equal(r.headers['x-tenant-code'], 'T-E2E')
    }
    assert.match(readFileSync(`${join(world.harness.appDir, 'dialog-choices.json')}.log`, 'utf8'), /选择剧照图片/)

    // none uploaded: the last failure stays in the status line
    await world.fake.script({ method: 'POST', path: UPLOAD, data: null, success: false, code: 400, message: '图片格式不支持', once: true })
    world.harness.chooseFiles([files[0]])
    await page.click('[data-stills-add]')
    await eventually(async () => (await status(page)) === '剧照上传失败：图片格式不支持', 'the upload failure')
    assert.equal((await shownForm(page)).stills.length, 2)
    // a cancelled dialog changes nothing
    world.harness.chooseFiles(null)
    await page.click('[data-stills-add]')
    await page.waitForTimeout(300)
    assert.equal((await world.fake.requests(UPLOAD)).length, 3)
  } finally {
    await page.close()
  }
})
