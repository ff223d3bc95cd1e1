import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import ToolsPage from './ToolsPage.vue'
import { flush } from '../testing/fakeNative'

// The style-learning tool as a stub that reports a running transcription when asked to.
const transcribing = ref(false)
const ScriptLearningStub = defineComponent({
  name: 'ScriptLearning',
  emits: ['running-change', 'save-as-style'],
  setup(_, { emit }) {
    return () =>
      h('div', { 'data-stub': 'script-learning' }, [
        h('button', { 'data-run': '', onClick: () => emit('running-change', (transcribing.value = !transcribing.value)) }),
        h('button', { 'data-save': '', onClick: () => emit('save-as-style', '风格描述') }),
      ])
  },
})
const VideoCropStub = defineComponent({ name: 'VideoCropTool', setup: () => () => h('div', { 'data-stub': 'video-crop' }) })

function mountTools(opts: { pending?: string; hasContent?: boolean; leaveMontage?: boolean; confirm?: boolean } = {}) {
  const pendingToolKey = ref(opts.pending ?? '')
  const scriptLearningHasContent = ref(opts.hasContent ?? false)
  const confirmLeaveMontage = vi.fn(async () => opts.leaveMontage ?? true)
  const checkStyleCloneAssets = vi.fn()
  const confirm = vi.fn(async () => opts.confirm ?? true)
  const w = mount(ToolsPage, {
    global: {
      provide: {
        pendingToolKey,
        scriptLearningHasContent,
        confirmLeaveMontage,
        checkStyleCloneAssets,
        'app-dialog': { alert: vi.fn(), confirm, alertInsufficient: vi.fn() },
      },
      stubs: { ScriptLearning: ScriptLearningStub, VideoCropTool: VideoCropStub },
    },
  })
  return { w, pendingToolKey, scriptLearningHasContent, confirmLeaveMontage, checkStyleCloneAssets, confirm }
}

afterEach(() => {
  transcribing.value = false
})

describe('the tools page', () => {
  it('a transcribing style-learning tool locks the menu and tells the shell', async () => {
    const t = mountTools({ pending: 'script-learning' })
    expect(t.pendingToolKey.value).toBe('')
    expect(t.checkStyleCloneAssets).toHaveBeenCalledTimes(1)
    expect(t.w.find('[data-stub="script-learning"]').exists()).toBe(true)

    await t.w.find('[data-run]').trigger('click')
    const crop = t.w.find('[data-tool-item="video-crop"]')
    expect(crop.attributes('disabled')).toBeDefined()
    expect(crop.attributes('title')).toBe('识别进行中，无法切换')
    expect(t.w.find('[data-tools-locked]').text()).toBe('识别进行中，无法切换')
    expect(t.w.find('[data-tool-item="script-learning"]').attributes('disabled')).toBeUndefined()
    expect(t.w.emitted('running-change')).toEqual([[true]])

    await crop.trigger('click')
    await flush()
    expect(t.w.find('[data-stub="script-learning"]').exists()).toBe(true)

    await t.w.find('[data-run]').trigger('click') // finished
    expect(t.w.find('[data-tools-locked]').exists()).toBe(false)
    expect(t.w.emitted('running-change')).toEqual([[true], [false]])
    await t.w.find('[data-save]').trigger('click')
    expect(t.w.emitted('save-as-style')).toEqual([['风格描述']])
    await t.w.find('[data-tool-item="video-crop"]').trigger('click')
    await flush()
    expect(t.w.find('[data-stub="video-crop"]').exists()).toBe(true)
    expect(t.confirm).not.toHaveBeenCalled() // nothing unsaved: nothing asked
  })

  it('an unknown pending key is emptied and the editing tool shows', () => {
    const t = mountTools({ pending: 'no-such-tool' })
    expect(t.pendingToolKey.value).toBe('')
    expect(t.w.attributes('data-tool')).toBe('video-crop')
    expect(t.w.find('[data-stub="video-crop"]').exists()).toBe(true)
    expect(t.checkStyleCloneAssets).not.toHaveBeenCalled()
  })

  it('leaving the editing tool needs the montage answer; leaving unsaved style results a danger confirm', async () => {
    const t = mountTools({ leaveMontage: false })
    await t.w.find('[data-tool-item="script-learning"]').trigger('click')
    await flush()
    expect(t.confirmLeaveMontage).toHaveBeenCalledTimes(1)
    expect(t.w.attributes('data-tool')).toBe('video-crop')

    const u = mountTools({ pending: 'script-learning', hasContent: true, confirm: false })
    await u.w.find('[data-tool-item="video-crop"]').trigger('click')
    await flush()
    expect(u.confirm).toHaveBeenCalledWith(
      expect.stringContaining('当前「风格复刻」存在未保存内容'),
      '离开将丢失内容',
      { variant: 'danger', confirmText: '仍要离开', cancelText: '继续编辑' },
    )
    expect(u.w.attributes('data-tool')).toBe('script-learning')
  })
})
