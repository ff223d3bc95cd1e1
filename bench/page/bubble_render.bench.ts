// A 20 KB reply of the copywriting agent arriving in 2,000 deltas, drawn into a chat bubble in
// Chromium after every delta (the worst case: each delta in a frame of its own), layout included:
// the page's Markdown renderer (marked, DOMPurify, finished blocks kept) against setting the
// plain text. Chromium is Debian's, driven by the browser tests' playwright-core.
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, bench, describe } from 'vitest'

const root = fileURLToPath(new URL('../../', import.meta.url))
const DELTAS = 2000

function replyText(): string {
  const parts: string[] = []
  let n = 0
  while (new TextEncoder().encode(parts.join('')).length < 20 * 1024) {
    parts.push(`### 第${n}段\n雨夜里他推开门，**灯**亮了，\n屋里没有人。\n\n- 细节一\n- 细节二\n\n| 镜头 | 时长 |\n|---|---|\n| S${n} | 3s |\n\n`)
    n++
  }
  return parts.join('')
}

const reply = replyText()
const deltas: string[] = []
for (let i = 0; i < DELTAS; i++) deltas.push(reply.slice(Math.floor((i * reply.length) / DELTAS), Math.floor(((i + 1) * reply.length) / DELTAS)))

async function pageModule(path: string, rewrite: Record<string, string>): Promise<string> {
  const ts = (await import(`${root}frontend/node_modules/typescript/lib/typescript.js`)).default
  let js: string = ts.transpileModule(readFileSync(`${root}${path}`, 'utf8'), { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText
  for (const [from, to] of Object.entries(rewrite)) js = js.split(`'${from}'`).join(`'${to}'`)
  return js
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
let browser: any
// eslint-disable-next-line @typescript-eslint/no-explicit-any
let page: any

beforeAll(async () => {
  const { chromium } = await import(`${root}tests/e2e/node_modules/playwright-core/index.mjs`)
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  })
  page = await browser.newPage()
  const files: Record<string, string> = {
    '/marked.js': readFileSync(`${root}frontend/node_modules/marked/lib/marked.esm.js`, 'utf8'),
    '/purify.js': readFileSync(`${root}frontend/node_modules/dompurify/dist/purify.es.mjs`, 'utf8'),
    '/sanitize.js': await pageModule('frontend/src/ui/sanitize.ts', { dompurify: '/purify.js' }),
    '/markdown.js': await pageModule('frontend/src/writing/chat/markdown.ts', { marked: '/marked.js', '../../ui/sanitize': '/sanitize.js' }),
    '/': '<!doctype html><meta charset="utf-8"><div id="bubble" style="width:600px;font:14px sans-serif"></div>',
  }
  await page.route('http://bench.local/**', (route: { request(): { url(): string }; fulfill(o: object): void }) => {
    const path = new URL(route.request().url()).pathname
    route.fulfill({ status: 200, contentType: path.endsWith('.js') ? 'text/javascript' : 'text/html', body: files[path] ?? '' })
  })
  await page.goto('http://bench.local/')
  await page.addScriptTag({
    type: 'module',
    content: `
      import { createFrameRenderer } from '/markdown.js'
      const bubble = document.getElementById('bubble')
      window.__bench = {
        plain(deltas) {
          bubble.replaceChildren()
          let text = ''
          let h = 0
          for (const d of deltas) { text += d; bubble.textContent = text; h += bubble.offsetHeight }
          return h
        },
        markdown(deltas) {
          bubble.replaceChildren()
          const live = document.createElement('div')
          bubble.append(live)
          let shown = 0
          let h = 0
          const r = createFrameRenderer((html) => {
            while (shown < html.blocks.length) { const b = document.createElement('div'); b.innerHTML = html.blocks[shown++]; live.before(b) }
            live.innerHTML = html.live
          }, (cb) => cb())
          let text = ''
          for (const d of deltas) { text += d; r.push(text); h += bubble.offsetHeight }
          return h
        },
      }
    `,
  })
  await page.waitForFunction(() => 'window.__bench' && (window as unknown as { __bench?: unknown }).__bench)
  await page.evaluate((d: string[]) => ((window as unknown as { __deltas: string[] }).__deltas = d), deltas)
}, 60000)

afterAll(async () => {
  await browser?.close()
})

describe(`reply of ${Math.round(new TextEncoder().encode(reply).length / 1024)} KB in ${DELTAS} deltas into a bubble, in Chromium`, () => {
  bench('baseline: plain text per delta', async () => {
    await page.evaluate(() => (window as unknown as { __bench: { plain(d: string[]): number }; __deltas: string[] }).__bench.plain((window as unknown as { __deltas: string[] }).__deltas))
  }, { iterations: 3, time: 0 })
  bench('Markdown and DOMPurify per delta', async () => {
    await page.evaluate(() => (window as unknown as { __bench: { markdown(d: string[]): number }; __deltas: string[] }).__bench.markdown((window as unknown as { __deltas: string[] }).__deltas))
  }, { iterations: 3, time: 0 })
})
