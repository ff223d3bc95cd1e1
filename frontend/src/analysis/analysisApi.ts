// The back-end requests of the pipeline and scene list screens. The page's request layer adds the
// bearer token and the tenant header; project codes are URL-encoded in every query.
import { apiRequest, type Envelope } from '../services/backendApi'
import { scenesKey, sharedRead } from '../services/sharedReads'
import { textOf } from '../shell/answers'

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Data = any

const q = (v: unknown) => encodeURIComponent(String(v ?? ''))
const A = '/desktop/video/analysis'

export interface Outcome {
  success: boolean
  message?: string
}

function outcome(env: Envelope): Outcome {
  return { success: env.success === true, message: typeof env.message === 'string' ? env.message : '' }
}

function listAt(env: Envelope<Data>, key: string): unknown[] {
  const v = env.success ? env.data?.[key] : null
  return Array.isArray(v) ? v : []
}

export const analysisApi = {
  async scenesEnvelope(code: string): Promise<Envelope<Data>> {
    return apiRequest<Data>('GET', `${A}/scenes?project_code=${q(code)}`)
  },
  // The scene list as the workspace's screens share it: one request for all of them until it
  // changes (sharedReads; the chunked run's commits say so through the pipeline screen).
  async sharedScenesEnvelope(code: string): Promise<Envelope<Data>> {
    return sharedRead(scenesKey(code), () => this.scenesEnvelope(code))
  },
  // The stored scenes; a failed answer throws so that callers can tell it from "none".
  // `shared`: the workspace's shared read rather than a request of its own.
  async scenes(code: string, shared = false): Promise<unknown[]> {
    const env = await (shared ? this.sharedScenesEnvelope(code) : this.scenesEnvelope(code))
    if (!env.success) throw new Error(env.message || '拉取场景失败')
    return listAt(env, 'scenes')
  },
  async shots(code: string, sceneIndex?: unknown): Promise<Envelope<Data>> {
    const extra = sceneIndex === undefined ? '' : `&scene_index=${q(sceneIndex)}`
    return apiRequest<Data>('GET', `${A}/storyboardList?project_code=${q(code)}${extra}`)
  },
  async segments(code: string): Promise<Envelope<Data>> {
    return apiRequest<Data>('GET', `${A}/segments?project_code=${q(code)}`)
  },
  async status(code: string): Promise<Envelope<Data>> {
    return apiRequest<Data>('GET', `${A}/status?project_code=${q(code)}`)
  },
  async result(code: string, segment: number): Promise<Envelope<Data>> {
    return apiRequest<Data>('GET', `${A}/result?project_code=${q(code)}&segment_id=${segment}`)
  },
  async updateScene(body: Record<string, unknown>): Promise<Outcome> {
    return outcome(await apiRequest('POST', `${A}/updateScene`, body))
  },
  async updateShots(body: Record<string, unknown>): Promise<Outcome> {
    return outcome(await apiRequest('POST', `${A}/updateStoryboardShots`, body))
  },
  async deleteSegment(body: Record<string, unknown>): Promise<Envelope<Data>> {
    return apiRequest<Data>('POST', `${A}/deleteSegment`, body)
  },
  async save(body: Record<string, unknown>): Promise<Envelope<Data>> {
    return apiRequest<Data>('POST', `${A}/save`, body)
  },
  async saveViolation(body: Record<string, unknown>): Promise<Envelope<Data>> {
    return apiRequest<Data>('POST', `${A}/saveViolation`, body)
  },
  async clearViolation(code: string, segment: number): Promise<Outcome> {
    return outcome(await apiRequest('POST', `${A}/clearViolation`, { project_code: code, segment_id: segment }))
  },
  async clear(code: string): Promise<void> {
    await apiRequest('POST', `${A}/clear`, { project_code: code })
  },
  async clearScenes(code: string): Promise<void> {
    await apiRequest('POST', `${A}/clearScenes`, { project_code: code })
  },
  // The AI's choice of background music: the material as answered, else the back end's words.
  async autoBgm(code: string): Promise<{ success: boolean; material: unknown; message: string }> {
    const env = await apiRequest<Data>('POST', '/desktop/voice-material/selectAutoBgm', { project_code: code })
    const material = env.success && env.data && typeof env.data === 'object' ? env.data.material : undefined
    return { success: env.success === true, material, message: textOf((env as Data).msg) || textOf(env.message) }
  },
  async resetChunkedState(code: string): Promise<void> {
    await apiRequest('POST', '/desktop/chunkedState/set', {
      project_code: code,
      status: '',
      nextStartSec: 0,
      currentIndex: 0,
      totalSegments: 0,
      sceneCount: 0,
      segmentCount: 0,
    })
  },
  // Read without the token, as the native run reads it.
  async chunkedState(code: string): Promise<unknown> {
    const env = await apiRequest<Data>('GET', `/desktop/chunkedState/get?project_code=${q(code)}`, undefined, false)
    return env.success ? env.data : null
  },
  async recalibrate(code: string): Promise<unknown> {
    const env = await apiRequest<Data>('POST', '/desktop/chunkedState/recalibrate', { project_code: code })
    return env.success ? env.data : null
  },
  async getVideoPathSetting(code: string): Promise<string> {
    const env = await apiRequest<Data>('GET', `/desktop/project/setting?project_code=${q(code)}&key=video_path`)
    const v = env.success ? env.data?.value : ''
    return typeof v === 'string' ? v : ''
  },
  async saveVideoPathSetting(code: string, path: string): Promise<Outcome> {
    return outcome(await apiRequest('POST', '/desktop/project/setting', { project_code: code, key: 'video_path', value: path }))
  },
  async chapters(code: string): Promise<unknown[]> {
    return listAt(await apiRequest<Data>('GET', `/desktop/chapter/list?project_code=${q(code)}`), 'chapters')
  },
  async styles(): Promise<unknown[]> {
    return listAt(await apiRequest<Data>('GET', '/desktop/style/list'), 'styles')
  },
}
