// What the role screens need of the project record: the film path and the original title, and
// the project folder when the host was not given one.
import { callApp } from '../bridge'
import { projectService } from '../services/backendApi'
import { decodeAnswer } from './roleStore'
import { isRec } from './roleText'

export interface ProjectFacts {
  filmPath: string
  originalTitle: string
}

function objectOf(v: unknown): Record<string, unknown> {
  if (isRec(v)) return v
  return typeof v === 'string' ? decodeAnswer(v) : {}
}

export async function loadProjectFacts(projectId: unknown): Promise<ProjectFacts> {
  if (projectId === undefined || projectId === null || projectId === '') return { filmPath: '', originalTitle: '' }
  const d = await projectService.detail(projectId)
  if (!d.success) return { filmPath: '', originalTitle: '' }
  const p = objectOf(d.project)
  const f = objectOf(p.file_info)
  return {
    filmPath: typeof f.video_path === 'string' ? f.video_path : '',
    originalTitle: typeof p.original_title === 'string' ? p.original_title : '',
  }
}

export async function projectDirOf(given: string | undefined, projectCode: string | undefined): Promise<string> {
  if (given) return given
  if (!projectCode) return ''
  try {
    const r = decodeAnswer(await callApp('GetProjectDir', projectCode))
    return r.success === true && typeof r.dir === 'string' ? r.dir : ''
  } catch {
    return ''
  }
}
