import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Component } from 'vue'
import { envelope, installFakeFetch, signInForTests } from '../testing/fakeBackend'
import { installFakeNative, removeFakeNative } from '../testing/fakeNative'
import ImageTab from './ImageTab.vue'
import PlatformAccountsPage from './PlatformAccountsPage.vue'
import VideoTab from './VideoTab.vue'

beforeEach(() => {
  signInForTests()
  installFakeFetch({ 'GET /desktop/image/userList': () => envelope({ list: [] }) })
})
afterEach(() => {
  removeFakeNative()
  vi.unstubAllGlobals()
})

describe('a stored list that could not be read', () => {
  it.each([
    ['videos', VideoTab, 'GetVideoMaterials', 'video', '加载视频素材失败：EIO'],
    ['local images', ImageTab, 'GetImageMaterials', 'image', '加载本地图片素材失败：EIO'],
    ['platform accounts', PlatformAccountsPage, 'ListPlatformAccounts', 'accounts', '加载账号失败：EIO'],
  ] as [string, Component, string, string, string][])('%s: says so instead of "none yet"', async (_what, screen, op, mark, text) => {
    installFakeNative({ [op]: JSON.stringify({ success: false, error: 'EIO', data: [] }), ListSupportedPlatforms: JSON.stringify({ success: true, data: [] }) })
    const quiet = { alert: async () => true, confirm: async () => false, success: () => {}, error: () => {}, warn: () => {}, info: () => {} }
    const w = mount(screen, { attachTo: document.body, global: { provide: { 'app-dialog': quiet, 'app-toast': quiet } } })
    await vi.waitFor(() => expect(w.find(`[data-${mark}-error]`).text()).toBe(text))
    expect(w.find(`[data-${mark}-empty]`).exists()).toBe(false)
    w.unmount()
  })
})
