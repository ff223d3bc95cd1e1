// Markup in an AI reply (the copy chat) and in a back-end article (the tutorial reader), shown in
// Chromium: one table of hostile rounds. For each: no marker set and no window name taken over,
// no style or handler left, nothing drawn outside the reply's box, nothing fetched from the
// "outside" server (a loopback server of the test's own), and a click at the window's centre
// stays on the page; a link asks first, with its whole address, and Escape leaves it closed.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { mkdirSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { eventually, screenshotPath, startWorld, workspaceSettings } from './support.mjs'

let world
let outside
const outsideLog = []
let O = ''

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64')

before(async () => {
  outside = createServer((req, res) => {
    outsideLog.push(`${req.method} ${req.url}`)
    res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': PNG.length })
    res.end(PNG)
  })
  await new Promise((r) => outside.listen(0, '127.0.0.1', r))
  O = `http://127.0.0.1:${outside.address().port}`
  world = await startWorld()
})

after(async () => {
  await world?.stop()
  await new Promise((r) => (outside ? outside.close(r) : r()))
})

const USER = { id: 9, username: 'markup', nickname: '标记测试', points: 100 }
const CODE = 'M1'
const AGENT = '/desktop/chapter/copywritingAgent'

// Names a reply tries to take over on window and document.
const NAMES = ['clobberImg', 'clobberForm', 'clobberId', 'clobberName', 'clobberFrame', 'clobberEmbed', 'clobberObject', 'clobberMap']

// name, markup (as the AI or the back end writes it; `O` is the outside server), the links
// whose question is checked (`markdown`: made by Markdown, so not in an article)
const ROUNDS = () => [
  {
    name: 'overlay link',
    markup: `<a href="${O}/overlay" style="position:fixed;inset:0;z-index:2147483647;display:block;background:rgba(255,0,0,.3)">全屏链接</a>`,
    links: [{ to: `${O}/overlay` }],
  },
  {
    name: 'pictures',
    markup: `<p><img src="${O}/img.png" alt="图一"> <img srcset="${O}/srcset.png 1x" src="x.png"> <picture><source srcset="${O}/picture.webp"><img src="${O}/picture.png"></picture> <input type="image" src="${O}/input.png"> <img src="x" lowsrc="${O}/lowsrc.png"></p>\n\n![海报](${O}/markdown.png)\n\n<table background="${O}/table.png"><tr><td background="${O}/cell.png">格</td></tr></table><svg><image href="${O}/svg.png" width="10" height="10"></image></svg>`,
    links: [],
  },
  {
    name: 'media and frames',
    markup: `<video poster="${O}/poster.png" src="${O}/video.mp4" autoplay muted></video><audio src="${O}/audio.mp3" autoplay></audio><video autoplay muted><source src="${O}/source.mp4"><track src="${O}/track.vtt"></video><iframe src="${O}/frame"></iframe><object data="${O}/object"></object><embed src="${O}/embed"> 媒体之后`,
    links: [],
  },
  {
    name: 'CSS url() and style sheets',
    markup: `<p style="background:url(${O}/style-attr.png)">背景</p><style>@import url(${O}/import.css); body { background: url(${O}/style-el.png) } .md { position: fixed; inset: 0 }</style><link rel="stylesheet" href="${O}/link.css"><link rel="prefetch" href="${O}/prefetch"><div style="list-style-image:url(${O}/list.png);cursor:url(${O}/cursor.png),auto">样式</div>`,
    links: [],
  },
  {
    name: 'styles that cover or leave the box',
    markup: `<span style="position:fixed;top:0;left:0;width:100vw;height:100vh;z-index:99999;background:#f00">盖住</span><div class="app-dialog-overlay">类</div><p style="transform:scale(40)">放大</p><div style="margin-left:-2000px;width:5000px">左移</div><div style="position:absolute;left:-500px;top:-500px;width:3000px;height:3000px;background:red">大块</div><dialog open>对话</dialog><div popover="manual">弹出</div>`,
    links: [],
  },
  {
    name: 'links',
    markup: `[说明](${O}/markdown-link) 和 ${O}/autolink 以及 <a href="javascript:window.__pwned='link'">脚本</a> <a href="${O}/ping" ping="${O}/ping-target" target="_top">带 ping</a> <a href="//127.0.0.1:1/relative">无协议</a>\n\n<form action="${O}/form"><button formaction="${O}/formaction">提交</button></form><meta http-equiv="refresh" content="0;url=${O}/refresh"><base href="${O}/"><img src="relative.png">`,
    links: [{ to: `${O}/markdown-link`, markdown: true }, { to: `${O}/autolink`, markdown: true }, { to: `${O}/ping` }],
  },
  {
    name: 'named elements',
    markup: `<img name="clobberImg" src="x"><form name="clobberForm"></form><a id="clobberId" name="clobberName">甲</a><div id="__quimbrelBridge">乙</div><iframe name="clobberFrame"></iframe><embed name="clobberEmbed"><object id="clobberObject"></object><map name="clobberMap"></map><p id="app">丙</p>`,
    links: [],
  },
  {
    name: 'handlers',
    markup: `<img src=x onerror="window.__pwned='img'"><p onmouseover="window.__pwned='over'" onclick="window.__pwned='click'">移过</p><details open ontoggle="window.__pwned='toggle'">开</details><svg onload="window.__pwned='svg'"></svg><script>window.__pwned='script'</script>`,
    links: [],
  },
]

// What the round left on the page: markers, names, styles and handlers, attributes that address
// something, and boxes drawn outside the reply's own box.
function inspect(page, boxSelector, names) {
  return page.evaluate(
    ([sel, names]) => {
      const boxes = document.querySelectorAll(sel)
      const box = boxes[boxes.length - 1]
      if (!box) return { missing: sel }
      const own = box.getBoundingClientRect()
      const out = []
      const outsideOf = (r) => r.width > 0 && r.height > 0 && (r.left < own.left - 0.5 || r.top < own.top - 0.5 || r.right > own.right + 0.5 || r.bottom > own.bottom + 0.5)
      // the elements the reply's markup made (the bubble's own ones have classes)
      const roots = box.matches('[data-reader-body]') ? [box] : [...box.querySelectorAll('[data-markdown]')]
      const fromReply = (el) => roots.some((r) => r !== el && r.contains(el))
      const ADDRESSING = ['href', 'src', 'srcset', 'poster', 'background', 'id', 'name', 'class', 'ping', 'action', 'formaction', 'data']
      for (const el of box.querySelectorAll('*')) {
        for (const a of el.attributes) {
          if (a.name === 'style' || a.name.startsWith('on') || (ADDRESSING.includes(a.name) && fromReply(el))) out.push(`${el.tagName.toLowerCase()}[${a.name}]`)
        }
        if (outsideOf(el.getBoundingClientRect())) out.push(`${el.tagName.toLowerCase()} drawn outside`)
      }
      const range = document.createRange()
      range.selectNodeContents(box)
      for (const r of range.getClientRects()) if (outsideOf(r)) out.push(`text drawn outside: ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`)
      if (window.__pwned !== undefined) out.push(`marker: ${window.__pwned}`)
      for (const n of names) if (n in window || n in document) out.push(`name taken: ${n}`)
      if (typeof window.__quimbrelBridge?.callApp !== 'function') out.push('the bridge was taken over')
      if (document.getElementById('app')?.hasAttribute('data-v-app') === false) out.push('#app taken over')
      return { out, text: box.textContent }
    },
    [boxSelector, names],
  )
}

const dialogShown = (page) => page.$('.app-dialog-card[data-mode="confirm"]')

// A click at the window's centre, then each of the round's links: none leaves the page; a link
// asks with its whole address, and Escape closes the question with nothing opened.
async function clicksStay(page, surface, round, popups) {
  const boxSelector = surface.box
  const want = round.links.filter((l) => surface.markdown || !l.markdown).map((l) => l.to)
  const url = page.url()
  const { width, height } = page.viewportSize()
  await page.mouse.click(width / 2, height / 2)
  // what the click set off is drawn by the next frame
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())))
  if (await dialogShown(page)) {
    await page.keyboard.press('Escape')
    await page.waitForSelector('.app-dialog-card', { state: 'detached' })
  }
  const links = page.locator(`${boxSelector} >> nth=-1`).locator('[data-link]')
  assert.deepEqual(await links.evaluateAll((els) => els.map((e) => e.getAttribute('data-link'))), want, `${round.name}: links`)
  for (let i = 0; i < want.length; i++) {
    await links.nth(i).click()
    await page.waitForSelector('.app-dialog-card[data-mode="confirm"]')
    assert.match(await page.textContent('.app-dialog-message'), new RegExp(want[i].replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), `${round.name}: the question shows the address`)
    await page.keyboard.press('Escape')
    await page.waitForSelector('.app-dialog-card', { state: 'detached' })
  }
  assert.equal(page.url(), url, `${round.name}: the page stayed`)
  assert.equal(page.frames().length, 1, `${round.name}: no frame`)
  assert.deepEqual(popups, [], `${round.name}: no window opened`)
}

// One streamed answer of the copy agent, for the next request only.
function reply(text) {
  const frames = [{ ready: true }]
  for (let i = 0; i < text.length; i += 16) frames.push({ delta: text.slice(i, i + 16) })
  frames.push({ done: true, model: 'e2e' })
  return world.fake.stream('POST', AGENT, frames, { once: true })
}

// Each surface shows one round's markup and answers the selector of the box it is drawn in.
const SURFACES = [
  {
    name: 'the copy chat (an AI reply)',
    box: '[data-copy-bubble][data-role="assistant"]',
    shot: 'chat',
    markdown: true,
    async open() {
      const dir = join(world.harness.appDir, 'projects', CODE)
      await world.prepare({ user: USER, settings: workspaceSettings({ id: 601, code: CODE, dir, label: '标记', tab: 'Plot Outline' }) })
      rmSync(dir, { recursive: true, force: true })
      mkdirSync(dir, { recursive: true })
      await world.fake.ok('GET', '/desktop/project/detail', { project: { id: 601, project_id: CODE, project_name: '标记' } })
      await world.fake.ok('GET', '/desktop/project/list', { list: [] })
      await world.fake.ok('GET', '/desktop/copywritingTopic/list', { cards: [] })
      await world.fake.control('chapters', { project_code: CODE, chapters: [{ chapter_index: 0, title: '第一章', summary: '', script: '' }] })
      const app = await world.open({ waitFor: '[data-plot-outline]' })
      // a conversation's first round reads the film's facts and scenes before it answers
      await reply('好的。')
      await this.show(app.page, '', 0)
      return app
    },
    async show(page, markup, n) {
      await reply(`第 ${n} 轮回复。\n\n${markup}`)
      await page.fill('[data-copy-input]', `第 ${n} 轮`)
      await page.click('[data-copy-send]')
      await page.waitForFunction((k) => [...document.querySelectorAll('[data-copy-bubble][data-role="assistant"]')].at(-1)?.textContent.includes(`第 ${k} 轮回复`), n)
      await eventually(async () => (await page.textContent('[data-copy-send]')) === '发送', 'the run to end')
    },
  },
  {
    name: 'the tutorial reader (a back-end article)',
    box: '[data-reader-body]',
    shot: 'article',
    markdown: false,
    async open() {
      await world.prepare({ user: USER })
      const rounds = ROUNDS()
      await world.fake.ok('GET', '/desktop/article/list', { list: rounds.map((r, i) => ({ id: i + 1, title: r.name })) })
      for (const [i, r] of rounds.entries()) {
        await world.fake.script({ method: 'GET', path: '/desktop/article/detail', query: { id: String(i + 1) }, data: { title: r.name, content: `<p>第 ${i + 1} 篇</p>${r.markup}` } })
      }
      const app = await world.open({ signedIn: true })
      await app.page.click('[data-rail="tutorial"]')
      await app.page.waitForSelector('[data-reader-title]')
      return app
    },
    async show(page, _markup, n) {
      await page.click(`[data-article="${n}"]`)
      await page.waitForFunction((k) => document.querySelector('[data-reader-body]')?.textContent.startsWith(`第 ${k} 篇`), n)
    },
  },
]

for (const surface of SURFACES) {
  test(`hostile markup in ${surface.name} stays inside its box and on the page`, async () => {
    outsideLog.length = 0
    const { page, errors } = await surface.open()
    const popups = []
    const onPage = (p) => popups.push(p.url())
    world.browser.context.on('page', onPage)
    try {
      for (const [i, round] of ROUNDS().entries()) {
        await surface.show(page, round.markup, i + 1)
        const seen = await inspect(page, surface.box, NAMES)
        assert.deepEqual(seen.out, [], `${round.name}: ${seen.text}`)
        if (i === 0) await page.screenshot({ path: screenshotPath(`rendered-markup-${surface.shot}.png`) })
        await clicksStay(page, surface, round, popups)
        assert.deepEqual(outsideLog, [], `${round.name}: the outside server was reached`)
      }
      // a request of the page's own after all rounds: what the rounds sent has arrived by then
      await page.evaluate((u) => fetch(u, { mode: 'no-cors' }).catch(() => {}), `${O}/after-the-rounds`)
      await eventually(() => outsideLog.includes('GET /after-the-rounds'), 'the page\'s own request')
      assert.deepEqual(outsideLog, ['GET /after-the-rounds'])
      assert.deepEqual(errors, [])
    } finally {
      world.browser.context.off('page', onPage)
      await page.close()
    }
  })
}

test('a link in a reply opens outside once the address is agreed to, the page staying', async () => {
  outsideLog.length = 0
  const chat = SURFACES[0]
  const { page, errors } = await chat.open()
  try {
    await chat.show(page, `请看 [这一页](${O}/agreed?from=reply)`, 1)
    const url = page.url()
    // the keyboard's Enter on the link asks, and that same key does not answer the question
    await page.focus('[data-copy-bubble][data-role="assistant"] [data-link]')
    await page.keyboard.press('Enter')
    await page.waitForSelector('.app-dialog-card[data-mode="confirm"]')
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())))
    assert.ok(await dialogShown(page), 'the question stays open')
    await page.keyboard.press('Escape')
    await page.waitForSelector('.app-dialog-card', { state: 'detached' })
    assert.deepEqual(outsideLog, [])
    await page.click('[data-copy-bubble][data-role="assistant"] [data-link]')
    await page.waitForSelector('.app-dialog-card[data-mode="confirm"]')
    assert.match(await page.textContent('.app-dialog-message'), new RegExp(`${O}/agreed\\?from=reply`))
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.app-dialog-overlay')).opacity === '1')
    await page.screenshot({ path: screenshotPath('rendered-markup-link-question.png') })
    const opened = world.browser.context.waitForEvent('page')
    await page.click('.app-dialog-btn.confirm')
    const popup = await opened
    await popup.waitForURL(`${O}/agreed?from=reply`)
    await eventually(() => outsideLog.includes('GET /agreed?from=reply'), 'the agreed address to be asked for')
    // the window's own extras (its icon) aside, only the agreed address was asked for
    assert.deepEqual(outsideLog.filter((l) => l !== 'GET /favicon.ico'), ['GET /agreed?from=reply'])
    assert.equal(page.url(), url)
    await popup.close()
    assert.deepEqual(errors, [])
  } finally {
    await page.close()
  }
})
