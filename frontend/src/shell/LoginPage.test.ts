import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import LoginPage from './LoginPage.vue'
import { installFakeNative, jsonResponse, removeFakeNative } from '../testing/fakeNative'

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  removeFakeNative()
})

const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve()
}

describe('LoginPage', () => {
  it('the SMS countdown falls to zero, and hiding the dialog resets every form', async () => {
    vi.useFakeTimers()
    vi.stubGlobal('fetch', vi.fn(async () => jsonResponse(200, { code: 200, success: true, message: 'ok', data: {} })))
    const w = mount(LoginPage, { props: { visible: true, forceLogin: true } })
    expect(w.find('.login-close').exists()).toBe(false)
    await w.find('[data-to="register"]').trigger('click')
    await w.find('input[name="phone"]').setValue('13800138000')
    await w.find('[data-send-code]').trigger('click')
    await vi.advanceTimersByTimeAsync(0)
    await settle()
    expect(w.find('[data-send-code]').text()).toBe('60s')
    await vi.advanceTimersByTimeAsync(1000)
    expect(w.find('[data-send-code]').text()).toBe('59s')
    expect(w.find('[data-send-code]').attributes('disabled')).toBeDefined()
    await vi.advanceTimersByTimeAsync(59000)
    expect(w.find('[data-send-code]').text()).toBe('发送验证码')
    expect(w.find('[data-send-code]').attributes('disabled')).toBeUndefined()

    await w.setProps({ visible: false })
    await w.setProps({ visible: true })
    expect(w.find('.login-title').text()).toBe('欢迎回来')
    await w.find('[data-to="register"]').trigger('click')
    expect((w.find('input[name="phone"]').element as HTMLInputElement).value).toBe('')
    w.unmount()
  })

  it('remembered credentials that could not be read are said, not shown as none', async () => {
    installFakeNative({ GetRememberedCredentials: () => Promise.reject(new Error('database disk image is malformed')) })
    const w = mount(LoginPage, { props: { visible: true, forceLogin: true } })
    await vi.waitFor(() => expect(w.find('[data-error]').text()).toBe('读取记住的账号失败：database disk image is malformed'))
    w.unmount()
  })

  it('a dialog that is not forced closes on the overlay and on its close button', async () => {
    const w = mount(LoginPage, { props: { visible: true, forceLogin: false } })
    await w.find('[data-login]').trigger('click')
    await w.find('.login-close').trigger('click')
    expect(w.emitted('close')).toHaveLength(2)
    w.unmount()
  })
})
