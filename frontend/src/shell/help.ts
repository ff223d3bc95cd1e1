// Plain rules of the help screens: the feedback form's check, article dates and the tools menu.
import { textOf } from './answers'

export const FEEDBACK_CONTACT_MAX = 100
export const FEEDBACK_CONTENT_MAX = 1000

// What a press of "提交建议" does: nothing for blank content, an error line, or a send of the
// trimmed texts.
export type FeedbackCheck = { kind: 'nothing' } | { kind: 'error'; text: string } | { kind: 'send'; contact: string; content: string }

export function checkFeedback(contact: string, content: string): FeedbackCheck {
  const body = content.trim()
  if (!body) return { kind: 'nothing' }
  if (body.length > FEEDBACK_CONTENT_MAX) return { kind: 'error', text: '意见建议内容不能超过1000字' }
  return { kind: 'send', contact: contact.trim(), content: body }
}

// The date of an article: the first ten characters of its update time, else its creation time.
export function articleDate(a: { update_time?: unknown; create_time?: unknown } | null | undefined): string {
  return (textOf(a?.update_time) || textOf(a?.create_time)).slice(0, 10)
}

export type ToolKey = 'video-crop' | 'script-learning'

export const TOOLS: readonly { key: ToolKey; label: string }[] = [
  { key: 'video-crop', label: '剪辑工具' },
  { key: 'script-learning', label: '风格复刻' },
]

export function isToolKey(v: unknown): v is ToolKey {
  return TOOLS.some((t) => t.key === v)
}

export const LEAVE_STYLE_LEARNING = {
  title: '离开将丢失内容',
  message:
    '当前「风格复刻」存在未保存内容（识别结果或 AI 分析），离开后将会丢失。\n\n如果尚未保存为新解说风格，请先点击「保存为新风格」。',
  options: { variant: 'danger', confirmText: '仍要离开', cancelText: '继续编辑' },
} as const
