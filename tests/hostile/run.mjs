#!/usr/bin/env node
// Hostile-input runner: every App operation the harness serves, called many times with hostile
// arguments, in a sandbox that it watches for escapes. See README.md next to this file.
//
// The script runs twice: a first process (kept with the user's rights) opens the stderr log and
// starts itself again as the worker with that log as its stderr, so that the harness, which
// support.mjs starts with an inherited stderr, writes its sanitizer reports where they can be read.
// The worker drops root (to nobody) before it starts anything: a hostile delete then cannot reach
// system files.
//
// This file is the entry point and the first process; the worker and the rest are in the modules
// next to it (see README.md).
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { parseArgs } from 'node:util'
import { NOBODY } from './common.mjs'
import { worker } from './worker.mjs'

const SELF = fileURLToPath(import.meta.url)
// 110 operations with arguments and 32 without: about 14,000 calls in all with the probes and cancels.
const DEFAULT_CALLS_PER_OP = 120

const { values: opt } = parseArgs({
  options: {
    out: { type: 'string' },
    trace: { type: 'string' },
    'calls-per-op': { type: 'string', default: String(DEFAULT_CALLS_PER_OP) },
    only: { type: 'string' },
    'timeout-ms': { type: 'string', default: '30000' },
    seed: { type: 'string', default: '1' },
    keep: { type: 'boolean', default: false },
    'as-root': { type: 'boolean', default: false },
    'no-loopback-http': { type: 'boolean', default: false },
    help: { type: 'boolean', short: 'h', default: false },
  },
})

if (opt.help) {
  console.log(`usage: node tests/hostile/run.mjs [--out FILE] [--trace FILE] [--calls-per-op N] [--only Name,Name]
                               [--timeout-ms MS] [--seed N] [--keep] [--as-root] [--no-loopback-http]`)
  process.exit(0)
}

// ---------------------------------------------------------------------------------------------
// The first process: the stderr log, the worker, the summary file.

async function parent() {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quimbrel-hostile-'))
  const log = path.join(base, 'harness-stderr.log')
  const fd = fs.openSync(log, 'a', 0o644)
  const drop = process.getuid?.() === 0 && !opt['as-root']
  if (drop) {
    fs.chownSync(base, NOBODY, NOBODY)
    fs.chownSync(log, NOBODY, NOBODY)
  }
  const out = path.resolve(opt.out ?? path.join(os.tmpdir(), 'quimbrel-hostile-summary.json'))
  const child = spawn(process.execPath, [SELF, ...process.argv.slice(2)], {
    stdio: ['ignore', 'inherit', fd],
    cwd: base,
    env: { ...process.env, QUIMBREL_HOSTILE_WORKER: '1', QUIMBREL_HOSTILE_BASE: base, QUIMBREL_HOSTILE_LOG: log, QUIMBREL_HOSTILE_DROP: drop ? '1' : '' },
  })
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => child.kill(sig))
  const code = await new Promise((resolve) => child.once('exit', (c) => resolve(c ?? 1)))
  fs.closeSync(fd)
  const summary = path.join(base, 'summary.json')
  if (fs.existsSync(summary)) {
    fs.copyFileSync(summary, out)
    console.log(`summary written to ${out}`)
  }
  const trace = path.join(base, 'trace.jsonl')
  if (opt.trace && fs.existsSync(trace)) {
    fs.copyFileSync(trace, path.resolve(opt.trace))
    console.log(`trace written to ${path.resolve(opt.trace)}`)
  }
  if (code !== 0) {
    const lines = fs.readFileSync(log, 'utf8').split('\n')
    console.log(`worker ended with ${code}; the last lines of its stderr log:\n${lines.slice(-60).join('\n')}`)
  }
  if (opt.keep) console.log(`sandbox kept in ${base}`)
  else fs.rmSync(base, { recursive: true, force: true })
  process.exit(code)
}

if (process.env.QUIMBREL_HOSTILE_WORKER === '1') await worker(opt)
else await parent()
