// The project workspace's tabs and the operations it offers the screens below it.
import { inject } from 'vue'

export const TABS = [
  { key: 'Project Home', label: '项目主页' },
  { key: 'Project Details', label: '项目设置' },
  { key: 'Scene List Detail', label: '识别结果' },
  { key: 'Plot Outline', label: '解说文案' },
  { key: 'Narrative Script', label: '智能剪辑' },
  { key: 'Export & Share', label: '导出分享' },
  { key: 'Asset Library', label: '封面生成' },
] as const

export type TabKey = (typeof TABS)[number]['key']

export function isTabKey(key: unknown): key is TabKey {
  return typeof key === 'string' && TABS.some((t) => t.key === key)
}

export function tabLabel(key: unknown): string {
  return TABS.find((t) => t.key === key)?.label ?? ''
}

export type AutoCall = (name: string, ...args: unknown[]) => Promise<unknown>

// The names under which the workspace provides its operations.
export const WORKSPACE_PROVIDES = [
  'autoSwitchTab',
  'autoCallScriptPage',
  'autoCallExportPage',
  'autoCallPlotPage',
  'autoCallDetailsPage',
  'isPreprocessCompleted',
] as const

export function useWorkspace() {
  return {
    autoSwitchTab: inject<(key: string) => Promise<void>>('autoSwitchTab', async () => {}),
    autoCallScriptPage: inject<AutoCall>('autoCallScriptPage', async () => undefined),
    autoCallExportPage: inject<AutoCall>('autoCallExportPage', async () => undefined),
    autoCallPlotPage: inject<AutoCall>('autoCallPlotPage', async () => undefined),
    autoCallDetailsPage: inject<AutoCall>('autoCallDetailsPage', async () => undefined),
    isPreprocessCompleted: inject<() => unknown>('isPreprocessCompleted', () => null),
  }
}
