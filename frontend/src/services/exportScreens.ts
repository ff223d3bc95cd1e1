// The back-end requests of the export, cover and montage screens. None of these throws: each
// answers an envelope (a thrown fetch becomes success false with the cause in "message").
import { apiRequest, authService, buildApiUrl, type Envelope } from './backendApi'
import { scenesKey, sharedRead } from './sharedReads'

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Data = any

const q = encodeURIComponent

function thrown(e: unknown): Envelope<null> {
  return { code: 0, success: false, message: e instanceof Error ? e.message : String(e), data: null }
}

async function bearer(): Promise<string> {
  try {
    return await authService.getValidToken()
  } catch {
    return ''
  }
}

// A request straight to the base address with the current bearer token and no repeat on 401;
// the fetch layer adds the tenant header. `networkFailed` tells a thrown fetch from an answer.
export async function directRequest<T = Data>(method: 'GET' | 'POST', path: string, body?: unknown): Promise<Envelope<T> & { networkFailed?: boolean }> {
  try {
    const headers: Record<string, string> = {}
    if (body !== undefined) headers['Content-Type'] = 'application/json'
    const t = await bearer()
    if (t) headers.Authorization = `Bearer ${t}`
    const res = await fetch(buildApiUrl(path), { method, headers, body: body === undefined ? undefined : JSON.stringify(body) })
    const env = (await res.json()) as Envelope<T>
    return env && typeof env === 'object' ? env : { code: res.status, success: false, message: '', data: null as T }
  } catch (e) {
    return { ...(thrown(e) as Envelope<T>), networkFailed: true }
  }
}

export const coverApi = {
  generate: (body: { project_id: unknown; prompt: string; aspect_ratio: string; reference_image: string; template_image_url: string }) =>
    apiRequest<Data>('POST', '/desktop/project/generateCover', body),
  status: (jobId: string) => apiRequest<Data>('GET', `/desktop/project/coverJobStatus?job_id=${q(jobId)}`),
  cancel: (jobId: string) => apiRequest<Data>('POST', '/desktop/project/cancelCoverJob', { job_id: jobId }),
  jobs: () => apiRequest<Data>('GET', '/desktop/project/coverJobList?limit=20'),
  templates: () => apiRequest<Data>('GET', '/desktop/project/coverTemplates'),
}

export const exportShareApi = {
  videoPath: (code: string) => directRequest('GET', `/desktop/project/setting?project_code=${q(code)}&key=video_path`),
  chapters: (code: string) => directRequest('GET', `/desktop/chapter/list?project_code=${q(code)}`),
  // the workspace's shared read of the scene list (sharedReads)
  scenes: (code: string) => sharedRead(scenesKey(code), () => directRequest('GET', `/desktop/video/analysis/scenes?project_code=${q(code)}`)),
  deleteTitle: (code: string, index: number) => directRequest('POST', '/desktop/project/deleteTitle', { project_code: code, index }),
}

export const montageAudioApi = {
  styles: () => directRequest('GET', '/desktop/style/list'),
  voices: (engine: string) => directRequest('GET', `/desktop/style/voiceList?engine=${q(engine)}`),
  previewVoice: (voiceId: unknown) => directRequest('POST', '/desktop/style/previewVoice', { voice_id: voiceId }),
  synthesize: (styleId: number, text: string, voiceId: unknown) =>
    directRequest('POST', '/desktop/style/synthesize', { style_id: styleId, text, voice_id: voiceId ?? '' }),
  musicList: (scope: 'public' | 'private') => apiRequest<Data>('GET', `/desktop/voice-material/list?page=1&pageSize=200&user_scope=${scope}`),
  generateAi: (body: Record<string, unknown>) => apiRequest<Data>('POST', '/desktop/voice-material/generateAi', body),
  jobStatus: (jobId: string) => apiRequest<Data>('GET', `/desktop/voice-material/jobStatus?job_id=${q(jobId)}`),
}
