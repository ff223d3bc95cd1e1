import { describe, expect, it } from 'vitest'
import {
  accountIdText,
  avatarLetter,
  balanceBarWidth,
  checkPasswordChange,
  contactLine,
  formatAmount,
  maskPhone,
  orderStatusWord,
  usageEntryAmount,
  usageEntryName,
} from './account'
import { createUsageLog } from './usageLog'

describe('numbers, masks and the balance bar', () => {
  it.each([
    [0, '0.00'],
    [12.5, '12.50'],
    [1234567.891, '1,234,567.89'],
    [-1234.5, '-1,234.50'],
    [-0.001, '0.00'],
    [999.995, '1,000.00'],
    ['2048.1', '2,048.10'],
    ['abc', '0.00'],
    ['', '0.00'],
    [null, '0.00'],
    [undefined, '0.00'],
    [Number.NaN, '0.00'],
  ])('formatAmount(%j) is %s', (v, want) => {
    expect(formatAmount(v)).toBe(want)
  })

  it.each([
    ['13812345678', '138****5678'],
    ['1234567', '123****4567'],
    ['123456', '123456'],
    ['', ''],
    [undefined, ''],
  ])('maskPhone(%j) is %j', (v, want) => {
    expect(maskPhone(v)).toBe(want)
  })

  it.each([
    [0, 0],
    [-5, 0],
    [5, 1], // half a per cent rounds up
    [4, 0],
    [250, 25],
    [1000, 100],
    [1500, 100],
    ['300', 30],
    [null, 0],
  ])('a balance of %j fills %i %% of the bar', (points, want) => {
    expect(balanceBarWidth(points)).toBe(want)
  })

  it('the header and the account rows fall back in order', () => {
    expect(avatarLetter({ nickname: 'ada', username: 'x' })).toBe('A')
    expect(avatarLetter({ username: '张三' })).toBe('张')
    expect(avatarLetter(null)).toBe('?')
    expect(contactLine({ phone: '13812345678', email: 'a@b.c' }, '已登录')).toBe('138****5678')
    expect(contactLine({ email: 'a@b.c' }, '已登录')).toBe('a@b.c')
    expect(contactLine({}, '—')).toBe('—')
    expect(accountIdText({ id: 42 })).toBe('#42')
    expect(accountIdText({})).toBe('#—')
  })
})

describe('usage log entries', () => {
  it('names come from the display name, the prompt label, the model, in that order', () => {
    expect(usageEntryName({ prompt_display_name: '解说文案', prompt_name: 'x', model_name: 'm' })).toBe('解说文案')
    expect(usageEntryName({ prompt_name: 'generate_voice_material', model_name: 'm' })).toBe('BGM创作')
    expect(usageEntryName({ prompt_name: 'other_prompt' })).toBe('other_prompt')
    expect(usageEntryName({ model_name: 'gpt-x' })).toBe('gpt-x')
    expect(usageEntryName({})).toBe('—')
  })

  it('a top-up adds its amount; a use takes the balance difference with a real minus sign', () => {
    expect(usageEntryAmount({ is_recharge: true, amount: 500 })).toEqual({ text: '+500.00', zero: false, recharge: true })
    expect(usageEntryAmount({ before_balance: 1200, after_balance: 1187.5 })).toEqual({ text: '\u221212.50', zero: false, recharge: false })
    expect(usageEntryAmount({ before_balance: '30', after_balance: '30' })).toEqual({ text: '\u22120.00', zero: true, recharge: false })
  })

  it('pages append in order, one load at a time, and a hidden log drops the page on its way', async () => {
    const answers: ((v: unknown) => void)[] = []
    const asked: number[] = []
    const log = createUsageLog((page) => {
      asked.push(page)
      return new Promise((r) => answers.push(r as (v: unknown) => void))
    })
    const page = (ids: number[], extra = {}) => ({ success: true, list: ids.map((id) => ({ id })), total: 3, balance: 80, ...extra })

    void log.open()
    void log.open() // already loading
    expect(asked).toEqual([1])
    answers[0](page([1, 2]))
    await Promise.resolve()
    await Promise.resolve()
    expect(log.state.entries.map((e) => e.id)).toEqual([1, 2])
    expect(log.state.summary?.balance).toBe(80)
    expect(log.hasMore()).toBe(true)

    void log.loadMore()
    void log.loadMore() // a second press while the page is on its way
    expect(asked).toEqual([1, 2])
    answers[1](page([3]))
    await new Promise((r) => setTimeout(r, 0))
    expect(log.state.entries.map((e) => e.id)).toEqual([1, 2, 3])
    expect(log.hasMore()).toBe(false)

    log.setBalance('999') // only a number is a balance
    expect(log.state.summary?.balance).toBe(80)
    log.setBalance(120)
    expect(log.state.summary?.balance).toBe(120)

    log.reset()
    void log.open()
    log.reset() // hidden while page 1 loads
    answers[2](page([7]))
    await new Promise((r) => setTimeout(r, 0))
    expect(log.state.entries).toEqual([])
    expect(log.state.summary).toBeNull()
  })

  it('without a total, all loaded entries are all there is; a failed page keeps the list', async () => {
    const replies = [{ success: true, list: [{ id: 1 }] }, { success: false }]
    const log = createUsageLog(async () => replies.shift()!)
    await log.open()
    expect(log.state.total).toBe(1)
    expect(log.hasMore()).toBe(false)
    log.state.total = 5
    await log.loadMore()
    expect(log.state.entries.map((e) => e.id)).toEqual([1])
  })

  it.each([
    [{ success: false, message: '积分服务维护中' }, '获取积分流水失败：积分服务维护中'],
    [{ success: false, message: '获取积分流水失败' }, '获取积分流水失败'],
    [{ success: false }, '获取积分流水失败：未知错误'],
    ['throw', '获取积分流水失败：boom'],
  ])('a failed first page (%j) has no summary, says %s, and 重试 asks for it again', async (failure, text) => {
    const asked: number[] = []
    const replies: unknown[] = [failure, { success: true, list: [{ id: 1 }], total: 1, balance: 100 }]
    const log = createUsageLog(async (page) => {
      asked.push(page)
      const r = replies.shift()
      if (r === 'throw') throw new Error('boom')
      return r as { success: boolean }
    })
    await log.open()
    expect(log.state.error).toBe(text)
    expect(log.state.summary).toBeNull()
    await log.retry()
    expect(asked).toEqual([1, 1])
    expect(log.state.error).toBe('')
    expect(log.state.summary?.balance).toBe(100)
    await log.retry() // nothing failed: nothing to ask
    expect(asked).toEqual([1, 1])
  })

  it('a failed next page keeps the loaded ones and is the page 重试 asks for', async () => {
    const asked: number[] = []
    const replies = [{ success: true, list: [{ id: 1 }], total: 2 }, { success: false, message: 'x' }, { success: true, list: [{ id: 2 }], total: 2 }]
    const log = createUsageLog(async (page) => (asked.push(page), replies.shift()!))
    await log.open()
    await log.loadMore()
    expect(log.state.error).toBe('获取积分流水失败：x')
    expect(log.state.entries.map((e) => e.id)).toEqual([1])
    await log.retry()
    expect(asked).toEqual([1, 2, 2])
    expect(log.state.entries.map((e) => e.id)).toEqual([1, 2])
    expect(log.hasMore()).toBe(false)
  })
})

describe('password change checks', () => {
  const good = { phone: '13812345678', code: '123456', newPwd: 'abc123', confirmPwd: 'abc123' }
  it.each([
    [{ phone: '', code: '', newPwd: '', confirmPwd: '' }, '当前账户未绑定手机号，无法修改密码'],
    [{ code: '  ' }, '请输入短信验证码'],
    [{ code: '12345' }, '短信验证码为 6 位数字'],
    [{ code: '12345a' }, '短信验证码为 6 位数字'],
    [{ newPwd: '', confirmPwd: 'x' }, '请输入新密码'],
    [{ newPwd: 'ab12', confirmPwd: 'ab12' }, '新密码至少6位，且需包含字母和数字'],
    [{ newPwd: 'abcdefg', confirmPwd: 'abcdefg' }, '新密码至少6位，且需包含字母和数字'],
    [{ newPwd: '1234567', confirmPwd: '1234567' }, '新密码至少6位，且需包含字母和数字'],
    [{ confirmPwd: 'abc124' }, '两次输入的新密码不一致'],
    [{ code: ' 123456 ' }, ''],
    [{}, ''],
  ])('%j gives %j', (change, want) => {
    expect(checkPasswordChange({ ...good, ...change })).toBe(want)
  })
})

describe('order status words', () => {
  it.each([
    [1, '已支付'],
    ['1', '已支付'],
    [2, '已取消'],
    [0, '待支付'],
    [3, '待支付'],
    [null, '待支付'],
  ])('%j is %s', (s, want) => {
    expect(orderStatusWord(s)).toBe(want)
  })
})
