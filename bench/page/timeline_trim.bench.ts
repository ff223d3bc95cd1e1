// One trim press of the script screen's editing panel on a timeline of 15 and of 1,500 entries,
// rows drawn and laid out in Chromium after each press, with the screen's autosave watch: a
// press renders its own row only, so the long timeline should cost at most twice the short one.
// Chromium is Debian's, driven by the browser tests' playwright-core; the page code is bundled
// with the page's own Vite and Vue plugin.
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, bench, describe } from 'vitest'

const root = fileURLToPath(new URL('../../', import.meta.url))
const PRESSES = 200

// eslint-disable-next-line @typescript-eslint/no-explicit-any
let browser: any
// eslint-disable-next-line @typescript-eslint/no-explicit-any
let page: any
const perPress: Record<number, number[]> = { 15: [], 1500: [] }

async function bundle(): Promise<string> {
  const { build } = await import(`${root}frontend/node_modules/vite/dist/node/index.js`)
  const vue = (await import(`${root}frontend/node_modules/@vitejs/plugin-vue/dist/index.mjs`)).default
  const out = await build({
    root: `${root}frontend`,
    configFile: false,
    logLevel: 'silent',
    plugins: [vue()],
    define: { 'process.env.NODE_ENV': '"production"' },
    build: { write: false, minify: true, lib: { entry: `${root}bench/page/timeline_trim.entry.ts`, formats: ['iife'], name: 'TrimBench', fileName: 'trim' } },
  })
  const outputs = (Array.isArray(out) ? out : [out]).flatMap((o: { output: { type: string; code?: string; source?: unknown; fileName: string }[] }) => o.output)
  const js = outputs.find((o: { type: string }) => o.type === 'chunk')?.code ?? ''
  const css = outputs.filter((o: { fileName: string }) => o.fileName.endsWith('.css')).map((o: { source?: unknown }) => String(o.source ?? '')).join('\n')
  return `<!doctype html><meta charset="utf-8"><style>${css}</style><div id="app" style="height:800px;overflow:auto;font:13px sans-serif"></div><script>${js}</script>`
}

beforeAll(async () => {
  const html = await bundle()
  const { chromium } = await import(`${root}tests/e2e/node_modules/playwright-core/index.mjs`)
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  })
  page = await browser.newPage()
  await page.setContent(html)
  await page.waitForFunction(() => (window as unknown as { __trim?: unknown }).__trim)
}, 120000)

afterAll(async () => {
  const avg = (l: number[]) => l.reduce((a, b) => a + b, 0) / Math.max(1, l.length)
  const short = avg(perPress[15])
  const long = avg(perPress[1500])
  console.log(`[timeline trim] per press: 15 entries ${short.toFixed(3)} ms, 1500 entries ${long.toFixed(3)} ms, ratio ${(long / short).toFixed(2)}x (target <= 2x)`)
  await browser?.close()
})

for (const n of [15, 1500]) {
  describe(`one trim press on ${n} entries, in Chromium`, () => {
    bench(
      `${PRESSES} presses, ${n} entries`,
      async () => {
        const ms = await page.evaluate(
          async ([count, k]: number[]) => {
            const t = (window as unknown as { __trim: { setup(n: number): Promise<number>; presses(k: number): Promise<number> } }).__trim
            await t.setup(count)
            await t.presses(20) // warm up
            return t.presses(k)
          },
          [n, PRESSES],
        )
        perPress[n].push(ms)
      },
      { iterations: 5, time: 0 },
    )
  })
}
