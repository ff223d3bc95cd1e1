// Around the harness: calls over the bridge, its event stream, the counting loopback server, its
// process and its sanitizer reports.
import fs from 'node:fs'
import http from 'node:http'
import { localFetch } from '../e2e/support.mjs'
import { sleep } from './common.mjs'

// Calls over the bridge. The body is written here rather than through support.mjs's call(), so
// that integers beyond a double's range and raw JSON text reach the harness exactly.

export class Raw {
  constructor(text) {
    this.text = text
  }
}

export function encodeArgs(args) {
  const raws = []
  const text = JSON.stringify(args, (k, v) => (v instanceof Raw ? `@@RAW#${raws.push(v.text) - 1}@@` : v))
  return text.replace(/"@@RAW#(\d+)@@"/g, (_, n) => raws[Number(n)])
}

export async function invoke(i, name, args, limit) {
  const started = Date.now()
  const p = localFetch(`${i.h.origin}/__bridge/call/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': i.h.token },
    body: encodeArgs(args),
  }).then(
    async (res) => ({ status: res.status, text: await res.text() }),
    (e) => ({ transport: e }),
  )
  let timer
  const out = await Promise.race([p, new Promise((resolve) => (timer = setTimeout(() => resolve({ timeout: true }), limit)))])
  clearTimeout(timer)
  out.ms = Date.now() - started
  if (out.timeout) out.late = p
  return out
}

export async function ping(i) {
  try {
    const res = await Promise.race([
      localFetch(`${i.h.origin}/__bridge/call/GetTheme`, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': i.h.token }, body: '[]' }),
      sleep(5000).then(() => null),
    ])
    return !!res
  } catch {
    return false
  }
}

export function openEvents(h, onText) {
  const u = new URL(h.origin)
  const req = http.get({ host: '127.0.0.1', port: u.port, path: `/__bridge/events?token=${h.token}`, agent: false }, (res) => {
    res.setEncoding('utf8')
    let tail = ''
    res.on('data', (chunk) => {
      const t = tail + chunk
      onText(t)
      tail = t.slice(-256)
    })
    res.on('error', () => {})
  })
  req.on('error', () => {})
  return req
}

export function startCounter(onConnection, onRequest) {
  const server = http.createServer((req, res) => {
    onRequest(req.socket.hostileEntry ?? {}, req)
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', Connection: 'close' })
    res.end('x')
  })
  server.on('connection', (sock) => {
    sock.hostileEntry = {}
    onConnection(sock.hostileEntry)
  })
  server.on('clientError', (e, sock) => sock.destroy())
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, port: server.address().port })))
}

export function sanitizerExcerpt(text) {
  if (!text) return null
  const re = /==\d+==ERROR: (AddressSanitizer|LeakSanitizer)|AddressSanitizer:DEADLYSIGNAL|runtime error:|terminate called|Segmentation fault|Aborted|std::bad_alloc|stack-overflow/
  const m = re.exec(text)
  if (!m) return null
  const from = text.lastIndexOf('\n', m.index) + 1
  return text.slice(from).split('\n').slice(0, 40).join('\n')
}

// A harness that is missing or being relinked: wait until it is there and unchanged for 5 s.
export async function waitForStableFile(file) {
  let last = null
  for (let waited = 0; ; waited += 5000) {
    let now = null
    try {
      const st = fs.statSync(file)
      now = `${st.size}:${st.mtimeMs}`
    } catch {}
    if (now && now === last) return
    if (!now && waited % 60000 === 0) console.log(`waiting for ${file}`)
    if (waited > 3 * 3600 * 1000) throw new Error(`${file} did not appear`)
    last = now
    await sleep(5000)
  }
}

export function findPid(appDir) {
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const argv = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\u0000')
      const k = argv.indexOf('--app-dir')
      if (k > 0 && argv[k + 1] === appDir && /quimbrel-harness$/.test(argv[0])) return Number(d)
    } catch {}
  }
  return null
}

export function alive(pid) {
  if (!pid) return true
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8')
    return !/^\d+ \(.*\) [ZX]/.test(stat)
  } catch {
    return false
  }
}
