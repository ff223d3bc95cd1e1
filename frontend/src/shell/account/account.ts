// What the account panel shows, as plain functions: credit and money numbers, the masked phone,
// the balance bar, usage log lines, the password form's checks and the order status words.
import { numberOf, textOf } from '../answers'
import { isNewPassword, isSmsCode } from '../validators'

const AMOUNT = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2, useGrouping: true })

// Two decimals with commas between thousands; what is not a number counts as 0.
export function formatAmount(v: unknown): string {
  const n = numberOf(v)
  // a value that rounds to zero is shown without a sign
  return AMOUNT.format(Math.abs(n) < 0.005 ? 0 : n)
}

export function maskPhone(phone: unknown): string {
  const p = textOf(phone)
  if (p.length < 7) return p
  return `${p.slice(0, 3)}****${p.slice(-4)}`
}

export const BAR_FULL_POINTS = 1000

// Per cent of the bar: full at 1000 points, halves rounded up.
export function balanceBarWidth(points: unknown): number {
  const n = numberOf(points)
  if (n <= 0) return 0
  return Math.min(100, Math.round((n * 100) / BAR_FULL_POINTS))
}

export interface AccountUser {
  id?: unknown
  username?: unknown
  nickname?: unknown
  phone?: unknown
  email?: unknown
  role?: unknown
  points?: unknown
}

export function displayName(u: AccountUser | null | undefined): string {
  return textOf(u?.nickname) || textOf(u?.username)
}

export function avatarLetter(u: AccountUser | null | undefined): string {
  const first = [...displayName(u)][0]
  return first ? first.toUpperCase() : '?'
}

// The badge under the name: the masked phone, else the e-mail.
export function contactLine(u: AccountUser | null | undefined, none: string): string {
  return maskPhone(u?.phone) || textOf(u?.email) || none
}

export function accountIdText(u: AccountUser | null | undefined): string {
  const id = textOf(u?.id)
  return `#${id || '—'}`
}

export interface UsageEntry {
  id?: unknown
  is_recharge?: unknown
  amount?: unknown
  before_balance?: unknown
  after_balance?: unknown
  prompt_display_name?: unknown
  prompt_name?: unknown
  model_name?: unknown
  create_time_text?: unknown
}

const PROMPT_LABELS: Record<string, string> = { generate_voice_material: 'BGM创作' }

export function usageEntryName(e: UsageEntry): string {
  const display = textOf(e.prompt_display_name)
  if (display) return display
  const prompt = textOf(e.prompt_name)
  if (prompt) return PROMPT_LABELS[prompt] ?? prompt
  return textOf(e.model_name) || '—'
}

// A top-up adds its amount; anything else takes what the balance lost (U+2212 minus sign).
export function usageEntryAmount(e: UsageEntry): { text: string; zero: boolean; recharge: boolean } {
  if (e.is_recharge === true) return { text: `+${formatAmount(e.amount)}`, zero: false, recharge: true }
  const used = numberOf(e.before_balance) - numberOf(e.after_balance)
  return { text: `\u2212${formatAmount(used)}`, zero: used === 0, recharge: false }
}

export interface UsageSummary {
  balance: number
  recent_used: number
  total_recharge: number
  call_count: number
  total_used: number
}

export function usageSummaryOf(d: Record<string, unknown>): UsageSummary {
  return {
    balance: numberOf(d.balance),
    recent_used: numberOf(d.recent_used),
    total_recharge: numberOf(d.total_recharge),
    call_count: numberOf(d.call_count),
    total_used: numberOf(d.total_used),
  }
}

export interface PasswordForm {
  phone: string
  code: string
  newPwd: string
  confirmPwd: string
}

export const NO_PHONE_CHANGE = '当前账户未绑定手机号，无法修改密码'
export const NO_PHONE_SEND = '当前账户未绑定手机号，无法发送验证码'

// The first failing check's text, or '' when the change may be sent.
export function checkPasswordChange(f: PasswordForm): string {
  if (!f.phone) return NO_PHONE_CHANGE
  const code = f.code.trim()
  if (!code) return '请输入短信验证码'
  if (!isSmsCode(code)) return '短信验证码为 6 位数字'
  if (!f.newPwd) return '请输入新密码'
  if (!isNewPassword(f.newPwd)) return '新密码至少6位，且需包含字母和数字'
  if (f.confirmPwd !== f.newPwd) return '两次输入的新密码不一致'
  return ''
}

export type OrderStatusKind = 'paid' | 'cancelled' | 'pending'

export function orderStatusKind(status: unknown): OrderStatusKind {
  const n = numberOf(status)
  if (n === 1) return 'paid'
  if (n === 2) return 'cancelled'
  return 'pending'
}

const STATUS_WORDS: Record<OrderStatusKind, string> = { paid: '已支付', cancelled: '已取消', pending: '待支付' }

export function orderStatusWord(status: unknown): string {
  return STATUS_WORDS[orderStatusKind(status)]
}

export function payMethodName(code: unknown): string {
  return code === 'wechat' ? '微信支付' : '支付宝'
}

export function payAppName(code: unknown): string {
  return code === 'wechat' ? '微信' : '支付宝'
}
