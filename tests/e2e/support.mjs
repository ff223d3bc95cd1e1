// Starts quimbrel-harness and Debian's Chromium (never a downloaded browser) for the browser tests.
import { execFileSync, spawn } from 'node:child_process'
import http from 'node:http'
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // A fake microphone that needs no permission prompt.
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
]

// The suite's mark (QUIMBREL_E2E_MARK, set by ctest) in the names of the temporary folders that
// its processes are started on: the check at the suite's end finds what is left by it, also
// where a process (Chromium's helpers) writes its title over its environment.
function suiteTempDir(prefix) {
  const mark = process.env.QUIMBREL_E2E_MARK
  return mkdtempSync(join(tmpdir(), mark ? `${prefix}-${mark}-` : `${prefix}-`))
}

// The harnesses and fake back ends still running when this process exits (a suite that ends
// itself on a signal exits without its after hooks) are told to end.
const reporting = new Set()
process.once('exit', () => {
  for (const child of reporting) child.kill('SIGTERM')
})

// Runs `exe` and waits (up to `waitMs`) for the line `<key>=<value>`; answers the value.
// Every line it prints is kept in `lines`.
function spawnReporting(exe, args, key, env = process.env, waitMs = 30000) {
  const child = spawn(exe, args, { stdio: ['ignore', 'pipe', 'inherit'], env })
  reporting.add(child)
  child.once('exit', () => reporting.delete(child))
  const lines = []
  const value = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${exe} did not report ${key}`)), waitMs)
    child.once('exit', (code) => {
      clearTimeout(timer) // else a start that failed keeps the suite waiting for the bound
      reject(new Error(`${exe} ended with ${code}`))
    })
    createInterface({ input: child.stdout }).on('line', (line) => {
      lines.push(line)
      if (line.startsWith(`${key}=`)) {
        clearTimeout(timer)
        resolve(line.slice(key.length + 1))
      }
    })
  })
  return { child, value, lines }
}

// A request of the test itself to the harness or the fake back end, on a connection of its own:
// a kept-alive one that the server closes while idle fails the next request on it ("fetch
// failed"). Answers what the tests read of a fetch Response.
export function localFetch(url, { method = 'GET', headers = {}, body } = {}) {
  const data = body === undefined ? undefined : typeof body === 'string' ? Buffer.from(body, 'utf8') : Buffer.from(body)
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, agent: false, headers: { ...headers, Connection: 'close', ...(data ? { 'Content-Length': data.length } : {}) } }, (res) => {
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('error', reject)
      res.on('end', () => {
        const buf = Buffer.concat(chunks)
        resolve({
          ok: res.statusCode >= 200 && res.statusCode < 300,
          status: res.statusCode,
          headers: res.headers,
          text: async () => buf.toString('utf8'),
          json: async () => JSON.parse(buf.toString('utf8')),
          arrayBuffer: async () => buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.length),
        })
      })
    })
    req.on('error', reject)
    req.end(data)
  })
}

async function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) {
    const ended = new Promise((r) => child.once('exit', r))
    child.kill('SIGTERM')
    await ended
  }
}

// Options: tenant (config.json's tenant_code), apiBase and imageBase (the page's back end),
// programFolder (called with the program folder before the start, to put more into it),
// standIns ({Operation: {value} | {error}}), delays ({Operation: ms}, before the call runs), holds
// ({Operation: ms}, the answer after it ran), chooseFiles (file dialogs
// answer the JSON path list that `chooseFiles(paths)` writes; null: a cancel), librarySettings
// (the harness's test-only values of downloads, update and account browsers), env (more
// environment for the harness and what it starts), binFiles ({name:
// source}: files copied into the program folder's bin/ before the start, e.g. the face model).
export async function startHarness(options = {}) {
  const exe = process.env.QUIMBREL_HARNESS
  if (!exe) throw new Error('QUIMBREL_HARNESS must name the quimbrel-harness executable')
  const dir = suiteTempDir('quimbrel-e2e')
  for (const [name, source] of Object.entries(options.binFiles ?? {})) {
    mkdirSync(join(dir, 'bin'), { recursive: true })
    copyFileSync(source, join(dir, 'bin', name))
  }
  const args = ['--port', '0', '--app-dir', dir, '--config-home', join(dir, 'config')]
  if (options.tenant) writeFileSync(join(dir, 'config.json'), JSON.stringify({ tenant_code: options.tenant, debug: false }))
  options.programFolder?.(dir)
  if (options.apiBase) args.push('--api-base', options.apiBase)
  if (options.imageBase) args.push('--image-base', options.imageBase)
  if (options.standIns) {
    const file = join(dir, 'stand-ins.json')
    writeFileSync(file, JSON.stringify(options.standIns))
    args.push('--stand-ins', file)
  }
  for (const [name, ms] of Object.entries(options.delays ?? {})) args.push('--delay', `${name}=${ms}`)
  for (const [name, ms] of Object.entries(options.holds ?? {})) args.push('--hold', `${name}=${ms}`)
  // Downloads and the release check reach the fake back end over loopback http; a released
  // version, so that the page runs its release check.
  const librarySettings = join(dir, 'library-settings.json')
  writeFileSync(librarySettings, JSON.stringify({ allowLoopbackHttp: true, version: '1.2.3', versionCode: '10203', buildAt: '2026-01-01', dataRoot: join(dir, 'data'), updateTempBase: dir, ...(options.librarySettings ?? {}) }))
  args.push('--library-settings', librarySettings)
  const choices = join(dir, 'dialog-choices.json')
  if (options.chooseFiles) args.push('--choose-files', choices)
  const { child, value, lines } = spawnReporting(exe, args, 'QUIMBREL_HARNESS_URL', { ...process.env, ...(options.env ?? {}) })
  const url = await value
  const u = new URL(url)
  return {
    url,
    lines,
    origin: u.origin,
    token: u.searchParams.get('token'),
    appDir: dir,
    // Calls an App operation directly, the way the page's bridge does; answers its value.
    async call(name, ...args) {
      const res = await localFetch(`${u.origin}/__bridge/call/${encodeURIComponent(name)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': u.searchParams.get('token') },
        body: JSON.stringify(args),
      })
      const env = await res.json()
      if (!env.ok) throw new Error(`${name}: ${env.error}`)
      return env.value ?? null
    },
    // How many calls of each operation arrived since the start ({Name: count}).
    async calls() {
      const res = await localFetch(`${u.origin}/__bridge/calls`, { headers: { 'X-Bridge-Token': u.searchParams.get('token') } })
      return res.json()
    },
    // The most calls of each operation that ran at once.
    async inflight() {
      const res = await localFetch(`${u.origin}/__bridge/inflight`, { headers: { 'X-Bridge-Token': u.searchParams.get('token') } })
      return res.json()
    },
    chooseFiles(paths) {
      if (paths === null) rmSync(choices, { force: true })
      else writeFileSync(choices, JSON.stringify(paths))
    },
    async stop() {
      await stopChild(child)
      rmSync(dir, { recursive: true, force: true })
    },
  }
}

// The standalone fake back end with its control routes. `args`: more of its switches (a seed,
// which it makes before it reports its address: real work, so it may take a while).
export async function startFakeBackend(args = []) {
  const exe = process.env.QUIMBREL_FAKE_BACKEND
  if (!exe) throw new Error('QUIMBREL_FAKE_BACKEND must name the fake-backend executable')
  const { child, value } = spawnReporting(exe, ['--port', '0', ...args], 'FAKE_BACKEND_URL', process.env, args.length > 0 ? WORK_MS : 30000)
  const url = await value
  const control = async (path, body) => {
    const res = await localFetch(`${url}/__control/${path}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    if (!res.ok) throw new Error(`fake back end control ${path}: HTTP ${res.status}`)
    return res.json()
  }
  return {
    url,
    // a control route of its own: GET without a body, else POST of the body as JSON
    control,
    // {method, path, data | body, status, success, code, message, once, delayMs}
    script: (s) => control('script', s),
    ok: (method, path, data, more = {}) => control('script', { method, path, data, ...more }),
    reset: () => control('reset', {}),
    // Lets the scripted chunks that wait for `gate` go.
    open: (gate) => control('open', { gate }),
    // A text/event-stream answer: each frame (an object, sent as "data: <json>" and a blank line,
    // or a text sent as it is) is one chunk; with chunkBytes the whole body is cut into raw byte
    // chunks of that size instead, so a cut may fall inside a character.
    stream: (method, path, frames, { delayMs = 0, chunkBytes = 0, ...more } = {}) =>
      control('script', { method, path, contentType: 'text/event-stream', chunks: streamChunks(frames, delayMs, chunkBytes), ...more }),
    requests: async (path) => {
      const all = await control('requests')
      return path ? all.filter((r) => r.path === path && r.method !== 'OPTIONS') : all
    },
    // "METHOD /path" of each request nothing answered, in order
    unscripted: () => control('unscripted'),
    async stop() {
      await stopChild(child)
    },
  }
}

// The fake back end with the demo world, as `make demo` starts it, in a folder of its own;
// `sectionSeconds`: the length of each of the sample film's four sections (45 by default). The
// film has a face where the face fixtures are built (QUIMBREL_BUILD_TREE). `film` is the seeded
// project's film. `restart({projectsDir})` ends the service and starts it again on its port with
// its world, as the next `make demo` does (projectsDir: the program's project folders, whose codes
// it never hands out).
export async function startDemoBackend({ sectionSeconds } = {}) {
  const dir = suiteTempDir('quimbrel-demo')
  const face = process.env.QUIMBREL_BUILD_TREE ? join(process.env.QUIMBREL_BUILD_TREE, 'fixtures', 'faces', 'astronaut_960x540.jpg') : ''
  const args = ['--seed', 'demo', '--demo-dir', dir]
  if (face && existsSync(face)) args.push('--face-picture', face)
  if (sectionSeconds) args.push('--section-seconds', String(sectionSeconds))
  let fake = await startFakeBackend(args).catch((e) => {
    rmSync(dir, { recursive: true, force: true })
    throw e
  })
  const seeded = await fake.control('projects')
  const port = new URL(fake.url).port
  return {
    url: fake.url,
    control: (...a) => fake.control(...a),
    script: (s) => fake.script(s),
    ok: (...a) => fake.ok(...a),
    reset: () => fake.reset(),
    open: (gate) => fake.open(gate),
    stream: (...a) => fake.stream(...a),
    requests: (path) => fake.requests(path),
    unscripted: () => fake.unscripted(),
    face: args.includes('--face-picture'),
    film: JSON.parse(seeded.projects.demo[0].file_info).video_path,
    async restart({ projectsDir } = {}) {
      await fake.stop()
      fake = await startFakeBackend([...args, '--port', port, ...(projectsDir ? ['--projects-dir', projectsDir] : [])])
    },
    async stop() {
      await fake.stop()
      rmSync(dir, { recursive: true, force: true })
    },
  }
}

// The program folder as `make demo` sets it up (scripts/demo-program-folder): the speech
// stand-ins, the face model and its runtime; a startHarness programFolder.
export function demoProgramFolder(dir) {
  const tree = process.env.QUIMBREL_BUILD_TREE
  if (!tree) throw new Error('QUIMBREL_BUILD_TREE must name the build tree')
  execFileSync(fileURLToPath(new URL('../../scripts/demo-program-folder', import.meta.url)), [dir, tree, process.env.QUIMBREL_ORT_LIBRARY ?? ''])
}

export function sseFrame(frame) {
  return typeof frame === 'string' ? frame : `data: ${JSON.stringify(frame)}\n\n`
}

function streamChunks(frames, delayMs, chunkBytes) {
  if (!chunkBytes) return frames.map((f) => ({ data: sseFrame(f), delayMs }))
  const bytes = Buffer.from(frames.map(sseFrame).join(''), 'utf8')
  const chunks = []
  for (let i = 0; i < bytes.length; i += chunkBytes) {
    chunks.push({ base64: bytes.subarray(i, i + chunkBytes).toString('base64'), delayMs })
  }
  return chunks
}

// Screenshots go to the build folder (QUIMBREL_SCREENSHOTS), else to a temporary one.
export function screenshotPath(name) {
  const dir = process.env.QUIMBREL_SCREENSHOTS || join(tmpdir(), 'quimbrel-screenshots')
  mkdirSync(dir, { recursive: true })
  return join(dir, name)
}

// Controls against the theme: for each selector, the computed properties that differ from what
// `look` ({cssProperty: '--variable'}) gives in the theme now shown; [] when all match.
export function themeMismatches(page, selectors, look) {
  return page.evaluate(
    ([sels, look]) => {
      const probe = document.createElement('div')
      document.body.append(probe)
      const want = {}
      for (const [prop, v] of Object.entries(look)) {
        probe.style[prop] = `var(${v})`
        want[prop] = getComputedStyle(probe)[prop]
      }
      probe.remove()
      const out = []
      for (const sel of sels) {
        const el = document.querySelector(sel)
        if (!el) {
          out.push(`${sel}: missing`)
          continue
        }
        const cs = getComputedStyle(el)
        for (const prop of Object.keys(look)) if (cs[prop] !== want[prop]) out.push(`${sel} ${prop}: ${cs[prop]}, theme ${want[prop]}`)
      }
      return out
    },
    [selectors, look],
  )
}
export const FIELD_LOOK = { backgroundColor: '--bg-input', color: '--text-primary', borderTopColor: '--border-primary' }
export const BUTTON_LOOK = { backgroundColor: '--wash-6', color: '--text-primary' }

// Switches the theme by the top bar's button, as a person does.
export async function showTheme(page, theme) {
  const now = await page.evaluate(() => document.documentElement.getAttribute('data-theme') ?? 'dark')
  if (now !== theme) await page.click('.theme-btn')
  await page.waitForFunction((t) => (document.documentElement.getAttribute('data-theme') ?? 'dark') === t, theme)
}

// The longest a test waits for a piece of real native work (ffmpeg, faces, the analysis run) before
// it gives up: on a machine loaded by other tests such work takes many times what it takes alone.
// A passing run never waits for it; only a step that is stuck does.
export const WORK_MS = 600000

// A pipeline row's control once the row takes clicks: one that has just changed in place (终止
// becoming 继续) drops clicks while its row is marked data-settling.
export const settled = (sel) => `.row:not([data-settling]) > ${sel}`
// The longest a test waits for the page by default (playwright's own is 30 s).
export const PAGE_MS = 60000

// Polls `fn` until it answers something truthy.
export async function eventually(fn, what = 'condition', timeoutMs = PAGE_MS) {
  const end = Date.now() + timeoutMs
  let last
  for (;;) {
    last = await fn()
    if (last) return last
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

// Once the page shows the project's film `name`: a step started before then rightly asks for one.
export async function filmShown(page, name) {
  await page.waitForFunction((n) => (document.querySelector('[data-film-path]')?.textContent ?? '').includes(n), name)
}

// `args`: more Chromium switches (fake capture devices, say).
export async function startBrowser(args = []) {
  const profile = suiteTempDir('quimbrel-chromium')
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_FLAGS, ...args],
    viewport: { width: 1280, height: 800 },
    locale: 'zh-CN',
  })
  context.setDefaultTimeout(PAGE_MS)
  return {
    context,
    async stop() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

// Answers for the operations of subsystems that are not built yet.
export const STAND_INS = {}

// The fake back end, the harness pointed at it, and one browser: what a browser-test file needs.
export async function startWorld({ browserArgs = [], ...harnessOptions } = {}) {
  const fake = await startFakeBackend()
  const harness = await startHarness({ tenant: 'T-E2E', apiBase: fake.url, imageBase: fake.url, standIns: STAND_INS, ...harnessOptions })
  const browser = await startBrowser(browserArgs)
  return {
    fake,
    harness,
    browser,
    // A fresh tab on the app; `calls` lists the App operations it called, in order. `clock`
    // installs the page clock before the page loads (time flows until a test moves it).
    // `signedIn`: also waits for the stored session to be taken up (the shell is shown before it,
    // and a click that needs a signed-in user asks for the sign-in until then).
    async open({ waitFor = '[data-app-shell]', clock = false, signedIn = false } = {}) {
      const page = await browser.context.newPage()
      if (clock) await page.clock.install()
      const calls = []
      const errors = []
      page.on('request', (r) => {
        const m = /\/__bridge\/(call|window)\/([A-Za-z0-9_]+)/.exec(r.url())
        if (m) calls.push({ kind: m[1], name: m[2], args: JSON.parse(r.postData() || '[]') })
      })
      page.on('pageerror', (e) => errors.push(e.message))
      // The page saves its settings as it goes (pagehide): a close saves them first and waits for
      // the answer, and a save the closing page sends after that is never sent, so that no late
      // save of this page lands on the stores the next test prepares.
      const close = page.close.bind(page)
      page.close = async (options) => {
        if (!page.isClosed()) {
          await page
            .evaluate(async () => {
              const send = window.fetch
              const saving = []
              let closing = false
              window.fetch = (url, init) => {
                if (!String(url).endsWith('/__bridge/call/SaveSettings')) return send(url, init)
                if (closing) return new Promise(() => {})
                const answer = send(url, init)
                saving.push(answer.catch(() => {}))
                return answer
              }
              window.dispatchEvent(new Event('pagehide'))
              // the save's call starts once the bridge's own awaits are through
              await new Promise((r) => setTimeout(r, 0))
              await Promise.all(saving)
              closing = true
            })
            .catch(() => {})
        }
        await close(options)
      }
      await page.goto(harness.url)
      await page.waitForSelector(waitFor)
      if (signedIn) await page.waitForFunction(() => document.querySelector('[data-rail="account"]')?.textContent.trim() === '用户')
      return { page, calls, errors, names: () => calls.filter((c) => c.kind === 'call').map((c) => c.name) }
    },
    // Native stores and back-end scripts back to empty between tests.
    async reset(page) {
      await fake.reset()
      await page.evaluate(async () => {
        const b = window.__quimbrelBridge
        await b.callApp('ClearAuthData')
        await b.callApp('ClearRememberedCredentials')
        await b.callApp('SaveSettings', '{}')
        await b.callApp('SetTheme', 'dark')
        localStorage.clear()
      })
    },
    // Before a page opens (see prepareStores).
    prepare: (options) => prepareStores(fake, harness, options),
    async stop() {
      await browser.stop()
      await harness.stop()
      await fake.stop()
    },
  }
}

// Before a page opens: the fake back end and the native stores as a first start finds them,
// with the given settings and, when `user` is given, a sealed sign-in session of that user
// (the back end's session check answers it).
export async function prepareStores(fake, harness, { settings = {}, user = null } = {}) {
  await fake.reset()
  await harness.call('ClearAuthData')
  await harness.call('ClearRememberedCredentials')
  await harness.call('SetTheme', 'dark')
  await harness.call('SaveSettings', JSON.stringify(settings))
  if (user) {
    await harness.call('SaveAuthData', JSON.stringify({ token: jwt(), refreshToken: 'refresh-e2e', expireTime: 3600, userInfo: user }))
    await fake.ok('GET', '/desktop/auth/check', { userInfo: user })
  }
}

// The stored settings that open a project's workspace on one of its tabs.
export function workspaceSettings({ id, code, dir, label, tab, flowKind = 'movie' }) {
  return { currentPage: 'workspace', activeRailItem: 'project', currentProjectId: id, currentProjectCode: code, currentProjectDir: dir, flowKind, projectLabel: label, workspaceActiveKey: tab }
}

// A JWT-shaped token that expires `seconds` from now.
export function jwt(seconds = 3600, extra = {}) {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url')
  return `${part({ alg: 'HS256' })}.${part({ exp: Math.floor(Date.now() / 1000) + seconds, ...extra })}.sig`
}


// A user's double click on a start button: two clicks at the same point, `gapMs` apart, the
// second landing on whatever the first one put under the pointer.
export async function clickTwice(page, locator, gapMs = 50) {
  const box = await locator.boundingBox()
  if (!box) throw new Error('clickTwice: the element is not shown')
  const x = box.x + box.width / 2
  const y = box.y + box.height / 2
  await page.mouse.click(x, y)
  await new Promise((resolve) => setTimeout(resolve, gapMs))
  await page.mouse.click(x, y)
}

// ffmpeg with its chatter off, overwriting its output.
export function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args])
}

// A test film at `out`: `seconds` of the test picture at `size` (25 fps, H.264) with a 440-Hz tone (AAC).
export function makeTestFilm(out, seconds, size) {
  ffmpeg('-f', 'lavfi', '-i', `testsrc=size=${size}:rate=25`, '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100', '-t', String(seconds), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', out)
}

// The transcription stand-in in a harness's program folder, with the recogniser's model files it
// looks for; `scenario` (a line of the stand-in's script) when given.
export function installStandInAsr(appDir, scenario) {
  const bin = join(appDir, 'bin')
  mkdirSync(bin, { recursive: true })
  copyFileSync(process.env.QUIMBREL_FAKE_SHERPA_ASR, join(bin, 'sherpa-onnx-offline'))
  chmodSync(join(bin, 'sherpa-onnx-offline'), 0o755)
  if (scenario) writeFileSync(join(bin, 'sherpa-onnx-offline.scenario'), scenario)
  const asr = join(appDir, 'sherpa-onnx-models', 'paraformer')
  mkdirSync(asr, { recursive: true })
  writeFileSync(join(asr, 'tokens.txt'), 't')
  writeFileSync(join(asr, 'model.int8.onnx'), 'm')
}
