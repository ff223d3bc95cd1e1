// The window's own engine for browser tests: a private X server, Debian's WebKitWebDriver and
// MiniBrowser in automation mode, driven through selenium-webdriver. Every process it starts
// runs in a process group of its own and is ended by stop().
import { execFileSync, spawn } from 'node:child_process'
import { closeSync, fstatSync, openSync, readFileSync, readdirSync, readSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import os from 'node:os'
import { basename } from 'node:path'
import { Builder, By, error } from 'selenium-webdriver'
import { PAGE_MS, WORK_MS, screenshotPath } from '../support.mjs'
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

// A slow start on a loaded machine is waited for, within the work bound.
async function driverReady(url, driver) {
  const end = Date.now() + WORK_MS
  while (Date.now() < end) {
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

// The engine's own output: what Xvfb, WebKitWebDriver, MiniBrowser and the web process print, one
// file per start, kept beside the screenshots (webkit-<test file>-<n>.log). MiniBrowser says so
// when its web process crashes; WebKit then reloads the page by itself, or, with a command under
// way, the driver ends the session ("page crash or hang"), and the commands in flight fail with
// its "Could not parse ..." answers.
const CRASH = 'WebProcess CRASHED'
const LOG_STEM = `webkit-${basename(process.argv[1] ?? 'webkit', '.mjs')}`
let starts = 0

function engineLog() {
  const path = screenshotPath(`${LOG_STEM}-${++starts}.log`)
  const fd = openSync(path, 'w+')
  let read = 0
  let crashed = false
  let text = ''
  // The log's new bytes (it only grows).
  function update() {
    const size = fstatSync(fd).size
    if (size <= read) return
    const buf = Buffer.alloc(size - read)
    readSync(fd, buf, 0, buf.length, read)
    read = size
    // the last 16 KiB are plenty for a report and for a marker split across two reads
    text = (text + buf.toString('utf8')).slice(-16384)
    crashed ||= text.includes(CRASH)
  }
  return {
    fd,
    path,
    // whether a WebProcessCrashed told of the crash already
    reported: false,
    crashed() {
      update()
      return crashed
    },
    // The last lines, for a report.
    tail(lines = 40) {
      update()
      return text.trimEnd().split('\n').slice(-lines).join('\n')
    },
    close: () => closeSync(fd),
  }
}

// What the driver answers for a command that a page's unload took from under it: the page loads
// again (by itself, or after a crash), or the session is gone. A find whose element left the page
// before the driver made its handle (the screen changing under it) is answered alike.
const IN_FLIGHT = /Could not parse (element info|script result)|Callback was not called before the unload event|Stale element found when trying to create the node handle/
function sessionGone(e) {
  return e instanceof error.NoSuchSessionError || /page crash or hang/.test(e?.message ?? '')
}

// A crash (the log says so) or, without that word, the driver's end of the session for a page
// that crashed or hung; either way with the end of the engine's log.
class WebProcessCrashed extends Error {
  constructor(log, what, cause) {
    const how = log.crashed() ? 'the web process crashed' : 'WebKitWebDriver ended the session (a page crash or hang)'
    super(`${how}${what ? ` during ${what}` : ''}${cause ? ` (${cause.name}: ${cause.message})` : ''}; the engine's log ${log.path} ends:\n${log.tail()}`)
    this.name = 'WebProcessCrashed'
    log.reported = true
  }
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
// browser print goes to the engine's log (engineLog).
export async function startWebKit({ width = 1280, height = 800 } = {}) {
  const engine = engineLog()
  const log = engine.fd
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
    // a page's first load on a loaded machine is waited for within the work bound
    await driver.manage().setTimeouts({ pageLoad: WORK_MS, script: WORK_MS })
    const wk = webkitPage(driver, engine)
    await wk.resize(width, height)
    const x = xInput(display, wk)
    return {
      ...wk,
      // real X key presses (xinput.mjs): text beyond ASCII
      typeText: x.type,
      driver,
      log: engine.path,
      // The web processes of this engine, for the test of the crash report.
      webProcesses: () => processesOfGroup(driverProcess.pid, 'WebKitWebProces'),
      // A crash that no command met (WebKit loaded the page again by itself) still fails the test.
      async stop() {
        await driver.quit().catch(() => undefined)
        await stopGroup(driverProcess)
        await stopGroup(xvfb)
        const unreported = engine.crashed() && !engine.reported
        const crash = unreported ? new WebProcessCrashed(engine, 'the run') : null
        engine.close()
        if (crash) throw crash
      },
    }
  } catch (e) {
    await stopGroup(driverProcess)
    await stopGroup(xvfb)
    const crashed = engine.crashed()
    engine.close()
    throw crashed ? new WebProcessCrashed(engine, 'the start', e) : e
  }
}

// The processes of process group `group` whose name starts with `name`.
function processesOfGroup(group, name) {
  const out = []
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    let stat
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8')
    } catch {
      continue
    }
    // "pid (comm) state ppid pgrp ..."
    const close = stat.lastIndexOf(')')
    const comm = stat.slice(stat.indexOf('(') + 1, close)
    const pgrp = Number(stat.slice(close + 2).split(' ')[2])
    if (pgrp === group && comm.startsWith(name)) out.push(Number(entry))
  }
  return out
}

// Playwright-like helpers over one WebDriver session; `timeoutMs` bounds every wait. A crash of
// the web process ends the command it took away, and every later one, as that crash, with the
// engine's log; a wait looks at the log on each round, so that a crash WebKit hid by reloading
// the page does not wait out the bound.
function webkitPage(driver, engine, timeoutMs = PAGE_MS) {
  async function checked(what, run) {
    if (engine.crashed()) throw new WebProcessCrashed(engine, what)
    try {
      return await run()
    } catch (e) {
      if (e instanceof WebProcessCrashed) throw e
      if (engine.crashed() || sessionGone(e)) throw new WebProcessCrashed(engine, what, e)
      throw e
    }
  }
  // A wait's rounds: the driver's answers for a page that is loading again count as "not yet";
  // the last of them is told if the wait runs out.
  async function waitRounds(probe, timeout, what) {
    let inFlight = null
    const round = async () => {
      if (engine.crashed()) throw new WebProcessCrashed(engine)
      try {
        return await probe()
      } catch (e) {
        if (!IN_FLIGHT.test(e?.message ?? '') || engine.crashed()) throw e
        inFlight = e
        return false
      }
    }
    await driver.wait(round, timeout, what).catch((e) => {
      if (e instanceof error.TimeoutError && inFlight) e.message += ` (the driver answered "${inFlight.message}" on the way)`
      throw e
    })
  }
  const find = (sel) => driver.findElements(By.css(sel))
  const run = (fn, ...args) => driver.executeScript(`return (${fn}).apply(null, arguments)`, ...args)
  const evaluate = (fn, ...args) => checked('a script', () => run(fn, ...args))
  const waitFor = (sel, { gone = false, timeout = timeoutMs } = {}) =>
    checked(`the wait for ${sel}`, async () => {
      let found
      await waitRounds(async () => (found = await find(sel)) && (found.length > 0) !== gone, timeout, `${sel} ${gone ? 'gone' : 'shown'}`)
      return gone ? null : found[0]
    })
  return {
    evaluate,
    waitFor,
    // Polls a page function until it answers something truthy; answers that.
    waitUntil: (fn, what, { args = [], timeout = timeoutMs } = {}) =>
      checked(what, async () => {
        let last
        await waitRounds(async () => (last = await run(fn, ...args)), timeout, what).catch((e) => {
          if (e instanceof WebProcessCrashed) throw e
          throw new Error(`${e.message}; last: ${JSON.stringify(last)}`)
        })
        return last
      }),
    // A fresh engine's first page on a loaded machine is waited for within the work bound.
    goto: (url, waitSelector) =>
      checked(`the load of ${url}`, async () => {
        await driver.get(url)
        if (waitSelector) await waitFor(waitSelector, { timeout: WORK_MS })
      }),
    // As a person clicks: once the element can take the click (a fading screen or a closing
    // dialog over it refuses it until then, and a row whose control has just changed in place
    // drops clicks while it is marked data-settling).
    click: (sel) =>
      checked(`the click on ${sel}`, async () => {
        let refusal
        await driver
          .wait(async () => {
            try {
              const el = await waitFor(sel)
              if (await run((e) => !!e.closest('[data-settling]'), el)) return false
              await el.click()
              return true
            } catch (e) {
              if (!(e instanceof error.ElementNotInteractableError || e instanceof error.ElementClickInterceptedError || e instanceof error.StaleElementReferenceError)) throw e
              refusal = e
              return false
            }
          }, timeoutMs)
          .catch(async (e) => {
            if (!refusal || e instanceof WebProcessCrashed) throw e
            // what lies over the element's middle, for the message
            const over = await run((s) => {
              const el = document.querySelector(s)
              const r = el?.getBoundingClientRect()
              const top = r && document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)
              return r ? `${JSON.stringify({ x: r.x, y: r.y, w: r.width, h: r.height })} under ${top?.outerHTML.slice(0, 200)}` : 'gone'
            }, sel).catch(() => '?')
            throw new Error(`${sel} refused the click (${refusal.name}: ${refusal.message}); ${over}`)
          })
      }),
    doubleClick: (sel) =>
      checked(`the double click on ${sel}`, async () => {
        const el = await waitFor(sel)
        await driver.actions().doubleClick(el).perform()
      }),
    fill: (sel, text) =>
      checked(`the typing into ${sel}`, async () => {
        const el = await waitFor(sel)
        await el.clear()
        await el.sendKeys(text)
      }),
    text: (sel) => checked(`the text of ${sel}`, async () => (await (await waitFor(sel)).getText()).trim()),
    // Once the page's transitions have ended (Vue's classes are on an element before its CSS
    // transition starts) and two more frames were drawn: the driver's picture is the last frame.
    screenshot: (name) =>
      checked(`the screenshot ${name}`, async () => {
        const settled = () =>
          !document.querySelector('[class*="-enter-active"], [class*="-leave-active"]') &&
          document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)
        await waitRounds(() => run(settled), timeoutMs, 'transitions ended')
        await run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))))
        writeFileSync(screenshotPath(name), Buffer.from(await driver.takeScreenshot(), 'base64'))
      }),
    // The window grows by what its frame takes, so that the page itself gets width x height.
    resize: (width, height) =>
      checked('the resize', async () => {
        await driver.manage().window().setRect({ width, height })
        const [w, h] = await run(() => [innerWidth, innerHeight])
        if (w !== width || h !== height) await driver.manage().window().setRect({ width: 2 * width - w, height: 2 * height - h })
      }),
  }
}
