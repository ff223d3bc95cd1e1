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
