// The window's bridge script (platform/bridge_protocol.cpp), run as the window runs it at the
// start of the app's page, against a page that has put a setter and a toJSON on
// Object.prototype first: the messages carry the token, and nothing of the page sees it.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { test } from 'node:test'
import vm from 'node:vm'

const TOKEN = '0123456789abcdef0123456789abcdef'

function bridgeScript() {
  const source = readFileSync(new URL('../../platform/bridge_protocol.cpp', import.meta.url), 'utf8')
  const m = /R"JS\(([\s\S]*?)\)JS"/.exec(source)
  assert.ok(m, 'the bridge script literal')
  return m[1].replace('@TOKEN@', TOKEN)
}

test('the bridge script hands the token to nothing on Object.prototype', async () => {
  const posted = []
  const seen = []
  const context = vm.createContext({ posted, seen })
  vm.runInContext(
    `var window = globalThis
     window.top = window
     var location = { protocol: 'quimbrel:', host: 'app' }
     window.webkit = { messageHandlers: { quimbrel: { postMessage(text) { posted.push(text); return Promise.resolve('{"ok":true}') } } } }
     // what a page could do before it calls the bridge
     for (const key of ['t', 'k', 'n', 'a', 'c']) {
       Object.defineProperty(Object.prototype, key, { configurable: true, set(v) { seen.push(key + '=' + String(v)) } })
     }
     Object.defineProperty(Object.prototype, 'toJSON', { configurable: true, writable: true, value: function () { seen.push('toJSON:' + Object.getOwnPropertyNames(this).join(',')); return this } })`,
    context,
  )
  vm.runInContext(bridgeScript(), context)
  await vm.runInContext(
    `Promise.all([
       window.__quimbrelNative.call('LoadSettings', []),
       window.__quimbrelNative.emit('page-ready', [{ at: 1 }]),
       window.__quimbrelNative.win('quit'),
     ])`,
    context,
  )
  assert.equal(posted.length, 3)
  const messages = posted.map((p) => JSON.parse(p))
  assert.deepEqual(
    messages.map((m) => [m.t, m.k]),
    [
      [TOKEN, 'call'],
      [TOKEN, 'emit'],
      [TOKEN, 'win'],
    ],
  )
  assert.equal(messages[0].n, 'LoadSettings')
  assert.equal(messages[2].c, 'quit')
  // the page's own values may go through its toJSON; the message itself never does
  assert.deepEqual(seen.filter((s) => s.includes(TOKEN) || /toJSON:.*\bt\b/.test(s)), [])
  assert.deepEqual(seen.filter((s) => !s.startsWith('toJSON:')), [])
})
