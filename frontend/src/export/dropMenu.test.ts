import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import DropMenu from './DropMenu.vue'
import { closeMenus, opensUpward } from './dropMenu'

describe('where a menu opens', () => {
  it.each([
    ['room below', { top: 80, bottom: 100 }, 120, false],
    ['ends exactly at the box bottom', { top: 80, bottom: 100 }, 196, false],
    ['one pixel past the box bottom', { top: 80, bottom: 100 }, 197, true],
    ['trigger near the bottom edge', { top: 250, bottom: 270 }, 120, true],
  ])('%s', (_, trigger, height, up) => {
    expect(opensUpward(trigger, height, { top: 0, bottom: 300 })).toBe(up)
  })
})

const OPTIONS = [
  { value: 'aac', label: 'AAC (推荐)' },
  { value: 'copy', label: '不重新编码 (与源一致)' },
  { value: 'none', label: '无音频' },
]

function host(triggerTop: number) {
  const a = ref('aac')
  const b = ref('copy')
  const Host = defineComponent(() => () =>
    h('div', { 'data-menu-bounds': '' }, [
      h(DropMenu, { modelValue: a.value, 'onUpdate:modelValue': (v: string | number) => (a.value = String(v)), options: OPTIONS, 'data-a': '' }),
      h(DropMenu, { modelValue: b.value, 'onUpdate:modelValue': (v: string | number) => (b.value = String(v)), options: OPTIONS, 'data-b': '' }),
    ]),
  )
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const box = this.hasAttribute('data-menu-bounds') ? { top: 0, bottom: 400 } : { top: triggerTop, bottom: triggerTop + 24 }
    return { ...box, left: 0, right: 200, width: 200, height: box.bottom - box.top, x: 0, y: box.top, toJSON: () => box } as DOMRect
  })
  vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(90)
  return { w: mount(Host, { attachTo: document.body }), a, b }
}

afterEach(() => {
  closeMenus()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

describe('the drop-down menu', () => {
  it('shows the chosen label, opens on its button and sets the value on a choice', async () => {
    const { w, a } = host(40)
    expect(w.find('[data-a] .drop-button').text()).toContain('AAC (推荐)')
    await w.find('[data-a] .drop-button').trigger('click')
    expect(w.findAll('[data-a] .drop-item').map((x) => x.text())).toEqual(OPTIONS.map((o) => o.label))
    expect(w.find('[data-a] [data-menu-up]').exists()).toBe(false)
    await w.find('[data-a] [data-value="none"]').trigger('click')
    expect(a.value).toBe('none')
    expect(w.find('[data-a] .drop-list').exists()).toBe(false)
  })

  it('opens upwards when the list would leave the box, and one menu at a time', async () => {
    const { w } = host(300)
    await w.find('[data-a] .drop-button').trigger('click')
    expect(w.find('[data-a] [data-menu-up]').exists()).toBe(true)
    await w.find('[data-b] .drop-button').trigger('click')
    expect(w.find('[data-a] .drop-list').exists()).toBe(false)
    expect(w.find('[data-b] .drop-list').exists()).toBe(true)
    closeMenus()
    await w.vm.$nextTick()
    expect(w.find('.drop-list').exists()).toBe(false)
  })
})
