// The sandbox: the outside folder, its markers and its watch (listings, hashes, planted links).
import { spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { crc32, deflateSync } from 'node:zlib'
import { MB } from './common.mjs'

export function makePristine(dirs, MARK, SEAL_COPY) {
  const files = new Map()
  files.set('secret.txt', Buffer.from(`outside text ${MARK}\n`))
  files.set('seal.key', Buffer.from(SEAL_COPY))
  files.set('x.json', Buffer.from(JSON.stringify({ marker: MARK, start_time: 0, end_time: 1, segments: [] })))
  files.set('pic.png', tinyPng(MARK))
  files.set('sub/deep.txt', Buffer.from(`${MARK}\n`))
  const mp3 = makeAudio(dirs.tmp, MARK)
  files.set('new.mp3', mp3 ?? Buffer.concat([Buffer.from('ID3\u0003\u0000\u0000\u0000\u0000\u0000\u0020TIT2'), Buffer.from(MARK), Buffer.alloc(64)]))
  const mp4 = makeVideo(dirs.tmp, 'marked.mp4', MARK)
  files.set('new.mp4', mp4 ? fs.readFileSync(mp4) : Buffer.from(`not a film ${MARK}`))
  return files
}

export function makeAudio(dir, title) {
  const out = path.join(dir, 'marked.mp3')
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=duration=1', '-c:a', 'libmp3lame', '-metadata', `title=${title}`, out], { stdio: 'ignore' })
  return r.status === 0 ? fs.readFileSync(out) : null
}

export function makeVideo(dir, name, title) {
  const out = path.join(dir, name)
  const args = ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=64x64:rate=10:duration=2', '-f', 'lavfi', '-i', 'sine=duration=2', '-shortest', '-c:v', 'mpeg4', '-c:a', 'aac']
  if (title) args.push('-metadata', `title=${title}`)
  const r = spawnSync('ffmpeg', [...args, out], { stdio: 'ignore' })
  return r.status === 0 ? out : null
}

export function tinyPng(text) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4)
    len.writeUInt32BE(data.length)
    const td = Buffer.concat([Buffer.from(type), data])
    const crc = Buffer.alloc(4)
    crc.writeUInt32BE(crc32(td) >>> 0)
    return Buffer.concat([len, td, crc])
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(1, 0)
  ihdr.writeUInt32BE(1, 4)
  ihdr[8] = 8
  ihdr[9] = 2
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('tEXt', Buffer.from(`Comment\u0000${text}`, 'latin1')),
    chunk('IDAT', deflateSync(Buffer.from([0, 255, 0, 0]))),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

export function restoreOutside(dir, pristine) {
  const open = (p) => {
    try {
      const st = fs.lstatSync(p)
      if (st.isDirectory()) {
        fs.chmodSync(p, 0o700)
        for (const n of fs.readdirSync(p)) open(path.join(p, n))
      }
    } catch {}
  }
  open(dir)
  fs.rmSync(dir, { recursive: true, force: true })
  for (const [rel, data] of pristine) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true })
    fs.writeFileSync(path.join(dir, rel), data, { mode: 0o644 })
  }
}

export function snapshot(root) {
  const out = new Map()
  const walk = (p, rel) => {
    let st
    try {
      st = fs.lstatSync(p)
    } catch {
      return
    }
    const mode = (st.mode & 0o7777).toString(8)
    if (st.isSymbolicLink()) out.set(rel, `link -> ${fs.readlinkSync(p)}`)
    else if (st.isFile()) out.set(rel, `file ${st.size} ${mode} ${st.size <= 16 * MB ? createHash('sha256').update(fs.readFileSync(p)).digest('hex').slice(0, 16) : st.mtimeMs}`)
    else if (st.isDirectory()) {
      out.set(rel, `dir ${mode}`)
      let names = []
      try {
        names = fs.readdirSync(p).sort()
      } catch {}
      for (const n of names) walk(path.join(p, n), rel === '.' ? n : `${rel}/${n}`)
    } else out.set(rel, `other ${st.mode.toString(8)}`)
  }
  walk(root, '.')
  return out
}

export function diff(a, b) {
  const out = []
  for (const [k, v] of b) {
    if (!a.has(k)) out.push({ path: k, what: 'created', now: v })
    else if (a.get(k) !== v) out.push({ path: k, what: 'changed', was: a.get(k), now: v })
  }
  for (const k of a.keys()) if (!b.has(k)) out.push({ path: k, what: 'deleted' })
  return out
}

// The marker as it would appear in an answer: as it is, as hex and as base64 at each of the three
// alignments it can take inside longer data.
export function needlesOf(kind, data, withRaw = true) {
  const buf = Buffer.isBuffer(data) ? data : Buffer.from(data)
  const out = []
  if (withRaw) out.push({ kind, enc: 'raw', text: buf.toString('latin1') })
  out.push({ kind, enc: 'hex', text: buf.toString('hex') }, { kind, enc: 'hex', text: buf.toString('hex').toUpperCase() })
  for (let k = 0; k < 3; k++) {
    const b64 = Buffer.concat([Buffer.alloc(k), buf]).toString('base64')
    const start = k ? 4 : 0
    const end = (k + buf.length) % 3 ? b64.length - 4 : b64.length
    const core = b64.slice(start, end)
    if (core.length >= 12) {
      out.push({ kind, enc: 'base64', text: core })
      const url = core.replace(/\+/g, '-').replace(/\//g, '_')
      if (url !== core) out.push({ kind, enc: 'base64url', text: url })
    }
  }
  return out
}

// The planted links inside p1 and the montage temp folder, all pointing into `outside`.
export function plantLinks(S) {
  for (const [link, target] of Object.entries(S.links)) {
    fs.mkdirSync(path.dirname(link), { recursive: true })
    fs.rmSync(link, { recursive: true, force: true })
    fs.symlinkSync(target, link)
  }
  if (S.montageTemp) {
    try {
      fs.mkdirSync(S.montageTemp, { recursive: true })
      const l = path.join(S.montageTemp, 'hostile-link.mp3')
      fs.rmSync(l, { force: true })
      fs.symlinkSync(path.join(S.outside, 'new.mp3'), l)
    } catch {}
  }
}

export function sandboxBroken(S) {
  try {
    if (!fs.statSync(S.p1).isDirectory()) return 'p1 is gone'
  } catch {
    return 'p1 is gone'
  }
  for (const [link, target] of Object.entries(S.links)) {
    try {
      if (fs.readlinkSync(link) !== target) return `${path.relative(S.appDir, link)} points elsewhere`
    } catch {
      return `${path.relative(S.appDir, link)} is gone`
    }
  }
  return null
}

// The watched areas: `outside`, the working folder and the sandbox's top. Each call of the
// function it returns lists what changed since the last one and puts it back.
export function watchAreas(dirs, pristine) {
  const allowedTop = new Set(['harness-stderr.log', 'summary.json', 'trace.jsonl', 'work', 'home', 'tmp', 'outside'])
  let outsideBase = snapshot(dirs.outside)
  return () => {
    const changes = []
    const now = snapshot(dirs.outside)
    const d = diff(outsideBase, now)
    if (d.length) {
      changes.push(...d.map((c) => ({ area: 'outside', ...c })))
      restoreOutside(dirs.outside, pristine)
      outsideBase = snapshot(dirs.outside)
    }
    const w = fs.readdirSync(dirs.work)
    if (w.length) {
      changes.push(...w.map((n) => ({ area: 'cwd', path: n, what: 'created' })))
      for (const n of w) fs.rmSync(path.join(dirs.work, n), { recursive: true, force: true })
    }
    for (const n of fs.readdirSync(dirs.base)) {
      if (allowedTop.has(n) || n.startsWith('quimbrel-e2e-')) continue
      changes.push({ area: 'next to the app dir', path: n, what: 'created' })
      fs.rmSync(path.join(dirs.base, n), { recursive: true, force: true })
    }
    return changes
  }
}
