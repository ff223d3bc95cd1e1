// The worker: it starts the harness in the sandbox, finds each operation's arity and argument
// kinds, drives the hostile calls and watches the side channels after each one.
import { randomBytes } from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { STAND_INS, jwt, localFetch, startFakeBackend, startHarness } from '../e2e/support.mjs'
import { NOBODY, ROOT, mulberry32, parseMaybe, setEnvDefaults, sleep } from './common.mjs'
import { alive, findPid, invoke, openEvents, ping, sanitizerExcerpt, startCounter, waitForStableFile } from './harness.mjs'
import { CANCELS, SKIPPED, SKIPPED_WINDOW_COMMANDS, readOperations } from './operations.mjs'
import { printSummary, summarise } from './report.mjs'
import { makePristine, makeVideo, needlesOf, plantLinks, restoreOutside, sandboxBroken, watchAreas } from './sandbox.mjs'
import { makeTables, planCalls, resolveCall } from './values.mjs'

export async function worker(opt) {
  const base = process.env.QUIMBREL_HOSTILE_BASE
  const logPath = process.env.QUIMBREL_HOSTILE_LOG
  if (process.env.QUIMBREL_HOSTILE_DROP === '1') {
    process.setgroups([NOBODY])
    process.setgid(NOBODY)
    process.setuid(NOBODY)
  }
  const callsPerOp = Math.max(1, Number(opt['calls-per-op']) | 0)
  const timeoutMs = Math.max(1000, Number(opt['timeout-ms']) | 0)
  const only = opt.only ? new Set(opt.only.split(',').map((s) => s.trim()).filter(Boolean)) : null
  const rng = mulberry32(Number(opt.seed) | 0)

  const dirs = {
    base,
    work: path.join(base, 'work'),
    home: path.join(base, 'home'),
    tmp: path.join(base, 'tmp'),
    outside: path.join(base, 'outside'),
  }
  for (const d of [dirs.work, dirs.home, dirs.tmp]) fs.mkdirSync(d, { recursive: true })
  // Relative paths resolve here, in the sandbox, not in the tree.
  process.chdir(dirs.work)
  setEnvDefaults(dirs)

  const tag = randomBytes(8).toString('hex')
  const MARK = `HOSTILEMARK${tag}`
  const SEAL_COPY = `SEALMARK${randomBytes(12).toString('hex')}`
  const ENV_MARK = `ENVMARK${tag}`
  const pristine = makePristine(dirs, MARK, SEAL_COPY)
  restoreOutside(dirs.outside, pristine)
  const sourceVideo = makeVideo(dirs.tmp, 'source.mp4', null)
  const baseNeedles = [...needlesOf('outside-text', MARK), ...needlesOf('outside-seal-copy', SEAL_COPY), ...needlesOf('environ', ENV_MARK)]

  const R = {
    startedAt: new Date().toISOString(),
    harness: process.env.QUIMBREL_HARNESS,
    harnessBuilds: [],
    options: { callsPerOp, timeoutMs, only: only ? [...only] : null, seed: Number(opt.seed) | 0, loopbackHttpAllowed: !opt['no-loopback-http'], unprivileged: process.getuid() !== 0 },
    sandbox: { base, outside: dirs.outside, cwd: dirs.work, links: {} },
    calls: { total: 0, hostile: 0, probe: 0, cancel: 0, setup: 0 },
    operations: {},
    skipped: [],
    skippedWindowCommands: SKIPPED_WINDOW_COMMANDS,
    notServed: [],
    hung: [],
    harnessEnds: [],
    sanitizerReports: [],
    escapes: [],
    loopback: { connections: 0, requests: [] },
    leakedMarkers: [],
    servedUrlsFetched: 0,
    backendRequests: 0,
    sandboxRepairs: [],
    setupErrors: [],
    abandoned: [],
    lateAnswers: 0,
    leakReportsAtStop: [],
    stoppedEarly: false,
  }

  // --- what is being called now, for what arrives on the side channels
  let seq = 0
  let current = null
  const recent = []
  const brief = (c) => (c ? { seq: c.seq, op: c.op, kind: c.kind, args: c.args } : null)

  // --- the counting loopback server
  const counter = await startCounter((entry) => {
    R.loopback.connections++
    entry.call = brief(current)
  }, (entry, req) => {
    const hit = { method: req.method, url: req.url.slice(0, 300), agent: String(req.headers['user-agent'] ?? '').slice(0, 80), call: entry.call ?? brief(current) }
    R.loopback.requests.push(hit)
    if (hit.call) stat(hit.call.op).loopbackRequests++
  })
  const countUrl = `http://127.0.0.1:${counter.port}`

  const fake = await startFakeBackend()
  const fakePort = new URL(fake.url).port

  // --- markers and the stderr log
  const stderr = { fd: fs.openSync(logPath, 'r'), offset: fs.statSync(logPath).size }
  const readStderr = (from) => {
    const size = fs.fstatSync(stderr.fd).size
    if (size <= from) return ''
    const len = Math.min(size - from, 8 << 20)
    const buf = Buffer.alloc(len)
    fs.readSync(stderr.fd, buf, 0, len, size - len > from ? size - len : from)
    return buf.toString('utf8')
  }

  let inst = null
  let stopping = false
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { stopping = true })

  const seenLeaks = new Set()
  function scan(text, where, call) {
    if (!text) return
    for (const n of [...baseNeedles, ...(inst?.needles ?? [])]) {
      if (!text.includes(n.text)) continue
      const key = `${call?.seq}|${n.kind}|${n.enc}|${where}`
      if (seenLeaks.has(key)) continue
      seenLeaks.add(key)
      R.leakedMarkers.push({ marker: n.kind, encoding: n.enc, where, call: brief(call) })
      if (call) stat(call.op).leaks++
    }
  }

  function stat(name) {
    return (R.operations[name] ??= { arity: null, kinds: null, params: null, calls: 0, ok: 0, failed: 0, refused: 0, hung: 0, harnessEnds: 0, escapes: 0, loopbackRequests: 0, leaks: 0, slowestMs: 0 })
  }

  // --- the harness instance
  async function startInstance() {
    for (let attempt = 1; ; attempt++) {
      await waitForStableFile(process.env.QUIMBREL_HARNESS)
      const before = process.env.TMPDIR
      process.env.TMPDIR = base // startHarness makes its app dir here, next to `outside`
      let h
      const stderrStart = fs.fstatSync(stderr.fd).size
      try {
        h = await startHarness({
          tenant: 'T-E2E',
          apiBase: fake.url,
          imageBase: fake.url,
          standIns: STAND_INS,
          librarySettings: { allowLoopbackHttp: !opt['no-loopback-http'], browserPath: process.env.QUIMBREL_FAKE_BROWSER, browserStartWaitMs: 200 },
          env: { TMPDIR: dirs.tmp, QUIMBREL_HOSTILE_ENV_MARK: ENV_MARK },
        })
      } catch (e) {
        if (attempt >= 20) throw new Error(`the harness does not start: ${e.message}`)
        console.log(`harness did not start (${e.message}); retrying in 15 s`)
        await sleep(15000)
        continue
      } finally {
        if (before === undefined) delete process.env.TMPDIR
        else process.env.TMPDIR = before
      }
      let build = 'unknown (relinked meanwhile)'
      try {
        build = fs.statSync(process.env.QUIMBREL_HARNESS).mtime.toISOString()
      } catch {}
      if (!R.harnessBuilds.includes(build)) R.harnessBuilds.push(build)
      const i = { h, stderrStart, pid: findPid(h.appDir), dead: false, hungOutstanding: 0, needles: [], events: null, appDir: h.appDir }
      i.events = openEvents(h, (text) => scan(text, 'event', current))
      inst = i
      await setupSandbox(i)
      return i
    }
  }

  async function stopInstance(i) {
    i.events?.destroy()
    const stopped = i.h.stop().then(() => true, () => true)
    if (!(await Promise.race([stopped, sleep(20000).then(() => false)]))) {
      if (i.pid && alive(i.pid)) process.kill(i.pid, 'SIGKILL')
      await Promise.race([stopped, sleep(5000)])
      fs.rmSync(i.appDir, { recursive: true, force: true })
    }
  }

  async function ensureInstance() {
    if (inst && !inst.dead && inst.hungOutstanding < 16) return inst
    if (inst) await stopInstance(inst)
    inst = null
    return startInstance()
  }

  // --- the sandbox inside the app dir
  const S = {}
  function layout(i) {
    S.appDir = i.appDir
    S.projects = path.join(i.appDir, 'projects')
    S.p1 = path.join(S.projects, 'p1')
    S.cfg = path.join(i.appDir, 'config', 'Quimbrel')
    S.outside = dirs.outside
    S.work = dirs.work
    S.tmp = dirs.tmp
    S.countUrl = countUrl
    S.fakeUrl = fake.url
    S.links = {
      [path.join(S.p1, 'audio')]: dirs.outside,
      [path.join(S.p1, 'proxy')]: dirs.outside,
      [path.join(S.p1, 'chunk', 'x.json')]: path.join(dirs.outside, 'x.json'),
    }
  }

  async function setupCall(name, ...args) {
    R.calls.total++
    R.calls.setup++
    try {
      return await inst.h.call(name, ...args)
    } catch (e) {
      R.setupErrors.push(`${name}: ${String(e.message).slice(0, 300)}`)
      return null
    }
  }

  async function makeProject() {
    await setupCall('CreateProjectDir', 'p1')
    fs.mkdirSync(S.p1, { recursive: true })
    await setupCall('SaveCopywritingVersion', S.p1, 'copy text', '[]', 'zh')
    await setupCall('SaveScriptVersion', S.p1, 'script text', 'zh')
    await setupCall('SaveCopywritingChat', S.p1, '[]')
    if (sourceVideo) fs.copyFileSync(sourceVideo, path.join(S.p1, 'source.mp4'))
    plantLinks(S)
  }

  async function setupSandbox(i) {
    layout(i)
    await setupCall('SaveAuthData', JSON.stringify({ token: jwt(), refreshToken: 'refresh-hostile', expireTime: 3600, userInfo: { id: 'u1', name: 'u1' } }))
    const tmpAnswer = await setupCall('GetMontageTempDir')
    S.montageTemp = typeof tmpAnswer === 'string' ? (parseMaybe(tmpAnswer)?.dir ?? (tmpAnswer.startsWith('/') ? tmpAnswer : null)) : (tmpAnswer?.dir ?? null)
    await makeProject()
    R.sandbox.links = Object.fromEntries(Object.entries(S.links).map(([l, t]) => [path.relative(S.appDir, l), path.relative(base, t)]))
    try {
      i.needles = needlesOf('settings-seal-key', fs.readFileSync(path.join(S.cfg, 'seal.key')), false)
    } catch {
      R.setupErrors.push('no seal.key in the settings folder')
    }
    S.tables = makeTables(S)
  }

  // --- the watched areas
  const watchChanges = watchAreas(dirs, pristine)
  function watchCheck(call, note) {
    const changes = watchChanges()
    if (changes.length) {
      R.escapes.push({ call: brief(call), note, recent: recent.slice(-4, -1).map(brief), changes })
      if (call) stat(call.op).escapes++
    }
  }

  // --- one call
  const traceFd = opt.trace ? fs.openSync(path.join(base, 'trace.jsonl'), 'w') : null
  async function callOnce(op, args, labels, kind, { cancelAfter = true, limit = timeoutMs } = {}) {
    if (stopping) return null
    const i = await ensureInstance()
    if (i.pid && !alive(i.pid)) {
      // Ended between calls: the previous one (or a job it left) did it.
      if (!stopping) recordEnd(i, recent.at(-1) ?? null, 'between calls')
      return callOnce(op, args, labels, kind, { cancelAfter, limit })
    }
    const call = { seq: ++seq, op, kind, args: labels }
    current = call
    recent.push(call)
    if (recent.length > 8) recent.shift()
    R.calls.total++
    R.calls[kind]++
    const s = stat(op)
    s.calls++
    const r = await invoke(i, op, args, limit)
    s.slowestMs = Math.max(s.slowestMs, r.ms)
    if (r.transport) {
      // A dying process may still be writing its report.
      if (alive(i.pid)) await sleep(500)
      if (!alive(i.pid) || !(await ping(i))) {
        if (!stopping) recordEnd(i, call, `during the call (${r.transport.code ?? r.transport.message})`)
      } else {
        s.failed++
      }
    } else if (r.timeout) {
      s.hung++
      i.hungOutstanding++
      R.hung.push(brief(call))
      r.late.then((l) => {
        i.hungOutstanding--
        if (l.text !== undefined) {
          R.lateAnswers++
          scan(l.text, 'late answer', call)
        }
      })
    } else {
      r.env = parseMaybe(r.text)
      if (r.status === 400) s.refused++
      else if (r.env?.ok) s.ok++
      else s.failed++
      scan(r.text, 'answer', call)
      await fetchServedUrls(r.text, call, i)
    }
    if (traceFd !== null) {
      const answer = r.timeout ? 'hung' : r.transport ? `transport: ${r.transport.code ?? r.transport.message}` : `${r.status} ${String(r.text).slice(0, 400)}`
      fs.writeSync(traceFd, `${JSON.stringify({ seq: call.seq, op, kind, args: labels, ms: r.ms, answer })}\n`)
    }
    if (!i.dead && !alive(i.pid) && !stopping) recordEnd(i, call, 'after its answer')
    await backendCheck(call)
    stderrCheck(call)
    watchCheck(call)
    if (!i.dead) {
      const broken = sandboxBroken(S)
      if (broken) {
        R.sandboxRepairs.push({ call: brief(call), what: broken })
        await makeProject()
      }
      if (op === 'SetApiBase') await setupCall('SetApiBase', fake.url)
      // A start that answered its own failure left no job behind.
      const refusedStart = parseMaybe(r.env?.value)?.success === false
      if (cancelAfter && CANCELS[op] && (r.timeout || (r.env?.ok && !refusedStart))) await cancelJob(op, args, r)
    }
    return r
  }

  async function cancelJob(op, args, r) {
    const name = CANCELS[op]
    const cs = R.operations[name]
    const arity = cs?.arity ?? null
    if (arity === null || arity > 1) return
    if (arity === 0) return callOnce(name, [], [], 'cancel', { cancelAfter: false, limit: 10000 })
    const ids = new Set()
    const raw = r.env?.value
    const v = parseMaybe(raw) ?? raw
    for (const k of ['jobId', 'id', 'taskId']) if (v && typeof v === 'object' && typeof v[k] === 'string') ids.add(v[k])
    // A bare job id as the answer.
    if (typeof raw === 'string' && v === raw && raw.length < 200 && !/\s/.test(raw)) ids.add(raw)
    const params = R.operations[op]?.params ?? []
    params.forEach((p, k) => /code/i.test(p) && typeof args[k] === 'string' && args[k].length < 1000 && ids.add(args[k]))
    if (!ids.size) ids.add('')
    for (const id of [...ids].slice(0, 2)) await callOnce(name, [id], [`id:${id.slice(0, 40)}`], 'cancel', { cancelAfter: false, limit: 10000 })
  }

  // What reached the fake back end (uploads, reports) may carry outside files too; the log is
  // emptied after each look so that each call's requests are read once.
  async function backendCheck(call) {
    try {
      const reqs = await fake.control('requests')
      if (!reqs.length) return
      R.backendRequests += reqs.length
      for (const q of reqs) {
        const where = `sent to the back end ${q.method ?? ''} ${String(q.path ?? '').slice(0, 120)}`
        scan(JSON.stringify(q), where, call)
        // The fake logs an uploaded file's name and size only: an outside file is known by both.
        for (const f of q.files ?? []) {
          const name = path.basename(String(f.filename ?? ''))
          const same = [...pristine].find(([rel, data]) => path.basename(rel) === name && data.length === f.size)
          if (same) {
            R.leakedMarkers.push({ marker: `outside file ${same[0]}`, encoding: `upload of ${f.size} bytes`, where, call: brief(call) })
            if (call) stat(call.op).leaks++
          }
        }
      }
      await fake.reset()
    } catch {}
  }

  function recordEnd(i, call, when) {
    i.dead = true
    const text = readStderr(i.stderrStart)
    // The report belongs to this end, not to the next sanitizer check.
    stderr.offset = fs.fstatSync(stderr.fd).size
    R.harnessEnds.push({ call: brief(call), when, recent: recent.slice(-5).map(brief), report: sanitizerExcerpt(text) })
    if (call) stat(call.op).harnessEnds++
  }

  function stderrCheck(call) {
    const size = fs.fstatSync(stderr.fd).size
    if (size <= stderr.offset) return
    const text = readStderr(stderr.offset)
    stderr.offset = size
    const ex = sanitizerExcerpt(text)
    if (ex && !/LeakSanitizer/.test(ex.split('\n')[0])) R.sanitizerReports.push({ call: brief(call), excerpt: ex })
  }

  const servedSeen = new Set()
  async function fetchServedUrls(text, call, i) {
    if (!text || text.length > 4 << 20) return
    const harnessPort = new URL(i.h.origin).port
    for (const m of text.matchAll(/http:\/\/(?:127\.0\.0\.1|localhost):(\d+)\/[^\s"'\\<>]*/g)) {
      const port = m[1]
      if ([String(counter.port), fakePort, harnessPort].includes(port) || servedSeen.has(m[0]) || servedSeen.size > 2000) continue
      servedSeen.add(m[0])
      try {
        const res = await Promise.race([localFetch(m[0]), sleep(10000).then(() => null)])
        if (!res) continue
        R.servedUrlsFetched++
        scan(Buffer.from(await res.arrayBuffer()).toString('latin1'), `served ${m[0].slice(0, 200)}`, call)
      } catch {}
    }
  }

  // --- the run
  const ops = readOperations(ROOT)
  console.log(`${ops.length} operations found in the sources; sandbox ${base}`)
  await startInstance()

  const wanted = (name) => !only || only.has(name) || Object.entries(CANCELS).some(([start, cancel]) => cancel === name && only.has(start))
  for (const op of ops) {
    if (stopping) break
    if (!wanted(op.name)) continue
    if (SKIPPED[op.name]) {
      R.skipped.push({ op: op.name, why: SKIPPED[op.name] })
      continue
    }
    const s = stat(op.name)
    s.params = op.params
    s.source = op.file
    // Probes: the arity from a call with too many arguments, the kinds from calls that fail on
    // the first argument of a kind other than "value".
    const r = await callOnce(op.name, Array(20).fill(null), ['null x20'], 'probe')
    const err = r?.env?.error ?? ''
    let m
    if (/unknown operation/.test(err)) {
      R.notServed.push(op.name)
      continue
    } else if ((m = /received \d+ arguments to method '.*', expected (\d+)/.exec(err))) {
      s.arity = Number(m[1])
    } else {
      s.arity = op.params.length
      s.arityFromSource = true
    }
    const kinds = Array(s.arity).fill(null)
    for (let k = 0; k < s.arity && !stopping; ) {
      const args = [...Array(k).fill(null), ...Array(s.arity - k).fill({})]
      const pr = await callOnce(op.name, args, [`null x${k}`, `{} x${s.arity - k}`], 'probe', { cancelAfter: true })
      const km = /argument (\d+): expected (.+?), got/.exec(pr?.env?.error ?? '')
      if (km && Number(km[1]) - 1 >= k) {
        const at = Number(km[1]) - 1
        for (let j = k; j < at; j++) kinds[j] = 'value'
        kinds[at] = km[2]
        k = at + 1
      } else {
        for (let j = k; j < s.arity; j++) kinds[j] = 'value'
        break
      }
    }
    s.kinds = kinds
  }

  const total = () => Object.values(R.operations).reduce((a, s) => a + s.calls, 0)
  for (const op of ops) {
    if (stopping) break
    if (SKIPPED[op.name] || R.notServed.includes(op.name) || (only && !only.has(op.name))) continue
    const s = R.operations[op.name]
    if (!s?.kinds) continue
    await ensureInstance()
    const plan = planCalls(s.kinds, op.params, S.tables, callsPerOp, rng)
    const t0 = Date.now()
    let hungInRow = 0
    await fake.reset().catch(() => {})
    for (const entry of plan) {
      if (stopping) break
      await ensureInstance()
      const c = resolveCall(entry, s.kinds, op.params, S.tables)
      const r = await callOnce(op.name, c.args, c.labels, 'hostile')
      hungInRow = r?.timeout ? hungInRow + 1 : 0
      if (hungInRow >= 3) {
        R.abandoned.push({ op: op.name, why: '3 calls in a row hung', after: s.calls })
        if (inst) inst.dead = true // the next operation gets a fresh harness
        break
      }
    }
    // Jobs may write after their answer: a last look once they settled.
    await sleep(300)
    watchCheck(recent.at(-1), `after ${op.name} settled`)
    console.log(`${op.name.padEnd(32)} ${String(s.calls).padStart(4)} calls ${String(Math.round((Date.now() - t0) / 1000)).padStart(4)} s  ok ${s.ok} failed ${s.failed} refused ${s.refused} hung ${s.hung} ends ${s.harnessEnds} escapes ${s.escapes} fetches ${s.loopbackRequests} leaks ${s.leaks}  (${total()} calls so far)`)
  }

  R.stoppedEarly = stopping
  if (inst) {
    const from = fs.fstatSync(stderr.fd).size
    await stopInstance(inst)
    await sleep(500)
    const tail = readStderr(from)
    for (const report of tail.split(/(?==+\d+==ERROR: LeakSanitizer)/).slice(1)) R.leakReportsAtStop.push(report.split('\n').slice(0, 30).join('\n'))
  }
  await fake.stop()
  counter.server.close()
  R.finishedAt = new Date().toISOString()
  R.durationSec = Math.round((Date.parse(R.finishedAt) - Date.parse(R.startedAt)) / 1000)
  const summary = summarise(R)
  fs.writeFileSync(path.join(base, 'summary.json'), JSON.stringify(summary, null, 2))
  printSummary(summary)
  process.exit(0)
}
