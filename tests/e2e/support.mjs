// Starts quimbrel-harness and Debian's Chromium (never a downloaded browser) for the browser tests.
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { chromium } from 'playwright-core'

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

export async function startHarness() {
  const exe = process.env.QUIMBREL_HARNESS
  if (!exe) throw new Error('QUIMBREL_HARNESS must name the quimbrel-harness executable')
  const dir = mkdtempSync(join(tmpdir(), 'quimbrel-e2e-'))
  const child = spawn(exe, ['--port', '0', '--app-dir', dir, '--config-home', join(dir, 'config')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the harness did not report its address')), 30000)
    child.once('exit', (code) => reject(new Error(`the harness ended with ${code}`)))
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^QUIMBREL_HARNESS_URL=(.+)$/.exec(line)
      if (m) {
        clearTimeout(timer)
        resolve(m[1])
      }
    })
  })
  const u = new URL(url)
  return {
    url,
    origin: u.origin,
    token: u.searchParams.get('token'),
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((r) => child.once('exit', r))
        child.kill('SIGTERM')
        await ended
      }
      rmSync(dir, { recursive: true, force: true })
    },
  }
}

export async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'quimbrel-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
  })
  return {
    context,
    async stop() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}
