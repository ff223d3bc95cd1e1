// The page tools the copywriting agent runs for the assistant. Every tool answers a text, its
// failures included: the text goes back to the assistant, a failure never ends a run.
import { apiRequest } from '../../services/backendApi'
import { errorText, textOf } from '../../shell/answers'
import { codeWithName, replaceRoleCodes, type RoleMap } from '../ai/roleCodes'
import { sentence } from '../ai/sceneText'
import { realTimers, sleep, type Timers } from '../ai/timers'

type Rec = Record<string, unknown>

export interface ToolContext {
  projectCode: string
  getLatestScript?: () => unknown
  getRoleMap?: () => RoleMap | Promise<RoleMap>
  isStopped: () => boolean
  timers?: Timers
}

export const MUSIC_POLLS = 60
export const MUSIC_POLL_MS = 5000
export const MUSIC_STOP_CHECK_MS = 500

function records(v: unknown): Rec[] {
  return Array.isArray(v) ? (v.filter((e) => e && typeof e === 'object' && !Array.isArray(e)) as Rec[]) : []
}

function q(v: string): string {
  return encodeURIComponent(v)
}

function letterCount(text: string): number {
  let n = 0
  for (const ch of text) if (!/\s/u.test(ch)) n++
  return n
}

function sizeNote(text: string): string {
  const n = letterCount(text)
  return `共约 ${n} 字，按 1 分钟 300 字约合 ${Math.max(1, Math.round(n / 300))} 分钟体量`
}

async function roleMapOf(ctx: ToolContext): Promise<RoleMap> {
  try {
    const m = await ctx.getRoleMap?.()
    return m && typeof m === 'object' ? m : {}
  } catch {
    return {}
  }
}

export async function getScenes(ctx: ToolContext): Promise<string> {
  try {
    const env = await apiRequest('GET', `/desktop/video/analysis/scenes?project_code=${q(ctx.projectCode)}`)
    if (!env.success || !Array.isArray(env.data?.scenes)) return '暂无分镜/场景数据（请先在项目主页完成视频识别）'
    const roles = await roleMapOf(ctx)
    const blocks: string[] = []
    ;(env.data.scenes as unknown[]).forEach((raw, i) => {
      const scene: Rec = raw && typeof raw === 'object' ? (raw as Rec) : {}
      const plot = replaceRoleCodes(textOf(scene.plot).trim(), roles, codeWithName)
      const lines = records(scene.subtitles)
        .map((s) => replaceRoleCodes(textOf(s.content).trim(), roles, codeWithName))
        .filter((s) => s !== '')
      if (plot === '' && lines.length === 0) return
      const block = [`【场景${i + 1}】`, `场景剧情：${sentence(plot)}`]
      if (lines.length > 0) block.push('台词字幕：', ...lines.map((l) => `"${l}"`))
      blocks.push(block.join('\n'))
    })
    if (blocks.length === 0) return '分镜库为空（请先在项目主页完成视频识别）'
    return `共 ${blocks.length} 个场景：\n\n${blocks.join('\n\n')}`
  } catch (e) {
    return '读取分镜数据失败：' + errorText(e)
  }
}

const NO_COPY_YET = '当前项目还未生成任何解说文案。若用户要求分析或修改文案，请引导用户先调用 {{GENERATE_SCRIPT}} 生成初稿'

export async function getScript(ctx: ToolContext): Promise<string> {
  try {
    const latest = textOf(await ctx.getLatestScript?.()).trim()
    if (latest) return `当前解说文案（最新版本，${sizeNote(latest)}）：\n\n${latest}`
    const env = await apiRequest('GET', `/desktop/chapter/list?project_code=${q(ctx.projectCode)}`)
    if (!env.success) return NO_COPY_YET + '。'
    const chapters = records(env.data?.chapters).filter((c) => textOf(c.summary).trim() !== '')
    if (chapters.length === 0) return NO_COPY_YET + '，不要让用户手动发送文案正文。'
    const blocks = chapters.map((c) => {
      const index = textOf(c.chapter_index) || '?'
      const title = textOf(c.title)
      return `[章节${index}${title ? ` - ${title}` : ''}]\n${textOf(c.summary)}`
    })
    const all = chapters.map((c) => textOf(c.summary)).join('')
    return `当前解说文案（共 ${chapters.length} 章，${sizeNote(all)}）：\n\n${blocks.join('\n\n')}`
  } catch (e) {
    return '读取当前文案失败：' + errorText(e)
  }
}

type Lookup = { kind: 'found'; project: Rec } | { kind: 'missing' } | { kind: 'failed' }

// The project record of the code: its list entry's id, then its details.
async function lookupProject(code: string): Promise<Lookup> {
  const list = await apiRequest('GET', '/desktop/project/list')
  if (!list.success) return { kind: 'failed' }
  const entry = records(list.data?.list).find((p) => textOf(p.project_id) === code)
  if (!entry) return { kind: 'missing' }
  const detail = await apiRequest('GET', `/desktop/project/detail?project_id=${q(textOf(entry.id))}`)
  if (!detail.success) return { kind: 'failed' }
  const project = detail.data?.project
  return project && typeof project === 'object' ? { kind: 'found', project } : { kind: 'missing' }
}

function durationOf(project: Rec): string {
  let info: unknown = project.file_info
  if (typeof info === 'string') {
    try {
      info = JSON.parse(info)
    } catch {
      info = null
    }
  }
  const fromInfo = info && typeof info === 'object' ? textOf((info as Rec).duration) : ''
  return fromInfo || textOf(project.duration)
}

// "（90 分钟）" for a duration of three h:m:s numbers above 0, else nothing.
function minutesNote(duration: string): string {
  const parts = duration.split(':')
  if (parts.length !== 3) return ''
  const nums = parts.map((p) => (p.trim() === '' ? NaN : Number(p)))
  if (nums.some((n) => !Number.isFinite(n))) return ''
  const seconds = nums[0] * 3600 + nums[1] * 60 + nums[2]
  if (!(seconds > 0)) return ''
  const minutes = seconds / 60
  return `（${Number.isInteger(minutes) ? minutes : Math.round(minutes * 10) / 10} 分钟）`
}

function listText(v: unknown): string {
  return Array.isArray(v) ? v.map(textOf).filter((s) => s !== '').join('、') : textOf(v)
}

export async function getMovieInfo(ctx: ToolContext): Promise<string> {
  try {
    const found = await lookupProject(ctx.projectCode)
    if (found.kind === 'missing') return '未找到项目影视资料'
    if (found.kind === 'failed') return '读取影视资料失败'
    const p = found.project
    const runtime = textOf(p.runtime)
    const duration = durationOf(p)
    return [
      '项目影视资料：',
      `片名: ${textOf(p.original_title) || textOf(p.project_name)}`,
      `宣传语: ${textOf(p.tagline)}`,
      `导演: ${listText(p.director)}`,
      `上映日期: ${textOf(p.release_date)}`,
      `片长: ${runtime ? `${runtime} 分钟` : ''}`,
      `类型: ${listText(p.genres)}`,
      `视频时长: ${duration}${minutesNote(duration)}`,
      `简介: ${textOf(p.original_description)}`,
    ].join('\n')
  } catch {
    return '读取影视资料失败'
  }
}

export async function getStyle(ctx: ToolContext): Promise<string> {
  try {
    const found = await lookupProject(ctx.projectCode)
    if (found.kind === 'missing') return '未找到项目风格配置'
    if (found.kind === 'failed') return '读取风格配置失败'
    const p = found.project
    return [
      '当前项目风格配置：',
      `项目名称: ${textOf(p.project_name)}`,
      `解说类型: ${textOf(p.project_type)}`,
      `风格ID: ${textOf(p.style_id) || '未设置'}`,
      '',
      '（具体风格提示词由后端在生成文案时自动应用）',
    ].join('\n')
  } catch {
    return '读取风格配置失败'
  }
}

export const MUSIC_STOPPED = '配乐生成已终止（任务仍在服务端队列中，结果可稍后在素材页面查看）'

// Waits one poll interval in short steps; false when the run was stopped meanwhile.
async function waitPoll(ctx: ToolContext): Promise<boolean> {
  const timers = ctx.timers ?? realTimers
  for (let waited = 0; waited < MUSIC_POLL_MS; waited += MUSIC_STOP_CHECK_MS) {
    if (ctx.isStopped()) return false
    await sleep(MUSIC_STOP_CHECK_MS, timers)
  }
  return !ctx.isStopped()
}

export async function generateMusic(ctx: ToolContext, prompt: string): Promise<string> {
  try {
    const name = Array.from(prompt.replace(/\s+/gu, ' ')).slice(0, 20).join('')
    const env = await apiRequest('POST', '/desktop/voice-material/generateAi', { prompt, is_instrumental: true, name })
    const jobId = env.data?.job_id
    if (!env.success || jobId === undefined || jobId === null || jobId === '') {
      const why = textOf((env as unknown as Rec).msg) || textOf(env.message) || '未知错误'
      return '提交配乐生成任务失败：' + why
    }
    for (let poll = 0; poll < MUSIC_POLLS; poll++) {
      if (!(await waitPoll(ctx))) return MUSIC_STOPPED
      const st = await apiRequest('GET', `/desktop/voice-material/jobStatus?job_id=${q(textOf(jobId))}`)
      const data: Rec | null = st.success && st.data && typeof st.data === 'object' ? st.data : null
      if (!data) continue
      if (data.status === 'done') {
        const m = data.result_material
        if (m && typeof m === 'object') {
          const mat = m as Rec
          const secs = Number(mat.duration)
          const length = mat.duration !== undefined && mat.duration !== null && Number.isFinite(secs) && secs > 0 ? `，时长约 ${Math.round(secs)} 秒` : ''
          return `配乐已生成并加入音乐素材库：素材名「${textOf(mat.name) || name}」${length}。请告诉用户配乐已就绪，可在素材页面（配音/BGM 分类）查看和使用。`
        }
        return '配乐已生成并加入音乐素材库。请告诉用户可在素材页面（配音/BGM 分类）查看和使用。'
      }
      if (data.status === 'fail' || data.status === 'canceled') {
        return `配乐生成失败：${textOf(data.error_msg) || '未知原因'}。请向用户说明失败原因，可稍后重试。`
      }
    }
    return `配乐生成耗时较长（任务 #${textOf(jobId)} 仍在服务端排队/处理中），请告诉用户稍后可在素材页面的 AI 生成任务记录中查看结果。`
  } catch (e) {
    return '生成配乐时出错：' + errorText(e)
  }
}
