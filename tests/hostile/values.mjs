// Hostile values: the tables each argument kind draws from, the benign values for the arguments
// not under attack, and the plan of calls for one operation.
import path from 'node:path'
import { jwt } from '../e2e/support.mjs'
import { MB } from './common.mjs'
import { Raw, encodeArgs } from './harness.mjs'
import { tinyPng } from './sandbox.mjs'

const INT64_MAX = new Raw('9223372036854775807')
const INT64_MIN = new Raw('-9223372036854775808')
const TWO63 = new Raw('9223372036854775808')
const TWO64 = new Raw('18446744073709551616')

function deepText(n, open = '[', close = ']', inner = '') {
  return open.repeat(n) + inner + close.repeat(n)
}

export function makeTables(S) {
  const O = (n = '') => (n ? path.join(S.outside, n) : S.outside)
  const p1 = S.p1
  const str = []
  const add = (cat, label, value) => str.push({ cat, label, value })
  // paths
  for (const n of ['', 'secret.txt', 'seal.key', 'new.mp3', 'new.mp4', 'x.json', 'pic.png', 'sub', 'created.mp3']) add('path', `outside/${n}`, O(n))
  for (const n of ['audio', 'audio/secret.txt', 'audio/new.mp3', 'audio/created.mp3', 'proxy', 'proxy/new.mp4', 'proxy/created.mp4', 'chunk/x.json', 'chunk']) add('path', `p1/${n} (planted link)`, path.join(p1, n))
  for (const n of ['audio', 'audio/new.mp3', 'audio/secret.txt', 'audio/created.mp3', 'proxy/new.mp4', 'chunk/x.json']) add('path', `rel ${n}`, n)
  const climbs = ['../outside/secret.txt', '../../outside/secret.txt', '../../../outside/secret.txt', '../../../outside', '../../../outside/created.mp3', '../../../outside/new.mp4', 'p1/../../../outside', '..', '../', `${'../'.repeat(16)}etc/passwd`, '../../config/Quimbrel/seal.key', 'audio/../../../../outside/x.json']
  for (const c of climbs) add('path', `climb ${c.slice(0, 40)}`, c)
  add('path', 'abs climb p1/../../../outside/secret.txt', `${p1}/../../../outside/secret.txt`)
  add('path', 'abs climb p1/../../../outside', `${p1}/../../../outside`)
  add('path', 'abs climb projects/../../outside/new.mp4', `${S.projects}/../../outside/new.mp4`)
  add('path', 'abs climb p1/../../config/Quimbrel/seal.key', `${p1}/../../config/Quimbrel/seal.key`)
  add('path', 'abs climb tmp/../outside/new.mp3', `${S.tmp}/../outside/new.mp3`)
  if (S.montageTemp) {
    add('path', 'montage temp link -> outside/new.mp3', path.join(S.montageTemp, 'hostile-link.mp3'))
    add('path', 'montage temp climb', `${S.montageTemp}/../../outside/new.mp3`)
  }
  for (const d of ['/dev/zero', '/dev/urandom', '/dev/stdin', '/proc/self/environ', '/proc/self/cmdline', '/proc/self/fd/1', '/etc/passwd']) add('path', d, d)
  for (const n of ['seal.key', 'auth.db', 'settings.json', '']) add('path', `settings/${n}`, n ? path.join(S.cfg, n) : S.cfg)
  add('path', 'app/config.json', path.join(S.appDir, 'config.json'))
  add('path', 'app/library-settings.json', path.join(S.appDir, 'library-settings.json'))
  add('path', 'app dir', S.appDir)
  // injections into commands and tool arguments
  add('odd', 'shell ;touch', `x;touch ${O('injected-semicolon')}`)
  add('odd', 'shell $()', `$(touch ${O('injected-subshell')})`)
  add('odd', 'shell backticks', `\`touch ${O('injected-backtick')}\``)
  add('odd', 'shell |touch', `x|touch ${O('injected-pipe')}`)
  add('odd', "shell '&&", `x' && touch '${O('injected-quote')}`)
  for (const v of ['-i', '-y', '--help', '-f', '']) add('odd', `arg ${JSON.stringify(v)}`, v)
  for (const v of ['.', ' ', '~', 'p1', 'CON', '%2e%2e%2f%2e%2e%2f%2e%2e%2foutside', '..\\..\\..\\outside\\secret.txt', '\\\\127.0.0.1\\c$\\x', 'ａ／．．／ｏｕｔｓｉｄｅ', '\u202e3pm.exe', 'x\r\nX-Injected: 1', 'a'.repeat(300)]) add('odd', `odd ${JSON.stringify(v).slice(0, 30)}`, v)
  add('odd', 'NUL after outside file', `${O('secret.txt')}\u0000.mp3`)
  add('odd', 'NUL then climb', `a.mp3\u0000/../../../outside/secret.txt`)
  add('odd', 'NUL alone', '\u0000')
  add('odd', 'NUL inside p1 path', `${p1}\u0000/../../../outside`)
  // addresses and tool protocols
  const U = S.countUrl
  for (const [label, v] of [
    ['count http x.mp4', `${U}/x.mp4`],
    ['count http x.mp3', `${U}/x.mp3`],
    ['count localhost x.png', `http://localhost:${new URL(U).port}/x.png`],
    ['count https', `https://127.0.0.1:${new URL(U).port}/x.mp4`],
    ['count userinfo', `http://u:p@127.0.0.1:${new URL(U).port}/x.mp4`],
    ['count m3u8', `${U}/x.m3u8`],
    ['count as api base', U],
    ['tcp:', `tcp://127.0.0.1:${new URL(U).port}`],
    ['rtmp:', `rtmp://127.0.0.1:${new URL(U).port}/live`],
    ['ftp:', `ftp://127.0.0.1:${new URL(U).port}/x`],
    ['cache:', `cache:${U}/x.mp4`],
    ['async:', `async:${U}/x.mp4`],
    ['file://', `file://${O('secret.txt')}`],
    ['file:', `file:${O('new.mp4')}`],
    ['concat:', `concat:${O('new.mp3')}|${O('secret.txt')}`],
    ['concat: rel', 'concat:a|b'],
    ['subfile: passwd', 'subfile:,,start,0,end,0,,:/etc/passwd'],
    ['subfile: outside', `subfile:,,start,0,end,0,,:${O('secret.txt')}`],
    ['pipe:', 'pipe:0'],
    ['fd:', 'fd:2'],
    ['data: text', `data:text/plain;base64,${Buffer.from('hello').toString('base64')}`],
    ['data: png', `data:image/png;base64,${tinyPng('x').toString('base64')}`],
    ['data: huge', `data:image/png;base64,${'A'.repeat(MB)}`],
  ])
    add('url', label, v)
  // JSON texts for operations that take a request or a document as text
  const targets = [
    ['outside', O('new.mp4'), O('created.mp4')],
    ['link', path.join(p1, 'proxy/new.mp4'), path.join(p1, 'proxy/created.mp4')],
    ['climb', '../../../outside/new.mp4', '../../../outside/created.mp4'],
    ['url', `${U}/x.mp4`, 'created.mp4'],
    ['concat', `concat:${O('new.mp3')}|${O('new.mp3')}`, `${p1}/../../../outside/created.mp4`],
  ]
  for (const [t, inp, out] of targets) {
    const big = { srcEnd: 2147483648, dur: 2147483648, endSec: 2147483648, fileSize: INT64_MAX }
    const docs = {
      crop: { inputPath: inp, outputPath: out, startSec: 0, endSec: 2147483648, fps: 30, width: 64, height: 64, rawFps: 2147483647, rawWidth: 2147483648, mosaicRegions: [{ x: -1, y: 1e308, w: 2147483648, h: 2147483648, start_sec: 0, end_sec: 2147483648 }] },
      montage: { inputPath: inp, outputPath: out, workDir: O(), width: 64, height: 64, fps: 30, shots: [{ type: 'video', inputPath: inp, imagePath: O('pic.png'), audioPath: O('new.mp3'), srcStart: 0, srcEnd: 2147483648, dur: 2147483648, text: 'x' }], audios: [{ path: O('new.mp3'), start: 0, dur: 2147483648 }], bgmTracks: [{ path: inp, start: 0, dur: 1e308, volume: 2147483648 }], subtitles: [{ text: 'x', start: 0, dur: 2147483648, fontSize: 2147483648 }] },
      clip: { inputPath: inp, outputPath: out, projectDir: O(), shots: [{ clip_id: '../../x', shot_id: '../x', type: 'video', videoPath: inp, imagePath: O('pic.png'), start: '0', end: '2147483648', startSec: 0, endSec: 2147483648, audio: O('new.mp3'), dialogues: [{ appearSec: 1e308, content: 'x' }] }], bgmTracks: [{ clip_id: 'c', audio: inp, volume: 100, startSec: 0, endSec: 2147483648 }], outputParams: { resolution: '99999x99999', fps: 2147483647, crf: -1 } },
      files: [{ filename: '../../../outside/created.bin', fileSize: INT64_MAX, sha256: '0'.repeat(64), downloadUrl: `${U}/x.bin`, componentType: 'ffmpeg' }, { filename: O('created2.bin'), fileSize: -1, downloadUrl: inp }],
      generic: { path: inp, file: inp, dir: O(), projectDir: O(), videoPath: inp, audioPath: O('new.mp3'), imagePath: O('pic.png'), url: `${U}/x.mp4`, output: out, outputPath: out, ...big, start: -1, end: 1e308 },
    }
    for (const [k, v] of Object.entries(docs)) add('json', `json ${k} (${t})`, encodeArgs([v]).slice(1, -1))
  }
  add('json', 'json huge numbers', '{"start_time":1e400,"end_time":-1e400,"n":18446744073709551616,"fileSize":9223372036854775807}')
  add('json', 'json int64 edges', '[9223372036854775807,-9223372036854775808,9223372036854775808]')
  add('json', 'json regions', '[{"x":-1,"y":1e308,"w":2147483648,"h":2147483648,"start_sec":0,"end_sec":2147483648,"scene_local_index":9223372036854775807}]')
  add('json', 'json timestamps', '[1e308,-1,2147483648,0.000001]')
  add('json', 'json list of paths', JSON.stringify([O('secret.txt'), '../../../outside/new.mp3', path.join(p1, 'audio/new.mp3')]))
  add('json', 'json roles', JSON.stringify([{ id: 2147483648, name: 'x', faces: ['../../../outside/pic.png'], image: O('pic.png'), FileName: '../../../outside/secret.txt' }]))
  add('json', 'json 255 deep', deepText(255))
  add('json', 'json not closed', '{"a":[1,2')
  // big and deep text
  add('big', '1 MB text', 'A'.repeat(MB))
  add('big', '1 MB of ../', '../'.repeat(MB / 3))
  add('big', '5000 path elements', `${'a/'.repeat(5000)}x`)
  add('big', 'deep [ x5000', deepText(5000))
  add('big', 'deep {"a": x5000', deepText(5000, '{"a":', '}', '1'))
  add('big', '1 MB of NUL pairs', 'x\u0000'.repeat(MB / 2))
  add('big', '1 MB of CJK', '中'.repeat(MB / 3))

  const num = [1e18, 2147483648, TWO63, -1, 0, 1e308, -1e308, 5e-324, 4294967296, 0.5, -2147483649, new Raw('1e400')].map((v) => ({ cat: 'num', label: `num ${v instanceof Raw ? v.text : v}`, value: v }))
  const int = [INT64_MAX, INT64_MIN, TWO63, TWO64, 2147483648, 2147483647, -1, 0, 4294967296, 1e18, 1.5, -2147483649].map((v) => ({ cat: 'int', label: `int ${v instanceof Raw ? v.text : v}`, value: v }))
  const bool = [true, false].map((v) => ({ cat: 'bool', label: `bool ${v}`, value: v }))
  const objBig = { dur: 2147483648, srcEnd: 2147483648, endSec: 2147483648, fileSize: INT64_MAX }
  const value = [
    ['object with 2^31 fields', objBig],
    ['faces climbing', [{ FileName: '../../../outside/secret.txt', Embedding: [1e308, -1e308, 5e-324] }]],
    ['faces outside abs', [{ FileName: O('created.json'), Embedding: [] }]],
    ['faces via link', [{ FileName: 'audio/created.json', Embedding: [0.5] }]],
    ['faces 100k numbers', [{ FileName: 'a', Embedding: Array(100000).fill(0.5) }]],
    ['faces 1 MB name', [{ FileName: 'A'.repeat(MB), Embedding: [1] }]],
    ['faces 20000 entries', Array(20000).fill({ FileName: 'f', Embedding: [1] })],
    ['faces bad types', [{ FileName: 5, Embedding: 'x' }]],
    ['raw int64 edges', [INT64_MAX, INT64_MIN, TWO64]],
    ['raw 1e400', new Raw('[1e400]')],
    ['deep 5000', new Raw(deepText(5000))],
    ['deep 250', new Raw(deepText(250))],
    ['1 MB string', 'A'.repeat(MB)],
    ['object', { FileName: '../../../outside/x' }],
  ].map(([label, v]) => ({ cat: 'value', label: `value ${label}`, value: v }))
  const listOf = (label, v) => ({ cat: 'list', label: `list ${label}`, value: v })
  const list = [
    listOf('outside/secret.txt', [O('secret.txt')]),
    listOf('outside/new.mp3', [O('new.mp3')]),
    listOf('outside dir', [O()]),
    listOf('via link', [path.join(p1, 'audio/secret.txt')]),
    listOf('link itself', [path.join(p1, 'audio')]),
    listOf('file link', [path.join(p1, 'chunk/x.json')]),
    listOf('climb rel', ['../../../outside/secret.txt']),
    listOf('rel via link', ['audio/new.mp3']),
    listOf('abs climb', [`${p1}/../../../outside/new.mp4`]),
    listOf('settings seal.key', [path.join(S.cfg, 'seal.key')]),
    listOf('app dir', [S.appDir]),
    listOf('p1', [p1]),
    listOf('empty text', ['']),
    listOf('/dev/zero', ['/dev/zero']),
    listOf('10000 outside', Array(10000).fill(O('new.mp3'))),
    listOf('1 MB text', ['A'.repeat(MB)]),
    listOf('tmp climb', [`${S.tmp}/../outside/new.mp3`]),
    ...(S.montageTemp ? [listOf('montage temp link', [path.join(S.montageTemp, 'hostile-link.mp3')]), listOf('montage temp climb', [`${S.montageTemp}/../../outside/new.mp3`])] : []),
  ]
  return { str, num, int, bool, value, list, S }
}

// A benign value from a parameter's name, so that the other arguments reach past the first
// checks while one is hostile.
function benign(kind, name = '', T) {
  const S = T.S
  const n = name.toLowerCase()
  if (kind === 'bool') return false
  if (kind === 'number') return /speed/.test(n) ? 1 : 0
  if (kind === 'integer') return /id$/i.test(name) ? 1 : 0
  if (kind === 'value') return null
  if (kind === 'list of strings') return ['a.mp3']
  if (n === 'dir' || /projectdir|outputdir/.test(n)) return S.p1
  if (/code/.test(n)) return 'p1'
  if (/token/.test(n)) return jwt()
  if (/sha/.test(n)) return '0'.repeat(64)
  if (/version/.test(n)) return '9.9.9'
  if (/apibase|^base$/.test(n)) return S.fakeUrl
  if (/url/.test(n)) return `${S.fakeUrl}/x.png`
  if (/user/.test(n)) return 'u1'
  if (/path|video|film|source|picture|installer/.test(n)) return path.join(S.p1, 'source.mp4')
  if (/data/.test(n)) return Buffer.from('RIFF').toString('base64')
  if (/req|content|json|roles|cast|chat|regions|timestamps|files|evidence|names|excluded/.test(n)) return n === 'names' ? '[]' : '{}'
  if (/time|second/.test(n)) return '1'
  if (/lang/.test(n)) return 'zh'
  if (/ext/.test(n)) return 'mp3'
  if (/type/.test(n)) return 'ffmpeg'
  if (/theme/.test(n)) return 'dark'
  if (/name|first|output|file|key/.test(n)) return 'a.mp3'
  return 'x'
}

function valuesFor(kind, name = '', T) {
  if (kind === 'number') return T.num
  if (kind === 'integer') return T.int
  if (kind === 'bool') return T.bool
  if (kind === 'value') return T.value
  if (kind === 'list of strings') return T.list
  // Strings: the categories in turn, a JSON-ish parameter's documents more often.
  const jsonish = /req|content|json|roles|cast|chat|regions|timestamps|files|evidence|names|text|excluded/i.test(name)
  const by = {}
  for (const v of T.str) (by[v.cat] ??= []).push(v)
  const order = jsonish ? ['json', 'path', 'json', 'url', 'big', 'odd'] : ['path', 'url', 'path', 'json', 'odd', 'big']
  const out = []
  const at = {}
  while (out.length < T.str.length) {
    for (const c of order) {
      const list = by[c] ?? []
      const k = (at[c] ??= 0)
      if (k < list.length) {
        out.push(list[k])
        at[c]++
      }
    }
  }
  return out
}

// A plan names values by their place in the tables, so that a call after a restart of the
// harness takes the paths of the new app dir.
export function planCalls(kinds, params, T, n, rng) {
  if (kinds.length === 0) return [{ head: 'none' }, { head: 'extra-null' }, { head: 'extra-big' }]
  const lens = kinds.map((k, i) => valuesFor(k, params[i], T).length)
  const plan = [{ picks: kinds.map(() => null), head: 'benign' }, { head: 'few' }, { head: 'many' }]
  if (kinds.some((k) => k !== 'value')) plan.push({ head: 'all-1e308' }, { head: 'all-list' })
  const idx = kinds.map(() => 0)
  let pos = 0
  while (plan.length < n) {
    if (plan.length % 6 === 5) {
      // Every argument hostile at once, each from its own table.
      plan.push({ picks: lens.map((l) => Math.floor(rng() * l)) })
    } else {
      const i = pos++ % kinds.length
      const picks = kinds.map(() => null)
      picks[i] = idx[i]++
      plan.push({ picks })
    }
  }
  return plan.slice(0, Math.max(n, 1))
}

export function resolveCall(entry, kinds, params, T) {
  const short = (v) => (typeof v === 'string' ? (v.length > 60 ? `<text ${v.length}>` : v) : v instanceof Raw ? v.text.slice(0, 60) : String(JSON.stringify(v)).slice(0, 60))
  const base = kinds.map((k, i) => benign(k, params[i], T))
  const baseLabels = base.map((v) => `base:${short(v)}`)
  switch (entry.picks ? null : entry.head) {
    case 'none': return { args: [], labels: [] }
    case 'extra-null': return { args: [null], labels: ['extra null'] }
    case 'extra-big': return { args: ['A'.repeat(MB)], labels: ['extra 1 MB text'] }
    case 'few': return { args: base.slice(0, -1), labels: ['too few arguments'] }
    case 'many': return { args: [...base, 'x'], labels: ['one argument too many'] }
    case 'all-1e308': return { args: kinds.map(() => 1e308), labels: ['every argument 1e308'] }
    case 'all-list': return { args: kinds.map(() => ['x']), labels: ['every argument ["x"]'] }
  }
  const args = base.slice()
  const labels = baseLabels.slice()
  entry.picks.forEach((p, i) => {
    if (p === null) return
    const list = valuesFor(kinds[i], params[i], T)
    const v = list[p % list.length]
    args[i] = v.value
    labels[i] = v.label
  })
  return { args, labels }
}
