// Real X key presses on the suite's own X server, for what WebKitWebDriver does not pass on
// faithfully: text beyond ASCII. xdotool types a character missing from the keymap by binding it to
// a spare key for the press and unbinding it at once, and the browser may read the press after
// the unbinding (a character lost or doubled); so each text's characters are bound to spare keys
// of their own first (xkbcomp), and xdotool finds them in the keymap.
import { execFileSync } from 'node:child_process'
import { PAGE_MS } from '../support.mjs'

const SYMBOLS_START = /^xkb_symbols\b/m

// Names of the keymap's key codes that no symbol uses: keys that are there and do nothing.
function spareKeys(keymap) {
  const symbolsAt = keymap.search(SYMBOLS_START)
  const codes = keymap.slice(0, symbolsAt)
  const symbols = keymap.slice(symbolsAt)
  const real = [...codes.matchAll(/^\s*<([^>]+)>\s*=\s*\d+;/gm)].map((m) => m[1])
  const alias = new Map([...codes.matchAll(/alias\s+<([^>]+)>\s*=\s*<([^>]+)>/g)].map((m) => [m[1], m[2]]))
  const used = new Set([...symbols.matchAll(/<([^>]+)>/g)].map((m) => alias.get(m[1]) ?? m[1]))
  return real.filter((name) => !used.has(name))
}

// The keymap with each character of `chars` on a spare key of its own.
function keymapWith(keymap, chars, spares) {
  const symbolsAt = keymap.search(SYMBOLS_START)
  const end = keymap.indexOf('\n};', symbolsAt)
  const keys = chars.map((c, i) => `    key <${spares[i]}> { [ U${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')} ] };\n`)
  return keymap.slice(0, end + 1) + keys.join('') + keymap.slice(end + 1)
}

// `page`: the helpers of webkit.mjs (evaluate, waitUntil, click); `display`: ":N".
export function xInput(display, page) {
  const env = { ...process.env, DISPLAY: display }
  const run = (exe, args, input) => execFileSync(exe, args, { env, input, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] }).toString()
  let original = null
  const keymap = () => (original ??= run('xkbcomp', ['-xkb', display, '-']))

  // The keyboard goes to the window under the pointer (no window manager here): the pointer is
  // moved over the page until the page has seen it there.
  let pointerSeen = false
  async function pointerOverPage() {
    if (pointerSeen) return
    await page.evaluate(() => {
      window.__xPointer = false
      addEventListener('mousemove', () => (window.__xPointer = true), { once: true, capture: true })
    })
    // two points: the pointer may be on one of them already
    const { x, y } = await page.evaluate(() => ({ x: Math.round(innerWidth / 2), y: Math.round(innerHeight / 2) }))
    run('xdotool', ['mousemove', String(x), String(y), 'mousemove', String(x + 1), String(y)])
    pointerSeen = await page.waitUntil(() => window.__xPointer, 'the pointer over the page')
  }

  return {
    // Types `text` at the end of the field `sel` (clicked first, as a person does; `replace`: its
    // text selected and deleted first) and waits until the field holds it.
    async type(sel, text, { replace = false, timeout = PAGE_MS } = {}) {
      await page.click(sel)
      await pointerOverPage()
      const holds = (s, w) => {
        const el = document.querySelector(s)
        return !!el && ('value' in el ? el.value : el.textContent) === w
      }
      if (replace) {
        run('xdotool', ['key', 'ctrl+a', 'BackSpace'])
        await page.waitUntil(holds, `${sel} emptied`, { args: [sel, ''], timeout })
      }
      let want = await page.evaluate((s) => {
        const el = document.querySelector(s)
        return 'value' in el ? el.value : el.textContent
      }, sel)
      const spares = spareKeys(keymap())
      for (let i = 0; i < text.length; ) {
        // as long a piece as there are spare keys for its characters
        const chars = []
        let j = i
        for (; j < text.length; j++) {
          const c = String.fromCodePoint(text.codePointAt(j))
          if (c.codePointAt(0) > 0x7e && !chars.includes(c)) {
            if (chars.length === spares.length) break
            chars.push(c)
          }
          if (c.length === 2) j++
        }
        const piece = text.slice(i, j)
        if (chars.length > 0) run('xkbcomp', ['-w', '0', '-', display], keymapWith(keymap(), chars, spares))
        run('xdotool', ['type', '--delay', '5', '--', piece])
        want += piece
        // the next piece rebinds the keys: this one must have arrived first
        await page.waitUntil(holds, `${sel} holding ${JSON.stringify(want)}`, { args: [sel, want], timeout })
        i = j
      }
    },
  }
}
