import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, expect, it, vi } from 'vitest'
import { envelope, installFakeFetch, signInForTests } from '../../testing/fakeBackend'
import { flush, installFakeNative, removeFakeNative } from '../../testing/fakeNative'
import ShotPickerModal from './ShotPickerModal.vue'

const shots = [
  { shot_id: 'S10', scene_index: 1, start_time: '00:00:10', end_time: '00:00:12', visual_description: 'A1B2 回头' },
  { shot_id: 'S2', scene_index: 1, start_time: '00:00:02', end_time: '00:00:04' },
  { shot_id: 'S5', scene_index: 2 },
]

beforeEach(() => {
  signInForTests()
  installFakeNative({ GetRoles: JSON.stringify({ success: true, roles: [{ roleCode: 'A1B2', name: '李雷' }] }) })
  Element.prototype.scrollIntoView = vi.fn()
})
afterEach(() => {
  vi.unstubAllGlobals()
  removeFakeNative()
})

const rows = (w: ReturnType<typeof mount>) => w.findAll('[data-shot-row]').map((r) => r.attributes('data-shot-id'))

it('lists shots in id-number order and makes a late preselection once the shots arrive', async () => {
  const w = mount(ShotPickerModal, { props: { visible: true, mode: 'replace', multi: true, shots: [], loading: true, selectedShotIds: ['S5', 'S9', 'S2'], projectDir: '/p' } })
  await flush()
  expect(w.text()).toContain('加载中…')
  await w.setProps({ shots, loading: false })
  await flush()
  expect(rows(w)).toEqual(['S2', 'S10', 'S5'])
  expect(w.find('[data-picked-summary]').text()).toBe('已选择 2 个分镜：S5、S2')
  expect(w.text()).toContain('(李雷) 回头')
  expect(w.find('[data-picker-confirm]').text()).toBe('确认（2）')
  await w.find('[data-shot-id="S2"]').trigger('click')
  await w.find('[data-picker-confirm]').trigger('click')
  expect(w.emitted('confirm')?.[0]?.[0]).toEqual([shots[2]])
})

it('adds the matched shot to the picked list once, however often it is matched', async () => {
  const f = installFakeFetch({ 'POST /desktop/video/analysis/autoMatchShot': () => envelope({ shot_id: 'S10', reason: '最贴合' }) })
  const w = mount(ShotPickerModal, { props: { visible: true, mode: 'replace', multi: true, shots, currentShotText: ' 他回头了 ', projectCode: 'P1', projectDir: '/p' } })
  await flush()
  await w.find('[data-auto-match]').trigger('click')
  await flush()
  await w.find('[data-auto-match]').trigger('click')
  await flush()
  expect(w.find('[data-picked-summary]').text()).toBe('已选择 1 个分镜：S10')
  expect(w.find('[data-picker-message]').text()).toBe('已匹配「S10」：最贴合')
  const body = f.to('/desktop/video/analysis/autoMatchShot')[0].body as { copy_text: string; shots: { visual_description: string }[] }
  expect(body.copy_text).toBe('他回头了')
  expect(body.shots[0].visual_description).toBe('(李雷) 回头')
  f.set('POST /desktop/video/analysis/autoMatchShot', () => envelope({ shot_id: 'S404' }))
  await w.find('[data-auto-match]').trigger('click')
  await flush()
  expect(w.find('[data-picker-message]').text()).toBe('LLM 返回的分镜不在候选项中')
})

it('single insert answers the focused shot', async () => {
  const w = mount(ShotPickerModal, { props: { visible: true, shots } })
  await flush()
  expect(w.find('[data-picker-confirm]').attributes('disabled')).toBeDefined()
  await w.find('[data-shot-id="S10"]').trigger('click')
  expect(w.find('[data-picked-summary]').text()).toBe('已选择：S10（00:00:10 ~ 00:00:12）')
  await w.find('[data-picker-confirm]').trigger('click')
  expect(w.find('[data-picker-confirm]').text()).toBe('确认插入')
  expect(w.emitted('confirm')?.[0]?.[0]).toEqual(shots[0])
})
