// The platform accounts screen in Chromium against the real account operations, with the browser
// stand-in as the account browser.
import assert from 'node:assert/strict'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { eventually, screenshotPath, startWorld } from './support.mjs'

const USER = { id: 52, username: '账号用户' }
let world

before(async () => {
  world = await startWorld({ librarySettings: { browserPath: process.env.QUIMBREL_FAKE_BROWSER, browserStartWaitMs: 200 } })
})

after(async () => {
  await world?.stop()
})

const profile = (id) => join(world.harness.appDir, 'data', 'platform-accounts', id)

async function toastText(page, text) {
  await page.waitForSelector(`.toast-text:has-text(${JSON.stringify(text)})`)
}

async function confirmDialog(page, title) {
  await page.waitForSelector('.app-dialog-card[data-mode="confirm"]')
  const t = { title: await page.textContent('.app-dialog-title'), message: await page.textContent('.app-dialog-message') }
  assert.equal(t.title, title)
  await page.click('.app-dialog-btn.confirm')
  return t
}

test('accounts: add, open, a closed browser, refresh and delete', async () => {
  await world.prepare({ user: USER })
  const { page, errors } = await world.open({ signedIn: true })
  await page.click('[data-rail="platform"]')
  await page.waitForSelector('[data-accounts-empty]')
  const added = []
  try {
    // a blank name keeps the form and sends nothing
    await page.click('[data-account-add]')
    await page.waitForSelector('[data-account-form]')
    assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute('data-account-name-input')), true)
    assert.equal(await page.getAttribute('.acc-platform-item.chosen', 'data-platform'), 'douyin')
    await page.fill('[data-account-name-input]', '   ')
    await page.click('[data-account-submit]')
    assert.equal(await page.textContent('[data-account-form-error]'), '账号名称不能为空')
    assert.equal(JSON.parse(await world.harness.call('ListPlatformAccounts', String(USER.id))).data.length, 0)

    await page.click('[data-platform="bilibili"]')
    await page.fill('[data-account-name-input]', '大号')
    await page.press('[data-account-name-input]', 'Enter')
    await toastText(page, '账号已添加，可点击「打开」首次登录')
    await page.waitForSelector('[data-account]')
    await page.waitForSelector('[data-account-form]', { state: 'detached' })
    const id = await page.getAttribute('[data-account]', 'data-account')
    added.push(id)
    assert.equal(await page.textContent(`[data-account="${id}"] [data-last-open]`), '—')

    await page.click(`[data-account="${id}"] [data-account-open]`)
    await toastText(page, '已打开 哔哩哔哩创作中心 创作页')
    await page.waitForSelector(`[data-account="${id}"][data-running="true"] [data-running-mark]`)
    assert.equal((await page.textContent(`[data-account="${id}"] [data-account-open]`)).trim(), '已打开')
    await page.evaluate(() => document.fonts.ready)
    await page.screenshot({ path: screenshotPath('platform-accounts.png') })

    // the user closes the window: the next poll turns the card back. A closed browser ends with
    // all its processes, so the whole group goes (the stand-in's child too)
    const group = Number(readFileSync(join(profile(id), 'pid'), 'utf8').split(' ')[1])
    process.kill(-group, 'SIGKILL')
    const killedAt = Date.now()
    await page.waitForSelector(`[data-account="${id}"][data-running="false"]`, { timeout: 6000 })
    assert.ok(Date.now() - killedAt < 4500, 'within one poll')
    assert.equal((await page.textContent(`[data-account="${id}"] [data-account-open]`)).trim(), '打开')
    assert.equal(await page.locator(`[data-account="${id}"] [data-running-mark]`).count(), 0)

    // refresh: confirmed, the profile emptied, a new window
    const starts = () => readFileSync(join(profile(id), 'starts'), 'utf8').trim().split('\n').length
    assert.equal(existsSync(join(profile(id), 'starts')), true)
    await page.click(`[data-account="${id}"] [data-account-refresh]`)
    const refresh = await confirmDialog(page, '刷新登录态')
    assert.equal(refresh.message, '将关闭该账号的浏览器并清除登录数据，重新打开登录页。\n\n账号：大号（哔哩哔哩创作中心）\n\n确认刷新登录态？')
    await toastText(page, '已重新打开登录页，登录后将自动保存新登录态')
    await eventually(() => existsSync(join(profile(id), 'starts')) && starts() === 1, 'a fresh profile with one start')
    await page.waitForSelector(`[data-account="${id}"][data-running="true"]`)

    // delete: confirmed, the card and the profile gone
    await page.click(`[data-account="${id}"] [data-account-delete]`)
    const del = await confirmDialog(page, '删除账号')
    assert.match(del.message, /^将永久删除该账号及其登录数据（无法恢复）。/)
    await toastText(page, '账号已删除')
    await page.waitForSelector('[data-accounts-empty]')
    assert.equal(existsSync(profile(id)), false)
    added.length = 0
    assert.deepEqual(errors, [])
  } finally {
    for (const id of added) await world.harness.call('RemovePlatformAccount', String(USER.id), id)
    await page.close()
  }
})
