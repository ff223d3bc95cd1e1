import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { envelope, installFakeFetch, refusal, signInForTests } from '../../testing/fakeBackend'
import { installFakeNative, removeFakeNative } from '../../testing/fakeNative'
import type { ToastService } from '../../ui/toast'
import { codeWithName, nameInBrackets, replaceRoleCodes } from './roleCodes'
import { fetchSceneText } from './sceneText'

function recordingToast() {
  const seen: string[] = []
  const t: ToastService = {
    success: (m) => seen.push(`success:${m}`),
    error: (m) => seen.push(`error:${m}`),
    warn: (m) => seen.push(`warn:${m}`),
    info: (m) => seen.push(`info:${m}`),
  }
  return { t, seen }
}

const SCENES = 'GET /desktop/video/analysis/scenes'
const SHOTS = 'GET /desktop/video/analysis/storyboardList'

beforeEach(() => signInForTests())
afterEach(() => {
  vi.unstubAllGlobals()
  removeFakeNative()
})

describe('replaceRoleCodes', () => {
  it('one pass, longest code first, brackets decide the form', () => {
    const roles = { A1B2: '李雷', A1: '韩梅梅', B2C3: 'A1' }
    const cases: [string, string][] = [
      ['A1B2走进房间', '(李雷)走进房间'],
      ['（A1B2）和(A1)', '（李雷）和(韩梅梅)'],
      ['A1B2A1', '(李雷)(韩梅梅)'],
      // A name that looks like a code is not replaced again.
      ['B2C3说话', '(A1)说话'],
      ['', ''],
    ]
    for (const [text, want] of cases) expect(replaceRoleCodes(text, roles, nameInBrackets), text).toBe(want)
    expect(replaceRoleCodes('A1B2和A1', roles, codeWithName)).toBe('A1B2（李雷）和A1（韩梅梅）')
    expect(replaceRoleCodes('B2C3', roles, codeWithName)).toBe('B2C3（A1）')
    expect(replaceRoleCodes('A1B2', {}, nameInBrackets)).toBe('A1B2')
  })
})

describe('fetchSceneText', () => {
  it('writes the scenes with their shots and lines, numbered by their place in the list', async () => {
    installFakeNative({ GetRoles: JSON.stringify({ success: true, roles: [{ roleCode: ' A1B2 ', name: ' 李雷 ' }, { roleCode: 'X', name: '' }] }) })
    const f = installFakeFetch({
      [SCENES]: () =>
        envelope({
          scenes: [
            { scene_index: 1, plot: '  ', start_time: '', end_time: '' }, // nothing at all: skipped, number used up
            { scene_index: 2, plot: '开场。', start_time: '00:00:00.000', subtitles: [{ appear_time: '', content: '  台词  ' }, { content: ' ' }] },
            {
              scene_index: 3,
              plot: 'A1B2 走进房间',
              subtitles: [{ appear_time: ' 00:01:03.200 ', content: '你好' }],
            },
            { scene_index: 4, plot: '', start_time: '00:02:00.000', end_time: '00:02:10.000' },
          ],
        }),
      [SHOTS]: () =>
        envelope({
          shots: [
            { scene_index: 3, shot_id: 'S3-1', start_time: '00:01:02.000', end_time: '00:01:05.500', visual_description: 'A1B2推门' },
            { scene_index: '3', shot_id: 'S3-2', start_time: '00:01:05.500', end_time: '00:01:06.000', visual_description: '' },
          ],
        }),
    })
    const { t, seen } = recordingToast()
    const r = await fetchSceneText('P 1', '/proj/P1', true, t)
    expect(seen).toEqual([])
    expect(r).toEqual({
      text: [
        '【场景2】\n场景剧情：开场。\n台词字幕列表：\n"台词"',
        [
          '【场景3】',
          '场景剧情：(李雷) 走进房间。',
          '分镜列表：',
          'S3-1，00:01:02.000~00:01:05.500，(李雷)推门。',
          'S3-2，00:01:05.500~00:01:06.000，（待填写）',
          '台词字幕列表：',
          '00:01:03.200："你好"',
        ].join('\n'),
        '【场景4】\n场景剧情：（待填写）',
      ].join('\n\n'),
      sceneCount: 3,
      emptyScenes: [3, 4],
    })
    expect(f.to('/desktop/video/analysis/scenes')[0].query.get('project_code')).toBe('P 1')
    // Without the storyboard only the scenes are asked for.
    const plain = await fetchSceneText('P1', '', false, t)
    expect(plain?.text).toContain('场景剧情：A1B2 走进房间。')
    expect(plain?.text).not.toContain('分镜列表')
    expect(f.to('/desktop/video/analysis/storyboardList')).toHaveLength(1)
  })

  it('reports what went wrong through toasts and answers null', async () => {
    const { t, seen } = recordingToast()
    expect(await fetchSceneText('', '', true, t)).toBeNull()
    installFakeFetch({ [SCENES]: () => refusal('项目不存在'), [SHOTS]: () => envelope({ shots: [] }) })
    expect(await fetchSceneText('P1', '', true, t)).toBeNull()
    installFakeFetch({ [SCENES]: () => envelope({}), [SHOTS]: () => envelope({ shots: [] }) })
    expect(await fetchSceneText('P1', '', true, t)).toBeNull()
    installFakeFetch({ [SCENES]: () => envelope({ scenes: [{ plot: '' }] }), [SHOTS]: () => envelope({ shots: [] }) })
    expect(await fetchSceneText('P1', '', true, t)).toBeNull()
    expect(seen).toEqual([
      'error:缺少项目标识，无法提取场景原文',
      'error:提取场景原文失败：项目不存在',
      'error:提取场景原文失败：返回数据为空',
      'warn:暂无场景剧情数据，请先在场景详情中完成分析',
    ])
    // A failed role list leaves the codes and says so; a failed storyboard leaves the shots out.
    seen.length = 0
    installFakeNative({})
    installFakeFetch({ [SCENES]: () => envelope({ scenes: [{ scene_index: 1, plot: 'A1B2' }] }), [SHOTS]: () => refusal('x') })
    const r = await fetchSceneText('P1', '/proj', true, t)
    expect(r?.text).toBe('【场景1】\n场景剧情：A1B2。')
    expect(seen).toEqual(['warn:获取角色列表失败，角色ID未替换：no such operation: GetRoles'])
  })
})
