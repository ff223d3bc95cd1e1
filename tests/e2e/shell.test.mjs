// The frame in Chromium against the real native core and the fake back end: the start-up order,
// branding, the theme, the drag region, and the screenshots of the frame.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { eventually, screenshotPath, startWorld } from './support.mjs'

let world

before(async () => {
  world = await startWorld()
})

after(async () => {
  await world?.stop()
})

const LOGO =
  'data:image/svg+xml,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 26 26"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#16D6C0"/><stop offset="1" stop-color="#3C85FF"/></linearGradient></defs><rect width="26" height="26" rx="7" fill="url(#g)"/><path d="M10 7.5v11l8.5-5.5z" fill="#fff"/></svg>',
  )

async function scriptBranding() {
  await world.fake.ok('GET', '/desktop/config', {
    app_name: { value: 'QUIMBREL' },
    desktop_logo: LOGO,
    home_title: '欢迎使用 AI 解说工作台',
    home_subtitle: '智能视频解说创作平台',
  })
}

test('the start-up calls reach App in their fixed order, then the release check', async () => {
  const { page, names, calls, errors } = await world.open()
  await world.reset(page)
  await page.reload()
  calls.length = 0
  await page.reload()
  await page.waitForSelector('[data-login]')
  const seen = await eventually(() => names().includes('CheckForUpdate') && names(), 'the release check')
  const at = (n) => {
    const i = seen.indexOf(n)
    assert.ok(i >= 0, `${n} was called: ${seen.join(', ')}`)
    return i
  }
  assert.ok(at('LoadSettings') < at('GetTenantCode'))
  assert.ok(at('GetTheme') < at('GetTenantCode'))
  assert.ok(at('GetTenantCode') < at('GetDebugMode'))
  assert.ok(at('GetDebugMode') < at('SetApiBase'))
  for (const later of ['LoadAuthData', 'CheckBinAssets', 'GetAppVersion']) assert.ok(at('SetApiBase') < at(later), later)
  assert.ok(at('GetAppVersion') < at('CheckForUpdate'))
  assert.deepEqual(calls.find((c) => c.name === 'SetApiBase').args, [world.fake.url])
  // the base address reached the native side
  assert.equal(await page.evaluate(() => window.__quimbrelServices.apiConfig.baseURL), world.fake.url)
  // the branding request went to the fake back end with the tenant header
  const config = await eventually(() => world.fake.requests('/desktop/config').then((r) => r[0]), 'the branding request')
  assert.equal(config.headers['x-tenant-code'], 'T-E2E')
  assert.deepEqual(errors, [])
  await page.close()
})

test('branding fills the title bar; screenshots of the signed-out frame and the sign-in dialog', async () => {
  const { page } = await world.open()
  await world.reset(page)
  await scriptBranding()
  await page.reload()
  await page.waitForSelector('.bar-app-name')
  assert.equal(await page.textContent('.bar-app-name'), 'QUIMBREL')
  await page.waitForSelector('[data-login] .login-card')
  assert.equal(await page.locator('.login-close').count(), 0, 'a forced dialog has no close button')
  assert.equal((await page.textContent('[data-rail="account"]')).trim(), '登录')
  await page.evaluate(() => document.fonts.ready)
  await page.waitForTimeout(300) // transitions
  await page.screenshot({ path: screenshotPath('sign-in-dialog.png') })
  const hide = await page.addStyleTag({ content: '[data-login] { display: none !important; }' })
  await page.screenshot({ path: screenshotPath('home-frame-signed-out.png') })
  await hide.evaluate((el) => el.remove())
  await page.close()
})

test('the theme switch is kept natively and wins over the web view storage', async () => {
  const { page, calls } = await world.open()
  await world.reset(page)
  await scriptBranding()
  await page.reload()
  await page.waitForSelector('[data-login]')
  assert.equal(await page.getAttribute('.theme-btn', 'title'), '切换到亮色主题')
  await page.click('.theme-btn')
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light')
  assert.equal(await page.getAttribute('.theme-btn', 'title'), '切换到暗色主题')
  await eventually(() => calls.some((c) => c.name === 'SetTheme' && c.args[0] === 'light'), 'SetTheme light')
  // seen is not answered: the native theme is read until the call has landed
  await eventually(() => page.evaluate(() => window.__quimbrelBridge.callApp('GetTheme')).then((t) => t === 'light'), 'light kept natively')
  await page.mouse.move(640, 700)
  await page.waitForTimeout(300)
  await page.screenshot({ path: screenshotPath('light-theme-sign-in.png') })
  const hide = await page.addStyleTag({ content: '[data-login] { display: none !important; }' })
  await page.screenshot({ path: screenshotPath('light-theme.png') })
  await hide.evaluate((el) => el.remove())

  // A cleared web-view storage starts dark for the first paint, then the native theme comes back.
  await page.evaluate(() => localStorage.setItem('app-theme', 'dark'))
  await page.reload()
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light')
  assert.equal(await page.evaluate(() => localStorage.getItem('app-theme')), 'light')
  await page.click('.theme-btn')
  await eventually(() => page.evaluate(() => window.__quimbrelBridge.callApp('GetTheme')).then((t) => t === 'dark'), 'dark again')
  await page.close()
})

test('the title bar drags the window; its buttons do not', async () => {
  const { page, calls } = await world.open()
  await page.waitForSelector('[data-login]')
  const windowCalls = () => calls.filter((c) => c.kind === 'window').map((c) => c.name)
  const marks = await page.evaluate(() => {
    const kind = (sel) => getComputedStyle(document.querySelector(sel)).getPropertyValue('--quimbrel-drag').trim()
    return { bar: kind('.top-bar'), buttons: kind('.bar-buttons'), button: kind('[data-win="close"]'), rail: kind('.side-rail') }
  })
  assert.deepEqual(marks, { bar: 'drag', buttons: 'no-drag', button: 'no-drag', rail: 'no-drag' })

  const press = async (x, y) => {
    await page.mouse.move(x, y)
    await page.mouse.down()
    await page.mouse.move(x + 30, y + 12, { steps: 3 })
    await page.mouse.up()
  }
  const bar = await page.locator('.top-bar').boundingBox()
  await press(bar.x + bar.width / 2, bar.y + bar.height / 2)
  await eventually(() => windowCalls().includes('startMove'), 'startMove from the bar')

  const before = windowCalls().filter((n) => n === 'startMove').length
  for (const sel of ['[data-win="close"]', '[data-win="minimize"]', '.theme-btn']) {
    const b = await page.locator(sel).boundingBox()
    await press(b.x + b.width / 2, b.y + b.height / 2)
  }
  await page.waitForTimeout(300)
  assert.equal(windowCalls().filter((n) => n === 'startMove').length, before, windowCalls().join(', '))
  assert.ok(!windowCalls().includes('quit'), 'dragging away from the close button does not quit')

  await page.dblclick('.top-bar', { position: { x: bar.width / 2, y: 20 } })
  await eventually(() => windowCalls().includes('toggleMaximise'), 'double click maximises')
  await page.close()
})
