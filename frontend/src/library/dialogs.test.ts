import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import AssetsDownloaderModal from './AssetsDownloaderModal.vue'
import UpdateCheckerModal from './UpdateCheckerModal.vue'
import {
  applyAssetsProgress,
  assetsButtons,
  assetsStageText,
  assetsTitle,
  canCloseAssets,
  closeEvent,
  initialAssetsState,
  type AssetsState,
} from './assetsDialog'
import { canCloseUpdate, noUpdateTexts, updateButtons, updateSizesText, updateStageText, updateView, type UpdatePhase } from './updateDialog'
import { checkAssets, downloadAppUpdate, getAppVersionInfo, onAssetsProgress, applyAppUpdate, cancelAppUpdate } from './native'
import { flush, installFakeNative, removeFakeNative } from '../testing/fakeNative'
import { dispatch } from '../bridge/events'

const FILE = { filename: 'ffmpeg', fileSize: 10, sha256: 'aaaaaaaaaaaaaaaabbbb', downloadUrl: 'u', sortOrder: 0, componentType: '' }

function state(over: Partial<AssetsState>): AssetsState {
  return { ...initialAssetsState(), checking: false, ...over }
}

afterEach(() => {
  removeFakeNative()
  document.body.replaceChildren()
})

describe('component download dialog rules', () => {
  it.each([
    // what, state, closable, may close, event on close, title, buttons
    ['checking', { checking: true }, false, false, 'close', '组件检查', ['检查中...']],
    ['checking, closable', { checking: true }, true, false, 'close', '组件检查', ['检查中...']],
    ['check failed', { checkError: 'x' }, false, false, 'close', '检查失败', ['重试']],
    ['check failed, closable', { checkError: 'x' }, true, true, 'close', '检查失败', ['重试']],
    ['nothing missing', {}, false, true, 'close', '组件就绪', ['关闭']],
    ['missing', { missing: [FILE] }, false, false, 'close', '需要下载组件', ['开始下载']],
    ['missing, closable', { missing: [FILE] }, true, true, 'skip', '需要下载组件', ['稍后', '开始下载']],
    ['downloading', { missing: [FILE], downloading: true }, false, false, 'close', '正在下载组件', ['取消下载']],
    ['downloading, closable', { missing: [FILE], downloading: true }, true, false, 'skip', '正在下载组件', ['取消下载']],
    ['done', { missing: [FILE], done: true }, false, true, 'close', '下载完成', ['完成']],
    ['done, closable', { missing: [FILE], done: true }, true, true, 'close', '下载完成', ['完成']],
  ] as const)('%s', (_w, over, closable, may, event, title, labels) => {
    const s = state(over as Partial<AssetsState>)
    expect(canCloseAssets(s, closable)).toBe(may)
    expect(closeEvent(s, closable)).toBe(event)
    expect(assetsTitle(s, 'main')).toBe(title)
    expect(assetsButtons(s, closable).buttons.map((b) => b.label)).toEqual(labels)
  })

  it('hints and busy labels', () => {
    expect(assetsButtons(state({ missing: [FILE] }), true).hint).toBe('下载后可使用风格复刻完整功能')
    expect(assetsButtons(state({ missing: [FILE] }), false).hint).toBe('必须下载组件才能使用应用')
    expect(assetsButtons(state({ missing: [FILE], starting: true }), false).buttons[0]).toMatchObject({ label: '准备中...', disabled: true })
    expect(assetsButtons(state({ missing: [FILE], downloading: true, cancelling: true }), false)).toMatchObject({
      buttons: [{ label: '取消中...', disabled: true }],
      hint: '正在下载组件，请勿关闭应用',
    })
    expect(assetsTitle(state({ checking: true }), 'style_clone')).toBe('风格复刻组件检查')
    expect(assetsTitle(state({}), 'style_clone')).toBe('风格复刻组件就绪')
  })

  it('progress events mark the current, completed and failed files', () => {
    const s = state({ missing: [FILE, { ...FILE, filename: 'ffprobe', sha256: 'cc' }] })
    const steps: [Record<string, unknown>, string, string[], string[], string][] = [
      [{ stage: 'starting', fileTotal: 2 }, '', [], [], '准备下载...'],
      [{ stage: 'downloading', filename: 'ffmpeg', overallPercent: 30 }, 'ffmpeg', [], [], '下载中：aaaaaaaaaaaa…'],
      [{ stage: 'fileFailed', filename: 'ffmpeg', error: 'HTTP 500' }, '', [], ['ffmpeg'], '失败：aaaaaaaaaaaa…'],
      [{ stage: 'downloading', filename: 'ffmpeg', retry: true }, 'ffmpeg', [], [], '下载中：aaaaaaaaaaaa…'],
      [{ stage: 'fileCompleted', filename: 'ffmpeg' }, '', ['ffmpeg'], [], '已完成：aaaaaaaaaaaa…'],
      [{ stage: 'downloading', filename: 'ffprobe' }, 'ffprobe', ['ffmpeg'], [], '下载中：cc'],
      [{ stage: 'fileFailed', filename: 'ffprobe' }, '', ['ffmpeg'], ['ffprobe'], '失败：cc'],
      [{ stage: 'completed', overallPercent: 100 }, '', ['ffmpeg'], ['ffprobe'], '全部完成'],
      [{ stage: 'mystery' }, '', ['ffmpeg'], ['ffprobe'], '下载中...'],
    ]
    for (const [ev, current, done, failed, text] of steps) {
      applyAssetsProgress(s, ev)
      expect([s.currentFile, [...s.completed], [...s.failed], assetsStageText(s.progress, s.missing)]).toEqual([current, done, failed, text])
    }
    expect(s.progress.overallPercent).toBe(0)
  })
})

describe('update dialog rules', () => {
  const upd = (isForce: boolean) => updateView({ success: true, hasUpdate: true, isForce, latest: { version: '2.0.0' }, current: { version: '1.0.0', versionCode: 1 }, error: '' })
  const flags = { preparing: false, cancelling: false, restarting: false }
  it.each([
    ['idle', false, true, ['稍后提醒', '立即更新']],
    ['idle', true, false, ['立即更新']],
    ['downloading', false, false, ['取消下载']],
    ['downloading', true, false, ['取消下载']],
    ['completed', false, true, ['立即重启安装']],
    ['completed', true, false, ['立即重启安装']],
    ['failed', false, true, ['关闭', '重试']],
    ['failed', true, false, ['重试']],
  ] as const)('%s, forced %s', (phase, force, may, labels) => {
    expect(canCloseUpdate(phase as UpdatePhase, force)).toBe(may)
    expect(updateButtons(upd(force), phase as UpdatePhase, flags).buttons.map((b) => b.label)).toEqual(labels)
  })

  it('busy labels, hints, and no buttons without an update', () => {
    expect(updateButtons(upd(false), 'idle', { ...flags, preparing: true }).buttons[1]).toMatchObject({ label: '准备中...', disabled: true })
    expect(updateButtons(upd(false), 'downloading', { ...flags, cancelling: true })).toMatchObject({ buttons: [{ label: '取消中...', disabled: true }], hint: '正在下载更新，请勿关闭应用' })
    expect(updateButtons(upd(false), 'completed', { ...flags, restarting: true })).toMatchObject({ buttons: [{ label: '正在重启...' }], tip: '若安装被杀毒软件拦截，请将安装包加入白名单后重试' })
    expect(updateButtons(updateView(null), 'idle', flags).buttons).toEqual([])
  })

  it.each([
    ['pending manual check', null, { headline: '当前已是最新版本', current: 'v-', latest: 'v-' }],
    ['failed check', { success: false, hasUpdate: false, isForce: false, latest: null, current: { version: '1.2.3', versionCode: 1 }, error: '请求失败：x' }, { headline: '请求失败：x', current: 'v1.2.3', latest: '-' }],
    ['no newer release', { success: true, hasUpdate: false, isForce: false, latest: null, current: { version: '1.2.3', versionCode: 1 }, error: '' }, { headline: '当前已是最新版本', current: 'v1.2.3', latest: 'v1.2.3' }],
  ] as const)('no-update texts: %s', (_w, r, texts) => {
    expect(noUpdateTexts(updateView(r as never))).toEqual(texts)
  })

  it.each([
    [{ stage: 'downloading', total: 2048, downloaded: 1024, percent: 50, speed: 0 }, 'idle', '下载中...', '1.00 KB / 2.00 KB'],
    [{ stage: 'downloading', total: 0, downloaded: 1024, percent: 0, speed: 0 }, 'downloading', '下载中...', '1.00 KB'],
    [{ stage: 'retry', total: 0, downloaded: 0, percent: 0, speed: 0 }, 'downloading', '重试下载中...', '0 B'],
    [{ stage: 'completed', total: 0, downloaded: 9, percent: 100, speed: 0 }, 'downloading', '下载完成', '9 B'],
    [{ stage: 'downloading', total: 0, downloaded: 9, percent: 0, speed: 0 }, 'completed', '下载完成', '9 B'],
  ] as const)('progress %j in %s', (p, phase, stage, sizes) => {
    expect(updateStageText(p, phase as UpdatePhase)).toBe(stage)
    expect(updateSizesText(p)).toBe(sizes)
  })
})

describe('page modules', () => {
  it('answer their fallbacks without the native bridge', async () => {
    removeFakeNative()
    expect((await checkAssets()).error).toMatch(/^调用失败：/)
    expect(await getAppVersionInfo()).toEqual({ version: '0.0.0-unknown', versionCode: 0, buildAt: 'unknown' })
    expect(await downloadAppUpdate('u', 's', 'v')).toEqual({ success: false, installerPath: '', error: '桌面端运行环境异常' })
    expect(await cancelAppUpdate()).toEqual({ success: true, error: '桌面端运行环境异常' })
    await expect(applyAppUpdate('/x')).rejects.toThrow('桌面端运行环境异常')
    const off = onAssetsProgress(() => {})
    expect(off()).toBeUndefined()
  })

  it('turn thrown calls into failures and keep handler faults inside', async () => {
    installFakeNative({
      CheckBinAssets: () => {
        throw new Error('boom')
      },
      DownloadUpdate: () => {
        throw new Error('磁盘已满')
      },
      ApplyUpdate: () => {
        throw new Error('安装包文件不存在：/x')
      },
    })
    expect(await checkAssets('style_clone')).toEqual({ success: false, error: '调用失败：boom' })
    expect(await downloadAppUpdate('u', 's', 'v')).toEqual({ success: false, installerPath: '', error: '磁盘已满' })
    await expect(applyAppUpdate('/x')).rejects.toThrow('安装包文件不存在：/x')
    const seen: unknown[] = []
    const off = onAssetsProgress((e) => {
      seen.push(e)
      throw new Error('handler fault')
    })
    dispatch('assets:progress', [])
    dispatch('assets:progress', [{ stage: 'starting' }])
    off()
    dispatch('assets:progress', [{ stage: 'late' }])
    expect(seen).toEqual([{}, { stage: 'starting' }])
  })
})

describe('dialog components', () => {
  it('a closable dialog with missing files emits skip from "稍后"; Escape is swallowed while it must stay', async () => {
    installFakeNative({ CheckBinAssets: JSON.stringify({ success: true, version: 'v9', missingFiles: [FILE], totalSize: 10 }) })
    const w = mount(AssetsDownloaderModal, { props: { visible: true, componentType: 'style_clone', closable: true }, attachTo: document.body })
    await flush(10)
    expect(w.text()).toContain('需要下载 1 个文件，共 10 B')
    await w.find('[data-assets-button="later"]').trigger('click')
    expect(w.emitted('skip')).toHaveLength(1)
    expect(w.emitted('close')).toBeUndefined()
    await w.setProps({ visible: false, closable: false })
    await w.setProps({ visible: true })
    await flush(10)
    const outer: string[] = []
    const listener = (e: KeyboardEvent) => outer.push(e.key)
    window.addEventListener('keydown', listener)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }))
    window.removeEventListener('keydown', listener)
    expect(outer).toEqual([])
    await w.find('.modal-overlay').trigger('click')
    expect(w.emitted('close')).toBeUndefined()
    w.unmount()
  })

  it('release notes holding markup are shown as text', async () => {
    const notes = '<img src=x onerror="window.__pwned=1">\n<b>粗体</b>'
    const w = mount(UpdateCheckerModal, {
      props: { visible: true, checkResult: { success: true, hasUpdate: true, isForce: false, latest: { version: '2.0.0', releaseNotes: notes }, current: { version: '1.0.0', versionCode: 1 }, error: '' } },
    })
    const el = w.find('[data-update-notes]')
    expect(el.element.querySelector('img,b')).toBeNull()
    expect(el.element.textContent).toBe(notes)
    w.unmount()
  })
})
