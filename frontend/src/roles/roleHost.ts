// What the pipeline screen lends the role step: the project, its step status, its logs and the
// fully automatic run's first-step display.
import type { Ref } from 'vue'

export type StepStatus = 'pending' | 'active' | 'done'

export type LogLevel = 'info' | 'warn' | 'error' | 'success'

export interface AutoStepUpdate {
  status: 'pending' | 'active' | 'done'
  progress: number
  text: string
  skipped?: boolean
}

export interface RoleStepHost {
  projectCode: () => string
  projectId: () => unknown
  // the property, else GetProjectDir of the project id; '' while unknown
  projectDir: () => Promise<string>
  filmPath: () => string
  originalTitle: () => string
  // the "角色库提取" entry of the step list
  stepStatus: Ref<StepStatus>
  // the video analysis step's task log (the reconcile writes there)
  taskLog: (level: LogLevel, text: string) => void
  loadProjectData: () => Promise<void>
  autoSwitchTab: (tab: string) => void
  // the fully automatic run's first step
  setAutoStep: (update: AutoStepUpdate) => void
  // every step's status back to "pending" (the run's reset)
  resetAllSteps: () => void
  autoRunStopped: () => boolean
}
