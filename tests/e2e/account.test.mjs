// The account panel in Chromium against the real native core and the fake back end: the usage
// log page by page, a card top-up reaching the shell's balance, the credit package purchase with
// its payment QR code and order watch (paid, closed, past its window, a refused cancel), the
// tab rules, and screenshots of every side panel and of the payment view.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import jsQR from 'jsqr'
import { eventually, screenshotPath, startWorld } from './support.mjs'

let world

before(async () => {
  world = await startWorld()
})

after(async () => {
  await world?.stop()
})

const USER = { id: 7, username: 'e2e-user', nickname: '测试用户', phone: '13812345678', email: 'e2e@example.com', role: '创作者', points: 100 }
const LIST = '/desktop/package/list'
const PURCHASE = '/desktop/package/purchase'
const QUERY = '/desktop/package/queryOrder'
const CANCEL = '/desktop/package/cancelOrder'
const ORDERS = '/desktop/package/myOrders'
const PAY_URL = 'weixin://wxpay/bizpayurl?pr=Q7x9ZkA&sign=3f2a'

const PACKAGES = {
  packages: [
    { id: 11, name: '体验包', price: 9.9, credits: 100, description: '适合初次体验', sold_out: true },
    { id: 12, name: '标准包', price: 99, credits: 1200, description: '常用创作' },
    { id: 13, name: '专业包', price: 299, credits: 4000, description: '批量解说' },
  ],
  payment_methods: [
    { code: 'wechat', name: '微信支付' },
    { code: 'alipay', name: '支付宝' },
  ],
}

// A signed-in start with the account panel open; `clock` installs the page clock first.
async function openPanel({ user = USER, clock = false } = {}) {
  await world.prepare({ user })
  const page = await world.browser.context.newPage()
  if (clock) await page.clock.install()
  const errors = []
  page.on('pageerror', (e) => errors.push(e.message))
  await page.goto(world.harness.url)
  await page.waitForFunction(() => document.querySelector('[data-rail="account"]')?.textContent.trim() === '用户')
  await page.click('[data-rail="account"]')
  await page.waitForSelector('[data-profile-main]')
  return { page, errors }
}

async function settle(page) {
  await page.evaluate(() => document.fonts.ready)
  await page.waitForTimeout(250) // transitions
}

const text = (page, sel) => page.locator(sel).first().innerText()
const count = async (path) => (await world.fake.requests(path)).length

function usagePage(from, n) {
  return Array.from({ length: n }, (_, i) => {
    const id = from + i
    return id % 7 === 0
      ? { id, is_recharge: true, amount: 500, create_time_text: `2026-02-${String((id % 27) + 1).padStart(2, '0')} 10:00` }
      : {
          id,
          prompt_display_name: id % 3 === 0 ? '' : `解说文案 #${id}`,
          prompt_name: id % 3 === 0 ? 'generate_voice_material' : 'script',
          before_balance: 1000 - id * 3,
          after_balance: 1000 - id * 3 - (id % 5 === 0 ? 0 : 2.5),
          create_time_text: `2026-02-${String((id % 27) + 1).padStart(2, '0')} 09:30`,
        }
  })
}

test('the usage log appends page 2 and then says all is loaded; the account panel with it', async () => {
  const summary = { total: 25, balance: 100, recent_used: 1234.5, call_count: 88, total_recharge: 3000, total_used: 2900 }
  const { page, errors } = await openPanel()
  await world.fake.script({ method: 'GET', path: '/desktop/auth/tokenLogs', query: { page: '1' }, data: { list: usagePage(1, 20), ...summary } })
  await world.fake.script({ method: 'GET', path: '/desktop/auth/tokenLogs', query: { page: '2' }, data: { list: usagePage(21, 5), ...summary } })
  try {
    assert.equal(await text(page, '[data-points]'), '100.00')
    assert.equal(await text(page, '[data-profile-badge]'), '138****5678')
    await page.click('[data-open-usage]')
    await eventually(async () => (await page.locator('[data-usage-entry]').count()) === 20, '20 entries')
    assert.equal(await text(page, '[data-usage-more]'), '加载更多')
    const first = await page.locator('[data-usage-entry]').nth(2).innerText()
    assert.match(first, /BGM创作/)
    assert.match(await text(page, '[data-usage-summary]'), /1,234\.50/)
    await settle(page)
    await page.screenshot({ path: screenshotPath('account-usage.png') })

    await page.click('[data-usage-more]')
    await eventually(async () => (await page.locator('[data-usage-entry]').count()) === 25, '25 entries')
    assert.equal(await text(page, '[data-usage-all]'), '已加载全部')
    assert.equal(await page.locator('[data-usage-more]').count(), 0)
    const asked = (await world.fake.requests('/desktop/auth/tokenLogs')).map((r) => [r.query.page, r.query.pageSize])
    assert.deepEqual(asked, [
      ['1', '20'],
      ['2', '20'],
    ])
    // the side panel takes the main panel's height
    const heights = await page.evaluate(() => [
      document.querySelector('[data-profile-main]').getBoundingClientRect().height,
      document.querySelector('[data-side="usage"]').getBoundingClientRect().height,
    ])
    assert.ok(Math.abs(heights[0] - heights[1]) <= 1, heights.join(' vs '))
    assert.deepEqual(errors, [])
  } finally {
    await page.close()
  }
})

test('a card redeems and the shell follows; no payment method or a failed list leaves only the card tab', async () => {
  const { page } = await openPanel()
  await world.fake.ok('GET', LIST, { packages: PACKAGES.packages, payment_methods: [] })
  await world.fake.ok('POST', '/desktop/auth/redeemCard', { amount: 500, new_points: 600 })
  try {
    await page.click('[data-open-recharge]')
    await page.waitForSelector('[data-recharge-panel][data-recharge-tab="card"]')
    assert.equal(await page.locator('[data-tab-package]').count(), 0)
    await page.click('[data-redeem]')
    assert.equal(await text(page, '[data-card-msg]'), '请输入卡密码')
    assert.equal((await page.locator('[data-card-code]').boundingBox()).height, 36)
    await page.fill('[data-card-code]', '  abcd-EFGH-1234  ')
    await page.click('[data-redeem]')
    await page.waitForSelector('[data-card-msg]:text("充值成功：+500.00 积分")')
    assert.equal(await page.inputValue('[data-card-code]'), '')
    const sent = await world.fake.requests('/desktop/auth/redeemCard')
    assert.deepEqual(sent.map((r) => JSON.parse(r.body)), [{ code: 'abcd-EFGH-1234' }])
    assert.match(sent[0].headers.authorization, /^Bearer /)
    // the shell's user record took the new balance; the panel shows it
    assert.equal(await text(page, '[data-points]'), '600.00')
    assert.equal(JSON.parse(await page.evaluate(() => window.__quimbrelServices.sessionKeys().user)).points, 600)
    await settle(page)
    await page.screenshot({ path: screenshotPath('account-recharge-card.png') })

    // A failed list after hiding and showing again: still only the card tab.
    await page.click('[data-profile-close]')
    await page.waitForSelector('[data-profile]', { state: 'hidden' })
    await world.fake.script({ method: 'GET', path: LIST, success: false, code: 500, message: '套餐服务维护中', data: null })
    await page.click('[data-rail="account"]')
    await page.click('[data-open-recharge]')
    await page.waitForSelector('[data-package-note]:text("套餐服务维护中")')
    assert.equal(await page.locator('[data-tab-package]').count(), 0)
    assert.equal(await page.getAttribute('[data-recharge-panel]', 'data-recharge-tab'), 'card')
    assert.equal(await count(LIST), 2)
  } finally {
    await page.close()
  }
})

// The package tab up to the payment view of order `orderNo`.
async function buy(page, orderNo) {
  await world.fake.ok('GET', LIST, PACKAGES)
  await world.fake.ok('POST', PURCHASE, { order_no: orderNo, pay_url: PAY_URL, pay_method: 'wechat', amount_yuan: 99, expire_seconds: 7200 })
  if ((await page.locator('[data-profile][data-panel="recharge"]').count()) === 0) await page.click('[data-open-recharge]')
  await page.waitForSelector('[data-tab-package]')
  await page.click('[data-buy]')
  await page.waitForSelector('[data-pay-view]')
}

test('the payment QR code decodes to the payment address; pending twice, then paid', async () => {
  const { page } = await openPanel()
  await world.fake.ok('GET', LIST, PACKAGES)
  try {
    await page.click('[data-open-recharge]')
    await page.waitForSelector('[data-tab-package]')
    // the sold-out first package is skipped; the first method is chosen
    assert.match(await text(page, '[data-package][data-selected]'), /标准包/)
    await settle(page)
    await page.screenshot({ path: screenshotPath('account-recharge-packages.png') })

    // pending until the pending view is checked and asked for twice; paid then
    const status = (data) => world.fake.script({ method: 'GET', path: QUERY, query: { order_no: 'ORD-1' }, data: { order_no: 'ORD-1', ...data } })
    await status({ status: 0 })
    await buy(page, 'ORD-1')
    assert.deepEqual(JSON.parse((await world.fake.requests(PURCHASE))[0].body), { package_id: 12, pay_method: 'wechat' })
    await page.waitForSelector('[data-pay-qr]')
    // Read the picture's own pixels through a canvas and decode them here.
    const img = await page.evaluate(async () => {
      const el = document.querySelector('[data-pay-qr]')
      await el.decode()
      const c = document.createElement('canvas')
      c.width = el.naturalWidth
      c.height = el.naturalHeight
      const ctx = c.getContext('2d')
      ctx.drawImage(el, 0, 0)
      const d = ctx.getImageData(0, 0, c.width, c.height)
      return { w: c.width, h: c.height, px: Array.from(d.data), src: el.getAttribute('src').slice(0, 22) }
    })
    assert.equal(img.w, 280)
    assert.equal(img.src, 'data:image/png;base64,')
    assert.equal(jsQR(Uint8ClampedArray.from(img.px), img.w, img.h)?.data, PAY_URL)
    // the address is a picture only: no link, no text
    const leaks = await page.evaluate((url) => {
      const html = document.querySelector('[data-profile]').outerHTML
      return { inHtml: html.includes(url) || html.includes('wxpay'), links: document.querySelectorAll('[data-pay-view] a').length }
    }, PAY_URL)
    assert.deepEqual(leaks, { inHtml: false, links: 0 })
    assert.match(await text(page, '[data-pay-line]'), /请使用微信扫码支付/)
    assert.equal(await text(page, '[data-pay-amount]'), '¥99.00')
    await settle(page)
    await page.screenshot({ path: screenshotPath('payment-pending.png') })
    await eventually(async () => (await count(QUERY)) >= 2, 'two queries of the order', 20000)
    await status({ status: 1, new_points: 1300 })

    await page.waitForSelector('[data-qr-overlay]:text("支付成功")', { timeout: 20000 })
    assert.equal(await text(page, '[data-pay-line]'), '支付成功，积分已到账 +1,200.00')
    assert.equal(await text(page, '[data-points]'), '1,300.00')
    const queries = await count(QUERY)
    assert.ok(queries >= 3, `${queries} queries`)
    await settle(page)
    await page.screenshot({ path: screenshotPath('payment-paid.png') })
    await page.waitForTimeout(3500)
    assert.equal(await count(QUERY), queries, 'no query after the payment')

    // "完成" returns to the list; the order list is read afresh when opened
    await world.fake.ok('GET', ORDERS, {
      list: [
        { id: 1, package_name: '标准包', order_no: 'ORD-1', status: 1, package_credits: 1200, package_price: 99 },
        { id: 2, package_name: '专业包', order_no: 'ORD-0', status: 2, package_credits: 4000, package_price: 299 },
      ],
      total: 2,
    })
    await page.click('[data-pay-done]')
    await page.click('[data-orders-toggle]')
    await eventually(async () => (await page.locator('[data-order-row]').count()) === 2, 'two order rows')
    const rows = await page.locator('[data-order-row]').allInnerTexts()
    assert.match(rows[0], /ORD-1 · 已支付[\s\S]*\+1,200\.00[\s\S]*¥99\.00/)
    assert.match(rows[1], /ORD-0 · 已取消/)
  } finally {
    await page.close()
  }
})

test('closing the panel while an order is pending stops the queries', async () => {
  const { page } = await openPanel()
  await world.fake.script({ method: 'GET', path: QUERY, data: { order_no: 'ORD-2', status: 0 } })
  try {
    await buy(page, 'ORD-2')
    await eventually(async () => (await count(QUERY)) === 1, 'the first query', 8000)
    await page.click('[data-profile-close]')
    await page.waitForTimeout(4000)
    assert.equal(await count(QUERY), 1)
    // reopened, the tab starts from the package list again
    await page.click('[data-rail="account"]')
    await page.click('[data-open-recharge]')
    await page.waitForSelector('[data-buy]')
    assert.equal(await page.locator('[data-pay-view]').count(), 0)
  } finally {
    await page.close()
  }
})

test('past the 31-minute window the order is closed with cancelOrder and the timeout text shows', async () => {
  const { page } = await openPanel({ clock: true })
  await world.fake.script({ method: 'GET', path: QUERY, data: { order_no: 'ORD-3', status: 0 } })
  await world.fake.ok('POST', CANCEL, null)
  try {
    await buy(page, 'ORD-3')
    await page.clock.fastForward('31:05')
    await page.waitForSelector('[data-pay-view][data-state="cancelled"]', { timeout: 15000 })
    assert.equal(await text(page, '[data-package-error]'), '订单支付超时已关闭，请重新下单')
    assert.equal(await text(page, '[data-qr-overlay]'), '订单已取消')
    const cancels = await world.fake.requests(CANCEL)
    assert.deepEqual(cancels.map((r) => JSON.parse(r.body)), [{ order_no: 'ORD-3' }])
    const queriesAtClose = await count(QUERY)
    await page.clock.fastForward('00:10')
    await page.waitForTimeout(300)
    assert.equal(await count(QUERY), queriesAtClose, 'no query after the close')
    // "重新选择": the list again, with the error line kept
    await page.click('[data-pay-again]')
    await page.waitForSelector('[data-buy]')
    assert.equal(await text(page, '[data-package-error]'), '订单支付超时已关闭，请重新下单')
  } finally {
    await page.close()
  }
})

test('a cancel refused for an order paid meanwhile ends paid and tops up', async () => {
  const { page } = await openPanel({ clock: true })
  await world.fake.script({ method: 'POST', path: CANCEL, success: false, code: 400, message: '订单已支付，无法取消', data: null })
  await world.fake.script({ method: 'GET', path: QUERY, query: { order_no: 'ORD-4' }, data: { order_no: 'ORD-4', status: 1, new_points: 1300 } })
  try {
    await buy(page, 'ORD-4')
    // the page's time stands still, so the only query is the one the refused cancel asks
    await page.clock.pauseAt(Date.now() + 1000)
    await page.click('[data-cancel-pay]')
    await page.waitForSelector('[data-pay-view][data-state="paid"]')
    assert.equal(await count(CANCEL), 1)
    assert.equal(await count(QUERY), 1)
    assert.equal(await text(page, '[data-points]'), '1,300.00')
  } finally {
    // the clock is the whole context's: left paused, later pages' transitions never end and their
    // panels stay transparent in the screenshots
    await page.clock.resume()
    await page.close()
  }
})

// Where a button of the payment view stands: whole inside the side panel, and the element at its
// top and bottom edges is the button itself (nothing scrolled away or laid over it).
const buttonFit = (page, sel) =>
  page.evaluate((sel) => {
    const b = document.querySelector(sel)
    const box = b.getBoundingClientRect()
    const panel = document.querySelector('[data-side="recharge"]').getBoundingClientRect()
    const at = (y) => b.contains(document.elementFromPoint(box.left + box.width / 2, y))
    return {
      text: b.textContent.trim(),
      inPanel: box.top >= panel.top && box.bottom <= panel.bottom,
      inWindow: box.bottom <= window.innerHeight,
      shown: at(box.top + 1) && at(box.bottom - 1),
      height: Math.round(box.height),
    }
  }, sel)

test('at 1280 x 800 the payment view shows 取消支付 and then 重新选择 whole inside the panel', async () => {
  const { page } = await openPanel()
  await world.fake.script({ method: 'GET', path: QUERY, data: { order_no: 'ORD-6', status: 0 } })
  await world.fake.ok('POST', CANCEL, null)
  try {
    await buy(page, 'ORD-6')
    await page.waitForSelector('[data-pay-qr]')
    await settle(page)
    const whole = (text) => ({ text, inPanel: true, inWindow: true, shown: true, height: 36 })
    assert.deepEqual(await buttonFit(page, '[data-cancel-pay]'), whole('取消支付'))
    // the code is shown whole as well
    assert.deepEqual(await buttonFit(page, '[data-pay-qr]').then((f) => [f.inPanel, f.shown]), [true, true])
    await page.screenshot({ path: screenshotPath('payment-pending-1280.png') })
    await page.click('[data-cancel-pay]')
    await page.waitForSelector('[data-pay-view][data-state="cancelled"]')
    await settle(page)
    assert.deepEqual(await buttonFit(page, '[data-pay-again]'), whole('重新选择'))
    await page.screenshot({ path: screenshotPath('payment-cancelled.png') })
  } finally {
    await page.close()
  }
})

test('all packages sold out: nothing is selected and the buy button stays disabled', async () => {
  const { page } = await openPanel()
  await world.fake.ok('GET', LIST, { packages: PACKAGES.packages.map((p) => ({ ...p, sold_out: true })), payment_methods: PACKAGES.payment_methods })
  try {
    await page.click('[data-open-recharge]')
    await page.waitForSelector('[data-tab-package]')
    assert.equal(await page.locator('[data-package][data-selected]').count(), 0)
    assert.equal(await page.locator('[data-package]:not([disabled])').count(), 0)
    assert.equal(await page.isDisabled('[data-buy]'), true)
    await page.click('[data-buy]', { force: true })
    await page.waitForTimeout(200)
    assert.equal(await count(PURCHASE), 0)
  } finally {
    await page.close()
  }
})

test('the password panel: the code goes to the account phone; screenshot', async () => {
  const { page } = await openPanel()
  await world.fake.ok('POST', '/desktop/auth/sendCode', { phoneMask: '138****5678' })
  await world.fake.script({ method: 'POST', path: '/desktop/auth/changePassword', success: false, code: 400, message: '验证码错误', data: null })
  try {
    await page.click('[data-open-password]')
    assert.equal(await page.inputValue('[data-pwd-phone]'), '138****5678')
    // the fields alone in their column are as tall as those beside a button
    const heights = await page.$$eval('[data-pwd-phone], [data-pwd-code], [data-pwd-new], [data-pwd-confirm]', (els) => els.map((e) => e.getBoundingClientRect().height))
    assert.deepEqual(heights, [36, 36, 36, 36])
    await page.click('[data-pwd-send]')
    await page.waitForSelector('[data-pwd-send]:text("60s")')
    assert.equal(await page.isDisabled('[data-pwd-send]'), true)
    const sent = await world.fake.requests('/desktop/auth/sendCode')
    assert.deepEqual(JSON.parse(sent[0].body), { phone: '13812345678', scene: 'change' })
    assert.match(sent[0].headers.authorization, /^Bearer /)
    await page.fill('[data-pwd-code]', '12345')
    await page.click('[data-pwd-submit]')
    assert.equal(await text(page, '[data-pwd-msg]'), '短信验证码为 6 位数字')
    await page.fill('[data-pwd-code]', '123456')
    await page.fill('[data-pwd-new]', 'abc1234')
    await page.fill('[data-pwd-confirm]', 'abc1234')
    await page.click('[data-pwd-submit]')
    await page.waitForSelector('[data-pwd-msg]:text("验证码错误")')
    await settle(page)
    await page.screenshot({ path: screenshotPath('account-password.png') })
  } finally {
    await page.close()
  }
})
