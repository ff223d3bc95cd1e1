// Sign-in form rules. Each check answers the error line's text, or '' when the form may be sent.

export const isPhone = (v: string): boolean => /^1[3-9]\d{9}$/.test(v)
export const isSmsCode = (v: string): boolean => /^\d{6}$/.test(v)
export const isNewPassword = (v: string): boolean => v.length >= 6 && /[A-Za-z]/.test(v) && /\d/.test(v)
export const isUsername = (v: string): boolean => {
  const n = [...v.trim()].length
  return n >= 2 && n <= 20
}

export function checkLogin(f: { account: string; password: string }): string {
  if (!f.account.trim()) return '请输入用户名或手机号'
  if (!f.password) return '请输入密码'
  if (f.password.length < 6) return '密码长度不能少于 6 位'
  return ''
}

export function checkRegister(f: {
  agreed: boolean
  username: string
  phone: string
  code: string
  password: string
  confirmPwd: string
}): string {
  if (!f.agreed) return '请先阅读并勾选同意《用户协议》'
  if (!f.username.trim()) return '请输入用户名'
  if (!isUsername(f.username)) return '用户名长度需在 2-20 位之间'
  if (!f.phone.trim()) return '请输入手机号'
  if (!isPhone(f.phone.trim())) return '请输入正确的 11 位手机号'
  if (!f.code.trim()) return '请输入短信验证码'
  if (!isSmsCode(f.code.trim())) return '短信验证码为 6 位数字'
  if (!f.password) return '请输入密码'
  if (!isNewPassword(f.password)) return '密码至少6位，且需包含字母和数字'
  if (f.confirmPwd !== f.password) return '两次输入的密码不一致'
  return ''
}

export function checkSendCode(phone: string): string {
  if (!phone.trim()) return '请先输入手机号'
  if (!isPhone(phone.trim())) return '请输入正确的 11 位手机号'
  return ''
}

export function checkReset(f: { phone: string; code: string; newPwd: string }): string {
  if (!f.phone.trim()) return '请输入手机号'
  if (!isPhone(f.phone.trim())) return '请输入正确的 11 位手机号'
  if (!f.code.trim()) return '请输入短信验证码'
  if (!isSmsCode(f.code.trim())) return '短信验证码为 6 位数字'
  if (!f.newPwd) return '请输入新密码'
  if (!isNewPassword(f.newPwd)) return '新密码至少6位，且需包含字母和数字'
  return ''
}
