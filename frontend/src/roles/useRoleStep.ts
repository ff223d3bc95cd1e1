// The role library step of the pipeline screen: its state, sub-steps, naming, reconcile and its
// share of the fully automatic run.
import { ref } from 'vue'
import type { RoleStepHost } from './roleHost'

export function useRoleStep(_host: RoleStepHost) {
  const reconcileRunning = ref(false)
  const reconcileResult = ref('')
  const pendingReconcile = ref<Promise<void> | null>(null)
  return {
    reconcileRunning,
    reconcileResult,
    pendingReconcile,
    // part of the screen's loadProjectData
    loadRoleStepState: async (): Promise<void> => {},
    resetRoleWorkForRestart: async (): Promise<void> => {},
    runAutoRoleStep: async (): Promise<void> => {},
    // the run's stop, after its confirmation
    cancelForStop: async (): Promise<void> => {},
    // started by the pipeline screen when the chunked analysis reports "done"
    startReconcile: (): Promise<void> => Promise.resolve(),
    // listeners on while the screen is shown
    attach: (): void => {},
    detach: (): void => {},
  }
}

export type RoleStep = ReturnType<typeof useRoleStep>
