import { describe, expect, it } from 'vitest'
import { importFilmIntoProject, subtitleDefaults, type ImportDeps } from './filmImport'
import { autoDetectSubtitleMask, collectAppearTimes, maskFromPercent, pickRandom, type MaskDeps } from './subtitleMask'

describe('subtitleDefaults', () => {
  it.each([
    ['bars top and bottom', { raw_height: 1080, black_bar_top: 140, black_bar_bottom: 140 }, '黑边检测',
      { subtitle_mode: 'black_bar', subtitle_mask_height: 13, subtitle_bottom_offset_black: 6, video_zoom_extra: 35, subtitle_bottom_offset_zoom: 3, subtitle_mask_auto: 1 }],
    ['bar only at the top', { raw_height: 1080, black_bar_top: 100, black_bar_bottom: 0 }, '黑边检测',
      { subtitle_mode: 'video_zoom', subtitle_mask_height: 0, subtitle_bottom_offset_black: 0, video_zoom_extra: 10, subtitle_bottom_offset_zoom: 3, subtitle_mask_auto: 1 }],
    ['letterbox 240 high', { raw_height: 240, black_bar_top: 44, black_bar_bottom: 44 }, '黑边检测',
      { subtitle_mode: 'black_bar', subtitle_mask_height: 18, subtitle_bottom_offset_black: 9, video_zoom_extra: 58, subtitle_bottom_offset_zoom: 3, subtitle_mask_auto: 1 }],
    ['bars fill the frame', { raw_height: 100, black_bar_top: 50, black_bar_bottom: 50 }, '黑边检测',
      { subtitle_mode: 'black_bar', subtitle_mask_height: 50, subtitle_bottom_offset_black: 25, video_zoom_extra: 0, subtitle_bottom_offset_zoom: 3, subtitle_mask_auto: 1 }],
    ['band 900..1000', { raw_height: 1080, subtitle_top: 900, subtitle_bottom: 1000 }, '硬字幕检测',
      { subtitle_mode: 'video_zoom', subtitle_mask_height: 17, subtitle_bottom_offset_black: 9, subtitle_bottom_offset_zoom: 17, video_zoom_extra: 36, subtitle_mask_auto: 1 }],
    ['band from row 0', { raw_height: 1080, subtitle_top: 0, subtitle_bottom: 1000 }, '默认字幕模式',
      { subtitle_mode: 'video_zoom', subtitle_bottom_offset_zoom: 3 }],
    ['nothing found', { raw_height: 1080 }, '默认字幕模式', { subtitle_mode: 'video_zoom', subtitle_bottom_offset_zoom: 3 }],
    ['unknown height with bars', { raw_height: 0, black_bar_bottom: 40 }, '默认字幕模式', { subtitle_mode: 'video_zoom', subtitle_bottom_offset_zoom: 3 }],
  ])('%s', (_n, meta, reason, fields) => {
    const d = subtitleDefaults(meta)
    expect(d.reason).toBe(reason)
    expect(d.fields).toEqual(fields)
  })
})

function importDeps(over: Partial<ImportDeps> & { answers?: Record<string, unknown> } = {}) {
  const seen: string[] = []
  const updates: Record<string, unknown>[] = []
  const alerts: string[] = []
  const logs: string[] = []
  let id: unknown = 7
  const answers: Record<string, unknown> = {
    SelectVideoFile: { cancelled: false, path: '/films/a b/letterbox.mp4' },
    GetVideoMetadata: { raw_width: 320, raw_height: 240, black_bar_top: 44, black_bar_bottom: 44, duration: '00:00:10', resolution: '320x240' },
    ...over.answers,
  }
  const deps: ImportDeps = {
    projectId: () => id,
    projectCode: () => 'P-1',
    callApp: async (name) => {
      seen.push(name)
      const a = answers[name]
      if (a instanceof Error) throw a
      return JSON.stringify(a)
    },
    updateProject: async (_id, fields) => {
      updates.push(fields)
      return { success: true }
    },
    saveVideoPathSetting: async (code, path) => {
      seen.push(`setting:${code}:${path}`)
      return { success: true }
    },
    log: (level, text) => logs.push(`${level}:${text}`),
    alert: async (m) => alerts.push(m),
    settingsChanged: async (reason) => void seen.push(`settings:${reason}`),
    loadProjectData: async () => void seen.push('loadProjectData'),
    notifyFilmChanged: async () => void seen.push('notify'),
    ...over,
  }
  return { deps, seen, updates, alerts, logs, switchTo: (v: unknown) => (id = v) }
}

describe('importFilmIntoProject', () => {
  it('stores file_info, the bar settings and the video_path setting, then reloads', async () => {
    const t = importDeps()
    const state = { busy: false }
    await importFilmIntoProject(t.deps, state)
    expect(state.busy).toBe(false)
    const info = JSON.parse(t.updates[0].file_info as string)
    expect(info).toMatchObject({ path: '/films/a b/letterbox.mp4', video_path: '/films/a b/letterbox.mp4', original_name: 'letterbox.mp4', black_bar_top: 44, black_bar_bottom: 44, raw_height: 240, codec: '' })
    expect(t.updates[1]).toMatchObject({ subtitle_mask_height: 18, subtitle_mode: 'black_bar' })
    expect(t.seen).toEqual(['SelectVideoFile', 'GetVideoMetadata', 'settings:黑边检测', 'setting:P-1:/films/a b/letterbox.mp4', 'loadProjectData', 'notify'])
    expect(t.logs).toContain('info:[黑边识别] 顶部 44px / 底部 44px')
  })

  const UNREADABLE = '导入失败：无法读取该视频文件，文件可能已损坏、不完整或格式不受支持'
  it.each([
    ['a cancel', { SelectVideoFile: { cancelled: true } }, [], 'info:用户取消了视频文件选择', ''],
    ['a probe error', { GetVideoMetadata: { status: 'error', error: '坏文件' } }, [UNREADABLE], 'error:解析视频元数据失败: 坏文件', '坏文件'],
    ['a probe without error text', { GetVideoMetadata: { status: 'error' } }, [UNREADABLE], '', '未知错误'],
    ['a probe that throws', { GetVideoMetadata: new Error('moov atom not found') }, [UNREADABLE], '', 'moov atom not found'],
  ])('%s writes nothing', async (_n, answers, alerts, log, detail) => {
    const t = importDeps({ answers })
    const state = { busy: false, stage: '', error: '', detail: '' }
    await importFilmIntoProject(t.deps, state)
    expect(t.updates).toEqual([])
    expect(t.alerts).toEqual(alerts)
    expect(t.seen.filter((s) => s.startsWith('setting') || s === 'loadProjectData')).toEqual([])
    if (log) expect(t.logs).toContain(log)
    // the failure is the import row's, in the user's words, the tool's text in the details
    expect([state.error, state.detail, state.busy, state.stage]).toEqual([detail ? UNREADABLE : '', detail, false, ''])
  })

  it('shows each stage while it waits, and a good import clears the last failure', async () => {
    const state = { busy: false, stage: '', error: 'old', detail: 'old' }
    const stages: string[] = []
    const t = importDeps({
      callApp: async (name) => {
        stages.push(state.stage)
        return JSON.stringify(name === 'SelectVideoFile' ? { path: '/f.mp4' } : { raw_height: 240, duration: '00:04:00' })
      },
      loadProjectData: async () => void stages.push(state.stage),
    })
    await importFilmIntoProject(t.deps, state)
    expect(stages).toEqual(['正在选择视频文件…', '正在解析视频信息（时长、画面黑边与字幕位置）…', '正在刷新项目数据…'])
    expect([state.error, state.detail, state.stage]).toEqual(['', '', ''])
  })

  it('a refused file_info stops with an alert; a refused setting alerts and the import goes on', async () => {
    const a = importDeps({ updateProject: async () => ({ success: false, message: '只读' }) })
    await importFilmIntoProject(a.deps, { busy: false })
    expect(a.alerts).toEqual(['保存视频信息失败: 只读'])
    expect(a.seen).not.toContain('loadProjectData')

    const b = importDeps({ saveVideoPathSetting: async () => ({ success: false, message: '拒绝' }) })
    await importFilmIntoProject(b.deps, { busy: false })
    expect(b.alerts).toEqual(['保存video_path设置失败: 拒绝'])
    expect(b.seen.slice(-2)).toEqual(['loadProjectData', 'notify'])
  })

  it('without a project id alerts; while busy does nothing; a project switched away drops the rest', async () => {
    const none = importDeps()
    none.switchTo('')
    await importFilmIntoProject(none.deps, { busy: false })
    expect(none.alerts).toEqual(['项目信息未加载，无法导入视频'])

    const busy = importDeps()
    await importFilmIntoProject(busy.deps, { busy: true })
    expect(busy.seen).toEqual([])

    const moved = importDeps()
    moved.deps.updateProject = async (_id, f) => {
      moved.updates.push(f)
      moved.switchTo(8)
      return { success: true }
    }
    await importFilmIntoProject(moved.deps, { busy: false })
    expect(moved.updates).toHaveLength(1)
    expect(moved.seen).toEqual(['SelectVideoFile', 'GetVideoMetadata'])
  })
})

describe('subtitle mask', () => {
  it.each([
    [15, { raw: 15, mask: 17, offsetBlack: 9, zoom: 32 }],
    [3, { raw: 3, mask: 8, offsetBlack: 4, zoom: 20 }],
    [60, { raw: 60, mask: 62, offsetBlack: 31, zoom: 100 }],
    [14.5, { raw: 15, mask: 17, offsetBlack: 9, zoom: 32 }],
  ])('maskPercent %s', (p, want) => expect(maskFromPercent(p)).toEqual(want))

  it('appear times: h:m:s and m:s agree, one field and negatives are passed over, duplicates count once', () => {
    const scenes = [
      { subtitles: [{ appear_time: '00:01:05.5' }, { appear_time: '1:05.5' }, { appear_time: '12' }] },
      { subtitles: [{ appear_time: ' 0:x:3 ' }, { appear_time: '-1:00' }, { appear_time: '1:2:3:4' }] },
      { subtitles: 'none' },
      null,
    ]
    expect(collectAppearTimes(scenes)).toEqual([65.5, 3, 3723])
  })

  it('picks without repetition in the order picked', () => {
    const seq = [0.99, 0, 0.5]
    let i = 0
    expect(pickRandom([1, 2, 3, 4], 3, () => seq[i++])).toEqual([4, 1, 3])
    expect(pickRandom([1, 2], 5, () => 0)).toEqual([1, 2])
  })

  function maskDeps(subs: string[], answer: unknown) {
    const calls: unknown[][] = []
    const updates: Record<string, unknown>[] = []
    const deps: MaskDeps = {
      projectDetail: async () => ({ success: true, project: { file_info: JSON.stringify({ video_path: '/f.mp4' }) } }),
      fetchScenes: async () => [{ subtitles: subs.map((t) => ({ appear_time: t })) }],
      token: async () => 'tok',
      apiBase: 'http://b',
      callApp: async (...a) => {
        calls.push(a)
        return JSON.stringify(answer)
      },
      updateProject: async (_id, f) => {
        updates.push(f)
        return { success: true }
      },
      random: () => 0,
    }
    return { deps, calls, updates }
  }

  it('two distinct times stop before any native call', async () => {
    const t = maskDeps(['0:10', '00:00:10', '0:20'], {})
    const logs: string[] = []
    await autoDetectSubtitleMask({ projectCode: 'P', projectId: 1, log: (_l, m) => logs.push(m) }, t.deps)
    expect(t.calls).toEqual([])
    expect(logs.at(-1)).toBe('【字幕检测】识别结果中的字幕时间戳不足（2 条），跳过')
  })

  it('a hit updates the project and awaits onApplied', async () => {
    const t = maskDeps(['0:10', '0:20', '0:30'], { success: true, position: 85, maskPercent: 15, frames: 2, positions: [85] })
    let applied = 0
    await autoDetectSubtitleMask({ projectCode: 'P', projectId: 1, log: () => {}, onApplied: () => void applied++ }, t.deps)
    expect(t.calls[0]).toEqual(['DetectSubtitlePosition', '/f.mp4', '[10,20,30]', 'tok', 'http://b'])
    expect(t.updates).toEqual([
      { subtitle_mask_height: 17, subtitle_mask_auto: 1, subtitle_mode: 'black_bar', subtitle_bottom_offset_black: 9, subtitle_bottom_offset_zoom: 17, video_zoom_extra: 32 },
    ])
    expect(applied).toBe(1)
  })

  it('a miss logs the answer and changes nothing', async () => {
    const t = maskDeps(['0:10', '0:20', '0:30'], { success: false, log: 't=10.0:位置无效(position=100)' })
    const logs: string[] = []
    await autoDetectSubtitleMask({ projectCode: 'P', projectId: 1, log: (_l, m) => logs.push(m) }, t.deps)
    expect(t.updates).toEqual([])
    expect(logs.at(-1)).toBe('【字幕检测】未识别到字幕位置: t=10.0:位置无效(position=100)')
  })
})
