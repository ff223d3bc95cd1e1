// What the shell keeps in the settings file, and how a stored file is read back. Pure functions:
// the shell applies their results to its reactive state.

export const SCREENS = ['home', 'create', 'workspace', 'materials', 'style', 'tools', 'tutorial', 'inspiration', 'platform'] as const
export type Screen = (typeof SCREENS)[number]
// "platform" is never restored: the start opens on the home page instead.
const RESTORED_SCREENS: readonly string[] = SCREENS.slice(0, 8)

export const RAIL_ITEMS = ['project', 'style', 'material', 'tools', 'inspiration', 'platform', 'tutorial'] as const
export type RailItem = (typeof RAIL_ITEMS)[number]
const RESTORED_RAIL_ITEMS: readonly string[] = ['project', 'style', 'material', 'tools', 'inspiration']

export const WORKSPACE_TABS = [
  'Project Home',
  'Project Details',
  'Role Management',
  'Scene List Detail',
  'Plot Outline',
  'Narrative Script',
  'Export & Share',
  'Asset Library',
] as const

export interface SelectedProject {
  id: unknown
  projectCode: string
  title: string
  originalTitle: string
  stillImage: string
  stills: string[]
  typeLabel: string
  fileInfo: string
  fileDir: string
  videoName: string
  videoPath: string
  fileSize: string
  resolution: string
  duration: string
  progress: unknown
  createTime: string
}

const TEXT_FIELDS = [
  'projectCode',
  'title',
  'originalTitle',
  'stillImage',
  'typeLabel',
  'fileInfo',
  'fileDir',
  'videoName',
  'videoPath',
  'fileSize',
  'resolution',
  'duration',
  'createTime',
] as const

export function defaultSelectedProject(): SelectedProject {
  return {
    id: null,
    projectCode: '',
    title: '',
    originalTitle: '',
    stillImage: '',
    stills: [],
    typeLabel: '',
    fileInfo: '',
    fileDir: '',
    videoName: '',
    videoPath: '',
    fileSize: '',
    resolution: '',
    duration: '',
    progress: null,
    createTime: '',
  }
}

// Copies the fields of `source` that have the record's type; id and progress whatever they are.
export function mergeSelectedProject(target: SelectedProject, source: unknown): SelectedProject {
  const out: SelectedProject = { ...target, stills: [...target.stills] }
  if (!source || typeof source !== 'object' || Array.isArray(source)) return out
  const s = source as Record<string, unknown>
  if ('id' in s) out.id = s.id
  if ('progress' in s) out.progress = s.progress
  for (const k of TEXT_FIELDS) if (typeof s[k] === 'string') out[k] = s[k] as string
  if (Array.isArray(s.stills)) out.stills = [...(s.stills as string[])]
  return out
}

export interface ShellPosition {
  isAutoMode: boolean
  currentPage: Screen
  previousPage: Screen
  activeRailItem: RailItem
  currentProjectId: unknown
  currentProjectCode: string
  currentProjectDir: string
  flowKind: string
  projectLabel: string
  isExpanded: boolean
  workspaceActiveKey: string
  selectedProject: SelectedProject
  recentProjectIds: string[]
}

// The state items a settings text restores (only those present with the right type), and every
// key it holds, to be written back unchanged.
export function readSettings(text: unknown): { loaded: Record<string, unknown>; patch: Partial<ShellPosition> } {
  let parsed: unknown
  try {
    parsed = typeof text === 'string' ? JSON.parse(text) : text
  } catch {
    return { loaded: {}, patch: {} }
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return { loaded: {}, patch: {} }
  const s = parsed as Record<string, unknown>
  const patch: Partial<ShellPosition> = {}
  if (typeof s.isAutoMode === 'boolean') patch.isAutoMode = s.isAutoMode
  if (typeof s.currentPage === 'string' && RESTORED_SCREENS.includes(s.currentPage)) {
    patch.currentPage = s.currentPage as Screen
    patch.previousPage = s.currentPage as Screen
  }
  if (typeof s.activeRailItem === 'string' && RESTORED_RAIL_ITEMS.includes(s.activeRailItem)) {
    patch.activeRailItem = s.activeRailItem as RailItem
  }
  if ('currentProjectId' in s && s.currentProjectId !== null && s.currentProjectId !== undefined) {
    patch.currentProjectId = s.currentProjectId
  }
  if (Array.isArray(s.recentProjectIds)) {
    patch.recentProjectIds = s.recentProjectIds
      .filter((v) => v !== null && v !== undefined && v !== '')
      .map((v) => String(v))
  }
  for (const k of ['currentProjectCode', 'currentProjectDir', 'flowKind', 'projectLabel'] as const) {
    if (typeof s[k] === 'string') patch[k] = s[k] as string
  }
  if (typeof s.isExpanded === 'boolean') patch.isExpanded = s.isExpanded
  if (typeof s.workspaceActiveKey === 'string' && (WORKSPACE_TABS as readonly string[]).includes(s.workspaceActiveKey)) {
    patch.workspaceActiveKey = s.workspaceActiveKey
  }
  if (s.selectedProject && typeof s.selectedProject === 'object' && !Array.isArray(s.selectedProject)) {
    patch.selectedProject = mergeSelectedProject(defaultSelectedProject(), s.selectedProject)
  }
  return { loaded: { ...s }, patch }
}

// The loaded settings with the shell's own keys laid over them; unknown keys ("theme" among
// them) go back as they were read.
export function settingsToWrite(loaded: Record<string, unknown>, p: Omit<ShellPosition, 'previousPage'>): Record<string, unknown> {
  return {
    ...loaded,
    isAutoMode: p.isAutoMode,
    currentPage: p.currentPage,
    activeRailItem: p.activeRailItem,
    currentProjectId: p.currentProjectId ?? null,
    currentProjectCode: p.currentProjectCode,
    currentProjectDir: p.currentProjectDir,
    flowKind: p.flowKind,
    projectLabel: p.projectLabel,
    isExpanded: p.isExpanded,
    workspaceActiveKey: p.workspaceActiveKey,
    selectedProject: { ...p.selectedProject, stills: [...p.selectedProject.stills] },
    recentProjectIds: [...p.recentProjectIds],
  }
}

export function rememberRecent(list: readonly string[], id: unknown): string[] {
  if (id === null || id === undefined || id === '') return [...list]
  const key = String(id)
  return [key, ...list.filter((v) => String(v) !== key)]
}

export function flowKindOfTypeLabel(label: unknown): string {
  switch (label) {
    case '电影解说':
      return 'movie'
    case '电视剧解说':
      return 'tv'
    case '视频翻译':
      return 'video'
    default:
      return ''
  }
}

export interface AppConfig {
  app_name: string
  desktop_logo: string
  home_title: string
  home_subtitle: string
  home_cover: string
  contact_qrcode: string
  contact_text: string
}

export const BRANDING_KEYS = [
  'app_name',
  'desktop_logo',
  'home_title',
  'home_subtitle',
  'home_cover',
  'contact_qrcode',
  'contact_text',
] as const

export function defaultAppConfig(): AppConfig {
  return {
    app_name: '',
    desktop_logo: '',
    home_title: '欢迎使用 AI 解说工作台',
    home_subtitle: '智能视频解说创作平台',
    home_cover: '',
    contact_qrcode: '',
    contact_text: '',
  }
}

// Each branding key the answer holds (non-empty) replaces the current value; a key may come as
// an object with a "value" member.
export function brandingFrom(current: AppConfig, config: unknown): AppConfig {
  const out = { ...current }
  if (!config || typeof config !== 'object') return out
  const c = config as Record<string, unknown>
  for (const k of BRANDING_KEYS) {
    let v = c[k]
    if (v === undefined || v === null || v === '') continue
    if (typeof v === 'object' && !Array.isArray(v) && 'value' in (v as object)) v = (v as { value: unknown }).value
    if (typeof v === 'string' && v !== '') out[k] = v
    else if (typeof v === 'number') out[k] = String(v)
  }
  return out
}
