// Run by ctest after the browser suite: fails, naming them, when processes the suite started are
// still alive, and then ends them. A process is the suite's when its environment carries the
// suite's mark (QUIMBREL_E2E_MARK=<mark>, which every child inherits) or its command line names
// one of the suite's temporary folders (Chromium's helpers write their title over their
// environment). Tests of other labels, running at the same time, carry neither.
// Usage: node processes_left.mjs <mark> [graceMs]: processes still ending get graceMs to go.
import { readdirSync, readFileSync } from 'node:fs'

const mark = process.argv[2]
const graceMs = Number(process.argv[3] ?? 5000)
if (!/^[0-9a-f]{8,}$/.test(mark ?? '')) {
  console.error('usage: node processes_left.mjs <mark> [graceMs]')
  process.exit(2)
}

function read(file) {
  try {
    return readFileSync(file, 'latin1')
  } catch {
    return null // gone meanwhile, or not ours to read
  }
}

function leftovers() {
  const found = []
  for (const name of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name) || Number(name) === process.pid) continue
    const stat = read(`/proc/${name}/stat`)
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses
    const fields = stat?.slice(stat.lastIndexOf(')') + 2).split(' ')
    if (!fields || fields[0] === 'Z' || fields[0] === 'X') continue
    const environ = read(`/proc/${name}/environ`) ?? ''
    const cmdline = read(`/proc/${name}/cmdline`) ?? ''
    if (environ.split('\0').includes(`QUIMBREL_E2E_MARK=${mark}`) || cmdline.includes(`-${mark}-`)) {
      found.push({ pid: Number(name), ppid: Number(fields[1]), cmdline: Buffer.from(cmdline, 'latin1').toString('utf8').split('\0').join(' ').trim() })
    }
  }
  return found
}

let left = leftovers()
const end = Date.now() + graceMs
while (left.length > 0 && Date.now() < end) {
  await new Promise((r) => setTimeout(r, 100))
  left = leftovers()
}
if (left.length === 0) {
  console.log('no process of the browser suite is left')
  process.exit(0)
}
console.error(`${left.length} process(es) of the browser suite still alive:`)
for (const p of left) console.error(`  pid ${p.pid} (parent ${p.ppid}): ${p.cmdline}`)
for (const p of left) {
  try {
    process.kill(p.pid, 'SIGKILL')
  } catch {
    // ended meanwhile
  }
}
process.exit(1)
