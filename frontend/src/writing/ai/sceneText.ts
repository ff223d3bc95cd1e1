// The scene text that the generators send: the stored analysis (scenes, their shots and
// subtitle lines) written out scene by scene, with role codes turned into role names.
import { apiRequest } from '../../services/backendApi'
import type { ToastService } from '../../ui/toast'
import { errorText, readStore, textOf } from '../../shell/answers'
import { nameInBrackets, replaceRoleCodes, roleMapOf, type RoleMap } from './roleCodes'

export interface SceneTextResult {
  text: string
  sceneCount: number
  emptyScenes: number[]
}

type Rec = Record<string, unknown>

const consoleToast: ToastService = {
  success: (m) => console.log('[toast] success:', m),
  error: (m) => console.log('[toast] error:', m),
  warn: (m) => console.log('[toast] warn:', m),
  info: (m) => console.log('[toast] info:', m),
}

function records(v: unknown): Rec[] {
  return Array.isArray(v) ? (v.filter((e) => e && typeof e === 'object' && !Array.isArray(e)) as Rec[]) : []
}

// "。" appended unless the text already ends with one; "（待填写）" for an empty text.
export function sentence(text: string): string {
  if (text === '') return '（待填写）'
  return text.endsWith('。') ? text : text + '。'
}

// The blocks of the scenes, numbered by their place in `scenes` (skipped scenes keep their
// number). `shotsByScene` is null when the storyboard is not included.
export function buildSceneText(scenes: unknown[], shotsByScene: Map<string, Rec[]> | null, roles: RoleMap): SceneTextResult {
  const blocks: string[] = []
  const emptyScenes: number[] = []
  scenes.forEach((raw, i) => {
    const n = i + 1
    const scene: Rec = raw && typeof raw === 'object' ? (raw as Rec) : {}
    const plot = replaceRoleCodes(textOf(scene.plot).trim(), roles, nameInBrackets)
    const shots = shotsByScene?.get(textOf(scene.scene_index)) ?? []
    if (plot === '' && shots.length === 0 && textOf(scene.start_time) === '' && textOf(scene.end_time) === '') return
    const lines = [`【场景${n}】`, `场景剧情：${sentence(plot)}`]
    let empty = plot === ''
    if (shots.length > 0) {
      lines.push('分镜列表：')
      for (const shot of shots) {
        const desc = replaceRoleCodes(textOf(shot.visual_description).trim(), roles, nameInBrackets)
        if (desc === '') empty = true
        lines.push(`${textOf(shot.shot_id)}，${textOf(shot.start_time)}~${textOf(shot.end_time)}，${sentence(desc)}`)
      }
    }
    const subtitles = records(scene.subtitles)
      .map((s) => ({ time: textOf(s.appear_time).trim(), content: textOf(s.content).trim() }))
      .filter((s) => s.content !== '')
    if (subtitles.length > 0) {
      lines.push('台词字幕列表：')
      for (const s of subtitles) lines.push(s.time ? `${s.time}："${s.content}"` : `"${s.content}"`)
    }
    if (empty) emptyScenes.push(n)
    blocks.push(lines.join('\n'))
  })
  return { text: blocks.join('\n\n'), sceneCount: blocks.length, emptyScenes }
}

export function groupShotsByScene(shots: unknown): Map<string, Rec[]> {
  const map = new Map<string, Rec[]>()
  for (const shot of records(shots)) {
    const key = textOf(shot.scene_index)
    if (!map.has(key)) map.set(key, [])
    map.get(key)!.push(shot)
  }
  return map
}

// The role map of a project folder; a failure is reported and leaves the codes as they are.
export async function loadRoleMap(projectDir: string, warn: (message: string) => void): Promise<RoleMap> {
  if (!projectDir) return {}
  const read = await readStore('GetRoles', projectDir)
  if (read.ok && read.answer) return roleMapOf(read.answer.roles)
  warn('获取角色列表失败，角色ID未替换：' + (read.ok ? 'GetRoles 返回的不是 JSON' : read.error || '未知错误'))
  return {}
}

export async function fetchSceneText(
  projectCode: string,
  projectDir: string,
  includeStoryboard = true,
  toast: ToastService = consoleToast,
): Promise<SceneTextResult | null> {
  if (!projectCode) {
    toast.error('缺少项目标识，无法提取场景原文')
    return null
  }
  try {
    const code = encodeURIComponent(projectCode)
    const [scenesEnv, storyEnv] = await Promise.all([
      apiRequest('GET', `/desktop/video/analysis/scenes?project_code=${code}`),
      includeStoryboard ? apiRequest('GET', `/desktop/video/analysis/storyboardList?project_code=${code}`) : null,
    ])
    const scenes = scenesEnv.success ? scenesEnv.data?.scenes : undefined
    if (!Array.isArray(scenes)) {
      const why = !scenesEnv.success && scenesEnv.message ? scenesEnv.message : '返回数据为空'
      toast.error('提取场景原文失败：' + why)
      return null
    }
    const shots = storyEnv && storyEnv.success ? groupShotsByScene(storyEnv.data?.shots) : includeStoryboard ? new Map() : null
    const roles = await loadRoleMap(projectDir, (m) => toast.warn(m))
    const result = buildSceneText(scenes, shots, roles)
    if (result.sceneCount === 0) {
      toast.warn('暂无场景剧情数据，请先在场景详情中完成分析')
      return null
    }
    return result
  } catch (e) {
    toast.error('提取场景原文异常：' + errorText(e))
    return null
  }
}
