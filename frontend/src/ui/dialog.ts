// The dialog service: alert and confirm answered asynchronously by the shell's AppDialog.
import { inject, watch, type InjectionKey } from 'vue'

export interface AlertOptions {
  variant?: string
  confirmText?: string
  // closes the message from outside, as if it had been seen
  signal?: AbortSignal
}

export interface ConfirmOptions {
  variant?: string
  confirmText?: string
  cancelText?: string
  // closes the question from outside, as not agreed to
  signal?: AbortSignal
}

export interface DialogService {
  alert(message: string, title?: string, options?: AlertOptions): Promise<boolean>
  confirm(message: string, title?: string, options?: ConfirmOptions): Promise<boolean>
  alertInsufficient(message?: string, title?: string): Promise<void>
}

export const DIALOG_KEY: InjectionKey<DialogService> = 'app-dialog' as unknown as InjectionKey<DialogService>

const fallback: DialogService = {
  async alert(message, _title, options) {
    if (!options?.signal?.aborted) window.alert(message)
    return true
  },
  async confirm(message, _title, options) {
    return options?.signal?.aborted ? false : window.confirm(message)
  },
  async alertInsufficient(message) {
    window.alert(message ?? '')
  },
}

export function useDialog(): DialogService {
  const provided = inject(DIALOG_KEY, null)
  if (provided) return provided
  console.warn('useDialog() must be used within a component that has <AppDialog /> mounted')
  return fallback
}

// The question whether to stop a running job: closed as not agreed to once the job has ended by
// itself, and an agreement that arrives after the end stops nothing.
export async function askWhileRunning(
  dialog: Pick<DialogService, 'confirm'>,
  running: () => boolean,
  message: string,
  title?: string,
  options: ConfirmOptions = {},
): Promise<boolean> {
  if (!running()) return false
  const ended = new AbortController()
  const stop = watch(running, (r) => r || ended.abort(), { flush: 'sync' })
  try {
    return (await dialog.confirm(message, title, { ...options, signal: ended.signal })) && running()
  } finally {
    stop()
  }
}
