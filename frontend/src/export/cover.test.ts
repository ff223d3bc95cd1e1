import { describe, expect, it } from 'vitest'
import { coverPollStep, coverPromptFromProject, coverWaitText, filmPathOf, keptRatio, referenceLabel, resumableJob, templatesOf } from './cover'

describe('cover prompt from the project', () => {
  it.each([
    [{ project_name: '雨夜' }, '电影感海报，主题：《雨夜》，16:9 构图，高清，质感强烈，适合作为解说视频封面'],
    [
      { original_title: 'Night', genres: ['悬疑', '犯罪'], tagline: '他回来了' },
      '电影感海报，主题：《Night》，风格：悬疑、犯罪，氛围：他回来了，16:9 构图，高清，质感强烈，适合作为解说视频封面',
    ],
    [{}, '16:9 构图，高清，质感强烈，适合作为解说视频封面'],
    [{ original_description: '他回来了。' }, '氛围：他回来了，16:9 构图，高清，质感强烈，适合作为解说视频封面'],
    [{ tagline: '谁在敲门？！ ' }, '氛围：谁在敲门，16:9 构图，高清，质感强烈，适合作为解说视频封面'],
  ])('%j', (project, prompt) => {
    expect(coverPromptFromProject(project)).toBe(prompt)
  })

  it('keeps the first 80 characters of the description', () => {
    const p = coverPromptFromProject({ original_description: '长'.repeat(100) })
    expect(p).toContain('氛围：' + '长'.repeat(80) + '，')
  })
})

describe('film path and templates', () => {
  it.each([
    ['{"video_path":"/a.mp4"}', '/a.mp4'],
    [{ path: '/b.mp4' }, '/b.mp4'],
    ['not json', ''],
    [null, ''],
  ])('file_info %j', (info, path) => expect(filmPathOf(info)).toBe(path))

  it('sorts categories largest first and reads the ratios', () => {
    const t = templatesOf({
      templates: [{ id: 1, title: 'A', prompt: 'p', image_url: 'u', category_id: 2 }],
      categories: [{ id: 1, name: '一', sort: 1 }, { id: 2, name: '二', sort: 9 }],
      aspect_ratios: ['4:3', '1:1'],
    })
    expect(t.categories.map((c) => c.id)).toEqual([2, 1])
    expect(t.ratios).toEqual(['4:3', '1:1'])
    expect(keptRatio(t.ratios, '16:9')).toBe('4:3')
    expect(keptRatio(t.ratios, '1:1')).toBe('1:1')
    expect(keptRatio([], '16:9')).toBe('16:9')
  })
})

describe('cover job status answers', () => {
  it.each([
    [{ success: false }, { kind: 'stop' }],
    [{ success: true }, { kind: 'stop' }],
    [{ success: true, data: { status: 'pending', queue_position: 3 } }, { kind: 'wait', status: 'pending', queue: 3 }],
    [{ success: true, data: { status: 'processing', queue_position: '2' } }, { kind: 'wait', status: 'processing', queue: 0 }],
    [{ success: true, data: { status: 'done', result_image_url: 'http://x/c.png' } }, { kind: 'done', url: 'http://x/c.png' }],
    [{ success: true, data: { status: 'done' } }, { kind: 'wait', status: 'done', queue: 0 }],
    [{ success: true, data: { status: 'fail', error_msg: '违规' } }, { kind: 'fail', error: '违规' }],
    [{ success: true, data: { status: 'fail' } }, { kind: 'fail', error: '未知错误' }],
    [{ success: true, data: { status: 'canceled' } }, { kind: 'canceled' }],
  ])('%j', (env, step) => expect(coverPollStep(env)).toEqual(step))

  it.each([
    ['pending', 2, '排队中（前面还有 2 个任务）'],
    ['pending', 0, '已提交，等待 worker 拾取...'],
    ['processing', 5, '生图通常需要 10-30 秒，请耐心等待'],
  ])('%s %d', (status, queue, text) => expect(coverWaitText(status, queue)).toBe(text))

  it('resumes the first pending or processing job of this project', () => {
    const list = [
      { job_id: 'a', project_id: 9, status: 'pending' },
      { job_id: 'b', project_id: '5', status: 'done' },
      { job_id: 'c', project_id: '5', status: 'processing' },
      { job_id: 'd', project_id: 5, status: 'pending' },
    ]
    expect(resumableJob(list, 5)).toEqual({ jobId: 'c', status: 'processing' })
    expect(resumableJob(list, 6)).toBeNull()
  })

  it('labels the reference by role and file', () => {
    expect(referenceLabel('李雷', 'f.jpg')).toBe('李雷 · f.jpg')
    expect(referenceLabel('', 'f.jpg')).toBe('f.jpg')
  })
})
