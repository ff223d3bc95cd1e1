// The project's film: its local path from the project settings, else from the project record.
import { projectService } from '../../services/backendApi'
import { chapterRequest } from './chapterApi'

export function filmPathOfRecord(project: unknown): string {
  if (!project || typeof project !== 'object') return ''
  let info = (project as Record<string, unknown>).file_info
  if (typeof info === 'string') {
    try {
      info = JSON.parse(info)
    } catch {
      info = null
    }
  }
  if (!info || typeof info !== 'object') return ''
  const r = info as Record<string, unknown>
  const p = typeof r.video_path === 'string' && r.video_path ? r.video_path : r.path
  return typeof p === 'string' ? p : ''
}

export async function readFilmPath(projectCode: string, projectId: unknown): Promise<string> {
  if (projectCode) {
    const r = await chapterRequest('GET', `/desktop/project/setting?project_code=${encodeURIComponent(projectCode)}&key=video_path`)
    const v = r.ok ? r.data?.value : ''
    if (typeof v === 'string' && v) return v
  }
  if (projectId === undefined || projectId === null || projectId === '') return ''
  try {
    const d = await projectService.sharedDetail(projectId)
    return d.success ? filmPathOfRecord(d.project) : ''
  } catch {
    return ''
  }
}
