import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { dispatch } from '../bridge/events'
import { flush } from '../testing/fakeNative'
import { STORE_NOTICE_TITLE, listenForStoreNotices, resetStoreNoticesForTesting, showStoreNoticesWith } from './storeNotices'

const line = (file: string, keptAs: string) => `「${file}」已损坏，无法读取。原文件已另存为「${keptAs}」，已新建一份。`
const arrive = (value: unknown) => dispatch('store-set-aside', [value])

// A dialog that stays open until the test answers it.
function dialogs() {
  const shown: { message: string; title: string; answer: () => void }[] = []
  const show = (message: string, title: string) => new Promise<boolean>((resolve) => shown.push({ message, title, answer: () => resolve(true) }))
  return { shown, show }
}

describe('store notices', () => {
  beforeEach(() => {
    resetStoreNoticesForTesting()
    listenForStoreNotices()
  })
  afterEach(() => resetStoreNoticesForTesting())

  it('keeps what arrives before the shell can show it, then shows it in one dialog, a line each', async () => {
    arrive({ file: '/c/settings.json', keptAs: '/c/settings.json.damaged-20260101-120000' })
    arrive({ file: '/c/auth.db', keptAs: '/c/auth.db.damaged-20260101-120000' })
    const d = dialogs()
    showStoreNoticesWith(d.show)
    await flush()
    expect(d.shown.map((s) => [s.title, s.message])).toEqual([
      [STORE_NOTICE_TITLE, `${line('/c/settings.json', '/c/settings.json.damaged-20260101-120000')}\n${line('/c/auth.db', '/c/auth.db.damaged-20260101-120000')}`],
    ])
    expect(STORE_NOTICE_TITLE).toBe('数据文件已另存')
  })

  it('shows what arrives while a dialog is open after it, each pair once, and ignores other values', async () => {
    const d = dialogs()
    showStoreNoticesWith(d.show)
    const a = { file: '/p/versions.json', keptAs: '/p/versions.json.damaged-1' }
    arrive(a)
    await flush()
    expect(d.shown).toHaveLength(1)
    for (const v of [a, { ...a }, null, 'x', { file: '/p/x.json' }, { file: '', keptAs: '/k' }, { file: 3, keptAs: '/k' }]) arrive(v)
    arrive({ file: '/p/versions.json', keptAs: '/p/versions.json.damaged-2' })
    arrive({ file: '/p/chat.json', keptAs: '/p/chat.json.damaged-1' })
    await flush()
    expect(d.shown).toHaveLength(1)
    d.shown[0].answer()
    await flush()
    expect(d.shown.map((s) => s.message)).toEqual([
      line('/p/versions.json', '/p/versions.json.damaged-1'),
      `${line('/p/versions.json', '/p/versions.json.damaged-2')}\n${line('/p/chat.json', '/p/chat.json.damaged-1')}`,
    ])
    d.shown[1].answer()
    arrive(a)
    await flush()
    expect(d.shown).toHaveLength(2)
  })

  it('a shell that went away leaves the notices for the next one', async () => {
    const first = dialogs()
    const stop = showStoreNoticesWith(first.show)
    stop()
    arrive({ file: '/c/seal.key', keptAs: '/c/seal.key.damaged-1' })
    await flush()
    expect(first.shown).toHaveLength(0)
    const next = dialogs()
    showStoreNoticesWith(next.show)
    await flush()
    expect(next.shown.map((s) => s.message)).toEqual([line('/c/seal.key', '/c/seal.key.damaged-1')])
  })
})
