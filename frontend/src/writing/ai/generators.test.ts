import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { envelope, installFakeFetch, signInForTests, sse, streamResponse } from '../../testing/fakeBackend'
import { createOutlineGenerator, createScriptGenerator, generateTitles } from './generators'
import { silenceText, STREAM_CUT_TEXT, STREAM_FLOWS } from './stream'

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

  it('an error frame keeps the result a success when "done" follows', async () => {
    installFakeFetch({ [OUTLINE]: () => streamResponse([sse([{ delta: '{"outline":"整' }, { error: '提示' }, { delta: '篇"}' }, { done: true }])]) })
    const errors: string[] = []
    const r = await createOutlineGenerator().generateOutlineForChapter({ projectCode: 'P', chapterIndex: 1, title: '章', sceneText: 's', wordCount: '10', onError: (e) => errors.push(e) })
    expect(r).toMatchObject({ success: true, fullText: '整篇' })
    expect(errors).toEqual(['提示'])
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
    const f = installFakeFetch({ [TITLES]: () => streamResponse([sse([...deltas(answer, 5), { done: true }])]), [SAVE_TITLES]: () => envelope(null) })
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
    installFakeFetch({ [TITLES]: () => streamResponse([sse([{ delta: '{"title":[" 甲 "]}' }, { done: true }])]), [SAVE_TITLES]: () => Promise.reject(new TypeError('down')) })
    expect(await generateTitles({ projectCode: 'P1', sceneText: 's' })).toEqual({ success: true, titles: [{ title: '甲', content: '' }] })

    const cases: [string, string][] = [
      [sse([{ delta: '{"json":["a"]}' }, { error: '额度不足' }]), '额度不足'],
      [sse([{ delta: '  ' }, { done: true }]), '模型未返回有效内容'],
      [sse([{ delta: 'x'.repeat(300) }, { done: true }]), '标题解析失败，原始内容：' + 'x'.repeat(200)],
      [sse([{ delta: '{"json":[{"title":""}],"title":["ignored"]}' }, { done: true }]), '模型未返回有效标题'],
      [sse([{ delta: '[1]' }, { done: true }]), '模型未返回有效标题'],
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

// What each generator makes of answers that are not whole: the failure as the stream names it,
// no onDone, and nothing saved.
describe('answers that are not whole', () => {
  afterEach(() => vi.useRealTimers())

  const good = (answer: string) => () => streamResponse([sse([{ ready: true }, ...deltas(answer, 3), { done: true, model: 'M' }])])
  const ANSWERS: { name: string; answer: () => Response | Promise<Response>; error: (http: string) => string; stall?: boolean }[] = [
    { name: 'an HTML page with 200', answer: () => streamResponse(['<html>502</html>'], { contentType: 'text/html' }), error: (http) => `${http}200，返回的不是数据流（text/html）：502` },
    { name: 'an empty body', answer: () => new Response(null, { status: 200 }), error: (http) => `${http}200，返回的不是数据流（无类型）：内容为空` },
    { name: 'a cut before "done"', answer: () => streamResponse([sse([{ ready: true }, { delta: '{"outline":"半截' }])]), error: () => STREAM_CUT_TEXT },
    { name: 'a stall past the bound', answer: () => streamResponse([sse([{ ready: true }, { delta: '{"outline":"半截' }])], { hold: true }), error: () => silenceText(2000), stall: true },
  ]

  async function settle<T>(p: Promise<T>, stall = false): Promise<T> {
    if (stall) await vi.advanceTimersByTimeAsync(2100)
    return p
  }

  it('the copy and script generators fail without onDone; a good stream succeeds', async () => {
    vi.useFakeTimers()
    for (const c of ANSWERS) {
      installFakeFetch({ [OUTLINE]: c.answer, [SCRIPT]: c.answer })
      const done: string[] = []
      const errors: string[] = []
      const g = createOutlineGenerator({ silenceMs: 2000 })
      const copy = await settle(
        g.generateOutlineForChapter({ projectCode: 'P', chapterIndex: 0, sceneText: 's', onDone: (_m, t) => done.push(t), onError: (e) => errors.push(e) }),
        c.stall,
      )
      expect(copy, c.name).toMatchObject({ success: false, error: c.error(STREAM_FLOWS.outline.httpText) })
      expect(errors, c.name).toEqual([c.error(STREAM_FLOWS.outline.httpText)])
      expect(g.isGenerating.value, c.name).toBe(false)
      const s = createScriptGenerator({ silenceMs: 2000 })
      const script = await settle(s.generateScriptForChapter({ projectCode: 'P', chapterIndex: 0, sceneText: 's', onDone: (_m, t) => done.push(t) }), c.stall)
      expect(script, c.name).toMatchObject({ success: false, error: c.error(STREAM_FLOWS.script.httpText) })
      expect(done, c.name).toEqual([])
    }
    installFakeFetch({ [OUTLINE]: good('{"outline":"整篇文案"}') })
    const done: string[] = []
    const r = await createOutlineGenerator({ silenceMs: 2000 }).generateOutlineForChapter({ projectCode: 'P', chapterIndex: 0, sceneText: 's', onDone: (_m, t) => done.push(t) })
    expect(r).toEqual({ success: true, fullText: '整篇文案', modelLabel: 'M', insufficientTokens: false })
    expect(done).toEqual(['整篇文案'])
  })

  it('titles: each failure is named and nothing is saved; a good stream is saved', async () => {
    vi.useFakeTimers()
    const titlesCut = '{"json":["雨夜来客","门后'
    const answers = ANSWERS.map((c) => ({
      ...c,
      // the title answers carry titles so far, which a cut must not save
      answer: c.name.startsWith('a cut') ? () => streamResponse([sse([{ delta: titlesCut }])]) : c.name.startsWith('a stall') ? () => streamResponse([sse([{ delta: titlesCut }])], { hold: true }) : c.answer,
    }))
    for (const c of answers) {
      const f = installFakeFetch({ [TITLES]: c.answer, [SAVE_TITLES]: () => envelope(null) })
      const seen: string[][] = []
      const r = await settle(generateTitles({ projectCode: 'P1', sceneText: 's', silenceMs: 2000, onDelta: (t) => seen.push(t) }), c.stall)
      expect(r, c.name).toEqual({ success: false, error: c.error(STREAM_FLOWS.titles.httpText), insufficientTokens: false })
      expect(f.to('/desktop/project/saveTitles'), c.name).toEqual([])
    }
    const f = installFakeFetch({ [TITLES]: good('{"json":["雨夜来客"]}'), [SAVE_TITLES]: () => envelope(null) })
    expect(await generateTitles({ projectCode: 'P1', sceneText: 's' })).toEqual({ success: true, titles: [{ title: '雨夜来客', content: '' }] })
    expect(f.to('/desktop/project/saveTitles')).toHaveLength(1)
  })
})
