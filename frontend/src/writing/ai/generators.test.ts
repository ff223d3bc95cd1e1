import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { envelope, installFakeFetch, signInForTests, sse, streamResponse } from '../../testing/fakeBackend'
import { createOutlineGenerator, createScriptGenerator, generateTitles } from './generators'
import { STREAM_FLOWS } from './stream'

const OUTLINE = `POST ${STREAM_FLOWS.outline.path}`
const SCRIPT = `POST ${STREAM_FLOWS.script.path}`
const TITLES = `POST ${STREAM_FLOWS.titles.path}`
const SAVE_TITLES = 'POST /desktop/project/saveTitles'

// The answer text sent as deltas of `size` characters.
function deltas(answer: string, size: number): object[] {
  const out: object[] = []
  for (let i = 0; i < answer.length; i += size) out.push({ delta: answer.slice(i, i + size) })
  return out
}

beforeEach(() => signInForTests())
afterEach(() => vi.unstubAllGlobals())

describe('the copy generator', () => {
  it('shows the growing copy, line breaks decoded, before its JSON is complete', async () => {
    const answer = '{"outline": "第一行\\n第二行\\u3002", "notes": "x"}'
    const f = installFakeFetch({ [OUTLINE]: () => streamResponse([sse([{ ready: true }, ...deltas(answer, 3), { done: true, model: 'M' }])]) })
    const g = createOutlineGenerator()
    const shown: string[] = []
    const done: [string, string][] = []
    const p = g.generateOutlineForChapter({
      projectCode: 'P1',
      chapterIndex: 2,
      sceneText: '【场景1】',
      onDelta: (_piece, copy) => shown.push(copy),
      onDone: (model, copy) => done.push([model, copy]),
    })
    expect(g.isGenerating.value).toBe(true)
    const r = await p
    expect(g.isGenerating.value).toBe(false)
    expect(r).toEqual({ success: true, fullText: '第一行\n第二行。', modelLabel: 'M', insufficientTokens: false })
    expect(done).toEqual([['M', '第一行\n第二行。']])
    expect(shown).toContain('第一行\n')
    expect(shown.indexOf('第一行\n')).toBeLessThan(shown.length - 1)
    expect(f.to(STREAM_FLOWS.outline.path)[0].body).toEqual({ project_code: 'P1', chapter_index: 2, title: '', scene_text: '【场景1】', word_count: '' })
  })

  it('a cut-off answer gives the copy read so far; an error frame keeps the result a success', async () => {
    installFakeFetch({ [OUTLINE]: () => streamResponse([sse([{ delta: '{"outline":"半' }, { error: '中断了' }])]) })
    const errors: string[] = []
    const r = await createOutlineGenerator().generateOutlineForChapter({ projectCode: 'P', chapterIndex: 1, title: '章', sceneText: 's', wordCount: '10', onError: (e) => errors.push(e) })
    expect(r).toMatchObject({ success: true, fullText: '半' })
    expect(errors).toEqual(['中断了'])
  })

  it('cancel stops the request, the timer and the busy flag; a caller signal aborts too', async () => {
    vi.useFakeTimers()
    try {
      installFakeFetch({
        [OUTLINE]: () => streamResponse([sse([{ delta: '{"outline":"abc' }])], { hold: true }),
        [SCRIPT]: () => streamResponse([sse([{ delta: '[' }])], { hold: true }),
      })
      const g = createOutlineGenerator()
      const ticks: number[] = []
      let seen = ''
      const p = g.generateOutlineForChapter({ projectCode: 'P', chapterIndex: 1, sceneText: 's', onThinking: (s) => ticks.push(s), onDelta: (_p, c) => (seen = c) })
      await vi.advanceTimersByTimeAsync(10)
      expect(seen).toBe('abc')
      g.cancel()
      expect(g.isGenerating.value).toBe(false)
      const r = await p
      expect(r).toEqual({ success: false, fullText: '{"outline":"abc', modelLabel: '', insufficientTokens: false })
      await vi.advanceTimersByTimeAsync(5000)
      expect(ticks).toEqual([])

      const ac = new AbortController()
      const s = createScriptGenerator()
      const q = s.generateScriptForChapter({ projectCode: 'P', chapterIndex: 1, sceneText: 's', summary: '概要', signal: ac.signal })
      await vi.advanceTimersByTimeAsync(10)
      ac.abort()
      expect(await q).toEqual({ success: false, fullText: '[', modelLabel: '', insufficientTokens: false })
      expect(s.isGenerating.value).toBe(false)
    } finally {
      vi.useRealTimers()
    }
  })

  it('the script generator hands over the raw answer', async () => {
    const answer = '[{"shot_id":"S1","text":"甲"}]'
    const f = installFakeFetch({ [SCRIPT]: () => streamResponse([sse([...deltas(answer, 4), { done: true }])]) })
    const raw: string[] = []
    const r = await createScriptGenerator().generateScriptForChapter({
      projectCode: 'P',
      chapterIndex: 3,
      title: null,
      sceneText: 's',
      summary: '概要',
      onDelta: (_p, t) => raw.push(t),
    })
    expect(r.fullText).toBe(answer)
    expect(raw.at(-1)).toBe(answer)
    expect(f.to(STREAM_FLOWS.script.path)[0].body).toEqual({ project_code: 'P', chapter_index: 3, title: '', scene_text: 's', summary: '概要' })
  })
})

describe('generateTitles', () => {
  it('a plain text and a padded object become two items, both saved with append', async () => {
    const answer = '{"json": ["标题一", {"title": "  标题二  ", "content": " 说明 "}, {"title": " ", "content": "dropped"}]}'
    const f = installFakeFetch({ [TITLES]: () => streamResponse([sse(deltas(answer, 5))]), [SAVE_TITLES]: () => envelope(null) })
    const seen: string[][] = []
    const r = await generateTitles({ projectCode: 'P1', sceneText: ' 场景 ', onDelta: (t) => seen.push(t) })
    const titles = [
      { title: '标题一', content: '' },
      { title: '标题二', content: '说明' },
    ]
    expect(r).toEqual({ success: true, titles })
    expect(seen.at(-1)).toEqual(['  标题二  ', ' '])
    expect(f.to('/desktop/project/saveTitles')[0].body).toEqual({ project_code: 'P1', titles, append: true })
    expect(f.to(STREAM_FLOWS.titles.path)[0].body).toEqual({ scene_text: ' 场景 ' })
  })

  it('the "title" array when there is no "json" one; failures in order', async () => {
    installFakeFetch({ [TITLES]: () => streamResponse([sse([{ delta: '{"title":[" 甲 "]}' }])]), [SAVE_TITLES]: () => Promise.reject(new TypeError('down')) })
    expect(await generateTitles({ projectCode: 'P1', sceneText: 's' })).toEqual({ success: true, titles: [{ title: '甲', content: '' }] })

    const cases: [string, string][] = [
      [sse([{ delta: '{"json":["a"]}' }, { error: '额度不足' }]), '额度不足'],
      [sse([{ delta: '  ' }]), '模型未返回有效内容'],
      [sse([{ delta: 'x'.repeat(300) }]), '标题解析失败，原始内容：' + 'x'.repeat(200)],
      [sse([{ delta: '{"json":[{"title":""}],"title":["ignored"]}' }]), '模型未返回有效标题'],
      [sse([{ delta: '[1]' }]), '模型未返回有效标题'],
    ]
    for (const [body, error] of cases) {
      installFakeFetch({ [TITLES]: () => streamResponse([body]) })
      expect(await generateTitles({ projectCode: 'P1', sceneText: 's' }), body).toEqual({ success: false, error, insufficientTokens: false })
    }
    const f = installFakeFetch({})
    expect(await generateTitles({ projectCode: 'P1', sceneText: ' \n' })).toEqual({ success: false, error: '场景剧情为空', insufficientTokens: false })
    expect(f.seen).toHaveLength(0)
  })
})
