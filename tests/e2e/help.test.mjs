// The help screens in Chromium against the real native core and the fake back end: the contact
// card from the branding, the feedback form, the about card and the tutorial reader with the back
// end's markup cleaned, late answers dropped, and the tools page with its pending tool key.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { eventually, screenshotPath, startWorld } from './support.mjs'

let world

before(async () => {
  world = await startWorld()
})

after(async () => {
  await world?.stop()
})

const USER = { id: 8, username: 'helper', nickname: '帮助测试', points: 10 }

// A QR-like picture for the contact card.
const CONTACT_QR =
  'data:image/svg+xml,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" shape-rendering="crispEdges"><rect width="21" height="21" fill="#fff"/><path d="M0 0h7v7H0zM14 0h7v7h-7zM0 14h7v7H0z" fill="#111"/><path d="M2 2h3v3H2zM16 2h3v3h-3zM2 16h3v3H2z" fill="#fff"/><path d="M9 1h2v2H9zM9 9h3v3H9zM14 10h2v4h-2zM10 15h4v2h-4zM17 17h3v3h-3z" fill="#111"/></svg>',
  )

// Markup that would run code if it were not cleaned.
const HOSTILE = '<img src="x-missing.png" onerror="window.__marker = 1"><script>window.__marker2 = 1</script><a href="javascript:window.__marker3=1">链接</a>'

async function openSignedIn({ branding } = {}) {
  await world.prepare({ user: USER })
  if (branding) await world.fake.ok('GET', '/desktop/config', branding)
  return world.open({ signedIn: true })
}

async function menu(page, item) {
  await page.click('[data-rail="settings"]')
  await page.click(`.settings-menu-item:text("${item}")`)
}

async function settle(page) {
  await page.evaluate(() => document.fonts.ready)
  await page.waitForTimeout(250)
}

const markers = (page) => page.evaluate(() => [window.__marker, window.__marker2, window.__marker3])

test('the contact card shows the branding picture and text, or says there is none', async () => {
  const { page } = await openSignedIn({ branding: { contact_qrcode: CONTACT_QR, contact_text: '工作日 9:00-18:00\n微信：quimbrel-help' } })
  try {
    await menu(page, '联系客服')
    await page.waitForSelector('[data-contact-qr]')
    assert.equal(await page.getAttribute('[data-contact-qr]', 'alt'), '客服二维码')
    assert.match(await page.innerText('[data-contact]'), /扫描二维码联系客服[\s\S]*工作日 9:00-18:00/)
    await settle(page)
    await page.screenshot({ path: screenshotPath('contact.png') })
    await page.click('.modal-close')
    await page.waitForSelector('[data-contact]', { state: 'detached' })

    await world.fake.reset()
    await world.fake.ok('GET', '/desktop/auth/check', { userInfo: USER })
    await page.reload()
    await page.waitForFunction(() => document.querySelector('[data-rail="account"]')?.textContent.trim() === '用户')
    await menu(page, '联系客服')
    assert.equal(await page.innerText('[data-contact-empty]'), '暂无客服信息，请在管理后台「软件端设置」中配置')
  } finally {
    await page.close()
  }
})

test('blank feedback cannot be sent; a sent form reopens empty', async () => {
  const { page } = await openSignedIn()
  await world.fake.ok('POST', '/desktop/feedback/submit', null)
  try {
    await menu(page, '意见建议')
    await page.waitForSelector('[data-feedback]')
    assert.equal(await page.isDisabled('[data-feedback-submit]'), true)
    await page.fill('[data-feedback-content]', '   \n  ')
    assert.equal(await page.isDisabled('[data-feedback-submit]'), true)
    await page.press('[data-feedback-contact]', 'Enter') // a submit by key sends nothing either
    await page.waitForTimeout(200)
    assert.equal((await world.fake.requests('/desktop/feedback/submit')).length, 0)

    await page.fill('[data-feedback-contact]', '  qq:12345 ')
    await page.fill('[data-feedback-content]', '  希望增加批量导出字幕的功能。  ')
    assert.equal(await page.innerText('[data-feedback-count]'), `${'  希望增加批量导出字幕的功能。  '.length}/1000`)
    await settle(page)
    await page.screenshot({ path: screenshotPath('feedback.png') })
    await page.click('[data-feedback-submit]')
    await page.waitForSelector('[data-feedback-result]:text("提交成功，感谢您的反馈！")')
    const sent = await world.fake.requests('/desktop/feedback/submit')
    assert.deepEqual(sent.map((r) => JSON.parse(r.body)), [{ contact: 'qq:12345', content: '希望增加批量导出字幕的功能。' }])
    assert.match(sent[0].headers.authorization, /^Bearer /)

    await page.fill('[data-feedback-content]', '还有一条')
    await page.click('.modal-close')
    await menu(page, '意见建议')
    await page.waitForSelector('[data-feedback]')
    assert.equal(await page.inputValue('[data-feedback-content]'), '')
    assert.equal(await page.inputValue('[data-feedback-contact]'), '')
    assert.equal(await page.locator('[data-feedback-result]').count(), 0)
  } finally {
    await page.close()
  }
})

test('the about card shows the cleaned article; an earlier opening never lands on a later one', async () => {
  const { page } = await openSignedIn()
  await world.fake.ok('GET', '/desktop/article/list', { list: [{ id: 5, title: '关于我们' }] })
  await world.fake.script({ method: 'GET', path: '/desktop/article/detail', query: { id: '5' }, once: true, delayMs: 3000, data: { title: '旧的内容', content: '<p>旧</p>' } })
  await world.fake.script({
    method: 'GET',
    path: '/desktop/article/detail',
    query: { id: '5' },
    data: { title: 'QUIMBREL 工作台', content: `<h4>智能视频解说创作平台</h4><p>从导入影片到成片导出，一站完成。</p>${HOSTILE}` },
  })
  try {
    await menu(page, '关于我们')
    await page.waitForSelector('[data-about][data-loading]')
    // closed once its detail is asked for: the slow answer is the first opening's
    await eventually(async () => (await world.fake.requests('/desktop/article/detail')).some((r) => r.method === 'GET'), 'the first detail request')
    await page.click('.modal-close')
    await menu(page, '关于我们')
    await page.waitForSelector('[data-about-title]')
    assert.equal(await page.innerText('[data-about-title]'), 'QUIMBREL 工作台')
    await page.waitForTimeout(3300) // the first opening's slow answer arrives now
    assert.equal(await page.innerText('[data-about-title]'), 'QUIMBREL 工作台')
    const body = await page.evaluate(() => {
      const b = document.querySelector('[data-about-body]')
      return { scripts: b.querySelectorAll('script').length, handlers: b.querySelectorAll('[onerror]').length, href: b.querySelector('a')?.getAttribute('href') ?? null }
    })
    assert.deepEqual(body, { scripts: 0, handlers: 0, href: null })
    assert.deepEqual(await markers(page), [undefined, undefined, undefined])
    await settle(page)
    await page.screenshot({ path: screenshotPath('about.png') })
  } finally {
    await page.close()
  }
})

test('tutorials: the first opens, a quick switch shows the later one, the open one chosen again sends nothing', async () => {
  const { page } = await openSignedIn()
  const DETAIL = '/desktop/article/detail'
  await world.fake.ok('GET', '/desktop/article/list', {
    list: [
      { id: 1, title: '快速入门' },
      { id: 2, title: '导入影片' },
      { id: 3, title: '角色与人脸' },
    ],
  })
  await world.fake.script({
    method: 'GET',
    path: DETAIL,
    query: { id: '1' },
    data: { title: '快速入门', update_time: '2026-02-14 08:00:00', content: `<p>三步完成第一条解说视频。</p><ol><li>新建项目</li><li>导入影片</li><li>一键生成</li></ol>${HOSTILE}` },
  })
  await world.fake.script({ method: 'GET', path: DETAIL, query: { id: '2' }, delayMs: 3000, data: { title: '导入影片', content: '<p>慢</p>' } })
  await world.fake.script({ method: 'GET', path: DETAIL, query: { id: '3' }, data: { title: '角色与人脸', create_time: '2026-01-09 10:00:00', content: '<p>人脸分组说明。</p>' } })
  try {
    await page.click('[data-rail="tutorial"]')
    await page.waitForSelector('[data-reader-title]')
    assert.equal(await page.innerText('[data-reader-title]'), '快速入门')
    assert.match(await page.innerText('[data-reader-article]'), /2026-02-14/)
    assert.equal(await page.evaluate(() => document.querySelectorAll('[data-reader-body] script, [data-reader-body] [onerror]').length), 0)
    await settle(page)
    assert.deepEqual(await markers(page), [undefined, undefined, undefined])
    await page.screenshot({ path: screenshotPath('tutorial.png') })

    await page.click('[data-article="2"]')
    await page.click('[data-article="3"]')
    await page.waitForSelector('[data-reader-title]:text("角色与人脸")')
    await page.waitForTimeout(3300)
    assert.equal(await page.innerText('[data-reader-title]'), '角色与人脸')
    assert.match(await page.innerText('[data-reader-article]'), /2026-01-09/)

    const before = (await world.fake.requests(DETAIL)).length
    await page.click('[data-article="3"]')
    await page.waitForTimeout(300)
    assert.equal((await world.fake.requests(DETAIL)).length, before)

    await page.click('[data-tutorial-back]')
    await page.waitForSelector('[data-page="home"]')
  } finally {
    await page.close()
  }
})

test('the tools page: a pending tool key opens its tool, an unknown one is emptied', async () => {
  const { page, calls } = await openSignedIn()
  try {
    await page.click('[data-rail="tools"]')
    await page.waitForSelector('[data-tools][data-tool="video-crop"]')
    assert.match(await page.innerText('.tools-menu'), /工具集[\s\S]*剪辑工具[\s\S]*风格复刻/)
    await settle(page)
    await page.screenshot({ path: screenshotPath('tools.png') })

    await page.click('[data-rail="project"]')
    await page.waitForSelector('[data-page="home"]')
    const styleChecks = () => calls.filter((c) => c.name === 'CheckBinAssets' && c.args[0] === 'style_clone').length
    await page.evaluate(() => window.__quimbrelShell.navigateToTool('script-learning'))
    await page.waitForSelector('[data-tools][data-tool="script-learning"]')
    assert.equal(await page.evaluate(() => window.__quimbrelShell.pendingToolKey()), '')
    await eventually(() => styleChecks() === 1, 'the style-learning downloads check')
    assert.equal(await page.getAttribute('[data-rail="tools"]', 'class').then((c) => c.includes('active')), true)

    await page.click('[data-rail="project"]')
    await page.waitForSelector('[data-page="home"]')
    await page.evaluate(() => window.__quimbrelShell.navigateToTool('no-such-tool'))
    await page.waitForSelector('[data-tools][data-tool="video-crop"]')
    assert.equal(await page.evaluate(() => window.__quimbrelShell.pendingToolKey()), '')
    assert.equal(styleChecks(), 1)
  } finally {
    await page.close()
  }
})
