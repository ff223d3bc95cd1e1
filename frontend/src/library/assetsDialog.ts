// The component download dialog's rules, apart from its component: what its progress events do,
// when it may close, and the texts and buttons of each state.
import { formatBytes, shortDigest } from './format'
import type { MissingFile } from './native'

export interface AssetsProgress {
  fileIndex: number
  fileTotal: number
  filename: string
  filePercent: number
  overallPercent: number
  speed: number
  stage: string
}

export interface AssetsState {
  checking: boolean
  starting: boolean
  cancelling: boolean
  downloading: boolean
  done: boolean
  checkError: string
  downloadError: string
  version: string
  missing: MissingFile[]
  totalSize: number
  progress: AssetsProgress
  completed: Set<string>
  failed: Set<string>
  currentFile: string
}

export function emptyProgress(): AssetsProgress {
  return { fileIndex: 0, fileTotal: 0, filename: '', filePercent: 0, overallPercent: 0, speed: 0, stage: '' }
}

export function initialAssetsState(): AssetsState {
  return {
    checking: true,
    starting: false,
    cancelling: false,
    downloading: false,
    done: false,
    checkError: '',
    downloadError: '',
    version: '',
    missing: [],
    totalSize: 0,
    progress: emptyProgress(),
    completed: new Set(),
    failed: new Set(),
    currentFile: '',
  }
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

// One "assets:progress" event applied to the state.
export function applyAssetsProgress(s: AssetsState, ev: Record<string, unknown>): void {
  const filename = typeof ev.filename === 'string' ? ev.filename : ''
  const stage = typeof ev.stage === 'string' ? ev.stage : ''
  s.progress = {
    fileIndex: num(ev.fileIndex),
    fileTotal: num(ev.fileTotal),
    filename,
    filePercent: num(ev.filePercent),
    overallPercent: num(ev.overallPercent),
    speed: num(ev.speed),
    stage,
  }
  if (stage === 'downloading' && filename) {
    s.currentFile = filename
    if (ev.retry === true) s.failed.delete(filename)
  } else if (stage === 'fileCompleted' && filename) {
    s.completed.add(filename)
    s.failed.delete(filename)
    s.currentFile = ''
  } else if (stage === 'fileFailed' && filename) {
    s.failed.add(filename)
    s.currentFile = ''
  }
}

export function canCloseAssets(s: AssetsState, closable: boolean): boolean {
  if (closable) return !s.checking && !s.downloading
  if (s.done) return true
  return s.missing.length === 0 && !s.checking && !s.checkError
}

// Closing a closable dialog whose files were not downloaded is a skip.
export function closeEvent(s: AssetsState, closable: boolean): 'close' | 'skip' {
  return closable && s.missing.length > 0 && !s.done ? 'skip' : 'close'
}

function componentName(componentType: string): string {
  return componentType === 'style_clone' ? '风格复刻组件' : '组件'
}

export function assetsTitle(s: AssetsState, componentType: string): string {
  if (s.checking) return `${componentName(componentType)}检查`
  if (s.checkError) return '检查失败'
  if (s.missing.length > 0) {
    if (s.downloading) return '正在下载组件'
    if (s.done) return '下载完成'
    return '需要下载组件'
  }
  return `${componentName(componentType)}就绪`
}

export function assetsSummary(s: AssetsState): string {
  return `需要下载 ${s.missing.length} 个文件，共 ${formatBytes(s.totalSize)}`
}

// Events name files; the dialog shows a file by the start of its digest, which the list knows.
export function assetsStageText(p: AssetsProgress, missing: readonly MissingFile[]): string {
  const short = () => shortDigest(missing.find((f) => f.filename === p.filename)?.sha256 ?? p.filename)
  switch (p.stage) {
    case 'starting':
      return '准备下载...'
    case 'downloading':
      return `下载中：${short()}`
    case 'fileCompleted':
      return `已完成：${short()}`
    case 'fileFailed':
      return `失败：${short()}`
    case 'completed':
      return '全部完成'
    default:
      return '下载中...'
  }
}

export interface AssetsButtons {
  buttons: { key: string; label: string; disabled: boolean }[]
  hint: string
}

export function assetsButtons(s: AssetsState, closable: boolean): AssetsButtons {
  if (s.checking) return { buttons: [{ key: 'checking', label: '检查中...', disabled: true }], hint: '正在检查组件，请稍候' }
  if (s.checkError) return { buttons: [{ key: 'retry', label: '重试', disabled: false }], hint: '必须下载组件才能使用应用' }
  if (s.missing.length === 0) return { buttons: [{ key: 'close', label: '关闭', disabled: false }], hint: '' }
  if (s.done) return { buttons: [{ key: 'close', label: '完成', disabled: false }], hint: '' }
  if (s.downloading) {
    return {
      buttons: [{ key: 'cancel', label: s.cancelling ? '取消中...' : '取消下载', disabled: s.cancelling }],
      hint: '正在下载组件，请勿关闭应用',
    }
  }
  const buttons = closable ? [{ key: 'later', label: '稍后', disabled: false }] : []
  buttons.push({ key: 'start', label: s.starting ? '准备中...' : '开始下载', disabled: s.starting })
  return { buttons, hint: closable ? '下载后可使用风格复刻完整功能' : '必须下载组件才能使用应用' }
}
