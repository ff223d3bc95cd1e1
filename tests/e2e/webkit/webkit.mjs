// The window's own engine for browser tests: a private X server, Debian's WebKitWebDriver and
// MiniBrowser in automation mode, driven through selenium-webdriver. Every process it starts
// runs in a process group of its own and is ended by stop().
import { execFileSync, spawn } from 'node:child_process'
import { closeSync, openSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import os from 'node:os'
import { Builder, By, error } from 'selenium-webdriver'
import { PAGE_MS, screenshotPath } from '../support.mjs'
import { xInput } from './xinput.mjs'

const MINIBROWSER = process.env.QUIMBREL_MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'
const DRIVER = process.env.QUIMBREL_WEBKIT_DRIVER || 'WebKitWebDriver'

// As the window sets its view up: media without a gesture, capture allowed. The mock capture
// devices stand in for a microphone and need no prompt.
const BROWSER_ARGS = [
  '--automation',
  '--enable-media-stream=true',
  '--enable-mock-capture-devices=true',
  '--media-playback-requires-user-gesture=false',
]

// Groups still running when this process ends, however it ends: a failed test, a crash, or the
// test runner's time limit.
const running = new Set()
function endAll() {
  for (const child of running) {
    try {
      process.kill(-child.pid, 'SIGKILL')
    } catch {
      // already gone
    }
  }
}
process.once('exit', endAll)
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(sig, () => {
    endAll()
    process.exit(128 + os.constants.signals[sig])
  })
}

function startGroup(exe, args, options) {
  const child = spawn(exe, args, { detached: true, ...options })
  running.add(child)
  child.ended = new Promise((r) =>
    child.once('exit', () => {
      running.delete(child)
      r()
    }),
  )
  return child
}

async function stopGroup(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return
  try {
    process.kill(-child.pid, 'SIGTERM')
  } catch {
    return
  }
  const late = setTimeout(() => {
    try {
      process.kill(-child.pid, 'SIGKILL')
    } catch {
      // already gone
    }
  }, 5000)
  await child.ended
  clearTimeout(late)
}

// Xvfb picks a free display itself and writes its number to the given descriptor.
async function startDisplay(log) {
  const xvfb = startGroup('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: ['ignore', log, log, 'pipe'] })
  const display = await new Promise((resolve, reject) => {
    let text = ''
    xvfb.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)))
    xvfb.stdio[3].on('data', (d) => {
      text += d
      if (text.includes('\n')) resolve(`:${text.trim()}`)
    })
  })
  return { xvfb, display }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

async function driverReady(url, driver) {
  for (let i = 0; i < 200; i++) {
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${driver.exitCode}`)
    try {
      const res = await fetch(`${url}/status`)
      if (res.ok && (await res.json()).value?.ready) return
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error('WebKitWebDriver did not answer')
}

// What the window sets in its own environment for its web view (the media pipeline's buffering),
// as the harness, built from the same code, prints it.
let windowEnv
function webViewEnvironment() {
  if (windowEnv) return windowEnv
  const harness = process.env.QUIMBREL_HARNESS
  if (!harness) throw new Error('QUIMBREL_HARNESS must name the harness executable')
  windowEnv = {}
  for (const line of execFileSync(harness, ['--web-view-environment'], { encoding: 'utf8' }).split('\n')) {
    const eq = line.indexOf('=')
    if (eq > 0) windowEnv[line.slice(0, eq)] = line.slice(eq + 1)
  }
  return windowEnv
}

// One MiniBrowser whose page area is width x height. What the X server, the driver and the
// browser print goes to webkit-browser.log beside the screenshots.
export async function startWebKit({ width = 1280, height = 800 } = {}) {
  const log = openSync(screenshotPath('webkit-browser.log'), 'w')
  const { xvfb, display } = await startDisplay(log)
  let driverProcess
  try {
    // The window tests' compositing switches are left out here: with them the driver's
    // screenshots never answer.
    const env = { ...webViewEnvironment(), ...process.env, DISPLAY: display, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1', GSETTINGS_BACKEND: 'memory' }
    const port = await freePort()
    driverProcess = startGroup(DRIVER, [`--port=${port}`], { env, stdio: ['ignore', log, log] })
    const url = `http://127.0.0.1:${port}`
    await driverReady(url, driverProcess)
    const driver = await new Builder()
      .usingServer(url)
      .withCapabilities({ browserName: 'MiniBrowser', 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: BROWSER_ARGS } })
      .build()
    const wk = webkitPage(driver)
    await wk.resize(width, height)
    const x = xInput(display, wk)
    return {
      ...wk,
      // real X key presses (xinput.mjs): text beyond ASCII
      typeText: x.type,
      driver,
      async stop() {
        await driver.quit().catch(() => undefined)
        await stopGroup(driverProcess)
        await stopGroup(xvfb)
        closeSync(log)
      },
    }
  } catch (e) {
    await stopGroup(driverProcess)
    await stopGroup(xvfb)
    closeSync(log)
    throw e
  }
}

// Playwright-like helpers over one WebDriver session; `timeoutMs` bounds every wait.
function webkitPage(driver, timeoutMs = PAGE_MS) {
  const find = (sel) => driver.findElements(By.css(sel))
  const evaluate = (fn, ...args) => driver.executeScript(`return (${fn}).apply(null, arguments)`, ...args)
  async function waitFor(sel, { gone = false, timeout = timeoutMs } = {}) {
    await driver.wait(async () => ((await find(sel)).length > 0) !== gone, timeout, `${sel} ${gone ? 'gone' : 'shown'}`)
    return gone ? null : (await find(sel))[0]
  }
  return {
    evaluate,
    waitFor,
    // Polls a page function until it answers something truthy; answers that.
    async waitUntil(fn, what, { args = [], timeout = timeoutMs } = {}) {
      let last
      await driver.wait(async () => (last = await evaluate(fn, ...args)), timeout, what).catch((e) => {
        throw new Error(`${e.message}; last: ${JSON.stringify(last)}`)
      })
      return last
    },
    async goto(url, waitSelector) {
      await driver.get(url)
      if (waitSelector) await waitFor(waitSelector)
    },
    // As a person clicks: once the element can take the click (a fading screen or a closing
    // dialog over it refuses it until then, and a row whose control has just changed in place
    // drops clicks while it is marked data-settling).
    async click(sel) {
      let refusal
      await driver
        .wait(async () => {
          try {
            const el = await waitFor(sel)
            if (await evaluate((e) => !!e.closest('[data-settling]'), el)) return false
            await el.click()
            return true
          } catch (e) {
            if (!(e instanceof error.ElementNotInteractableError || e instanceof error.ElementClickInterceptedError || e instanceof error.StaleElementReferenceError)) throw e
            refusal = e
            return false
          }
        }, timeoutMs)
        .catch(async (e) => {
          if (!refusal) throw e
          // what lies over the element's middle, for the message
          const over = await evaluate((s) => {
            const el = document.querySelector(s)
            const r = el?.getBoundingClientRect()
            const top = r && document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)
            return r ? `${JSON.stringify({ x: r.x, y: r.y, w: r.width, h: r.height })} under ${top?.outerHTML.slice(0, 200)}` : 'gone'
          }, sel).catch(() => '?')
          throw new Error(`${sel} refused the click (${refusal.name}: ${refusal.message}); ${over}`)
        })
    },
    async doubleClick(sel) {
      const el = await waitFor(sel)
      await driver.actions().doubleClick(el).perform()
    },
    async fill(sel, text) {
      const el = await waitFor(sel)
      await el.clear()
      await el.sendKeys(text)
    },
    text: async (sel) => (await (await waitFor(sel)).getText()).trim(),
    // Once the page's transitions have ended (Vue's classes are on an element before its CSS
    // transition starts) and two more frames were drawn: the driver's picture is the last frame.
    async screenshot(name) {
      const settled = () =>
        !document.querySelector('[class*="-enter-active"], [class*="-leave-active"]') &&
        document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)
      await driver.wait(() => evaluate(settled), timeoutMs, 'transitions ended')
      await evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))))
      writeFileSync(screenshotPath(name), Buffer.from(await driver.takeScreenshot(), 'base64'))
    },
    // The window grows by what its frame takes, so that the page itself gets width x height.
    async resize(width, height) {
      await driver.manage().window().setRect({ width, height })
      const [w, h] = await evaluate(() => [innerWidth, innerHeight])
      if (w !== width || h !== height) await driver.manage().window().setRect({ width: 2 * width - w, height: 2 * height - h })
    },
  }
}
