// Back-end access in Chromium: the tenant header on early requests, the session restored from the
// sealed native store, the refresh after a 401 and the end of a session whose refresh fails.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { eventually, jwt, startWorld } from './support.mjs'

let world

before(async () => {
  // The tenant code arrives late, so the page has time to send requests before it is known.
  world = await startWorld({ delays: { GetTenantCode: 1500 } })
})

after(async () => {
  await world?.stop()
})

const USER = { id: 31, username: 'e2e-user', nickname: '测试用户', points: 88 }

async function signedIn(page, token = jwt()) {
  await world.fake.ok('POST', '/desktop/auth/login', { token, refreshToken: 'refresh-1', expireTime: 3600, userInfo: USER })
  const r = await page.evaluate(() => window.__quimbrelServices.authService.login('e2e-user', 'abc123', false))
  assert.equal(r.success, true)
}

test('a request sent before the tenant code is known carries the header once it is', async () => {
  const { page, names } = await world.open({ waitFor: '[data-app-shell]' })
  await world.fake.reset()
  await world.fake.ok('GET', '/desktop/article/list', { list: [] })
  await page.reload({ waitUntil: 'domcontentloaded' })
  await page.waitForFunction(() => window.__quimbrelServices !== undefined)
  const early = await page.evaluate((base) => {
    const s = window.__quimbrelServices
    const before = s.currentTenantCode()
    // a screen's own fetch and a service call, both before the code is known
    const own = fetch(`${base}/desktop/article/list?category=own`).then((r) => r.status)
    const viaService = s.articleService.list('service').then((r) => r.success)
    return Promise.all([before, own, viaService])
  }, world.fake.url)
  assert.deepEqual(early, ['', 200, true])
  assert.ok(names().includes('GetTenantCode'))
  const got = await world.fake.requests('/desktop/article/list')
  assert.deepEqual(
    got.map((r) => [r.query.category, r.headers['x-tenant-code']]).sort(),
    [
      ['own', 'T-E2E'],
      ['service', 'T-E2E'],
    ],
  )
  // Another site never hears the tenant.
  const other = await page.evaluate(() => {
    const u = new URL(window.__quimbrelServices.apiConfig.baseURL)
    u.hostname = 'localhost'
    return fetch(`${u.origin}/desktop/article/list?category=foreign`).then((r) => r.status)
  })
  assert.equal(other, 200)
  const foreign = (await world.fake.requests('/desktop/article/list')).find((r) => r.query.category === 'foreign')
  assert.equal(foreign.headers['x-tenant-code'], undefined)
  await page.close()
})

test('the session lives in memory and comes back from the sealed native store', async () => {
  const { page } = await world.open()
  await world.reset(page)
  await page.reload()
  await page.waitForSelector('[data-login]')
  await signedIn(page)
  const disk = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('quimbrel_auth')))
  assert.deepEqual(disk, [])
  await page.reload()
  await page.waitForFunction(() => document.querySelector('[data-rail="account"]')?.textContent.trim() === '用户')
  assert.equal(await page.locator('[data-login]').count(), 0)
  const keys = await page.evaluate(() => window.__quimbrelServices.sessionKeys())
  assert.equal(keys.refreshToken, 'refresh-1')
  assert.deepEqual(JSON.parse(keys.user), USER)
  await page.close()
})

test('a 401 refreshes once and repeats; two parallel 401s share one refresh', async () => {
  const { page } = await world.open()
  // the home strip's own list request is out of the way first
  await page.waitForSelector('[data-strip][data-loaded]')
  await world.reset(page)
  await signedIn(page, 'old-token')
  const list = '/desktop/project/list'
  for (let i = 0; i < 2; i++) await world.fake.script({ method: 'GET', path: list, status: 401, body: '{"code":401}', once: true })
  await world.fake.ok('GET', list, { list: [{ id: 1 }] })
  await world.fake.ok('POST', '/desktop/auth/refreshToken', { token: 'new-token', refreshToken: 'refresh-2' }, { delayMs: 400 })
  const answers = await page.evaluate(() => {
    const s = window.__quimbrelServices
    return Promise.all([s.projectService.list(), s.projectService.list()])
  })
  assert.deepEqual(answers, [
    { success: true, list: [{ id: 1 }] },
    { success: true, list: [{ id: 1 }] },
  ])
  const refreshes = await world.fake.requests('/desktop/auth/refreshToken')
  assert.equal(refreshes.length, 1)
  assert.deepEqual(JSON.parse(refreshes[0].body), { refreshToken: 'refresh-1' })
  assert.equal(refreshes[0].headers.authorization, undefined)
  assert.equal(refreshes[0].headers['x-tenant-code'], 'T-E2E')
  const auth = (await world.fake.requests(list)).map((r) => r.headers.authorization)
  assert.deepEqual(auth.sort(), ['Bearer new-token', 'Bearer new-token', 'Bearer old-token', 'Bearer old-token'])
  // the refreshed session is what the native store keeps
  const sealed = JSON.parse(await page.evaluate(() => window.__quimbrelBridge.callApp('LoadAuthData')))
  assert.equal(sealed.data.token, 'new-token')
  assert.equal(sealed.data.refreshToken, 'refresh-2')
  await page.close()
})

test('a failed refresh ends the session: memory and the sealed store are cleared', async () => {
  const { page } = await world.open()
  await world.reset(page)
  await page.reload()
  await page.waitForSelector('[data-login]')
  await page.waitForSelector('[data-strip][data-loaded]')
  await signedIn(page)
  await world.fake.script({ method: 'GET', path: '/desktop/project/list', status: 401, body: '{"code":401}' })
  await world.fake.script({ method: 'POST', path: '/desktop/auth/refreshToken', status: 401, data: null, success: false, code: 401, message: 'expired' })
  const env = await page.evaluate(() => window.__quimbrelServices.apiRequest('GET', '/desktop/project/list'))
  assert.deepEqual(env, { code: 401, success: false, message: '登录已过期，请重新登录', data: null })
  assert.deepEqual(await page.evaluate(() => window.__quimbrelServices.sessionKeys()), { token: null, refreshToken: null, user: null })
  const sealed = JSON.parse(await page.evaluate(() => window.__quimbrelBridge.callApp('LoadAuthData')))
  assert.equal(sealed.data, null)
  // at the next start nobody is signed in
  await page.reload()
  await eventually(() => page.locator('[data-login]').count(), 'the sign-in dialog')
  await page.close()
})
