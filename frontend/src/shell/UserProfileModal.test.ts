import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import UserProfileModal from './UserProfileModal.vue'
import { resetSessionForTesting } from '../services/session'
import { authStorage } from '../services/storage'
import { apiConfig } from '../services/config'
import { flush, jsonResponse } from '../testing/fakeNative'

const USER = { id: 7, username: 'ada', nickname: '', phone: '13812345678', points: 250 }
const ok = (data: unknown) => jsonResponse(200, { code: 200, success: true, message: 'ok', data })

// A back end whose answers the test releases one at a time, per path.
function gatedBackend(answers: Record<string, () => Response>) {
  const seen: { path: string; query: URLSearchParams; body: unknown }[] = []
  const held: (() => void)[] = []
  vi.stubGlobal(
    'fetch',
    vi.fn((input: RequestInfo | URL, init?: RequestInit) => {
      const u = new URL(String(input))
      seen.push({ path: u.pathname, query: u.searchParams, body: init?.body ? JSON.parse(String(init.body)) : undefined })
      const answer = answers[u.pathname]
      if (!answer) return Promise.reject(new TypeError('Failed to fetch'))
      return new Promise<Response>((resolve) => held.push(() => resolve(answer())))
    }),
  )
  return {
    to: (p: string) => seen.filter((s) => s.path === p),
    async releaseAll() {
      while (held.length) held.shift()!()
      await flush(5)
    },
  }
}

let wrapper: VueWrapper | null = null

async function open(props: Record<string, unknown> = {}) {
  wrapper = mount(UserProfileModal, { props: { visible: true, userInfo: USER, ...props }, attachTo: document.body })
  await flush()
  return wrapper
}

beforeEach(() => {
  resetSessionForTesting()
  authStorage.setItem(apiConfig.tokenKey, 'tok')
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.replaceChildren()
  vi.unstubAllGlobals()
})

const PACKAGES = {
  packages: [
    { id: 1, name: '小包', price: 9.9, credits: 100, sold_out: true },
    { id: 2, name: '大包', price: 99, credits: 1200 },
  ],
  payment_methods: [{ code: 'wechat', name: '微信' }],
}

describe('the account panel', () => {
  it('shows the user, the formatted balance and a quarter bar for 250 points', async () => {
    const w = await open()
    expect(w.find('[data-avatar]').text()).toBe('A')
    expect(w.find('[data-profile-badge]').text()).toBe('138****5678')
    expect(w.find('[data-points]').text()).toBe('250.00')
    expect(w.find('[data-points-bar]').attributes('style')).toContain('width: 25%')
    expect(w.find('[data-info-id]').text()).toBe('#7')
  })

  it('presses while their request runs are ignored: buy, cancel, redeem, change, load more', async () => {
    const b = gatedBackend({
      '/desktop/package/list': () => ok(PACKAGES),
      '/desktop/package/purchase': () => ok({ order_no: 'NO-1', pay_url: 'weixin://pay?x=1', amount_yuan: 99 }),
      '/desktop/package/cancelOrder': () => jsonResponse(200, { code: 500, success: false, message: 'no' }),
      '/desktop/package/queryOrder': () => ok({ order_no: 'NO-1', status: 0 }),
      '/desktop/auth/redeemCard': () => ok({ amount: 10, new_points: 260 }),
      '/desktop/auth/changePassword': () => ok(null),
      '/desktop/auth/tokenLogs': () => ok({ list: Array.from({ length: 20 }, (_, i) => ({ id: i })), total: 45, balance: 250 }),
    })
    const w = await open({ initialPanel: 'redeem' })
    await flush()
    expect(w.find('[data-profile]').attributes('data-panel')).toBe('recharge')
    await b.releaseAll()
    // the sold-out package is skipped
    expect(w.find('[data-package][data-selected]').text()).toContain('大包')
    await w.find('[data-buy]').trigger('click')
    await w.find('[data-buy]').trigger('click')
    expect(b.to('/desktop/package/purchase')).toHaveLength(1)
    expect(b.to('/desktop/package/purchase')[0].body).toEqual({ package_id: 2, pay_method: 'wechat' })
    await b.releaseAll()
    expect(w.find('[data-pay-view]').attributes('data-state')).toBe('pending')
    // the payment address is shown nowhere as text or link
    expect(w.html()).not.toContain('weixin://')

    await w.find('[data-cancel-pay]').trigger('click')
    await w.find('[data-cancel-pay]').trigger('click')
    expect(b.to('/desktop/package/cancelOrder')).toHaveLength(1)
    await b.releaseAll() // refused: one query, still pending
    await b.releaseAll()
    expect(b.to('/desktop/package/queryOrder').length).toBeGreaterThanOrEqual(1)
    expect(w.find('[data-pay-view]').attributes('data-state')).toBe('pending')

    await w.find('[data-tab-card]').trigger('click')
    await w.find('[data-card-code]').setValue('  CARD-1 ')
    await w.find('[data-redeem]').trigger('click')
    await w.find('[data-redeem]').trigger('click')
    expect(b.to('/desktop/auth/redeemCard').map((r) => r.body)).toEqual([{ code: 'CARD-1' }])
    await b.releaseAll()
    expect(w.find('[data-card-msg]').text()).toBe('充值成功：+10.00 积分')
    expect(w.emitted('recharge')).toEqual([[{ new_points: 260, amount: 10 }]])

    await w.find('[data-open-password]').trigger('click')
    await w.find('[data-pwd-code]').setValue('123456')
    await w.find('[data-pwd-new]').setValue('abc123')
    await w.find('[data-pwd-confirm]').setValue('abc123')
    await w.find('[data-pwd-submit]').trigger('click')
    await w.find('[data-pwd-submit]').trigger('click')
    expect(b.to('/desktop/auth/changePassword').map((r) => r.body)).toEqual([{ code: '123456', newPassword: 'abc123' }])
    await b.releaseAll()
    expect(w.find('[data-pwd-msg]').text()).toBe('密码修改成功')

    await w.find('[data-open-usage]').trigger('click')
    await b.releaseAll()
    expect(w.findAll('[data-usage-entry]')).toHaveLength(20)
    await w.find('[data-usage-more]').trigger('click')
    await w.find('[data-usage-more]').trigger('click')
    expect(b.to('/desktop/auth/tokenLogs').map((r) => r.query.get('page'))).toEqual(['1', '2'])
    await b.releaseAll()
    expect(w.findAll('[data-usage-entry]')).toHaveLength(40)
  })

  it('hiding drops everything; answers on their way then land on nothing', async () => {
    const b = gatedBackend({
      '/desktop/auth/tokenLogs': () => ok({ list: [{ id: 1, prompt_name: 'generate_voice_material', before_balance: 5, after_balance: 3 }], total: 1, balance: 9 }),
      '/desktop/package/list': () => ok({ packages: [], payment_methods: [] }),
    })
    const w = await open()
    await w.find('[data-open-usage]').trigger('click')
    await b.releaseAll()
    expect(w.find('[data-usage-entry]').text()).toContain('BGM创作')
    expect(w.find('[data-usage-entry]').text()).toContain('\u22122.00')
    expect(w.find('[data-usage-all]').text()).toBe('已加载全部')

    await w.setProps({ visible: false })
    await w.setProps({ visible: true })
    await w.find('[data-open-usage]').trigger('click')
    await w.setProps({ visible: false }) // hidden while page 1 loads
    await b.releaseAll()
    await w.setProps({ visible: true })
    expect(w.find('[data-profile]').attributes('data-panel')).toBe('')
    await w.find('[data-open-usage]').trigger('click')
    expect(b.to('/desktop/auth/tokenLogs').map((r) => r.query.get('page'))).toEqual(['1', '1', '1'])

    // no payment method: only the card tab
    await w.find('[data-open-recharge]').trigger('click')
    await b.releaseAll()
    expect(w.find('[data-tab-package]').exists()).toBe(false)
    expect(w.find('[data-recharge-panel]').attributes('data-recharge-tab')).toBe('card')
  })
})
