// The update dialog's rules, apart from its component: progress, when it may close, its texts
// and buttons per phase.
import { formatBytes } from './format'
import type { UpdateCheckResult } from './native'

export type UpdatePhase = 'idle' | 'downloading' | 'completed' | 'failed'

export interface UpdateProgress {
  percent: number
  speed: number
  downloaded: number
  total: number
  stage: string
}

export function emptyUpdateProgress(): UpdateProgress {
  return { percent: 0, speed: 0, downloaded: 0, total: 0, stage: '' }
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

export function readUpdateProgress(ev: Record<string, unknown>): UpdateProgress {
  return {
    percent: num(ev.percent),
    speed: num(ev.speed),
    downloaded: num(ev.downloaded),
    total: num(ev.total),
    stage: typeof ev.stage === 'string' ? ev.stage : '',
  }
}

export interface UpdateView {
  latest: Record<string, unknown> | null
  hasUpdate: boolean
  isForce: boolean
  error: string
  currentVersion: string
}

export function updateView(r: UpdateCheckResult | null | undefined): UpdateView {
  const latest = r?.latest !== null && typeof r?.latest === 'object' ? r.latest : null
  const cur = r?.current?.version
  return {
    latest,
    hasUpdate: r?.hasUpdate === true,
    isForce: r?.isForce === true,
    error: typeof r?.error === 'string' ? r.error : '',
    currentVersion: typeof cur === 'string' ? cur : '',
  }
}

export function latestText(latest: Record<string, unknown> | null, key: string): string {
  const v = latest?.[key]
  return typeof v === 'string' ? v : typeof v === 'number' ? String(v) : ''
}

export function canCloseUpdate(phase: UpdatePhase, isForce: boolean): boolean {
  return !isForce && phase !== 'downloading'
}

export function updateStageText(p: UpdateProgress, phase: UpdatePhase): string {
  if (p.stage === 'retry') return '重试下载中...'
  if (p.stage === 'completed' || phase === 'completed') return '下载完成'
  return '下载中...'
}

// The sizes under the bar: both when the length is known, else only what has arrived.
export function updateSizesText(p: UpdateProgress): string {
  return p.total > 0 ? `${formatBytes(p.downloaded)} / ${formatBytes(p.total)}` : formatBytes(p.downloaded)
}

// Without an update; while a manual check runs there is no result yet and it reads "v-".
export function noUpdateTexts(v: UpdateView): { headline: string; current: string; latest: string } {
  const current = `v${v.currentVersion || '-'}`
  const latest = v.error ? '-' : `v${latestText(v.latest, 'version') || v.currentVersion || '-'}`
  return { headline: v.error || '当前已是最新版本', current, latest }
}

export interface UpdateButton {
  key: string
  label: string
  disabled: boolean
}

export interface UpdateFlags {
  preparing: boolean
  cancelling: boolean
  restarting: boolean
}

export function updateButtons(v: UpdateView, phase: UpdatePhase, f: UpdateFlags): { buttons: UpdateButton[]; hint: string; tip: string } {
  const none = { buttons: [], hint: '', tip: '' }
  if (!v.hasUpdate) return none
  switch (phase) {
    case 'idle': {
      const buttons: UpdateButton[] = v.isForce ? [] : [{ key: 'later', label: '稍后提醒', disabled: false }]
      buttons.push({ key: 'update', label: f.preparing ? '准备中...' : '立即更新', disabled: f.preparing })
      return { buttons, hint: '', tip: '' }
    }
    case 'downloading':
      return {
        buttons: [{ key: 'cancel', label: f.cancelling ? '取消中...' : '取消下载', disabled: f.cancelling }],
        hint: '正在下载更新，请勿关闭应用',
        tip: '',
      }
    case 'completed':
      return {
        buttons: [{ key: 'install', label: f.restarting ? '正在重启...' : '立即重启安装', disabled: f.restarting }],
        hint: '',
        tip: '若安装被杀毒软件拦截，请将安装包加入白名单后重试',
      }
    case 'failed': {
      const buttons: UpdateButton[] = v.isForce ? [] : [{ key: 'close', label: '关闭', disabled: false }]
      buttons.push({ key: 'retry', label: '重试', disabled: false })
      return { buttons, hint: '', tip: '' }
    }
  }
}
