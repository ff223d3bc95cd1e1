import { mount } from '@vue/test-utils'
import { afterEach, expect, it } from 'vitest'
import { envelope, installFakeFetch, signInForTests, sse, streamResponse } from '../../testing/fakeBackend'
import { flush, installFakeNative, removeFakeNative } from '../../testing/fakeNative'
import { PARTIAL_HEAD, STREAM_CUT_TEXT } from '../ai/stream'
import { storedFileText } from '../inspirationStore'
import InspirationAssistant from './InspirationAssistant.vue'

const STREAM = '/desktop/chapter/inspirationAssistant'
const STORED = {
  conversations: [{ id: 'a', title: '旧', createdAt: 1, updatedAt: 1, messages: [{ role: 'user', content: '旧问题' }, { role: 'assistant', content: '旧回答' }] }],
  movieList: [],
}

afterEach(() => {
  document.body.replaceChildren()
  removeFakeNative()
})

it('nothing is sent while the conversations are read; the message waits in the box and goes after', async () => {
  signInForTests()
  let release: (text: string) => void = () => {}
  installFakeNative({
    LoadInspirationConversations: () => new Promise<string>((r) => (release = r)),
    SaveInspirationConversations: null,
  })
  const f = installFakeFetch({
    'GET /desktop/project/list': () => envelope({ list: [] }),
    [`POST ${STREAM}`]: () => streamResponse([sse([{ ready: true }, { delta: '好的' }, { done: true }])]),
  })
  const w = mount(InspirationAssistant, { attachTo: document.body })
  await flush()
  await w.find('[data-inspiration-input]').setValue('推荐一部科幻片')
  expect(w.find('[data-inspiration-send]').attributes('disabled')).toBeDefined()
  await w.find('[data-inspiration-input]').trigger('keydown', { key: 'Enter' })
  await flush()
  expect(f.to(STREAM)).toEqual([])

  release(JSON.stringify(STORED))
  await flush(5)
  expect(w.find('[data-messages]').text()).toContain('旧回答')
  expect(w.find('[data-inspiration-send]').attributes('disabled')).toBeUndefined()
  await w.find('[data-inspiration-send]').trigger('click')
  await flush(20)
  expect(f.to(STREAM)).toHaveLength(1)
  expect(w.find('[data-messages]').text()).toContain('推荐一部科幻片')
  expect(w.find('[data-messages]').text()).toContain('旧回答')
  w.unmount()
})

it('a reply cut before "done" runs none of its tools and shows the failure over what came', async () => {
  signInForTests()
  installFakeNative({ LoadInspirationConversations: JSON.stringify(STORED), SaveInspirationConversations: null })
  const f = installFakeFetch({
    'GET /desktop/project/list': () => envelope({ list: [] }),
    [`POST ${STREAM}`]: () => streamResponse([sse([{ ready: true }, { delta: '我把它加入列表' }, { delta: '{{ADD_TO_LIST|沙丘}}' }])]),
    'POST /desktop/movie/searchDetail': () => envelope({ content: '沙丘' }),
  })
  const w = mount(InspirationAssistant, { attachTo: document.body })
  await flush(5)
  await w.find('[data-inspiration-input]').setValue('推荐一部科幻片')
  await w.find('[data-inspiration-send]').trigger('click')
  await flush(20)
  expect(f.to(STREAM)).toHaveLength(1)
  expect(f.to('/desktop/movie/searchDetail')).toEqual([])
  const bubbles = w.findAll('[data-bubble]')
  expect(bubbles.at(-1)!.text()).toContain(`⚠ ${STREAM_CUT_TEXT}`)
  expect(bubbles.at(-1)!.text()).toContain(PARTIAL_HEAD)
  expect(bubbles.at(-1)!.text()).toContain('我把它加入列表')
  expect(w.find('[data-inspiration-send]').text()).toBe('发送')
  // the conversation keeps the reply as the failure it was
  const file = JSON.parse(storedFileText())
  expect(file.conversations[0].messages.at(-1).content.startsWith(`⚠ ${STREAM_CUT_TEXT}`)).toBe(true)
  w.unmount()
})
