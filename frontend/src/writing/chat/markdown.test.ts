// The cleaning itself is checked in jsdom (src/ui/sanitize.test.ts) and in Chromium (browser
// tests): happy-dom's parser lets DOMPurify keep handlers and scripts, so it proves nothing here.
import { expect, it } from 'vitest'
import { createFrameRenderer, finishedBlocksEnd, markdownHtml, type BubbleHtml } from './markdown'

it.each([
  ['line breaks are kept', '一行\n二行', '<p>一行<br>二行</p>'],
  ['tables render', '|a|b|\n|-|-|\n|1|2|', '<td>1</td>'],
])('%s', (_n, text, want) => {
  expect(markdownHtml(text)).toContain(want)
})

it.each([
  ['no blank line', 'abc', 0],
  ['after the last blank line', 'a\n\nb\n\nc', 6],
  ['not inside an open fence', 'a\n\n```\nx\n\ny', 3],
  ['after a closed fence', '```\nx\n\ny\n```\n\nz', 14],
])('finished blocks: %s', (_n, text, want) => {
  expect(finishedBlocksEnd(text)).toBe(want)
})

it('draws the latest text once per frame, finished blocks once', () => {
  const frames: (() => void)[] = []
  const drawn: BubbleHtml[] = []
  const r = createFrameRenderer((h) => drawn.push(h), (cb) => frames.push(cb))
  r.push('a')
  r.push('ab')
  r.push('abc\n\nde')
  expect(frames.length).toBe(1)
  frames.shift()!()
  expect(drawn.length).toBe(1)
  expect(drawn[0].blocks.length).toBe(1)
  expect(drawn[0].live).toContain('de')
  r.push('abc\n\ndef\n\ng')
  frames.shift()!()
  expect(drawn[1].blocks[0]).toBe(drawn[0].blocks[0])
  expect(drawn[1].blocks.length).toBe(2)
  r.push('abcd')
  r.now('done')
  frames.shift()!()
  expect(drawn.length).toBe(3)
  expect(drawn[2]).toEqual({ blocks: [], live: expect.stringContaining('done') })
})
