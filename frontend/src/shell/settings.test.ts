import { describe, expect, it } from 'vitest'
import {
  brandingFrom,
  defaultAppConfig,
  defaultSelectedProject,
  flowKindOfTypeLabel,
  readSettings,
  rememberRecent,
  settingsToWrite,
} from './settings'

describe('readSettings', () => {
  it.each([
    ['not JSON', '{broken', {}],
    ['a list', '[1,2]', {}],
    ['the workspace', '{"currentPage":"workspace"}', { currentPage: 'workspace', previousPage: 'workspace' }],
    ['"platform" is not restored', '{"currentPage":"platform"}', {}],
    ['an unknown page', '{"currentPage":"nowhere"}', {}],
    ['a rail item', '{"activeRailItem":"tools"}', { activeRailItem: 'tools' }],
    ['the platform rail item is not restored', '{"activeRailItem":"platform"}', {}],
    ['a known tab', '{"workspaceActiveKey":"Plot Outline"}', { workspaceActiveKey: 'Plot Outline' }],
    ['an unknown tab keeps the default', '{"workspaceActiveKey":"Elsewhere"}', {}],
    ['isAutoMode of the wrong type', '{"isAutoMode":"yes","isExpanded":1}', {}],
    ['booleans', '{"isAutoMode":false,"isExpanded":true}', { isAutoMode: false, isExpanded: true }],
    ['a null project id', '{"currentProjectId":null}', {}],
    ['a numeric project id', '{"currentProjectId":42}', { currentProjectId: 42 }],
    ['recent ids lose null and empty entries', '{"recentProjectIds":[3,null,"","7"]}', { recentProjectIds: ['3', '7'] }],
    ['texts', '{"currentProjectCode":"P1","flowKind":"movie","projectLabel":7}', { currentProjectCode: 'P1', flowKind: 'movie' }],
  ])('%s', (_what, text, patch) => {
    expect(readSettings(text).patch).toEqual(patch)
  })

  it('copies only the selected project fields of the right type', () => {
    const { patch } = readSettings(
      JSON.stringify({ selectedProject: { id: 'x9', title: 'T', stills: ['a'], fileSize: 12, progress: '50', extra: 1 } }),
    )
    expect(patch.selectedProject).toEqual({ ...defaultSelectedProject(), id: 'x9', title: 'T', stills: ['a'], progress: '50' })
    expect(readSettings('{"selectedProject":[1]}').patch.selectedProject).toBeUndefined()
  })

  it('keeps every key it read', () => {
    expect(readSettings('{"theme":"light","other":{"a":1}}').loaded).toEqual({ theme: 'light', other: { a: 1 } })
  })
})

describe('settingsToWrite', () => {
  it('lays the shell keys over the loaded ones and keeps the rest', () => {
    const sel = { ...defaultSelectedProject(), id: 5, stills: ['s'] }
    const out = settingsToWrite(
      { theme: 'light', currentPage: 'tools', unknown: [1] },
      {
        isAutoMode: true,
        currentPage: 'home',
        activeRailItem: 'project',
        currentProjectId: null,
        currentProjectCode: '',
        currentProjectDir: '',
        flowKind: '',
        projectLabel: '',
        isExpanded: false,
        workspaceActiveKey: 'Project Home',
        selectedProject: sel,
        recentProjectIds: ['5'],
      },
    )
    expect(out.theme).toBe('light')
    expect(out.unknown).toEqual([1])
    expect(out.currentPage).toBe('home')
    expect(out.selectedProject).toEqual(sel)
    expect(out.selectedProject).not.toBe(sel)
    expect(Object.keys(out).sort()).toEqual(
      [
        'activeRailItem',
        'currentPage',
        'currentProjectCode',
        'currentProjectDir',
        'currentProjectId',
        'flowKind',
        'isAutoMode',
        'isExpanded',
        'projectLabel',
        'recentProjectIds',
        'selectedProject',
        'theme',
        'unknown',
        'workspaceActiveKey',
      ].sort(),
    )
  })
})

describe('small rules', () => {
  it.each([
    [['1', '2'], 3, ['3', '1', '2']],
    [['1', '2', '3'], 2, ['2', '1', '3']],
    [['1'], '1', ['1']],
    [['1'], '', ['1']],
    [['1'], null, ['1']],
  ])('rememberRecent(%j, %j)', (list, id, want) => expect(rememberRecent(list, id)).toEqual(want))

  it.each([
    ['电影解说', 'movie'],
    ['电视剧解说', 'tv'],
    ['视频翻译', 'video'],
    ['其他', ''],
    [undefined, ''],
  ])('flow kind of %j', (label, want) => expect(flowKindOfTypeLabel(label)).toBe(want))

  it('takes branding values, unwrapping {value}, and skips empty ones', () => {
    const b = brandingFrom(defaultAppConfig(), {
      app_name: { value: 'Q' },
      home_title: '',
      home_subtitle: { label: 'x' },
      desktop_logo: 'http://l/logo.png',
      unrelated: 'z',
    })
    expect(b.app_name).toBe('Q')
    expect(b.home_title).toBe(defaultAppConfig().home_title)
    expect(b.desktop_logo).toBe('http://l/logo.png')
    expect(b.home_subtitle).toBe(defaultAppConfig().home_subtitle)
  })
})
