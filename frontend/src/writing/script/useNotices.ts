// The script screen's own one-line notices: 2.5 s each, a new one replacing the shown one, none
// at all in silent mode (while another screen drives this one).
import { ref } from 'vue'

export type NoticeKind = 'info' | 'warn' | 'error' | 'success'

export const NOTICE_MS = 2500

export function useNotices() {
  const notice = ref<{ kind: NoticeKind; text: string } | null>(null)
  const silent = ref(false)
  let timer: ReturnType<typeof setTimeout> | null = null

  function clear(): void {
    if (timer) clearTimeout(timer)
    timer = null
    notice.value = null
  }

  function show(kind: NoticeKind, text: string): void {
    if (silent.value) return
    if (timer) clearTimeout(timer)
    notice.value = { kind, text }
    timer = setTimeout(() => {
      timer = null
      notice.value = null
    }, NOTICE_MS)
  }

  function setSilentMode(on: unknown): void {
    silent.value = !!on
    if (silent.value) clear()
  }

  return { notice, silent, show, clear, setSilentMode }
}
