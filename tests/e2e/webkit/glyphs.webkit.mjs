// Every emoji and symbol that the page's own texts use is drawn by WebKitGTK with the page's font
// stack, not as the box of a missing glyph. The list is read from the page's sources here, so a
// symbol added later is checked too.
import assert from 'node:assert/strict'
import { readdirSync, readFileSync } from 'node:fs'
import { join, relative } from 'node:path'
import { after, before, test } from 'node:test'
import { fileURLToPath } from 'node:url'
import { startFakeBackend, startHarness } from '../support.mjs'
import { startWebKit } from './webkit.mjs'

const SRC = fileURLToPath(new URL('../../../frontend/src/', import.meta.url))

// Code points no font has: U+10FFFD is private use, U+0378 and U+2FFFD are unassigned.
const MISSING = ['\u{10FFFD}', '\u{0378}', '\u{2FFFD}']

let fake
let harness
let wk

before(async () => {
  fake = await startFakeBackend()
  harness = await startHarness({ tenant: 'T-E2E', apiBase: fake.url, imageBase: fake.url })
  wk = await startWebKit()
})

after(async () => {
  await wk?.stop()
  await harness?.stop()
  await fake?.stop()
})

function* sources(dir) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name)
    if (e.isDirectory()) yield* sources(p)
    else if (/\.(vue|ts)$/.test(e.name) && !/\.test\.ts$/.test(e.name)) yield p
  }
}

// Comments are not shown; a "//" counts as one only at a line's start or after a space, so that
// the ones inside addresses stay.
const withoutComments = (text) =>
  text
    .replace(/\/\*[\s\S]*?\*\//g, '')
    .replace(/<!--[\s\S]*?-->/g, '')
    .replace(/(^|\s)\/\/.*$/gm, '$1')

// Symbols (Unicode's S categories) and pictographs beyond ASCII, each with the emoji
// presentation selector when the text has one: { symbol: [files] }.
function pageSymbols() {
  const found = new Map()
  for (const file of sources(SRC)) {
    for (const [s] of withoutComments(readFileSync(file, 'utf8')).matchAll(/[\p{S}\p{Extended_Pictographic}]\uFE0F?/gu)) {
      if (s.codePointAt(0) < 0x80) continue
      if (!found.has(s)) found.set(s, new Set())
      found.get(s).add(relative(SRC, file))
    }
  }
  return new Map([...found].sort(([a], [b]) => a.codePointAt(0) - b.codePointAt(0)))
}

const hex = (s) => [...s].map((c) => `U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`).join(' ')

// In the page: each text drawn alone on a canvas in the body's font stack, compared pixel by
// pixel with the box WebKit draws for the first of `missing`. Answers the stack, whether all of
// `missing` draw that same box, and the texts drawn as it (or as nothing).
function undrawn(texts, missing) {
  const stack = getComputedStyle(document.body).fontFamily
  const canvas = document.createElement('canvas')
  canvas.width = 96
  canvas.height = 96
  const ctx = canvas.getContext('2d', { willReadFrequently: true })
  const draw = (t) => {
    ctx.clearRect(0, 0, canvas.width, canvas.height)
    ctx.font = `48px ${stack}`
    ctx.textBaseline = 'middle'
    ctx.fillStyle = '#000'
    ctx.fillText(t, 16, 48)
    return ctx.getImageData(0, 0, canvas.width, canvas.height).data
  }
  const box = draw(missing[0])
  const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i])
  const blank = (a) => a.every((v) => v === 0)
  const notDrawn = (t) => {
    const px = draw(t)
    return blank(px) || same(px, box)
  }
  return {
    stack,
    boxDrawn: !blank(box),
    missingCaught: missing.filter(notDrawn).length,
    undrawn: texts.filter(notDrawn),
    lettersDrawn: ['A', '中'].filter((t) => !notDrawn(t)).length,
  }
}

test('every emoji and symbol of the page is drawn in WebKitGTK, not as an empty box', async () => {
  const symbols = pageSymbols()
  // the ones the page is known to show, so that a broken extraction cannot pass empty
  for (const s of ['👤', '🛡️', '💎', '📝', '🎥', '⭐', '✓']) assert.ok(symbols.has(s), `${s} (${hex(s)}) not found in the sources`)

  await wk.goto(harness.url, '[data-app-shell]')
  await wk.waitUntil(() => document.fonts.status === 'loaded', 'the page fonts')
  const r = await wk.evaluate(undrawn, [...symbols.keys()], MISSING)

  assert.match(r.stack, /Noto Sans CJK SC/)
  // the method itself: the box is drawn, every code point without a glyph draws that same box,
  // and letters that have glyphs are told apart from it
  assert.equal(r.boxDrawn, true)
  assert.equal(r.missingCaught, MISSING.length, 'code points without a glyph are not all seen as missing')
  assert.equal(r.lettersDrawn, 2)

  const report = r.undrawn.map((s) => `${s} ${hex(s)} in ${[...symbols.get(s)].slice(0, 3).join(', ')}`)
  assert.deepEqual(report, [], `${report.length} of ${symbols.size} symbols have no glyph:\n${report.join('\n')}`)
})
