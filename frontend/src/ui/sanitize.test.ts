// @vitest-environment jsdom
// The cleaner in a standards parser (jsdom): happy-dom's parser lets DOMPurify keep what it
// should drop. The same rounds run in Chromium through the page (tests/e2e/rendered_markup).
import { expect, it, vi } from 'vitest'
import { renderMarkdown } from '../writing/chat/markdown'
import { openRenderedLink } from './renderedLinks'
import { createSanitizer, sanitizeHtml } from './sanitize'

const O = 'http://outside.test'
const link = (to: string, text: string) => `<a data-link="${to}" title="${to}" role="link" tabindex="0">${text}</a>`

it.each([
  // what covered the window and left the page on one click
  ['overlay link', `<a href="${O}/x" style="position:fixed;inset:0;z-index:2147483647">全屏</a>`, link(`${O}/x`, '全屏')],
  ['picture from outside: its text stays', `<p><img src="${O}/a.png" alt="海报">文字</p>`, '<p>海报文字</p>'],
  ['srcset', `<img srcset="${O}/1x.png 1x, ${O}/2x.png 2x">`, ''],
  ['video with poster and source', `<video poster="${O}/p.png" src="${O}/v.mp4"><source src="${O}/s.mp4">旧</video>后`, '后'],
  ['audio', `<audio src="${O}/a.mp3" autoplay></audio>音`, '音'],
  ['picture element', `<picture><source srcset="${O}/s.webp"><img src="${O}/i.png" alt="图"></picture>`, '图'],
  ['CSS url() in a style attribute', `<p style="background:url(${O}/bg.png)">文字</p>`, '<p>文字</p>'],
  ['style element', `<style>@import url(${O}/i.css); body { background: url(${O}/b.png) }</style><b>粗</b>`, '<b>粗</b>'],
  ['table background', `<table background="${O}/t.png"><tbody><tr><td bgcolor="red">1</td></tr></tbody></table>`, '<table><tbody><tr><td>1</td></tr></tbody></table>'],
  ['link, meta refresh and base', `<link rel="stylesheet" href="${O}/l.css"><meta http-equiv="refresh" content="0;url=${O}/m"><base href="${O}/">正文`, '正文'],
  ['frames and plug-ins', `<iframe src="${O}/f"></iframe><object data="${O}/o"></object><embed src="${O}/e">末`, '末'],
  ['forms and inputs', `<form action="${O}/f"><input type="image" src="${O}/i.png"><button formaction="${O}/b">发送</button><textarea>字</textarea></form>`, '发送字'],
  ['svg picture', `<svg><image href="${O}/s.png"></image></svg>甲`, '甲'],
  ['handlers', `<img src="x" onerror="window.__pwned=1"><p onclick="window.__pwned=2">乙</p>`, '<p>乙</p>'],
  ['named elements', '<img name="getElementById" src="x"><form name="cookie"></form><a id="__quimbrelNative" name="location">丙</a><div id="apiConfig">丁</div>', '<a>丙</a><div>丁</div>'],
  ['classes, data and aria attributes', '<div class="app-dialog-overlay" data-copy-send="1" aria-hidden="true" role="dialog">戊</div>', '<div>戊</div>'],
  ['dialog and popover', '<dialog open>己</dialog><div popover="manual">庚</div>', '己<div>庚</div>'],
  ['nested markup that re-parses into a picture', '<math><mi><table><mglyph><style><img src=x onerror=alert(1)>', ''],
  ['links other than absolute http(s)', `<a href="javascript:window.__pwned=1">一</a><a href="//outside.test/x">二</a><a href="/local">三</a><a href="mailto:a@b.test">四</a>`, '<a>一</a><a>二</a><a>三</a><a>四</a>'],
  ['a link with credentials', `<a href="https://user:pw@outside.test/x">五</a>`, '<a>五</a>'],
  ['a link written out in full', '<a href="HTTPS://例子.测试/路径?q=1#h">六</a>', link('https://xn--fsqu00a.xn--0zwm56d/%E8%B7%AF%E5%BE%84?q=1#h', '六')],
  ['alignment only on table cells', '<p align="center">左</p><table><tbody><tr><td align="right">1</td><td align="justify">2</td></tr></tbody></table>', '<p>左</p><table><tbody><tr><td align="right">1</td><td>2</td></tr></tbody></table>'],
  ['structure is kept', '<h2>题</h2><ol start="3"><li><strong>a</strong> <em>b</em> <code>c</code></li></ol><blockquote><p>引</p></blockquote><pre><code>x = 1</code></pre><hr>', '<h2>题</h2><ol start="3"><li><strong>a</strong> <em>b</em> <code>c</code></li></ol><blockquote><p>引</p></blockquote><pre><code>x = 1</code></pre><hr>'],
])('markup: %s', (_name, markup, want) => {
  expect(sanitizeHtml(markup)).toBe(want)
})

it.each([
  ['a Markdown link', `[看这里](${O}/y)`, `<p>${link(`${O}/y`, '看这里')}</p>\n`],
  ['an address written in the text', `见 ${O}/z`, `<p>见 ${link(`${O}/z`, `${O}/z`)}</p>\n`],
  ['a Markdown picture from outside', `![海报](${O}/a.png)`, '<p>海报</p>\n'],
  ['a task list', '- [x] 完成\n- [ ] 未完', '<ul>\n<li>☑ 完成</li>\n<li>☐ 未完</li>\n</ul>\n'],
  ['a table', '|a|b|\n|:-:|-|\n|1|2|', '<table>\n<thead>\n<tr>\n<th align="center">a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody><tr>\n<td align="center">1</td>\n<td>2</td>\n</tr>\n</tbody></table>\n'],
])('Markdown: %s', (_name, text, want) => {
  expect(renderMarkdown(text)).toBe(want)
})

it.each([
  ['the host shown, bare', '<img src="https://pictures.test/t/p/w185/a.jpg" alt="a" name="x" id="y" style="position:fixed" srcset="http://outside.test/1x.png 1x" width="9999">', '<img src="https://pictures.test/t/p/w185/a.jpg" alt="a">'],
  ['a host that only begins like it', '<img src="https://pictures.test.outside.test/a.jpg" alt="a">', 'a'],
  ['the host over plain http', '<img src="http://pictures.test/a.jpg" alt="a">', 'a'],
  ['credentials before the host', '<img src="https://x@pictures.test/a.jpg" alt="a">', 'a'],
  ['a relative address', '<img src="/t/p/a.jpg" alt="a">', 'a'],
])('pictures from a configured host: %s', (_name, markup, want) => {
  expect(createSanitizer(['https://pictures.test'])(markup)).toBe(want)
})

it.each([
  ['agreed: opened as written out', 'https://例子.测试/a b', true, 'https://xn--fsqu00a.xn--0zwm56d/a%20b'],
  ['declined: not opened', `${O}/x`, false, null],
  ['not an outside address: no question', 'javascript:alert(1)', true, null],
])('a rendered link: %s', async (_name, raw, agree, opened) => {
  const confirm = vi.fn(async (_message: string) => agree)
  const open = vi.fn()
  expect(await openRenderedLink({ confirm }, raw, open)).toBe(opened !== null)
  if (opened === null) expect(open).not.toHaveBeenCalled()
  else expect(open).toHaveBeenCalledWith(opened)
  if (raw.startsWith('javascript:')) expect(confirm).not.toHaveBeenCalled()
  else expect(confirm.mock.calls[0][0]).toContain(new URL(raw).href)
})
