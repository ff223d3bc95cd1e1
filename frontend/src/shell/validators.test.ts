import { describe, expect, it } from 'vitest'
import { checkLogin, checkRegister, checkReset, checkSendCode, isNewPassword, isPhone, isSmsCode, isUsername } from './validators'

describe('field rules', () => {
  it.each([
    ['13800138000', true],
    ['19912345678', true],
    ['12800138000', false],
    ['1380013800', false],
    ['138001380001', false],
    ['23800138000', false],
    ['1380013800a', false],
  ])('phone %s', (v, want) => expect(isPhone(v)).toBe(want))

  it.each([
    ['123456', true],
    ['12345', false],
    ['1234567', false],
    ['12a456', false],
  ])('sms code %s', (v, want) => expect(isSmsCode(v)).toBe(want))

  it.each([
    ['abc123', true],
    ['a1b2c3d4', true],
    ['abcdef', false],
    ['123456', false],
    ['ab12', false],
    ['密码密码12', false],
    ['密码a1234', true],
  ])('new password %s', (v, want) => expect(isNewPassword(v)).toBe(want))

  it.each([
    ['ab', true],
    ['a', false],
    ['  a  ', false],
    ['张三', true],
    ['x'.repeat(20), true],
    ['x'.repeat(21), false],
  ])('user name %j', (v, want) => expect(isUsername(v)).toBe(want))
})

describe('sign-in checks', () => {
  it.each([
    [{ account: '  ', password: 'abcdef' }, '请输入用户名或手机号'],
    [{ account: 'u', password: '' }, '请输入密码'],
    [{ account: 'u', password: '12345' }, '密码长度不能少于 6 位'],
    [{ account: 'u', password: '123456' }, ''],
  ])('login %j', (f, want) => expect(checkLogin(f)).toBe(want))

  const ok = { agreed: true, username: '张三', phone: '13800138000', code: '123456', password: 'abc123', confirmPwd: 'abc123' }
  it.each([
    [{ agreed: false }, '请先阅读并勾选同意《用户协议》'],
    [{ username: ' ' }, '请输入用户名'],
    [{ username: 'a' }, '用户名长度需在 2-20 位之间'],
    [{ phone: '' }, '请输入手机号'],
    [{ phone: '12800138000' }, '请输入正确的 11 位手机号'],
    [{ code: '' }, '请输入短信验证码'],
    [{ code: '12345' }, '短信验证码为 6 位数字'],
    [{ password: '', confirmPwd: '' }, '请输入密码'],
    [{ password: 'abcdef', confirmPwd: 'abcdef' }, '密码至少6位，且需包含字母和数字'],
    [{ confirmPwd: 'abc124' }, '两次输入的密码不一致'],
    [{}, ''],
    // the first failing rule wins
    [{ agreed: false, username: '' }, '请先阅读并勾选同意《用户协议》'],
  ])('register %j', (change, want) => expect(checkRegister({ ...ok, ...change })).toBe(want))

  it.each([
    ['', '请先输入手机号'],
    ['1234', '请输入正确的 11 位手机号'],
    [' 13800138000 ', ''],
  ])('send code %j', (phone, want) => expect(checkSendCode(phone)).toBe(want))

  const okReset = { phone: '13800138000', code: '123456', newPwd: 'abc123' }
  it.each([
    [{ phone: '' }, '请输入手机号'],
    [{ phone: '1380013800' }, '请输入正确的 11 位手机号'],
    [{ code: '' }, '请输入短信验证码'],
    [{ code: 'abcdef' }, '短信验证码为 6 位数字'],
    [{ newPwd: '' }, '请输入新密码'],
    [{ newPwd: '123456' }, '新密码至少6位，且需包含字母和数字'],
    [{}, ''],
  ])('reset %j', (change, want) => expect(checkReset({ ...okReset, ...change })).toBe(want))
})
