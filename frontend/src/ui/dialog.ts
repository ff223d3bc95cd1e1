// The dialog service: alert and confirm answered asynchronously by the shell's AppDialog.
import { inject, type InjectionKey } from 'vue'

export interface AlertOptions {
  variant?: string
  confirmText?: string
}

export interface ConfirmOptions {
  variant?: string
  confirmText?: string
  cancelText?: string
}

export interface DialogService {
  alert(message: string, title?: string, options?: AlertOptions): Promise<boolean>
  confirm(message: string, title?: string, options?: ConfirmOptions): Promise<boolean>
  alertInsufficient(message?: string, title?: string): Promise<void>
}

export const DIALOG_KEY: InjectionKey<DialogService> = 'app-dialog' as unknown as InjectionKey<DialogService>

const fallback: DialogService = {
  async alert(message) {
    window.alert(message)
    return true
  },
  async confirm(message) {
    return window.confirm(message)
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
