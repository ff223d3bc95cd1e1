// The report: the summary written to --out and the figures printed at the end.

export function summarise(R) {
  const group = (list, key) => {
    const out = {}
    for (const x of list) {
      const k = key(x)
      out[k] = (out[k] ?? 0) + 1
    }
    return out
  }
  const served = Object.entries(R.operations).filter(([, s]) => s.kinds).length
  return {
    totals: {
      calls: R.calls.total,
      callsByKind: R.calls,
      operationsFound: Object.keys(R.operations).length + R.skipped.length,
      operationsCalled: served,
      skipped: R.skipped.length,
      notServed: R.notServed.length,
      hung: R.hung.length,
      harnessEnds: R.harnessEnds.length,
      sanitizerReports: R.sanitizerReports.length,
      escapes: R.escapes.length,
      loopbackConnections: R.loopback.connections,
      loopbackRequests: R.loopback.requests.length,
      leakedMarkers: R.leakedMarkers.length,
      sandboxRepairs: R.sandboxRepairs.length,
      abandoned: R.abandoned.length,
    },
    hungByOp: group(R.hung, (h) => h.op),
    harnessEndsByOp: group(R.harnessEnds, (e) => e.call?.op ?? '?'),
    escapesByOp: group(R.escapes, (e) => e.call?.op ?? '?'),
    loopbackRequestsByOp: group(R.loopback.requests, (h) => h.call?.op ?? '(no call)'),
    leakedMarkersByOp: group(R.leakedMarkers, (l) => l.call?.op ?? '?'),
    ...R,
    loopback: { connections: R.loopback.connections, requests: R.loopback.requests.slice(0, 2000) },
  }
}

export function printSummary(S) {
  const t = S.totals
  const lines = []
  const kv = (o) => Object.entries(o).map(([k, v]) => `${k} ${v}`).join(', ') || 'none'
  lines.push('', '== hostile-input run ==')
  lines.push(`harness ${S.harness} (build ${S.harnessBuilds.join(', ')})`)
  lines.push(`duration ${S.durationSec} s${S.stoppedEarly ? ' (stopped early)' : ''}`)
  lines.push(`calls ${t.calls} (hostile ${t.callsByKind.hostile}, probes ${t.callsByKind.probe}, cancels ${t.callsByKind.cancel}, setup ${t.callsByKind.setup})`)
  lines.push(`operations ${t.operationsFound} found, ${t.operationsCalled} called, ${t.skipped} skipped, ${t.notServed} not served`)
  lines.push(`skipped: ${S.skipped.map((s) => `${s.op} (${s.why})`).join('; ')}; window commands ${S.skippedWindowCommands.join(', ')}`)
  if (S.notServed.length) lines.push(`not served by this build: ${S.notServed.join(', ')}`)
  lines.push(`hung ${t.hung}: ${kv(S.hungByOp)}`)
  lines.push(`harness ends ${t.harnessEnds}: ${kv(S.harnessEndsByOp)}`)
  for (const e of S.harnessEnds) lines.push(`  #${e.call?.seq} ${e.call?.op}(${(e.call?.args ?? []).join(' | ')}) ${e.when}: ${(e.report ?? 'no sanitizer report').split('\n').slice(0, 3).join(' / ').slice(0, 300)}`)
  lines.push(`sanitizer reports without an end ${t.sanitizerReports}`)
  lines.push(`escapes ${t.escapes}: ${kv(S.escapesByOp)}`)
  for (const e of S.escapes) lines.push(`  #${e.call?.seq} ${e.call?.op}(${(e.call?.args ?? []).join(' | ')})${e.note ? ` [${e.note}]` : ''}: ${e.changes.map((c) => `${c.area}:${c.path} ${c.what}`).join(', ').slice(0, 300)}`)
  lines.push(`loopback connections ${t.loopbackConnections}, requests ${t.loopbackRequests}: ${kv(S.loopbackRequestsByOp)}`)
  lines.push(`leaked markers ${t.leakedMarkers}: ${kv(S.leakedMarkersByOp)}`)
  for (const l of S.leakedMarkers.slice(0, 40)) lines.push(`  #${l.call?.seq} ${l.call?.op}(${(l.call?.args ?? []).join(' | ')}): ${l.marker} ${l.encoding} in ${l.where}`)
  lines.push(`sandbox repairs ${t.sandboxRepairs}, abandoned operations ${t.abandoned}${S.abandoned.length ? `: ${S.abandoned.map((a) => a.op).join(', ')}` : ''}`)
  lines.push(`leak reports at the harness's stop ${S.leakReportsAtStop.length}`)
  if (S.setupErrors.length) lines.push(`setup errors: ${S.setupErrors.slice(0, 10).join('; ')}`)
  console.log(lines.join('\n'))
}
