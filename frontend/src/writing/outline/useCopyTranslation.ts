// Translating the copy into another language: streamed into a chat bubble, the translation (or
// the part received before a stop) becomes a new current version.
import { ref } from 'vue'
import { STREAM_FLOWS, streamAiRequest, withPartial } from '../ai'
import { bubble, hasCjk, toolCard } from './copyChat'
import type { useCopyChat } from './useCopyChat'
import type { useCopyVersions } from './useCopyVersions'

export interface TranslationDeps {
  versions: ReturnType<typeof useCopyVersions>
  chat: ReturnType<typeof useCopyChat>
  toast: { success(m: string): void; error(m: string): void }
  confirm: (message: string, title: string, options: Record<string, unknown>) => Promise<boolean>
  alertInsufficient: (message: string) => void
}

const HTTP_PREFIX = STREAM_FLOWS.translation.httpText
const EXCEPTION_PREFIX = STREAM_FLOWS.translation.exceptionText

export function useCopyTranslation(d: TranslationDeps) {
  const translating = ref(false)
  let controller: AbortController | null = null

  function stop(): void {
    controller?.abort()
  }

  // The copy to translate, after the checks; null when the user or the text says no.
  async function source(): Promise<string | null> {
    const text = d.versions.currentVersion()?.content ?? d.versions.copy.value
    if (!text || text.trim() === '') {
      d.toast.error('当前解说文案为空，无法翻译')
      return null
    }
    if (!hasCjk(text)) {
      const ok = await d.confirm('当前文案不是中文，可能影响翻译效果，是否仍要翻译？', '翻译确认', { confirmText: '继续翻译', cancelText: '取消' })
      if (!ok) return null
    }
    return text
  }

  async function translate(language: string, text: string): Promise<void> {
    if (translating.value) return
    const v = d.versions
    if (!v.versions.value.some((x) => x.content === v.copy.value)) await v.saveVersion(text, '')
    translating.value = true
    const { chat } = d
    chat.bubbles.value.push({ ...bubble(true, `正在将文案翻译为 ${language}…`), toolQuery: `翻译为${language}…` })
    const b = chat.bubbles.value[chat.bubbles.value.length - 1]
    b.toolCalls.push(toolCard('translation'))
    const card = b.toolCalls[b.toolCalls.length - 1]
    const head = `正在翻译为 ${language}：\n\n`
    controller = new AbortController()
    // what arrived of the translation: saved only when whole or stopped, else shown under the failure
    let received = ''
    const fail = (bubbleText: string, summary = '翻译失败', partial = '') => {
      b.text = withPartial(bubbleText, partial)
      card.status = 'done'
      card.failed = true
      card.summary = summary
      card.detail = bubbleText
    }
    const keep = async (translation: string, stopped: boolean) => {
      const saved = await v.saveVersion(translation, chat.chatJson())
      if (!saved.ok) {
        fail(`翻译失败：${saved.error}`)
        d.toast.error(`翻译失败：${saved.error}`)
        return
      }
      const stamp = saved.version.timestamp
      b.text = stopped ? `已终止翻译为 ${language}，已接收的部分已保存为新版本。` : `已将文案翻译为 ${language}，新版本已添加到右侧文案列表。`
      card.status = 'done'
      card.summary = `已翻译为${language} · ${stamp}`
      card.detail = `已将文案翻译为 ${language}，版本时间：${stamp}\n已添加到右侧文案列表，可在右侧查看。`
      if (stopped) d.toast.success('已终止翻译，已接收内容已保存为新版本')
      else d.toast.success(`已翻译为${language}，已添加为新版本`)
      v.current.value = v.versions.value.length - 1
      v.copy.value = translation
      await v.saveCopyToChapter()
      chat.history.value.push({ role: 'assistant', content: `已将文案翻译为 ${language}，新版本已添加到文案列表。` })
      await v.updateVersionChat(chat.chatJson())
    }
    try {
      const r = await streamAiRequest(
        STREAM_FLOWS.translation,
        { summary: text, language },
        { onDelta: (_p, soFar) => ((received = soFar), (b.text = head + soFar)) },
        { signal: controller.signal },
      )
      const got = (r.fullText || received).trim()
      if (r.success && got !== '') await keep(got, false)
      else if (r.success) {
        fail('翻译失败：模型未返回有效内容')
        d.toast.error('模型未返回有效内容')
      } else if (r.error === undefined) {
        if (got !== '') await keep(got, true)
        else {
          b.text = `已终止翻译为 ${language}。`
          card.status = 'done'
          card.summary = '已终止'
          d.toast.error('已终止翻译')
        }
      } else if (r.error.startsWith(HTTP_PREFIX)) {
        const status = r.error.slice(HTTP_PREFIX.length)
        d.toast.error(`请求失败：HTTP ${status}`)
        fail(`翻译请求失败：HTTP ${status}`, undefined, received)
      } else if (r.error.startsWith(EXCEPTION_PREFIX)) {
        const cause = r.error.slice(EXCEPTION_PREFIX.length)
        d.toast.error(`文案翻译异常：${cause}`)
        fail(`翻译异常：${cause}`, undefined, received)
      } else {
        if (r.insufficientTokens) d.alertInsufficient(r.error)
        else d.toast.error(r.error)
        fail(`翻译失败：${r.error}`, undefined, received)
      }
    } finally {
      b.toolQuery = undefined
      controller = null
      translating.value = false
      await chat.saveChat()
    }
  }

  return { translating, source, translate, stop }
}
