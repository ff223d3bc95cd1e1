// The cleaning itself is checked in Chromium (browser tests): happy-dom's parser lets
// DOMPurify keep handlers and scripts, so it proves nothing here.
import { expect, it } from 'vitest'
import { createFrameRenderer, markdownHtml } from './markdown'

it.each([
  ['line breaks are kept', '一行\n二行', '<p>一行<br>二行</p>'],
  ['tables render', '|a|b|\n|-|-|\n|1|2|', '<td>1</td>'],
])('%s', (_n, text, want) => {
  expect(markdownHtml(text)).toContain(want)
})

it('draws the latest text once per frame', () => {
  const frames: (() => void)[] = []
  const drawn: string[] = []
  const r = createFrameRenderer((h) => drawn.push(h), (cb) => frames.push(cb))
  r.push('a')
  r.push('ab')
  r.push('abc')
  expect(frames.length).toBe(1)
  frames.shift()!()
  expect(drawn.length).toBe(1)
  expect(drawn[0]).toContain('abc')
  r.push('abcd')
  r.now('done')
  frames.shift()!()
  expect(drawn.length).toBe(2)
  expect(drawn[1]).toContain('done')
})
