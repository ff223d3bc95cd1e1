// @vitest-environment jsdom
// A link in a rendered reply, with the page's own dialog: a click or Enter asks with the whole
// address first, Escape opens nothing, agreeing follows it to a new window. (That the Enter
// which asked does not answer too shows only in a browser: tests/e2e/rendered_markup.)
import { mount } from '@vue/test-utils'
import { afterEach, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, provide, ref } from 'vue'
import AppDialog from './AppDialog.vue'
import { DIALOG_KEY, type DialogService } from './dialog'
import MarkdownText from '../writing/chat/MarkdownText.vue'

afterEach(() => {
  vi.restoreAllMocks()
  document.body.replaceChildren()
})

function mountReply(text: string) {
  const host = ref<DialogService | null>(null)
  const dialog: Pick<DialogService, 'confirm'> = { confirm: (...a) => host.value!.confirm(...a) }
  const Host = defineComponent(() => {
    provide(DIALOG_KEY, dialog as DialogService)
    return () => [h(MarkdownText, { text }), h(AppDialog, { ref: host })]
  })
  // what the page would follow: the link made to open the agreed address
  const followed: { href: string; target: string; rel: string }[] = []
  vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
    followed.push({ href: this.href, target: this.target, rel: this.rel })
  })
  return { wrapper: mount(Host, { attachTo: document.body }), followed }
}

const question = () => document.querySelector('.app-dialog-message')?.textContent ?? null

it('asks with the whole address; Escape opens nothing, agreeing opens it in a new window', async () => {
  const { wrapper, followed } = mountReply('看 [这里](https://例子.测试/路径?q=1)')
  const link = wrapper.get('[data-link]')
  expect(link.attributes('href')).toBeUndefined()
  await link.trigger('click')
  expect(question()).toContain('https://xn--fsqu00a.xn--0zwm56d/%E8%B7%AF%E5%BE%84?q=1')
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
  await nextTick()
  expect(question()).toBeNull()
  expect(followed).toEqual([])

  await link.trigger('click')
  ;(document.querySelector('.app-dialog-btn.confirm') as HTMLButtonElement).click()
  await vi.waitFor(() => expect(followed).toHaveLength(1))
  expect(followed[0]).toEqual({ href: 'https://xn--fsqu00a.xn--0zwm56d/%E8%B7%AF%E5%BE%84?q=1', target: '_blank', rel: 'noopener noreferrer' })
  expect(question()).toBeNull()
})

it('Enter on a link asks too', async () => {
  const { wrapper, followed } = mountReply('<https://outside.test/x>')
  const link = wrapper.get('[data-link]').element as HTMLElement
  link.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
  await nextTick()
  await nextTick()
  expect(question()).toContain('https://outside.test/x')
  expect(followed).toEqual([])
})
