import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { envelope, installFakeFetch, refusal, signInForTests } from '../../testing/fakeBackend'
import { generateMusic, getMovieInfo, getScenes, getScript, getStyle, MUSIC_POLLS, MUSIC_STOPPED, type ToolContext } from './tools'

const SUBMIT = 'POST /desktop/voice-material/generateAi'
const STATUS = 'GET /desktop/voice-material/jobStatus'
const LIST = 'GET /desktop/project/list'
const DETAIL = 'GET /desktop/project/detail'

function context(more: Partial<ToolContext> = {}): ToolContext & { stop(): void } {
  let stopped = false
  return { projectCode: 'P1', isStopped: () => stopped, stop: () => (stopped = true), ...more }
}

beforeEach(() => signInForTests())
afterEach(() => {
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('generate_music polls the job every 5 seconds', () => {
  it('done, failed, stopped, and still running after 60 polls', async () => {
    vi.useFakeTimers()
    const status = (data: unknown) => () => envelope(data)
    const cases: { name: string; answers: (() => Response)[]; want: string; polls: number }[] = [
      {
        name: 'done after two unusable answers',
        answers: [() => refusal('busy'), status(null), status({ status: 'done', result_material: { name: '雨夜', duration: 30.4 } })],
        want: '配乐已生成并加入音乐素材库：素材名「雨夜」，时长约 30 秒。请告诉用户配乐已就绪，可在素材页面（配音/BGM 分类）查看和使用。',
        polls: 3,
      },
      { name: 'done without a material', answers: [status({ status: 'done' })], want: '配乐已生成并加入音乐素材库。请告诉用户可在素材页面（配音/BGM 分类）查看和使用。', polls: 1 },
      { name: 'failed', answers: [status({ status: 'running' }), status({ status: 'fail', error_msg: '内容违规' })], want: '配乐生成失败：内容违规。请向用户说明失败原因，可稍后重试。', polls: 2 },
      { name: 'cancelled', answers: [status({ status: 'canceled' })], want: '配乐生成失败：未知原因。请向用户说明失败原因，可稍后重试。', polls: 1 },
      {
        name: 'still queued',
        answers: [status({ status: 'queued' })],
        want: '配乐生成耗时较长（任务 #77 仍在服务端排队/处理中），请告诉用户稍后可在素材页面的 AI 生成任务记录中查看结果。',
        polls: MUSIC_POLLS,
      },
    ]
    for (const c of cases) {
      const f = installFakeFetch({ [SUBMIT]: () => envelope({ job_id: 77 }), [STATUS]: c.answers })
      const p = generateMusic(context(), '  夜晚   的\n雨声，带一点钢琴和远处的雷声，慢节奏 ')
      await vi.advanceTimersByTimeAsync(4999)
      expect(f.to('/desktop/voice-material/jobStatus'), c.name).toHaveLength(0)
      await vi.advanceTimersByTimeAsync(5000 * MUSIC_POLLS)
      expect(await p, c.name).toBe(c.want)
      expect(f.to('/desktop/voice-material/jobStatus'), c.name).toHaveLength(c.polls)
      expect(f.to('/desktop/voice-material/jobStatus')[0].query.get('job_id')).toBe('77')
      expect(f.to('/desktop/voice-material/generateAi')[0].body).toMatchObject({ is_instrumental: true, name: ' 夜晚 的 雨声，带一点钢琴和远处的雷声' })
    }
  })

  it('a stop is noticed within half a second; a refused submission polls nothing', async () => {
    vi.useFakeTimers()
    const f = installFakeFetch({ [SUBMIT]: () => envelope({ job_id: 1 }), [STATUS]: () => envelope({ status: 'running' }) })
    const ctx = context()
    const p = generateMusic(ctx, '鼓')
    await vi.advanceTimersByTimeAsync(12000)
    ctx.stop()
    let result = ''
    void p.then((r) => (result = r))
    await vi.advanceTimersByTimeAsync(500)
    expect(result).toBe(MUSIC_STOPPED)
    expect(f.to('/desktop/voice-material/jobStatus')).toHaveLength(2)

    const cases: [() => Response, string][] = [
      [() => refusal('额度不足'), '提交配乐生成任务失败：额度不足'],
      [() => envelope({}), '提交配乐生成任务失败：success'],
      [() => new Response(JSON.stringify({ code: 1, success: false, msg: '参数错误' }), { headers: { 'Content-Type': 'application/json' } }), '提交配乐生成任务失败：参数错误'],
      [() => new Response(JSON.stringify({ code: 1, success: false }), { headers: { 'Content-Type': 'application/json' } }), '提交配乐生成任务失败：未知错误'],
    ]
    for (const [answer, want] of cases) {
      const g = installFakeFetch({ [SUBMIT]: answer })
      expect(await generateMusic(context(), '鼓')).toBe(want)
      expect(g.to('/desktop/voice-material/jobStatus')).toHaveLength(0)
    }
  })
})

describe('the reading tools', () => {
  it('get_script: the latest copy, else the chapters, else a hint', async () => {
    const long = '字'.repeat(450)
    expect(await getScript(context({ getLatestScript: () => `  ${long}\n` }))).toBe(`当前解说文案（最新版本，共约 450 字，按 1 分钟 300 字约合 2 分钟体量）：\n\n${long}`)
    const cases: [() => Response, string][] = [
      [
        () => envelope({ chapters: [{ chapter_index: 2, summary: 'b b' }, { title: '无号', summary: 'c' }, { chapter_index: 3, summary: '' }] }),
        '当前解说文案（共 2 章，共约 3 字，按 1 分钟 300 字约合 1 分钟体量）：\n\n[章节2]\nb b\n\n[章节? - 无号]\nc',
      ],
      [() => envelope({ chapters: [] }), '当前项目还未生成任何解说文案。若用户要求分析或修改文案，请引导用户先调用 {{GENERATE_SCRIPT}} 生成初稿，不要让用户手动发送文案正文。'],
      [() => refusal('no'), '当前项目还未生成任何解说文案。若用户要求分析或修改文案，请引导用户先调用 {{GENERATE_SCRIPT}} 生成初稿。'],
    ]
    for (const [answer, want] of cases) {
      installFakeFetch({ 'GET /desktop/chapter/list': answer })
      expect(await getScript(context({ getLatestScript: () => '  ' }))).toBe(want)
    }
    expect(await getScript(context({ getLatestScript: () => Promise.reject(new Error('坏了')) }))).toBe('读取当前文案失败：坏了')
  })

  it('get_scenes: role codes keep their code and gain the name; empty scenes are left out', async () => {
    installFakeFetch({
      'GET /desktop/video/analysis/scenes': () =>
        envelope({ scenes: [{ plot: '' }, { plot: 'A1B2和A1', subtitles: [{ content: ' ' }] }, { plot: '', subtitles: [{ content: 'A1说' }] }] }),
    })
    const ctx = context({ getRoleMap: async () => ({ A1B2: '李雷', A1: '韩梅梅' }) })
    expect(await getScenes(ctx)).toBe('共 2 个场景：\n\n【场景2】\n场景剧情：A1B2（李雷）和A1（韩梅梅）。\n\n【场景3】\n场景剧情：（待填写）\n台词字幕：\n"A1（韩梅梅）说"')
    installFakeFetch({ 'GET /desktop/video/analysis/scenes': () => envelope({ scenes: [{ plot: ' ' }] }) })
    expect(await getScenes(context({ getRoleMap: () => Promise.reject(new Error('x')) }))).toBe('分镜库为空（请先在项目主页完成视频识别）')
    installFakeFetch({ 'GET /desktop/video/analysis/scenes': () => envelope({}) })
    expect(await getScenes(ctx)).toBe('暂无分镜/场景数据（请先在项目主页完成视频识别）')
  })

  it('get_movie_info and get_style look the project up by its code', async () => {
    installFakeFetch({
      [LIST]: () => envelope({ list: [{ id: 3, project_id: 'P0' }, { id: 5, project_id: 'P1' }] }),
      [DETAIL]: () =>
        envelope({
          project: {
            project_name: '项目名',
            project_type: 'movie',
            tagline: '一句话',
            director: '某导演',
            release_date: '2001-01-01',
            genres: ['剧情', '悬疑'],
            duration: '00:10:05.5',
            original_description: '简介',
          },
        }),
    })
    expect(await getMovieInfo(context())).toBe(
      '项目影视资料：\n片名: 项目名\n宣传语: 一句话\n导演: 某导演\n上映日期: 2001-01-01\n片长: \n类型: 剧情、悬疑\n视频时长: 00:10:05.5（10.1 分钟）\n简介: 简介',
    )
    expect(await getStyle(context())).toBe('当前项目风格配置：\n项目名称: 项目名\n解说类型: movie\n风格ID: 未设置\n\n（具体风格提示词由后端在生成文案时自动应用）')
    installFakeFetch({ [LIST]: () => envelope({ list: [] }) })
    expect(await getMovieInfo(context())).toBe('未找到项目影视资料')
    expect(await getStyle(context())).toBe('未找到项目风格配置')
    installFakeFetch({ [LIST]: () => refusal('down') })
    expect(await getMovieInfo(context())).toBe('读取影视资料失败')
    expect(await getStyle(context())).toBe('读取风格配置失败')
  })
})
