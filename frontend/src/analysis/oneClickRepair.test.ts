import { describe, expect, it, vi } from 'vitest'
import { repairRejectedPieces, type RepairDeps } from './oneClickRepair'

type Rec = Record<string, unknown>

function world(opts: { stored?: Rec[]; analysed?: Rec; detected?: Rec; token?: string } = {}) {
  let stored: Rec[] = opts.stored ?? []
  const saves: Rec[] = []
  const calls: unknown[][] = []
  const answers: Record<string, Rec> = {
    DetectScenesInSegment: opts.detected ?? { success: true, scenes: [{ Start: '00:10:00.000', End: '00:10:06.500', Duration: 6.5 }, { start: '00:10:06.500', end: '00:10:30', duration: 23.5 }] },
    ApplyMosaicAndAnalyzeScenes: opts.analysed ?? {
      success: true,
      data: JSON.stringify({ segment_summary: 's', scenes: [{ scene_id: 2, scene_index: 2, start_time: '00:10:30', end_time: '00:11:00' }] }),
      skipped_scenes: [1],
      violating_scenes: [0, 9],
    },
  }
  const deps: RepairDeps = {
    code: 'P1',
    token: async () => opts.token ?? 'tok',
    baseURL: 'http://api',
    callApp: vi.fn(async (name: string, ...args: unknown[]) => {
      calls.push([name, ...args])
      return JSON.stringify(answers[name])
    }),
    scenes: async () => stored,
    segments: async () => ({ success: true, data: { segments: [{ index: 1, start_time: 600, end_time: 1200 }] } }),
    save: async (body) => {
      saves.push(body)
      // the placeholders become stored scenes of the piece
      const scenes = (body.result as Rec).scenes as Rec[]
      if (saves.length === 1) stored = scenes.map((s, i) => ({ ...s, segmentIndex: 1, localSceneIndex: i, plot: i === 1 ? '雨夜追逐' : '' }))
      return { success: true }
    },
    log: () => {},
    stopped: () => false,
  }
  return { deps, saves, calls }
}

describe('repairRejectedPieces', () => {
  it('stores placeholders, then the merged analysis sorted by seconds with the rejected scene marked', async () => {
    const { deps, saves, calls } = world()
    expect(await repairRejectedPieces(deps, [1])).toBe(true)
    expect(calls.map((c) => c[0])).toEqual(['DetectScenesInSegment', 'ApplyMosaicAndAnalyzeScenes'])
    expect(calls[1]).toEqual(['ApplyMosaicAndAnalyzeScenes', 'P1', 1, 'tok', 'http://api', '[]'])
    const ids = { project_code: 'P1', segment_id: 1, segment_index: 1, segment_start_time: 600, segment_end_time: 1200 }
    expect(saves[0]).toMatchObject(ids)
    expect((saves[0].result as Rec).scenes).toEqual([
      expect.objectContaining({ scene_id: 1, scene_index: 1, start_time: '00:10:00.000', end_time: '00:10:06.500', duration: 6.5, subtitles: [], keep_scene_id: 1, violation: 0 }),
      expect.objectContaining({ scene_id: 2, scene_index: 2, start_time: '00:10:06.500', duration: 23.5 }),
    ])
    expect(saves[1]).toMatchObject({ ...ids, violation: 1 })
    const result = saves[1].result as Rec
    expect(result.segment_summary).toBe('s')
    // "00:10:06.500" read as stripped digits (1006500) would sort after "00:10:30" (1030)
    expect((result.scenes as Rec[]).map((s) => [s.start_time, s.violation, s.visual_description ?? ''])).toEqual([
      ['00:10:00.000', 1, ''],
      ['00:10:06.500', 0, '雨夜追逐'],
      ['00:10:30', undefined, ''],
    ])
  })

  it('leaves a piece with stored scenes alone', async () => {
    const { deps, saves, calls } = world({ stored: [{ segmentIndex: 1, localSceneIndex: 0 }] })
    expect(await repairRejectedPieces(deps, [1])).toBe(true)
    expect([calls.length, saves.length]).toEqual([0, 0])
  })

  it.each([
    ['an empty re-analysis keeps the placeholders', { analysed: { success: true, data: '{}', skipped_scenes: [], violating_scenes: [] } }, 1],
    ['a refused re-analysis', { analysed: { success: false, error: '超时' } }, 1],
    ['no scene detected', { detected: { success: true, scenes: [] } }, 0],
    ['no token', { token: '' }, 0],
  ])('fails: %s', async (_n, opts, saved) => {
    const { deps, saves } = world(opts)
    expect(await repairRejectedPieces(deps, [1])).toBe(false)
    expect(saves.length).toBe(saved)
  })
})
