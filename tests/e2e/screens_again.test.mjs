// Three screens in Chromium against the real native core and the fake back end: a sign-out that
// leaves nothing of the user behind the sign-in, the usage log when its pages fail, and the
// project details form's section list and card width.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { eventually, startWorld, workspaceSettings } from './support.mjs'

let world

before(async () => {
  world = await startWorld()
})

after(async () => {
  await world?.stop()
})

const ANA = { id: 7, username: 'ana', nickname: '安娜', phone: '13812345678', points: 100 }
const BO = { id: 8, username: 'bo', nickname: '博文', phone: '13900001111', points: 20 }
const LIST = '/desktop/project/list'
const DETAIL = '/desktop/project/detail'
const LOGS = '/desktop/auth/tokenLogs'

const cards = (page) => page.$$eval('[data-project-card]', (els) => els.map((e) => e.dataset.projectId))
const storedSettings = async () => JSON.parse((await world.harness.call('LoadSettings')) || '{}')

test('退出登录 leaves nothing of the user: no cards, no stage, no recent projects, a fresh account panel', async () => {
  await world.prepare({ user: ANA })
  // a back end that answers the list whoever asks: the page itself must not show it signed out
  await world.fake.ok('GET', LIST, { list: [{ id: 71, project_name: '安娜的雨夜', project_type: 'movie' }, { id: 72, project_name: '安娜的长街', project_type: 'movie' }] })
  await world.fake.ok('GET', DETAIL, { project: { project_id: 'A71', project_name: '安娜的雨夜', original_title: 'Rain' } }, { query: { project_id: '71' } })
  const { page, errors } = await world.open({ waitFor: '[data-strip][data-loaded] [data-project-card]', signedIn: true })
  try {
    // opened once: a recent project of hers, and her project on the stage back home
    await page.dblclick('[data-project-card][data-project-id="71"]')
    await page.waitForSelector('[data-workspace]')
    await eventually(async () => (await storedSettings()).recentProjectIds?.[0] === '71', 'the recent project stored')
    await page.click('[data-rail="account"]')
    await page.waitForSelector('[data-profile-name]:text("安娜")')
    await page.click('[data-profile-logout]')

    await page.waitForSelector('[data-login]')
    await page.waitForSelector('[data-home] [data-strip][data-loaded]')
    await eventually(async () => (await cards(page)).length === 0, 'the cards gone')
    assert.doesNotMatch(await page.innerText('[data-stage]'), /安娜/)
    await eventually(async () => {
      const s = await storedSettings()
      return s.recentProjectIds?.length === 0 && s.currentProjectId == null && s.currentPage === 'home'
    }, 'the stored recent projects and open project cleared')
    assert.equal(await page.locator('[data-rail="account"]').innerText(), '登录')

    // Bo signs in on the same window: his project only, and the panel is his
    await world.fake.ok('POST', '/desktop/auth/login', { token: 'token-bo', refreshToken: 'refresh-bo', expireTime: 3600, userInfo: BO })
    await world.fake.ok('GET', '/desktop/auth/check', { userInfo: BO })
    await world.fake.ok('GET', LIST, { list: [{ id: 81, project_name: '博文的海', project_type: 'movie' }] })
    await page.fill('[data-login] input[name="account"]', 'bo')
    await page.fill('[data-login] input[name="password"]', 'abc123')
    await page.click('[data-submit]')
    await page.waitForSelector('[data-login]', { state: 'detached' })
    await eventually(async () => JSON.stringify(await cards(page)) === '["81"]', 'his card alone')
    await page.click('[data-rail="account"]')
    assert.equal(await page.innerText('[data-profile-name]'), '博文')
    assert.equal(await page.innerText('[data-points]'), '20.00')
    // while signed out the page asked for no list
    const lists = await world.fake.requests(LIST)
    assert.ok(lists.every((r) => /^Bearer /.test(r.headers.authorization ?? '')), JSON.stringify(lists.map((r) => r.headers.authorization)))
    assert.deepEqual(errors, [])
  } finally {
    await page.close()
  }
})

function entries(from, n) {
  return Array.from({ length: n }, (_, i) => ({ id: from + i, prompt_display_name: `解说文案 #${from + i}`, before_balance: 200, after_balance: 197.5, create_time_text: '2026-02-01 09:30' }))
}

test('积分流水 whose page fails says so and offers 重试, never zeros or 已加载全部', async () => {
  await world.prepare({ user: ANA })
  const summary = { total: 25, balance: 100, recent_used: 12.5, call_count: 5, total_recharge: 300 }
  const logs = (page, more) => world.fake.script({ method: 'GET', path: LOGS, query: { page: String(page) }, ...more })
  await logs(1, { success: false, code: 500, message: '积分服务维护中', data: null, once: true })
  await logs(1, { data: { list: entries(1, 20), ...summary } })
  await logs(2, { success: false, code: 500, message: '请求过于频繁', data: null, once: true })
  await logs(2, { data: { list: entries(21, 5), ...summary } })
  const { page, errors } = await world.open({ signedIn: true })
  try {
    await page.click('[data-rail="account"]')
    await page.click('[data-open-usage]')
    const side = page.locator('[data-side="usage"]')
    await side.locator('[data-load-failed]').waitFor()
    assert.equal(await side.locator('[data-load-failed-text]').innerText(), '获取积分流水失败：积分服务维护中')
    assert.equal(await side.locator('[data-retry]').innerText(), '重试')
    const failed = await side.innerText()
    for (const never of ['当前余额', '0.00', '暂无消费记录', '已加载全部']) assert.ok(!failed.includes(never), `"${never}" in ${JSON.stringify(failed)}`)
    assert.equal(await page.innerText('[data-points]'), '100.00')

    await side.locator('[data-retry]').click()
    await eventually(async () => (await side.locator('[data-usage-entry]').count()) === 20, '20 entries')
    assert.equal(await side.locator('[data-usage-balance]').innerText(), '100.00')

    // the next page fails: the loaded entries stay, with the reason and 重试 in place of the foot
    await side.locator('[data-usage-more]').click()
    await side.locator('[data-load-failed-text]:text("获取积分流水失败：请求过于频繁")').waitFor()
    assert.equal(await side.locator('[data-usage-entry]').count(), 20)
    assert.equal(await side.locator('[data-usage-all]').count(), 0)
    await side.locator('[data-retry]').click()
    await side.locator('[data-usage-all]:text("已加载全部")').waitFor()
    assert.equal(await side.locator('[data-usage-entry]').count(), 25)
    assert.equal(await side.locator('[data-load-failed]').count(), 0)
    const asked = (await world.fake.requests(LOGS)).map((r) => r.query.page)
    assert.deepEqual(asked, ['1', '1', '2', '2'])
    assert.deepEqual(errors, [])
  } finally {
    await page.close()
  }
})

test('项目设置 marks the section in view, 项目名称 at the top; its cards are as wide as its fields', async () => {
  const id = 91
  // the workspace opens on another tab: the form is laid out hidden and shown later
  await world.prepare({ user: ANA, settings: workspaceSettings({ id, code: 'D91', dir: '', label: '剧照之夜', tab: 'Project Home' }) })
  await world.fake.ok('GET', DETAIL, { project: { project_id: 'D91', project_name: '剧照之夜', original_title: 'Still Night', style_id: 1 } }, { query: { project_id: String(id) } })
  const { page, errors } = await world.open({ waitFor: '[data-workspace]', signedIn: true })
  try {
    await page.setViewportSize({ width: 1480, height: 860 })
    await page.click('[data-tab="Project Details"]')
    await page.waitForFunction(() => document.querySelector('[data-field="movieTitle"]')?.value === 'Still Night' && !document.querySelector('[data-details-loading]'))
    const marked = () => page.evaluate(() => [...document.querySelectorAll('[data-details] .anchor.active')].map((a) => a.textContent.trim()).join('|'))
    await eventually(async () => (await marked()) === '项目名称', '项目名称 marked', 5000)

    // scrolled by hand to each section in turn, then back to the top
    for (const [id, label] of [
      ['field-tmdb', '电影资料'],
      ['field-cover', '项目封面'],
      ['field-stills', '电影剧照'],
      ['field-project-name', '项目名称'],
    ]) {
      await page.evaluate((fid) => {
        const area = document.querySelector('[data-form-area]')
        const el = document.getElementById(fid)
        area.scrollTop += el.getBoundingClientRect().top - area.getBoundingClientRect().top
      }, id)
      await eventually(async () => (await marked()) === label, `${label} marked`, 5000)
    }

    const widths = await page.evaluate(() =>
      Object.fromEntries(['field-project-name', 'field-synopsis', 'field-tmdb', 'field-directors', 'field-cover', 'field-stills'].map((f) => [f, document.getElementById(f).getBoundingClientRect().width])),
    )
    const field = widths['field-project-name']
    assert.ok(field > 0)
    for (const [f, w] of Object.entries(widths)) assert.equal(w, field, `${f} is ${w} px, the fields ${field} px`)
    assert.deepEqual(errors, [])
  } finally {
    await page.close()
  }
})
