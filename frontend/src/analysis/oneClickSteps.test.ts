import { describe, expect, it } from 'vitest'
import { rejectedPieces } from './oneClickRepair'
import {
  clampLength,
  effectiveMode,
  lengthAllowed,
  lengthLocked,
  modeAllowed,
  modeNotice,
  newAutoSteps,
  overallProgress,
  statusLine,
  stepBadge,
  summaryOf,
  type AutoStatus,
  type RunMode,
  type RunView,
} from './oneClickSteps'

const view = (more: Partial<RunView> = {}): RunView => ({ result: 'none', stopped: false, message: '', semiAutoFinished: false, editFinished: false, ...more })

function stepsOf(states: [AutoStatus, number, boolean?][]) {
  const s = newAutoSteps()
  states.forEach(([status, progress, skipped], i) => Object.assign(s[i], { status, progress, skipped: !!skipped }))
  return s
}

describe('run mode rules', () => {
  it.each<[string, RunMode | null, boolean, number, RunMode, string]>([
    ['something done follows to incomplete', null, true, 5400, 'incomplete', '检测到部分步骤已完成，已完成步骤将自动跳过，未完成步骤将重新执行。'],
    ['nothing done follows to all', null, false, 5400, 'all', '立即开始无值守自动化工作流，除片段违规需要人工处理外将自动完成解说剪辑，剪辑成功后可预览成片再手动导出。'],
    ['all picked with something done warns of clearing', 'all', true, 5400, 'all', '将清空所有步骤的结果（角色库、视频识别数据），从头开始执行全部 6 个步骤。'],
    ['incomplete cannot stay picked with nothing done', 'incomplete', false, 5400, 'all', '立即开始无值守自动化工作流，除片段违规需要人工处理外将自动完成解说剪辑，剪辑成功后可预览成片再手动导出。'],
    ['semi-auto stays picked', 'semi-auto', true, 5400, 'semi-auto', '只执行角色库提取和视频识别，随后请前往「解说文案」页与文案Agent讨论生成解说文案，文案质量更高。'],
    ['a film under 600 s forces semi-auto', 'all', false, 540, 'semi-auto', '只执行角色库提取和视频识别，随后请前往「解说文案」页与文案Agent讨论生成解说文案，文案质量更高。'],
  ])('%s', (_n, picked, done, secs, mode, notice) => {
    expect(effectiveMode(picked, done, secs)).toBe(mode)
    expect(modeNotice(mode, done)).toBe(notice)
  })

  it.each<[RunMode, boolean, number, boolean]>([
    ['incomplete', false, 5400, false],
    ['incomplete', true, 5400, true],
    ['all', true, 540, false],
    ['all', false, 600, true],
    ['semi-auto', false, 540, true],
  ])('%s allowed (done %s, %i s) = %s', (mode, done, secs, allowed) => {
    expect(modeAllowed(mode, done, secs)).toBe(allowed)
  })
})

describe('expected length', () => {
  it.each([
    ['fits', '10', 1250, '10'],
    ['too long becomes the longest allowed', '30', 1250, '20'],
    ['nothing allowed becomes 5', '10', 240, '5'],
    ['unknown duration keeps it', '40', 0, '40'],
  ])('%s', (_n, minutes, secs, out) => {
    expect(clampLength(minutes, secs)).toBe(out)
  })

  it('options longer than the film cannot be chosen; a written copy locks the choice in incomplete only', () => {
    expect(['5', '10', '15', '20', '30', '40'].filter((m) => lengthAllowed(m, 1250))).toEqual(['5', '10', '15', '20'])
    expect([lengthLocked('incomplete', true), lengthLocked('all', true), lengthLocked('incomplete', false)]).toEqual([true, false, false])
  })
})

describe('progress, status line and summary', () => {
  it.each<[string, [AutoStatus, number, boolean?][], Partial<RunView>, number, string]>([
    ['before', [], {}, 0, '准备开始'],
    ['two done, copy at 50', [['done', 100, true], ['done', 100], ['active', 50]], {}, 42, '正在执行：撰写文案（50%）'],
    ['all six done', Array(6).fill(['done', 100]), { result: 'success', editFinished: true }, 100, '剪辑成功 — 可预览成片'],
    ['edit success with music failed', [...Array(4).fill(['done', 100]), ['error', 10], ['done', 100]], { result: 'success', editFinished: true }, 83, '剪辑成功 — 请前往智能剪辑页预览'],
    ['semi-auto', [['done', 100], ['done', 100]], { result: 'success', semiAutoFinished: true }, 33, '半自动模式已停止 — 请前往解说文案页'],
    ['stopped', [['done', 100], ['aborted', 40]], { stopped: true }, 17, '任务已终止'],
    ['failed', [['done', 100], ['error', 40]], { result: 'failure', message: '视频识别超时未完成' }, 17, '任务失败：视频识别超时未完成'],
  ])('%s', (_n, states, run, progress, line) => {
    const steps = stepsOf(states)
    expect(overallProgress(steps)).toBe(progress)
    expect(statusLine(steps, view(run))).toBe(line)
  })

  it('counts executed, skipped and failed steps and labels each', () => {
    const steps = stepsOf([['done', 100, true], ['done', 100], ['error', 30], ['aborted', 0], ['active', 45], ['pending', 0]])
    expect(summaryOf(steps)).toEqual({ executed: 1, skipped: 1, failed: 1 })
    expect(steps.map(stepBadge)).toEqual(['已跳过', '已执行', '失败', '已终止', '45%', ''])
  })
})

describe('rejected pieces', () => {
  it('reads "segment_index", else the key; a failed or odd answer names none', () => {
    expect(rejectedPieces({ '0': { violation: false }, '3': { violation: true }, x: { violation: true, segment_index: 5 }, '7': { violation: 'yes' } })).toEqual([3, 5])
    expect(rejectedPieces(null)).toEqual([])
  })
})
