// Only a page served by the browser-test harness offers the back-end services to the test
// driver, the way the bridge itself is offered there.
import { transportKind } from '../bridge'
import { apiConfig, apiRequest, articleService, authService, projectService } from './backendApi'
import { currentTenantCode } from './tenant'
import { authStorage } from './storage'
import {
  createOutlineGenerator,
  createScriptGenerator,
  generateTitles,
  STREAM_FLOWS,
  streamAiRequest,
} from '../writing/ai'
import { createCopywritingAgent } from '../writing/agent'
import { useDebugLog } from '../ui/debugLog'

export function exposeServicesForBrowserTests(): void {
  if (transportKind() !== 'http' || '__quimbrelServices' in window) return
  Object.defineProperty(window, '__quimbrelServices', {
    value: Object.freeze({
      apiConfig,
      apiRequest,
      authService,
      articleService,
      projectService,
      currentTenantCode,
      // The streamed AI client, the generators and the copywriting agent.
      writing: Object.freeze({
        streamAiRequest,
        STREAM_FLOWS,
        createOutlineGenerator,
        createScriptGenerator,
        generateTitles,
        createCopywritingAgent,
      }),
      // the page-wide debug log's texts, oldest first
      debugLog: () => useDebugLog().debugLogs.value.map((e) => e.msg),
      sessionKeys: () => ({
        token: authStorage.getItem(apiConfig.tokenKey),
        refreshToken: authStorage.getItem(apiConfig.refreshTokenKey),
        user: authStorage.getItem(apiConfig.userKey),
      }),
    }),
    configurable: false,
    enumerable: false,
    writable: false,
  })
}

// The shell's tool hand-over, so a browser test can do what another screen's "navigateToTool"
// does and read what is left pending.
export function exposeShellForBrowserTests(shell: { navigateToTool(key: unknown): void; pendingToolKey: { value: string } }): void {
  if (transportKind() !== 'http' || '__quimbrelShell' in window) return
  Object.defineProperty(window, '__quimbrelShell', {
    value: Object.freeze({
      navigateToTool: (key: unknown) => shell.navigateToTool(key),
      pendingToolKey: () => shell.pendingToolKey.value,
    }),
    configurable: false,
    enumerable: false,
    writable: false,
  })
}

// The script screen's timeline and its shot picker, so a browser test can make the edits and
// open the dialog that the editing steps will drive. Replaced when the screen mounts again.
export function exposeScriptScreenForBrowserTests(driver: Record<string, unknown>): void {
  if (transportKind() !== 'http') return
  Object.defineProperty(window, '__quimbrelScript', { value: Object.freeze(driver), configurable: true, enumerable: false, writable: false })
}

// The poll periods of the export screens' back-end jobs, so a browser test need not wait 5 s a tick.
// A test may set window.__quimbrelExportTiming before the page loads; its values are taken.
export function exposeExportTimingForBrowserTests(timing: { coverMs: number; musicMs: number }): void {
  if (transportKind() !== 'http') return
  const w = window as unknown as { __quimbrelExportTiming?: unknown }
  const preset = w.__quimbrelExportTiming
  if (preset === timing) return
  if (preset && typeof preset === 'object') Object.assign(timing, preset)
  Object.defineProperty(window, '__quimbrelExportTiming', { value: timing, configurable: true, enumerable: false, writable: false })
}

// The crop tool's time line and shared montage state, so a browser test can read the document and
// the play head the screen works on. Replaced when the screen mounts again.
export function exposeCropToolForBrowserTests(driver: Record<string, unknown>): void {
  if (transportKind() !== 'http') return
  Object.defineProperty(window, '__quimbrelCropTool', { value: Object.freeze(driver), configurable: true, enumerable: false, writable: false })
}
