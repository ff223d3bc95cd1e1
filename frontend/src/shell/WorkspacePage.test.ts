import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, inject, ref } from 'vue'
import WorkspacePage from './WorkspacePage.vue'
import { TABS } from './workspace'
import { flush } from '../testing/fakeNative'

const calls: string[] = []
const busy = ref(false)
// eslint-disable-next-line @typescript-eslint/no-explicit-any
const injected: Record<string, any> = {}

// A screen that records the operations the workspace calls and shows its properties.
function screen(name: string, methods: Record<string, (...a: unknown[]) => unknown>) {
  return defineComponent({
    name,
    inheritAttrs: false,
    props: ['flowKind', 'label', 'projectId', 'projectCode', 'projectDir', 'isActive'],
    setup(props, { expose }) {
      for (const k of ['autoSwitchTab', 'autoCallScriptPage', 'autoCallExportPage', 'autoCallPlotPage', 'autoCallDetailsPage', 'isPreprocessCompleted']) {
        injected[k] = inject(k)
      }
      const exposed: Record<string, unknown> = {}
      for (const [m, f] of Object.entries(methods)) {
        exposed[m] = (...a: unknown[]) => {
          calls.push(`${name}.${m}`)
          return f(...a)
        }
      }
      expose(exposed)
      return () => h('div', { 'data-stub': name, 'data-active': String(props.isActive) }, JSON.stringify(props))
    },
  })
}

const stubs = {
  ProjectHomePage: screen('ProjectHomePage', { loadProjectData: async () => {}, isPreprocessCompleted: () => true }),
  ProjectDetailsPage: screen('ProjectDetailsPage', { loadProject: async () => {}, applyTmdbDetailToForm: (d: unknown) => (d ? 3 : false) }),
  SceneListDetailPage: screen('SceneListDetailPage', { isBusy: () => busy.value, reloadSceneList: async () => {} }),
  PlotOutlinePage: screen('PlotOutlinePage', {
    reloadChapters: async () => {
      await flush(5)
      calls.push('chapters done')
    },
    reloadVersions: async () => {},
  }),
  NarrativeScriptPage: screen('NarrativeScriptPage', { reloadTimeline: async () => {} }),
  ExportSharePage: screen('ExportSharePage', { reloadExportData: async () => {} }),
  AssetLibraryPage: screen('AssetLibraryPage', { reloadProject: async () => {} }),
}

let w: VueWrapper | null = null
function open(activeKey = 'Project Home') {
  calls.length = 0
  busy.value = false
  w = mount(WorkspacePage, {
    props: { flowKind: 'movie', label: '热火', projectId: 7, projectCode: 'P7', projectDir: '/p/P7', activeKey },
    global: { stubs },
  })
  return w
}

afterEach(() => {
  w?.unmount()
  w = null
  vi.restoreAllMocks()
})

const visible = (wr: VueWrapper) =>
  wr.findAll('[data-screen]').filter((s) => (s.element as HTMLElement).style.display !== 'none').map((s) => s.attributes('data-screen'))

describe('WorkspacePage', () => {
  it('creates all seven screens at once with their properties, shows one, loads the home screen once', async () => {
    const wr = open()
    await flush()
    expect(wr.findAll('[data-stub]').map((s) => s.attributes('data-stub'))).toEqual([
      'ProjectHomePage',
      'ProjectDetailsPage',
      'SceneListDetailPage',
      'PlotOutlinePage',
      'NarrativeScriptPage',
      'ExportSharePage',
      'AssetLibraryPage',
    ])
    expect(visible(wr)).toEqual(['Project Home'])
    expect(wr.findAll('[data-tab]').map((b) => b.text())).toEqual(TABS.map((t) => t.label))
    expect(wr.find('[data-tab="Project Home"]').classes()).toContain('active')
    expect(calls.filter((c) => !c.endsWith('isBusy'))).toEqual(['ProjectHomePage.loadProjectData'])
    const plot = JSON.parse(wr.find('[data-stub="PlotOutlinePage"]').text())
    expect(plot).toMatchObject({ projectCode: 'P7', projectDir: '/p/P7' })
    const home = JSON.parse(wr.find('[data-stub="ProjectHomePage"]').text())
    expect(home).toMatchObject({ flowKind: 'movie', label: '热火', projectId: 7, projectCode: 'P7', projectDir: '/p/P7' })
  })

  it('a chosen tab is shown, reported and reloaded in order; choosing it again reloads again', async () => {
    const wr = open()
    await flush()
    calls.length = 0
    await wr.find('[data-tab="Plot Outline"]').trigger('click')
    await flush(20)
    expect(calls.filter((c) => !c.endsWith('isBusy'))).toEqual(['PlotOutlinePage.reloadChapters', 'chapters done', 'PlotOutlinePage.reloadVersions'])
    expect(wr.emitted('update:activeKey')).toEqual([['Plot Outline']])
    expect(visible(wr)).toEqual(['Plot Outline'])
    calls.length = 0
    await wr.find('[data-tab="Plot Outline"]').trigger('click')
    await flush(20)
    expect(calls.filter((c) => c.startsWith('PlotOutlinePage'))).toEqual(['PlotOutlinePage.reloadChapters', 'PlotOutlinePage.reloadVersions'])

    // every screen stays mounted, so each one reads again what other tabs may have changed
    for (const [key, op] of [
      ['Project Details', 'ProjectDetailsPage.loadProject'],
      ['Scene List Detail', 'SceneListDetailPage.reloadSceneList'],
      ['Narrative Script', 'NarrativeScriptPage.reloadTimeline'],
      ['Export & Share', 'ExportSharePage.reloadExportData'],
      ['Asset Library', 'AssetLibraryPage.reloadProject'],
      ['Project Home', 'ProjectHomePage.loadProjectData'],
    ]) {
      calls.length = 0
      await wr.find(`[data-tab="${key}"]`).trigger('click')
      await flush(5)
      expect(calls.filter((c) => !c.endsWith('isBusy'))).toEqual([op])
    }
  })

  it('only the script screen is active while its tab is shown', async () => {
    const wr = open()
    const active = () => wr.find('[data-stub="NarrativeScriptPage"]').attributes('data-active')
    expect(active()).toBe('false')
    await wr.find('[data-tab="Narrative Script"]').trigger('click')
    await flush()
    expect(active()).toBe('true')
    await wr.find('[data-tab="Export & Share"]').trigger('click')
    await flush()
    expect(active()).toBe('false')
  })

  it('while the scene list is busy, no click and no autoSwitchTab changes the tab, and back is disabled', async () => {
    const wr = open('Scene List Detail')
    await flush()
    busy.value = true
    await flush()
    const tip = '识别任务进行中，请先终止或等待完成'
    for (const b of wr.findAll('[data-tab]')) {
      expect(b.attributes('disabled')).toBeDefined()
      expect(b.attributes('title')).toBe(tip)
    }
    expect(wr.find('[data-ws-back]').attributes('disabled')).toBeDefined()
    expect(wr.find('[data-ws-back]').attributes('title')).toBe(tip)
    await injected.autoSwitchTab('Plot Outline')
    await (wr.vm as unknown as { autoSwitchTab(k: string): Promise<void> }).autoSwitchTab('Plot Outline')
    expect(visible(wr)).toEqual(['Scene List Detail'])
    expect(wr.emitted('update:activeKey')).toBeUndefined()
    expect(calls.filter((c) => c.startsWith('PlotOutlinePage'))).toEqual([])

    busy.value = false
    await flush()
    expect(wr.find('[data-tab="Plot Outline"]').attributes('disabled')).toBeUndefined()
    await injected.autoSwitchTab('Plot Outline')
    expect(visible(wr)).toEqual(['Plot Outline'])
    expect(calls.filter((c) => c.startsWith('PlotOutlinePage'))).toEqual(['PlotOutlinePage.reloadChapters', 'PlotOutlinePage.reloadVersions'])
  })

  it('the autoCall bridges call a screen operation, or warn and answer nothing', async () => {
    open()
    await flush()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(await injected.autoCallDetailsPage('applyTmdbDetailToForm', { title: 'x' }, { keepExisting: false })).toBe(3)
    expect(await injected.autoCallPlotPage('generateOutline', 1)).toBeUndefined()
    expect(await injected.autoCallScriptPage('nope')).toBeUndefined()
    expect(await injected.autoCallExportPage('nope2')).toBeUndefined()
    expect(await injected.autoCallDetailsPage('nope3')).toBeUndefined()
    expect(warn.mock.calls).toEqual([
      ['[autoCallPlotPage] PlotOutlinePage 未暴露方法: generateOutline'],
      ['[autoCallScriptPage] NarrativeScriptPage 未暴露方法: nope'],
      ['[autoCallExportPage] ExportSharePage 未暴露方法: nope2'],
      ['[autoCallDetailsPage] ProjectDetailsPage 未暴露方法: nope3'],
    ])
    expect(injected.isPreprocessCompleted()).toBe(true)
  })

  it('a key that is no tab shows the placeholder panel with an empty title and highlights nothing', async () => {
    const wr = open('Role Management')
    await flush()
    expect(wr.findAll('[data-tab].active')).toHaveLength(0)
    expect(visible(wr)).toEqual(['none'])
    expect(wr.find('[data-screen="none"] .sf-title').text()).toBe('')
    expect(wr.find('[data-screen="none"] .sf-line').text()).toBe('智能 AI 引擎自动工作流的  模块正在高速匹配核心引擎组件中...')
    expect(calls.filter((c) => !c.endsWith('isBusy'))).toEqual([])
    // the shell's key is adopted when it names a tab, and only then
    await wr.setProps({ activeKey: 'Asset Library' })
    expect(visible(wr)).toEqual(['Asset Library'])
    await wr.setProps({ activeKey: 'Nowhere' })
    expect(visible(wr)).toEqual(['Asset Library'])
  })

  it('back and the home screen events go to the shell', async () => {
    const wr = open()
    await wr.find('[data-ws-back]').trigger('click')
    expect(wr.emitted('back')).toHaveLength(1)
    expect(wr.find('[data-ws-back]').text()).toBe('← 返回主面板')
  })

  it('a save of the details form hands the saved project name to the shell', async () => {
    const wr = open('Project Details')
    wr.findComponent({ name: 'ProjectDetailsPage' }).vm.$emit('saved', '新片名')
    expect(wr.emitted('update:label')).toEqual([['新片名']])
  })
})
