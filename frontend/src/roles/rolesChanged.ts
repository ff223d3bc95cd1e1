// The page event that a project's stored roles may have changed: the pipeline's role step, its
// naming, de-duplication, batch reconcile and reset send it when their native work has ended, so
// that role screens kept alive in other tabs read the list again.
import { emitEvent, onEvent } from '../bridge'
import { decodeAnswer } from './roleStore'

export const ROLES_CHANGED = 'roles-changed'

export function announceRolesChanged(projectCode: string): void {
  if (projectCode) emitEvent(ROLES_CHANGED, JSON.stringify({ code: projectCode }))
}

// Calls `fn` for every announcement about the project `projectCode()` names at that moment.
export function onRolesChanged(projectCode: () => string, fn: () => void): () => void {
  return onEvent(ROLES_CHANGED, (payload) => {
    const code = projectCode()
    if (code && String(decodeAnswer(payload).code ?? '') === code) fn()
  })
}
