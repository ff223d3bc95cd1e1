// The built page, loaded from the harness in Chromium, reaches the real native operations.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { after, before, test } from 'node:test'
import { startBrowser, startHarness } from './support.mjs'

let harness
let browser

before(async () => {
  // A closed loopback port as the back end: the page's start-up requests fail at once, nowhere else.
  harness = await startHarness({ apiBase: 'http://127.0.0.1:9', imageBase: 'http://127.0.0.1:9' })
  browser = await startBrowser()
})

after(async () => {
  await browser?.stop()
  await harness?.stop()
})

async function openApp() {
  const page = await browser.context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(e.message))
  page.on('console', (m) => m.type() === 'error' && !m.text().startsWith('Failed to load resource') && errors.push(m.text()))
  await page.goto(harness.url)
  await page.waitForSelector('[data-app-shell]')
  return { page, errors }
}

test('the page loads from the harness and calls an operation end to end', async () => {
  const { page, errors } = await openApp()
  assert.equal(await page.title(), 'QUIMBREL 项目工作台')
  const scenes = await page.evaluate(() => window.__quimbrelBridge.callApp('GetDemoScenes'))
  assert.ok(Array.isArray(scenes) && scenes.length > 0, JSON.stringify(scenes))
  assert.equal(typeof scenes[0].title, 'string')
  const failure = await page.evaluate(() =>
    window.__quimbrelBridge.callApp('SetApiBase', 42).then(
      () => 'resolved',
      (e) => e.message,
    ),
  )
  assert.equal(failure, 'SetApiBase: argument 1: expected string, got number')
  assert.deepEqual(errors, [])
  await page.close()
})

test('page events go through the harness and back to every listener', async () => {
  const { page } = await openApp()
  const got = await page.evaluate(async () => {
    const b = window.__quimbrelBridge
    const seen = []
    const twice = new Promise((resolve) => {
      b.onEventMultiple('e2e-ping', (...args) => {
        seen.push(args)
        if (seen.length === 2) resolve()
      }, 2)
    })
    b.emitEvent('e2e-ping', { n: 1 }, 'two')
    b.emitEvent('e2e-ping', 3)
    b.emitEvent('e2e-ping', 4) // past the listener's count
    await twice
    await new Promise((r) => setTimeout(r, 200))
    return { seen, desktop: b.isDesktopRuntime() }
  })
  assert.deepEqual(got, { seen: [[{ n: 1 }, 'two'], [3]], desktop: true })
  await page.close()
})

test('requests without the token are refused', async () => {
  const refused = [
    await fetch(`${harness.origin}/__bridge/call/GetDemoScenes`, { method: 'POST', body: '[]' }),
    await fetch(`${harness.origin}/__bridge/call/GetDemoScenes?token=${harness.token}`, { method: 'POST', body: '[]' }),
    await fetch(`${harness.origin}/`),
    await fetch(`${harness.origin}/__bridge/events`),
  ]
  for (const r of refused) {
    assert.equal(r.status, 403, r.url)
    assert.equal((await r.json()).ok, false)
  }
})

test('a page of another origin cannot call an operation, in a frame or after navigating', async () => {
  // Another loopback site that even knows the token.
  const site = createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html')
    res.end(`<!doctype html><iframe id="f" src="${harness.url}"></iframe>`)
  })
  await new Promise((r) => site.listen(0, '127.0.0.1', r))
  const siteUrl = `http://127.0.0.1:${site.address().port}/`
  const page = await browser.context.newPage()
  try {
    await page.goto(siteUrl)
    await page.frameLocator('#f').locator('[data-app-shell]').waitFor()
    const got = await page.evaluate(
      async ({ origin, token }) => {
        const r = {}
        try {
          r.frameBridge = typeof document.getElementById('f').contentWindow.__quimbrelBridge
        } catch (e) {
          r.frameBridge = e.name
        }
        r.ownBridge = typeof window.__quimbrelBridge
        try {
          const res = await fetch(`${origin}/__bridge/call/GetDemoScenes`, {
            method: 'POST',
            headers: { 'X-Bridge-Token': token, 'Content-Type': 'application/json' },
            body: '[]',
          })
          r.call = res.status
        } catch (e) {
          r.call = e.name
        }
        r.events = await new Promise((resolve) => {
          const es = new EventSource(`${origin}/__bridge/events?token=${token}`)
          es.onopen = () => resolve('open')
          es.onerror = () => {
            es.close()
            resolve('error')
          }
        })
        return r
      },
      { origin: harness.origin, token: harness.token },
    )
    assert.deepEqual(got, { frameBridge: 'SecurityError', ownBridge: 'undefined', call: 'TypeError', events: 'error' })
  } finally {
    await page.close()
    site.close()
  }
})
