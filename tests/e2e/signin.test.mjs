// The sign-in dialog in Chromium against the fake back end: its three modes with their checks,
// the SMS countdown, remembered credentials and the user agreement.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { eventually, jwt, startWorld } from './support.mjs'

let world

before(async () => {
  world = await startWorld()
})

after(async () => {
  await world?.stop()
})

const USER = { id: 5, username: 'e2e-user', points: 10 }

async function openSignedOut() {
  const app = await world.open()
  await world.reset(app.page)
  await app.page.reload()
  await app.page.waitForSelector('[data-login] .login-card')
  return app
}

const error = (page) => page.textContent('[data-error]').then((t) => t.trim())

// Fills the fields of a table row, submits and reads the error line.
async function expectErrors(page, rows) {
  for (const [fields, want] of rows) {
    for (const [name, value] of Object.entries(fields)) await page.fill(`[data-login] input[name="${name}"]`, value)
    await page.click('[data-submit]')
    assert.equal(await error(page), want, JSON.stringify(fields))
  }
}

const remembered = (page) => page.evaluate(() => window.__quimbrelBridge.callApp('GetRememberedCredentials'))

test('sign-in: checks before any request, the back end message, success and remembered credentials', async () => {
  const { page } = await openSignedOut()
  // a forced dialog ignores clicks beside the card
  await page.mouse.click(20, 780)
  assert.equal(await page.locator('[data-login]').count(), 1)
  await expectErrors(page, [
    [{}, '请输入用户名或手机号'],
    [{ account: '  e2e-user ' }, '请输入密码'],
    [{ password: '12345' }, '密码长度不能少于 6 位'],
  ])
  assert.equal((await world.fake.requests('/desktop/auth/login')).length, 0)

  await world.fake.script({ method: 'POST', path: '/desktop/auth/login', data: null, success: false, code: 400, message: '账号或密码错误', once: true })
  await page.fill('input[name="password"]', 'abc123')
  await page.click('[data-submit]')
  await eventually(async () => (await error(page)) === '账号或密码错误', 'the back end message')

  await world.fake.ok('POST', '/desktop/auth/login', { token: jwt(), refreshToken: 'r1', expireTime: 3600, userInfo: USER })
  await page.click('[data-submit]')
  await page.waitForSelector('[data-login]', { state: 'detached' })
  assert.equal((await page.textContent('[data-rail="account"]')).trim(), '用户')
  const sent = (await world.fake.requests('/desktop/auth/login')).map((r) => JSON.parse(r.body))
  assert.deepEqual(sent.at(-1), { account: 'e2e-user', password: 'abc123', remember: true })
  assert.deepEqual(await remembered(page), { account: 'e2e-user', password: 'abc123' })

  // Signed out (the sealed session gone), the next start fills the form from the native store.
  await page.evaluate(() => window.__quimbrelBridge.callApp('ClearAuthData'))
  await page.reload()
  await page.waitForSelector('[data-login] .login-card')
  await eventually(async () => (await page.inputValue('input[name="account"]')) === 'e2e-user', 'the remembered account')
  assert.equal(await page.inputValue('input[name="password"]'), 'abc123')
  assert.equal(await page.isChecked('input[name="remember"]'), true)
  // unticking forgets them at once
  await page.uncheck('input[name="remember"]')
  await eventually(async () => (await remembered(page)).account === '', 'the credentials cleared')
  await page.close()
})

test('registration: checks in order, the SMS countdown, automatic sign-in without remembering', async () => {
  const { page } = await openSignedOut()
  await page.evaluate(() => window.__quimbrelBridge.callApp('SaveRememberedCredentials', 'old', 'old123'))
  await page.click('[data-to="register"]')
  assert.equal(await page.textContent('.login-title'), '创建账户')
  await expectErrors(page, [[{}, '请先阅读并勾选同意《用户协议》']])
  await page.check('input[name="agree"]')
  await expectErrors(page, [
    [{}, '请输入用户名'],
    [{ username: 'a' }, '用户名长度需在 2-20 位之间'],
    [{ username: ' 张三 ' }, '请输入手机号'],
    [{ phone: '12800138000' }, '请输入正确的 11 位手机号'],
    [{ phone: '13800138000' }, '请输入短信验证码'],
    [{ code: '12345' }, '短信验证码为 6 位数字'],
    [{ code: '123456' }, '请输入密码'],
    [{ password: 'abcdef' }, '密码至少6位，且需包含字母和数字'],
    [{ password: 'abc123', confirmPwd: 'abc124' }, '两次输入的密码不一致'],
  ])
  assert.equal((await world.fake.requests('/desktop/auth/register')).length, 0)

  await world.fake.ok('POST', '/desktop/auth/sendCode', { phoneMask: '138****8000' })
  const send = page.locator('[data-send-code]')
  await send.click()
  await eventually(async () => /^\d+s$/.test((await send.textContent()).trim()), 'the countdown')
  assert.equal(await send.isDisabled(), true)
  assert.deepEqual(JSON.parse((await world.fake.requests('/desktop/auth/sendCode'))[0].body), { phone: '13800138000', scene: 'register' })
  // leaving the form stops its countdown
  await page.click('[data-to="login"]')
  await page.click('[data-to="register"]')
  assert.equal((await page.locator('[data-send-code]').textContent()).trim(), '发送验证码')

  await world.fake.ok('POST', '/desktop/auth/register', null, { message: '注册成功' })
  await world.fake.ok('POST', '/desktop/auth/login', { token: jwt(), refreshToken: 'r1', expireTime: 3600, userInfo: USER }, { delayMs: 300 })
  await page.fill('input[name="confirmPwd"]', 'abc123')
  await page.click('[data-submit]')
  await page.waitForSelector('[data-success]')
  assert.equal((await page.textContent('[data-success]')).trim(), '注册成功！正在自动登录...')
  await page.waitForSelector('[data-login]', { state: 'detached' })
  const reg = JSON.parse((await world.fake.requests('/desktop/auth/register'))[0].body)
  assert.deepEqual(reg, { username: '张三', phone: '13800138000', password: 'abc123', code: '123456' })
  const login = JSON.parse((await world.fake.requests('/desktop/auth/login'))[0].body)
  assert.deepEqual(login, { account: '13800138000', password: 'abc123', remember: false })
  assert.deepEqual(await remembered(page), { account: '', password: '' })
  await page.close()
})

test('password reset: checks, the reset request, back to sign-in after the success line', async () => {
  const { page } = await openSignedOut()
  await page.click('[data-to="forgot"]')
  assert.equal(await page.textContent('.login-title'), '找回密码')
  await page.click('[data-send-code]')
  assert.equal(await error(page), '请先输入手机号')
  await expectErrors(page, [
    [{}, '请输入手机号'],
    [{ phone: '1380013800' }, '请输入正确的 11 位手机号'],
    [{ phone: '13900139000' }, '请输入短信验证码'],
    [{ code: 'abcdef' }, '短信验证码为 6 位数字'],
    [{ code: '654321' }, '请输入新密码'],
    [{ newPwd: '123456' }, '新密码至少6位，且需包含字母和数字'],
  ])
  await world.fake.script({ method: 'POST', path: '/desktop/auth/sendCode', data: null, success: false, code: 429, message: '发送太频繁' })
  await page.click('[data-send-code]')
  await eventually(async () => (await error(page)) === '发送太频繁', 'the send failure')
  await world.fake.ok('POST', '/desktop/auth/resetPassword', null)
  await page.fill('input[name="newPwd"]', 'new123')
  await page.click('[data-submit]')
  await page.waitForSelector('[data-success]')
  assert.equal((await page.textContent('[data-success]')).trim(), '密码重置成功！即将返回登录...')
  await page.waitForFunction(() => document.querySelector('.login-title')?.textContent === '欢迎回来')
  assert.deepEqual(JSON.parse((await world.fake.requests('/desktop/auth/resetPassword'))[0].body), {
    phone: '13900139000',
    code: '654321',
    newPassword: 'new123',
  })
  assert.deepEqual(JSON.parse((await world.fake.requests('/desktop/auth/sendCode'))[0].body), { phone: '13900139000', scene: 'reset' })
  await page.close()
})

test('the user agreement renders its markup inert', async () => {
  const { page, errors } = await openSignedOut()
  await world.fake.ok('GET', '/desktop/article/list', { list: [{ id: 'a&1', title: '用户协议' }] })
  await world.fake.ok('GET', '/desktop/article/detail', {
    title: '用户协议',
    content:
      '<h3>用户协议条款</h3><p>第一条 正文</p><script>window.__pwned = "script"</script>' +
      '<img src="x" onerror="window.__pwned = \'img\'"><a href="javascript:window.__pwned=\'link\'">链接</a>' +
      '<iframe src="https://example.invalid/"></iframe>',
  })
  await page.click('[data-to="register"]')
  await page.click('[data-agreement]')
  await page.waitForSelector('[data-agreement-body]')
  assert.match(await page.textContent('[data-agreement-body]'), /用户协议条款[\s\S]*第一条 正文/)
  const inert = await page.evaluate(() => {
    const body = document.querySelector('[data-agreement-body]')
    return {
      scripts: body.querySelectorAll('script, iframe').length,
      handlers: [...body.querySelectorAll('*')].filter((el) => [...el.attributes].some((a) => a.name.startsWith('on'))).length,
      jsLinks: [...body.querySelectorAll('a')].filter((a) => (a.getAttribute('href') || '').startsWith('javascript')).length,
      pwned: window.__pwned ?? null,
    }
  })
  await page.click('[data-agreement-body] a')
  await page.waitForTimeout(200)
  assert.deepEqual(inert, { scripts: 0, handlers: 0, jsLinks: 0, pwned: null })
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null)
  const detail = await world.fake.requests('/desktop/article/detail')
  assert.equal(detail[0].query.id, 'a&1')
  assert.equal((await world.fake.requests('/desktop/article/list'))[0].query.category, 'agreement')
  // opening it ticks nothing; × closes it
  await page.click('[data-agreement-viewer] .login-close')
  assert.equal(await page.locator('[data-agreement-viewer]').count(), 0)
  assert.equal(await page.isChecked('input[name="agree"]'), false)
  // without an article the viewer says so
  await world.fake.ok('GET', '/desktop/article/list', { list: [] })
  await page.click('[data-agreement]')
  await page.waitForFunction(() => document.querySelector('[data-agreement-viewer]')?.textContent.includes('当前暂无用户协议'))
  assert.deepEqual(errors, [])
  await page.close()
})
