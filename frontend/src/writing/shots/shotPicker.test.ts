import { describe, expect, it } from 'vitest'
import { autoMatchBody, compareShotIds, groupShotsByScene, preselectedShots, shotStart, togglePicked, withRoleNames, type PickerShot } from './shotPicker'

const shot = (id: string, scene: unknown, more: Partial<PickerShot> = {}): PickerShot => ({ shot_id: id, scene_index: scene, ...more })

describe('scene groups', () => {
  it('groups by scene in scene order, shots by the number of their ids, plots from the first scene record', () => {
    const groups = groupShotsByScene(
      [{ scene_index: 2, plot: '后来' }, { scene_index: 1, plot: '开始' }, { scene_index: 1, plot: '重复的' }],
      [shot('S10', 1), shot('S2', 1), shot('X', 2), shot('none', undefined), shot('S3', 3), shot('b', 2), shot('a', 2)],
    )
    expect(groups.map((g) => [g.sceneIndex, g.plot, g.shots.map((s) => s.shot_id)])).toEqual([
      [1, '开始', ['S2', 'S10']],
      [2, '后来', ['X', 'a', 'b']],
      [3, '', ['S3']],
    ])
  })

  it.each([
    ['2', '10', -1],
    ['S_2', 'S_2', 0],
    ['b', 'a', 1],
    ['1-2', '12', 0],
  ])('%s against %s', (a, b, sign) => {
    expect(Math.sign(compareShotIds(a, b))).toBe(sign)
  })
})

describe('picking', () => {
  const shots = [shot('S1', 1), shot('S2', 1), shot('S3', 1)]
  it.each([
    ['in the order of the ids', ['S3', 'S1'], ['S3', 'S1']],
    ['unknown ids are ignored', ['S9', 'S2'], ['S2']],
    ['none left', ['S9'], []],
    ['not a list', 'S1', []],
  ])('preselection %s', (_n, ids, want) => {
    expect(preselectedShots(ids, shots).map((s) => s.shot_id)).toEqual(want)
  })

  it('toggling adds and focuses, removal focuses the last picked', () => {
    let r = togglePicked([], shots[0])
    r = togglePicked(r.list, shots[1])
    expect([r.list.map((s) => s.shot_id), r.focus?.shot_id]).toEqual([['S1', 'S2'], 'S2'])
    r = togglePicked(r.list, shots[1])
    expect([r.list.map((s) => s.shot_id), r.focus?.shot_id]).toEqual([['S1'], 'S1'])
    r = togglePicked(r.list, shots[0])
    expect([r.list, r.focus]).toEqual([[], null])
  })

  it.each([
    [{ start_sec: 12.5, start_time: '00:00:01' }, 12.5],
    [{ start_time: '01:30' }, 90],
    [{ start_time: '00:01:30.500' }, 90.5],
    [{}, 0],
  ])('a shot %j starts at %s', (more, want) => {
    expect(shotStart(shot('S', 1, more))).toBe(want)
  })
})

describe('role names', () => {
  const roles = { A1B2: '李雷', A1B: '别人' }
  it.each([
    ['甲A1B2乙', '甲(李雷)乙'],
    ['（A1B2）说', '（李雷）说'],
    ['A1B走了', '(别人)走了'],
  ])('%s reads %s', (t, want) => {
    expect(withRoleNames(t, roles)).toBe(want)
  })

  it('the match request carries the names', () => {
    expect(autoMatchBody('P', '文案', [{ scene_index: 1, plot: 'A1B2 来了', extra: 1 }], [shot('S1', 1, { shot_index: 0, visual_description: 'A1B2', start_sec: 3 })], roles)).toEqual({
      project_code: 'P',
      copy_text: '文案',
      scenes: [{ scene_index: 1, plot: '(李雷) 来了' }],
      shots: [{ shot_id: 'S1', scene_index: 1, shot_index: 0, visual_description: '(李雷)' }],
    })
  })
})
