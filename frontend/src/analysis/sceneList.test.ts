import { describe, expect, it } from 'vitest'
import { boxFromDrag, editBoxTime, keepViolatingBoxes, pictureRect, regionsOf, boxKey, type Box } from './mosaicBoxes'
import { mergeReanalysis, normalizeAnalysisText, shiftSceneTimes, sortScenesBySeconds, isViolationError } from './reanalysis'
import { buildDetail, completeScenes, groupScenes, rebuildViolationMarks, roleNamesFromRoles, saveSceneId, shotSubtitles, withRoleNames } from './sceneList'

describe('scene groups', () => {
  it('groups by segment in list order; no segmentIndex is segment 0; empty analysed segments get a card', () => {
    const scenes = completeScenes([
      { segmentIndex: 1, localSceneIndex: 0, start: '00:10:00' },
      { localSceneIndex: 0 },
      { segmentIndex: 1, localSceneIndex: 1, index: 9 },
    ])
    expect(scenes.map((s) => [s.index, s.start_time, s.end_time, s.duration])).toEqual([
      [0, '00:10:00', '00:00:00', '-'],
      [1, '00:00:00', '00:00:00', '-'],
      [9, '00:00:00', '00:00:00', '-'],
    ])
    const groups = groupScenes(scenes, { '3': { analyzed: true }, '4': { analyzed: false }, '2': { violation: true } })
    expect(groups.map((g) => [g.segmentIndex, g.scenes.map((s) => s.flatIndex)])).toEqual([
      [0, [1]],
      [1, [0, 2]],
      [2, []],
      [3, []],
    ])
  })

  it('violation marks: segments in the new list get exactly their marks, others keep theirs', () => {
    const old = new Map([[0, new Set([3])], [5, new Set([1])]])
    const marks = rebuildViolationMarks(completeScenes([{ segmentIndex: 0, localSceneIndex: 2, violation: true }, { segmentIndex: 0, localSceneIndex: 1 }]), old)
    expect([...marks].map(([k, v]) => [k, [...v]])).toEqual([[0, [2]], [5, [1]]])
  })
})

describe('role names in texts', () => {
  it('longest code first; inside brackets the bare name', () => {
    const roles = roleNamesFromRoles({ roles: [{ roleCode: 'AB12', name: '李雷' }, { roleCode: 'AB1', name: '韩梅梅' }, { roleCode: 'ZZ99', name: ' ' }] })
    expect(roles).toEqual({ AB12: '李雷', AB1: '韩梅梅' })
    expect(withRoleNames('AB12看着AB1，（AB12）走了', roles)).toBe('(李雷)看着(韩梅梅)，（李雷）走了')
  })
})

describe('scene detail', () => {
  it('start_ms stands in for a missing start_time; plot falls back to summary', () => {
    const d = buildDetail({ start_ms: 65000, end_ms: 70500, summary: '概要', subtitles: [{ appear_time: '1:06', content: '走' }] }, 'SCN-0003')
    expect([d.start, d.end, d.length, d.plot, d.subtitles]).toEqual(['1:05', '1:10', '5.5s', '概要', [{ appear_time: '1:06', content: '走' }]])
    expect(buildDetail({ start_time: '00:00:10', end_time: '00:00:05' }, 'x').length).toBe('-')
  })
  it('a shot shows the lines in [start, end), by time', () => {
    const subs = [{ appear_time: '0:12', content: 'b' }, { appear_time: '0:10', content: 'a' }, { appear_time: '0:15', content: 'c' }]
    expect(shotSubtitles({ start_time: '00:00:10', end_time: '00:00:15' }, subs).map((s) => s.content)).toEqual(['a', 'b'])
  })
  it.each([
    [{ scene_id: 7, scene_index: 3 }, { scene_index: 2, localSceneIndex: 1 }, 7],
    [{ scene_index: 3 }, { scene_index: 2 }, 3],
    [null, { scene_index: 2 }, 2],
    [null, { localSceneIndex: 4 }, 5],
  ])('scene id sent for %j / %j', (cached, scene, want) => expect(saveSceneId(cached, scene)).toBe(want))
})

describe('re-analysis answers', () => {
  it.each([
    ['fenced json', '```json\n{"scenes":[1]}\n```', '{"scenes":[1]}'],
    ['chatter around braces', 'here: {"scenes":[]} ok', '{"scenes":[]}'],
    ['model answer text', JSON.stringify({ output: { choices: [{ message: { content: '```json {"scenes":[2]} ```' } }] } }), '{"scenes":[2]}'],
    ['model answer parts', { choices: [{ message: { content: [{ text: '{"scenes":' }, { text: '[3]}' }] } }] }, '{"scenes":[3]}'],
    ['plain object', { scenes: [4] }, '{"scenes":[4]}'],
    ['not json', '  nothing  ', 'nothing'],
  ])('%s', (_n, data, want) => expect(normalizeAnalysisText(data)).toBe(want))

  it('violation words in any case', () => {
    expect(isViolationError('Error: DATAINSPECTIONFAILED')).toBe(true)
    expect(isViolationError('命中违规')).toBe(true)
    expect(isViolationError('timeout')).toBe(false)
  })

  it('piece times are shifted to film times once, however often the shift runs', () => {
    const scenes = [
      { start_time: '00:00:05.000', end_time: '00:00:20', storyboard: [{ start_time: '00:00:05', end_time: '-1' }], subtitles: [{ appear_time: '00:00:06' }, { appear_time: '-5' }] },
    ]
    shiftSceneTimes(scenes, 600)
    const once = JSON.stringify(scenes)
    expect(scenes[0]).toEqual({
      start_time: '00:10:05.000',
      end_time: '00:10:20.000',
      storyboard: [{ start_time: '00:10:05.000', end_time: '-1' }],
      subtitles: [{ appear_time: '00:10:06.000' }, { appear_time: '-5' }],
    })
    shiftSceneTimes(scenes, 600)
    expect(JSON.stringify(scenes)).toBe(once)
    const late = [{ start_time: '00:21:40' }]
    shiftSceneTimes(late, 2400)
    expect(late[0].start_time).toBe('00:21:40')
  })

  it('scenes sort by seconds, stably, whatever the time form', () => {
    const list = [{ start_time: '00:00:30', n: 1 }, { start_time: '00:00:06.500', n: 2 }, { start_time: '6.5', n: 3 }, { start_time: '0:07', n: 4 }]
    expect(sortScenesBySeconds(list).map((s) => s.n)).toEqual([2, 3, 4, 1])
  })

  it('merge keeps skipped scenes, puts placeholders for violating ones and skips unmatched', () => {
    const stored = new Map<number, Record<string, unknown>>([
      [0, { scene_id: 11, scene_index: 1, start_time: '00:00:30', end_time: '00:00:40', plot: '旧剧情', visual_description: 'vd' }],
      [1, { scene_id: 12, scene_index: 2, start_time: '00:00:06.500', end_time: '00:00:10' }],
      [2, { scene_index: 3, start_time: '00:01:00' }],
    ])
    const m = mergeReanalysis(
      { data: '{"scenes":[{"start_time":"00:00:12","visual_description":"新"}]}', skipped_scenes: [0], violating_scenes: [1, 2] },
      stored,
      0,
      true,
    )
    expect((m.analysis.scenes as Record<string, unknown>[]).map((s) => [s.start_time, s.violation ?? null, s.visual_description])).toEqual([
      ['00:00:06.500', 1, ''],
      ['00:00:12', null, '新'],
      ['00:00:30', 0, '旧剧情'],
    ])
    expect(m.violating).toEqual([1])
    expect(m.logs).toEqual(['[reanalyze] 段落 1 违规场景 localIdx=2 无法匹配到原场景，跳过占位'])
  })
})

describe('mosaic boxes', () => {
  it('fractions are of the contain-fitted picture: corner to centre is 0,0,0.5,0.5', () => {
    // 320x240 film in a 640x360 player: bars left and right
    const pic = pictureRect(640, 360, 320, 240)
    expect(pic).toEqual({ x: 80, y: 0, w: 480, h: 360 })
    const b = boxFromDrag({ x: 80, y: 0 }, { x: 320, y: 180 }, pic, 3, 20)
    expect(b).toEqual({ x: 0, y: 0, w: 0.5, h: 0.5, start_sec: 3, end_sec: 20 })
  })
  it.each([
    ['drag over the bar is clamped to the picture', { x: 0, y: -20 }, { x: 320, y: 180 }, 3, { x: 0, y: 0, w: 0.5, h: 0.5 }],
    ['drawn backwards', { x: 560, y: 360 }, { x: 320, y: 180 }, 3, { x: 0.5, y: 0.5, w: 0.5, h: 0.5 }],
  ])('%s', (_n, a, b, pos, want) => expect(boxFromDrag(a, b, pictureRect(640, 360, 320, 240), pos, 20)).toMatchObject(want))
  it('tiny boxes are dropped; late boxes get half a second', () => {
    const pic = pictureRect(640, 360, 320, 240)
    expect(boxFromDrag({ x: 100, y: 100 }, { x: 107, y: 200 }, pic, 0, 20)).toBeNull()
    expect(boxFromDrag({ x: 100, y: 100 }, { x: 200, y: 200 }, pic, 19.8, 20)).toMatchObject({ start_sec: 19.8, end_sec: 20.3 })
    expect(boxFromDrag({ x: 100, y: 100 }, { x: 200, y: 200 }, pic, -1, 20)).toMatchObject({ start_sec: 0 })
  })
  const box: Box = { x: 0, y: 0, w: 1, h: 1, start_sec: 3, end_sec: 5 }
  it.each([
    ['end below start pulls the start', 'end_sec', 2.5, false, { start_sec: 2, end_sec: 2.5 }],
    ['start past end pushes the end', 'start_sec', 6, false, { start_sec: 6, end_sec: 6.5 }],
    ['typed end pushes the end', 'end_sec', 2.5, true, { start_sec: 3, end_sec: 3.5 }],
    ['rounded and never negative', 'start_sec', -0.04, false, { start_sec: 0, end_sec: 5 }],
    ['rounded to 0.1', 'end_sec', 7.26, false, { start_sec: 3, end_sec: 7.3 }],
  ] as const)('%s', (_n, field, value, typed, want) => expect(editBoxTime(box, field, value, typed)).toMatchObject(want))

  it('2 of 5 scenes still violating keep only their boxes; other segments untouched', () => {
    const boxes = new Map<string, Box[]>()
    for (let i = 0; i < 5; i++) boxes.set(boxKey(1, i), [box])
    boxes.set(boxKey(2, 0), [box])
    expect(regionsOf(boxes, 1).map((r) => r.scene_local_index)).toEqual([0, 1, 2, 3, 4])
    keepViolatingBoxes(boxes, 1, [1, 3])
    expect([...boxes.keys()]).toEqual(['1:1', '1:3', '2:0'])
  })
})
