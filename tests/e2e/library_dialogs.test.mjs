// The component download and update dialogs in Chromium against the real download, release and
// installer operations: files served by the fake back end over loopback, the installer stand-in.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { eventually, screenshotPath, startWorld } from './support.mjs'

const USER = { id: 31, username: '下载用户' }
let world
let installerLog

before(async () => {
  installerLog = join(process.env.TMPDIR || '/tmp', `quimbrel-e2e-installer-${process.pid}.log`)
  // The manual check's answer is held back so that its pending state can be seen.
  world = await startWorld({ delays: { CheckForUpdate: 1500 }, env: { FAKE_INSTALLER_LOG: installerLog } })
})

after(async () => {
  await world?.stop()
})

// The bytes GET /files/<name>?size=N serves (the fake back end's generator).
function generatedBytes(name, size) {
  const M = (1n << 64n) - 1n
  let seed = 1469598103934665603n
  for (const c of Buffer.from(name, 'utf8')) seed = ((seed ^ BigInt(c)) * 1099511628211n) & M
  const out = Buffer.alloc(size)
  for (let w = 0; w * 8 < size; w++) {
    let x = ((BigInt(w) * 0x9e3779b97f4a7c15n) & M) ^ seed
    x ^= x >> 31n
    x = (x * 0xbf58476d1ce4e5b9n) & M
    x ^= x >> 29n
    for (let k = 0; k < 8 && w * 8 + k < size; k++) out[w * 8 + k] = Number((x >> BigInt(k * 8)) & 0xffn)
  }
  return out
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')

function toolFile(name, size, query) {
  return {
    filename: name,
    fileSize: size,
    sha256: sha256(generatedBytes(name, size)),
    downloadUrl: `${world.fake.url}/files/${name}?size=${size}&${query}`,
    sortOrder: 0,
    componentType: '',
  }
}

async function scriptManifest(files) {
  await world.fake.ok('GET', '/desktop/assets/manifest', { version: 'tools-7', title: '工具', files })
}

const dialog = '[data-assets-dialog]'

test('missing main files: the dialog stays until the download is done; a cancel returns it to the missing state', async () => {
  await world.prepare({ user: USER })
  await scriptManifest([toolFile('tool-a', 600000, 'rate=200000')])
  const { page, errors } = await world.open()
  await page.waitForSelector(dialog)
  assert.equal(await page.getAttribute(dialog, 'data-component'), 'main')
  await page.waitForSelector('[data-assets-summary]')
  assert.equal(await page.textContent('[data-assets-summary]'), '需要下载 1 个文件，共 585.94 KB')
  assert.match(await page.textContent(`${dialog} [data-assets-version]`), /资源版本 tools-7/)
  assert.equal(await page.textContent('[data-assets-hint]'), '必须下载组件才能使用应用')
  const digest = toolFile('tool-a', 600000, '').sha256
  assert.equal(await page.textContent('.assets-digest'), `${digest.slice(0, 12)}…`)
  assert.equal(await page.getAttribute('.assets-digest', 'title'), digest)

  const stays = async (what) => {
    await page.keyboard.press('Escape')
    await page.mouse.click(8, 300) // the dimmed background
    await page.waitForTimeout(150)
    assert.equal(await page.locator(dialog).count(), 1, `${what}: still open`)
  }
  assert.equal(await page.locator('.modal-close').count(), 0, 'no corner button')
  await stays('missing')
  await page.evaluate(() => document.fonts.ready)
  await page.waitForTimeout(250)
  await page.screenshot({ path: screenshotPath('assets-dialog-missing.png') })

  await page.click('[data-assets-button="start"]')
  await page.waitForSelector('[data-assets-progress]')
  assert.equal(await page.textContent('[data-assets-hint]'), '正在下载组件，请勿关闭应用')
  await page.waitForFunction(() => /下载中：/.test(document.querySelector('[data-assets-stage]')?.textContent ?? ''))
  assert.equal(await page.getAttribute('.assets-file', 'data-state'), 'current')
  await stays('downloading')
  await page.screenshot({ path: screenshotPath('assets-dialog-downloading.png') })

  await page.click('[data-assets-button="cancel"]')
  await page.waitForSelector('[data-assets-download-error]')
  assert.equal(await page.textContent('[data-assets-download-error]'), '用户取消下载')
  assert.equal(await page.locator('[data-assets-progress]').count(), 0)
  assert.equal(await page.locator('[data-assets-button="start"]').count(), 1)
  await stays('cancelled')
  assert.ok(!existsSync(join(world.harness.appDir, 'bin', 'tool-a.part')), 'the partial file is gone')

  await page.click('[data-assets-button="start"]')
  await page.waitForSelector(dialog, { state: 'detached', timeout: 20000 })
  await page.waitForSelector('.toast-text:has-text("组件下载完成")')
  assert.equal(sha256(readFileSync(join(world.harness.appDir, 'bin', 'tool-a'))), digest)
  assert.deepEqual(errors, [])
  await page.close()
})

test('two files that fail twice are marked and give the count of failures and their causes', async () => {
  await world.prepare({ user: USER })
  await scriptManifest([toolFile('bad-1', 100, 'status=500'), toolFile('good-1', 100, 'x=1'), toolFile('bad-2', 100, 'status=404')])
  const { page } = await world.open()
  await page.waitForSelector('[data-assets-button="start"]')
  await page.click('[data-assets-button="start"]')
  await page.waitForSelector('[data-assets-download-error]', { timeout: 20000 })
  assert.equal(await page.textContent('[data-assets-download-error]'), '2 个文件下载失败：bad-1：HTTP 500；bad-2：HTTP 404')
  const states = await page.$$eval('.assets-file', (rows) => rows.map((r) => [r.getAttribute('data-file'), r.getAttribute('data-state')]))
  assert.deepEqual(states, [
    ['bad-1', 'failed'],
    ['good-1', 'completed'],
    ['bad-2', 'failed'],
  ])
  assert.equal(await page.locator('.modal-close').count(), 0)
  assert.equal((await world.fake.requests('/files/bad-1')).length, 2, 'one retry')
  await page.close()
})

const UPDATE_DIALOG = '[data-update-dialog]'

test('the manual check shows the pending state, then the answer', async () => {
  await world.prepare({ user: USER })
  const { page } = await world.open()
  await page.waitForTimeout(2200) // the automatic check finds nothing
  await page.click('[data-rail="settings"]')
  await page.click('.settings-menu-item:has-text("检查更新")')
  await page.waitForSelector(UPDATE_DIALOG)
  assert.equal(await page.textContent('[data-update-headline]'), '当前已是最新版本')
  assert.equal(await page.textContent('[data-update-current]'), 'v-')
  await page.waitForFunction(() => document.querySelector('[data-update-current]')?.textContent === 'v1.2.3')
  assert.equal(await page.textContent('[data-update-latest]'), 'v1.2.3')
  await page.click('.modal-close')
  await page.waitForSelector(UPDATE_DIALOG, { state: 'detached' })
  await page.close()
})

test('a forced update: no way out but installing; with and without a declared length; notes as text', async () => {
  const installer = readFileSync(process.env.QUIMBREL_FAKE_INSTALLER)
  const notes = '<img src=x onerror="window.__pwned=1">修复了若干问题\n<b>新功能</b>'
  await world.prepare({ user: USER })
  await world.fake.ok('GET', '/desktop/release/check', {
    hasUpdate: true,
    isForce: true,
    latest: {
      version: '2.0.0',
      // Generated bytes at first: the digest does not match and both attempts fail.
      downloadUrl: `${world.fake.url}/files/setup?size=300000&rate=300000`,
      sha256: sha256(installer),
      fileSize: installer.length,
      publishedAt: '2026-12-01 10:00:00',
      releaseNotes: notes,
    },
  })
  const { page, errors } = await world.open()
  await page.waitForSelector(UPDATE_DIALOG, { timeout: 15000 })
  await page.waitForSelector('[data-update-force]')
  assert.equal(await page.locator('.modal-close').count(), 0, 'no corner button')
  assert.equal(await page.locator('[data-update-button="later"]').count(), 0, 'no 稍后提醒')
  assert.equal(await page.textContent('[data-update-notes]'), notes)
  assert.equal(await page.locator('[data-update-notes] img, [data-update-notes] b').count(), 0)
  assert.equal(await page.evaluate(() => window.__pwned), undefined)
  await page.evaluate(() => document.fonts.ready)
  await page.waitForTimeout(250)
  await page.screenshot({ path: screenshotPath('update-dialog.png') })

  await page.click('[data-update-button="update"]')
  await page.waitForSelector('[data-update-percent]')
  assert.equal(await page.textContent('[data-update-hint]'), '正在下载更新，请勿关闭应用')
  await page.screenshot({ path: screenshotPath('update-dialog-progress.png') })
  await page.keyboard.press('Escape')
  await page.mouse.click(8, 300)
  await page.waitForSelector('[data-update-dialog][data-phase="failed"]', { timeout: 20000 })
  assert.match(await page.textContent('[data-update-message]'), /^下载失败（已重试）：SHA256 校验失败/)
  assert.deepEqual(await page.$$eval('[data-update-button]', (b) => b.map((x) => x.textContent.trim())), ['重试'])
  assert.equal(await page.locator('.modal-close').count(), 0)

  // Now the real installer, sent chunked with no declared length.
  const chunks = []
  for (let i = 0; i < installer.length; i += 16384) chunks.push({ base64: installer.subarray(i, i + 16384).toString('base64'), delayMs: 60 })
  // the last part waits until the download's look has been read
  chunks.at(-1).gate = 'installer-end'
  await world.fake.script({ method: 'GET', path: '/files/setup', contentType: 'application/octet-stream', chunks })
  await page.click('[data-update-button="retry"]')
  await page.waitForSelector('[data-update-bar].moving')
  assert.equal(await page.locator('[data-update-percent]').count(), 0, 'no percent without a length')
  assert.match(await page.getAttribute('[data-update-bar]', 'style'), /width: 40%/)
  assert.ok(!/\//.test(await page.textContent('[data-update-sizes]')), 'only the size so far')
  await world.fake.open('installer-end')
  await page.waitForSelector('[data-update-button="install"]', { timeout: 20000 })
  assert.equal(await page.textContent('[data-update-stage]'), '下载完成')
  await page.click('[data-update-button="install"]')
  await eventually(() => existsSync(installerLog) && readFileSync(installerLog, 'utf8'), 'the installer ran')
  assert.match(readFileSync(installerLog, 'utf8'), /Quimbrel-Setup-2\.0\.0-x64\.exe/)
  await eventually(() => world.harness.lines.some((l) => l.includes('the page asked to quit')), 'the quit')
  assert.deepEqual(errors, [])
  await page.close()
})
