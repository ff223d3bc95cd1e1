// The toast service: short notices stacked at the top of the window, backed by AppToast.
import { inject, type InjectionKey } from 'vue'

export type ToastType = 'success' | 'error' | 'warn' | 'info'

export interface ToastService {
  success(message: string, duration?: number): void
  error(message: string, duration?: number): void
  warn(message: string, duration?: number): void
  info(message: string, duration?: number): void
}

export const TOAST_KEY: InjectionKey<ToastService> = 'app-toast' as unknown as InjectionKey<ToastService>

const fallback: ToastService = {
  success: (m) => console.log('[toast] success:', m),
  error: (m) => console.log('[toast] error:', m),
  warn: (m) => console.log('[toast] warn:', m),
  info: (m) => console.log('[toast] info:', m),
}

export function useToast(): ToastService {
  const provided = inject(TOAST_KEY, null)
  if (provided) return provided
  console.warn('useToast() must be used within a component that has <AppToast /> mounted')
  return fallback
}
