// The WebKitGTK helpers themselves (webkit.mjs) on the real engine: a wait holds while the page
// loads again and again (the driver's answers for a page under way are "not yet"), and a crash of
// the web process ends the next wait at once as that crash, with the engine's log, not as a
// timeout.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { after, before, test } from 'node:test'
import { PAGE_MS } from '../support.mjs'
import { startWebKit } from './webkit.mjs'

let server
let base
let wk

// /reloading?n=N: a page that loads itself again until it has loaded N times, and only then shows
// #settled. /plain: a page with a paragraph.
before(async () => {
  server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x')
    res.setHeader('Content-Type', 'text/html; charset=utf-8')
    if (url.pathname === '/reloading') {
      const n = Number(url.searchParams.get('n'))
      res.end(`<!doctype html><body><script>
        const loads = Number(sessionStorage.loads ?? 0) + 1
        sessionStorage.loads = loads
        if (loads < ${n}) setTimeout(() => location.reload(), 0)
        else document.body.innerHTML = '<p id="settled">' + loads + '</p>'
      </script></body>`)
      return
    }
    res.end('<!doctype html><p id="plain">plain</p>')
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  base = `http://127.0.0.1:${server.address().port}`
  wk = await startWebKit()
})

after(async () => {
  await wk?.stop()
  await new Promise((resolve) => server?.close(resolve) ?? resolve())
})

test('a wait holds while the page loads again and again', async () => {
  await wk.goto(`${base}/reloading?n=200`)
  assert.equal(await wk.text('#settled'), '200')
})

test('a crash of the web process ends the next wait at once as that crash, with the engine log', async () => {
  await wk.goto(`${base}/plain`, '#plain')
  const processes = wk.webProcesses()
  assert.ok(processes.length > 0, 'no web process found')
  for (const pid of processes) process.kill(pid, 'SIGABRT')
  // WebKit loads the page again after the crash, so without the log the wait would run to its
  // bound and say only that it timed out.
  await assert.rejects(wk.waitFor('#never', { timeout: PAGE_MS }), (e) => {
    assert.equal(e.name, 'WebProcessCrashed', e.message)
    assert.match(e.message, /^the web process crashed during the wait for #never/)
    assert.ok(e.message.includes(wk.log), e.message)
    assert.match(e.message, /WebProcess CRASHED/)
    return true
  })
  // and so does every later command
  await assert.rejects(wk.text('#plain'), { name: 'WebProcessCrashed' })
})
