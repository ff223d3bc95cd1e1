import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import AppShell from './AppShell.vue'
import { resetBridgeForTesting } from '../bridge'

afterEach(() => {
  delete window.__quimbrelNative
  resetBridgeForTesting()
})

describe('AppShell', () => {
  it('shows the title and quits through the window controls', async () => {
    const cmds: string[] = []
    window.__quimbrelNative = {
      call: () => Promise.resolve('{"ok":true,"value":null}'),
      emit: () => Promise.resolve('{"ok":true}'),
      win: (cmd) => {
        cmds.push(cmd)
        return Promise.resolve(JSON.stringify({ ok: true, value: cmd === 'isMaximised' ? false : null }))
      },
      listen: () => {},
    }
    resetBridgeForTesting()
    const w = mount(AppShell)
    expect(w.text()).toContain('QUIMBREL 项目工作台')
    await w.find('.win-btn.close').trigger('click')
    expect(cmds).toContain('quit')
    expect(cmds).toContain('isMaximised')
    w.unmount()
  })
})
