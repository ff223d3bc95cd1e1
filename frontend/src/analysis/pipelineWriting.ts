// What the pipeline screen's writing steps (copy, edit script, smart edit) offer the screen's
// buttons and the one-click run. The steps' done/pending status lives in the pipeline's step list
// ("撰写文案", "生成剪辑脚本", "智能剪辑"); these objects hold only what a run shows meanwhile.

export interface GenerationState {
  busy: boolean
  progress: number
  text: string
}

export interface SmartEditState {
  busy: boolean
  text: string
  error: string
}

export interface SmartEditOptions {
  // failures go to the caller (thrown) instead of an alert, and no guard question is shown
  silent?: boolean
  forceRegenerate?: boolean
  // the one-click run's display of this step: percentage 0-100 and the stage text
  onProgress?: (progress: number, text: string) => void
}

export interface GenerateOptions {
  // run by the one-click run: the script step leaves out its own music choice
  oneClick?: boolean
}

export interface PipelineWriting {
  copy: GenerationState
  script: GenerationState
  smart: SmartEditState
  // minutes as text; what the copy step sends through resolveWordCount
  targetMinutes: { value: string }
  generateCopy(o?: GenerateOptions): Promise<void>
  generateScript(o?: GenerateOptions): Promise<void>
  // the steps' "终止" buttons: ask, then cancel
  stopCopy(): Promise<void>
  stopScript(): Promise<void>
  // the one-click stop: cancel both generators without a question
  cancelGenerators(): void
  // chapter 0's stored script as text ('' when none or unreadable)
  readStoredScript(): Promise<string>
  // chapter 0 on the back end holds a summary and a non-empty script array that differs from
  // `before` (the script read before the request started)
  backendScriptValid(before: string): Promise<boolean>
  runSmartEdit(o?: SmartEditOptions): Promise<void>
  deleteCopy(): Promise<void>
  deleteScript(): Promise<void>
}
