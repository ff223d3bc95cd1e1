import { describe, expect, it } from 'vitest'
import {
  autoRunPercent,
  busyLine,
  isInvalidReconcileName,
  pickerRoles,
  pickTime,
  planDedupe,
  previewPosition,
  projectSubdir,
  saveShape,
  shotsOfRole,
  statusText,
  stepBadge,
  stepPercent,
  frameFileOf,
  freshFlags,
  decodeCast,
  recognitionNames,
  roleStepBusy,
  substepDisabled,
  substeps,
  type StepFlags,
} from './roleText'

function flags(more: Partial<StepFlags> = {}): StepFlags {
  return { ...freshFlags(), ...more }
}

describe('step percent, badge and texts', () => {
  it('table of states', () => {
    // [flags, status, percent, auto percent, badge, busy line, status text]
    const cases: [Partial<StepFlags>, string, number, number, string, string, string][] = [
      [{}, 'pending', 0, 0, '未开始', '', ''],
      [{}, 'done', 25, 25, '完成', '', ''],
      [{ framesRunning: true, facesRunning: true, framesProgress: 50, facesProgress: 30 }, 'active', 20, 24, '20%', '正在视频分析. . .', '截帧中... 50%'],
      // faces with grouping inside count as done faces; ArcFace text shows the grouping figure
      [{ facesRunning: true, groupingInPipeline: true, facesProgress: 40, groupingProgress: 50, framesProgress: 100 }, 'done', 63, 73, '63%', '角色智能区分中. . .', 'ArcFace 推理中... 50%'],
      [{ facesRunning: true, facesProgress: 41, framesProgress: 100 }, 'done', 35, 39, '35%', '角色提取中. . .', '人脸检测中... 41%'],
      [{ groupingRunning: true, groupingProgress: 10, facesProgress: 100, rolesDone: true }, 'done', 53, 85, '53%', '角色智能区分中. . .', '人物聚类中... 10%'],
      // halves round up: naming 1/3 → 33; (100+100+100+33)/4 = 83.25
      [{ namingRunning: true, namingProgress: { current: 1, total: 3 }, facesProgress: 100, rolesDone: true }, 'done', 83, 90, '83%', '', 'AI 识别角色名中... 1/3'],
      [{ namingRunning: true, namingProgress: { current: 1, total: 2 }, facesProgress: 100, rolesDone: true }, 'done', 88, 93, '88%', '', 'AI 识别角色名中... 1/2'],
      [{ namingDone: true, facesProgress: 100, rolesDone: true }, 'done', 100, 99, '已完成', '', ''],
      [{ facesProgress: 100, rolesDone: true }, 'active', 50, 60, '进行中', '', ''],
      // the combined step's grouping after its frames and faces
      [{ groupingInPipeline: true, framesProgress: 100, facesProgress: 100, groupingProgress: 40 }, 'active', 60, 70, '60%', '角色智能区分中. . .', '人物聚类中... 40%'],
      // a naming pass gathering its evidence is running, though not yet counting
      [{ namingStarting: true, facesProgress: 100, rolesDone: true }, 'done', 75, 85, '75%', '', ''],
    ]
    for (const [f, status, pct, auto, badge, line, text] of cases) {
      const s = flags(f)
      const what = JSON.stringify(f)
      expect(stepPercent(s, status), what).toBe(pct)
      expect(autoRunPercent(s, status), what).toBe(auto)
      expect(stepBadge(s, status), what).toBe(badge)
      expect(busyLine(s), what).toBe(line)
      expect(statusText(s), what).toBe(text)
    }
  })
})

describe('sub-steps while role work runs', () => {
  it('each waits only for the work it collides with; naming holds up none of the first three', () => {
    // [running flags, disabled sub-steps]
    const cases: [Partial<StepFlags>, string[]][] = [
      [{}, []],
      [{ framesRunning: true }, ['frames']],
      [{ framesRunning: true, facesRunning: true }, ['frames', 'faces', 'grouping']],
      [{ facesRunning: true }, ['frames', 'faces', 'grouping']],
      [{ groupingRunning: true }, ['frames', 'faces', 'grouping']],
      [{ groupingInPipeline: true }, ['frames', 'faces', 'grouping']],
      [{ namingRunning: true }, ['naming']],
      [{ namingStarting: true }, ['naming']],
    ]
    for (const [f, want] of cases) {
      const s = flags(f)
      expect(substeps(s, 'done').filter((x) => x.disabled).map((x) => x.key), JSON.stringify(f)).toEqual(want)
      for (const key of ['frames', 'faces', 'grouping', 'naming'] as const) expect(substepDisabled(s, key)).toBe(want.includes(key))
      expect(roleStepBusy(s), JSON.stringify(f)).toBe(want.length > 0)
    }
  })
})

describe('name de-duplication', () => {
  it('keeps the lowest id and numbers the others on from the highest 未知人物', () => {
    const roles = [
      { id: 4, name: '张三' },
      { id: 1, name: ' 张三 ' },
      { id: 6, name: '未知人物2' },
      { id: 3, name: '角色3' },
      { id: 10, name: '角色1' },
      { id: 11, name: '角色1' },
      { id: 12, name: '张三' },
      { id: 13, name: '' },
      { id: 14, name: '' },
    ]
    const { roles: out, changes } = planDedupe(roles)
    expect(changes).toEqual([
      { id: 4, oldName: '张三', newName: '未知人物3' },
      { id: 12, oldName: '张三', newName: '未知人物4' },
    ])
    expect(out.map((r) => [r.id, r.name])).toEqual([
      [1, ' 张三 '],
      [3, '角色3'],
      [4, '未知人物3'],
      [6, '未知人物2'],
      [10, '角色1'],
      [11, '角色1'],
      [12, '未知人物4'],
      [13, ''],
      [14, ''],
    ])
  })

  it('no repeat, no change', () => {
    expect(planDedupe([{ id: 2, name: '甲' }, { id: 1, name: '乙' }]).changes).toEqual([])
  })
})

describe('reconcile names', () => {
  it('invalid names', () => {
    const invalid = ['', '  ', '未知人物', '未知人物12', '角色3', 'unknow', 'UNKNOW', 'Unknown', 'unknown']
    const valid = ['李四', '角色', 'unknowns', 'Tom', '角色A']
    for (const n of invalid) expect(isInvalidReconcileName(n), n).toBe(true)
    for (const n of valid) expect(isInvalidReconcileName(n), n).toBe(false)
  })

  it('placeholder names go as no name in the recognition request', () => {
    expect(recognitionNames('AB12', '角色3')).toEqual({})
    expect(recognitionNames('AB12', '未知人物7')).toEqual({})
    expect(recognitionNames('AB12', ' 张三 ')).toEqual({ AB12: '张三' })
    expect(recognitionNames('AB12', undefined)).toEqual({})
  })
})

describe('shots of a role', () => {
  it('matches the code only as a token of its own', () => {
    const shots = [
      { shot_id: 1, visual_description: 'AB12 走进房间' },
      { shot_id: 2, visual_description: 'XAB12 不算' },
      { shot_id: 3, visual_description: 'AB123 也不算' },
      { shot_id: 4, visual_description: '（AB12）与CD34对视' },
      { shot_id: 5, visual_description: '门口的AB12。' },
      { shot_id: 6 },
      { shot_id: 7, visual_description: 'ab12 小写不算' },
    ]
    expect(shotsOfRole(shots, 'AB12').map((s) => s.shot_id)).toEqual([1, 4, 5])
    expect(shotsOfRole(shots, '')).toEqual([])
    expect(shotsOfRole(shots, undefined)).toEqual([])
    // pattern characters are taken literally
    expect(shotsOfRole([{ visual_description: 'A.B1 x' }, { visual_description: 'AxB1' }], 'A.B1')).toHaveLength(1)
  })
})

describe('picker time and files', () => {
  it('two seconds after the sampled frame, carried and wrapped', () => {
    const cases: [string, string][] = [
      ['face_frame_00-00-58.500_0.jpg', '00:01:00.500'],
      ['frame_00-59-59.500_1.jpg', '01:00:01.500'],
      ['frame_23-59-59.000.jpg', '00:00:01.000'],
      ['x_frame_01-02-03.004_face2.jpg', '01:02:05.004'],
      ['frame_00-00-07.999.jpg', '00:00:09.999'],
      ['no_time.jpg', ''],
      ['frame_1-2-3.000.jpg', ''],
    ]
    for (const [name, want] of cases) expect(pickTime(name), name).toBe(want)
    expect(frameFileOf('r1_frame_00-00-58.500_0.jpg')).toBe('frame_00-00-58.500.jpg')
    expect(frameFileOf('face.jpg')).toBe('')
  })

  it('preview stays inside the window', () => {
    expect(previewPosition(100, 100, 1280, 800)).toEqual({ left: 116, top: 120 })
    expect(previewPosition(1200, 700, 1280, 800)).toEqual({ left: 1200 - 16 - 352, top: 700 - 20 - 242 })
    expect(previewPosition(300, 100, 320, 300)).toEqual({ left: 0, top: 0 })
  })

  it('folders joined with "/"', () => {
    expect(projectSubdir('/p/proj', 'role_faces')).toBe('/p/proj/role_faces')
    expect(projectSubdir('/p/proj/', 'role_frames')).toBe('/p/proj/role_frames')
  })
})

describe('binding picker search', () => {
  const roles = [
    { id: 1, name: 'Alice' },
    { id: 13, name: '张三' },
    { id: 2, name: '第3人' },
    { id: 30, name: 'Bob' },
    { id: 4, name: 'carol' },
  ]
  it('name or id text, best role first', () => {
    expect(pickerRoles(roles, '3', null).map((r) => r.id)).toEqual([13, 2, 30])
    expect(pickerRoles(roles, ' ALI ', null).map((r) => r.id)).toEqual([1])
    expect(pickerRoles(roles, '', 30).map((r) => r.id)).toEqual([30, 1, 13, 2, 4])
    expect(pickerRoles(roles, '3', 2).map((r) => r.id)).toEqual([2, 13, 30])
    expect(pickerRoles(roles, 'zz', 2)).toEqual([])
  })
})

describe('cast list and save form', () => {
  it('decodes a list or its JSON text', () => {
    expect(decodeCast([{ name: 'a' }, 3])).toEqual([{ name: 'a' }])
    expect(decodeCast('[{"name":"b"}]')).toEqual([{ name: 'b' }])
    expect(decodeCast('not json')).toEqual([])
    expect(decodeCast('  ')).toEqual([])
    expect(decodeCast('{"name":"c"}')).toEqual([])
  })

  it('keeps a stored representative, else the first face', () => {
    expect(saveShape({ id: 2, faces: ['a.jpg', 'b.jpg'] })).toEqual({ id: 2, name: '', faceCount: 0, faces: ['a.jpg', 'b.jpg'], representative: 'a.jpg', roleCode: '' })
    expect(saveShape({ id: 3, name: 'x', faceCount: 2, faces: ['a.jpg'], representative: 'b.jpg', roleCode: 'AB12', extra: 1 })).toEqual({
      id: 3,
      name: 'x',
      faceCount: 2,
      faces: ['a.jpg'],
      representative: 'b.jpg',
      roleCode: 'AB12',
    })
  })
})
