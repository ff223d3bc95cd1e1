// A damaged settings file in Chromium against the real native core: the page's write keeps it
// aside, a new one begins, and the page's dialog names both files.
import assert from 'node:assert/strict'
import { readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { eventually, showTheme, startWorld } from './support.mjs'

let world

before(async () => {
  world = await startWorld()
})

after(async () => {
  await world?.stop()
})

const USER = { id: 5, username: 'e2e-notice', nickname: '提示用户', points: 10 }
const DAMAGED = '{"currentPage": "home", "theme": "dark"'

test('a damaged settings file set aside by the theme switch is told once, with both paths, and the copy keeps its text', async () => {
  await world.prepare({ user: USER })
  const dir = join(world.harness.appDir, 'config', 'Quimbrel')
  const file = join(dir, 'settings.json')
  writeFileSync(file, DAMAGED)
  const { page, errors } = await world.open({ signedIn: true })
  await showTheme(page, 'light')
  await page.waitForSelector('.app-dialog-card .app-dialog-title')
  const kept = readdirSync(dir).filter((n) => n.startsWith('settings.json.damaged-'))
  assert.equal(kept.length, 1, kept.join(', '))
  const keptAs = join(dir, kept[0])
  assert.equal(readFileSync(keptAs, 'utf8'), DAMAGED)
  assert.equal(await page.textContent('.app-dialog-title'), '数据文件已另存')
  assert.equal(await page.textContent('.app-dialog-message'), `「${file}」已损坏，无法读取。原文件已另存为「${keptAs}」，已新建一份。`)
  // the new file holds what the switch wrote
  await eventually(() => JSON.parse(readFileSync(file, 'utf8')).theme === 'light', 'the new settings file')
  await page.click('.app-dialog-btn.confirm')
  await page.waitForSelector('.app-dialog-card', { state: 'detached' })
  assert.deepEqual(errors, [])
  await page.close()
})
