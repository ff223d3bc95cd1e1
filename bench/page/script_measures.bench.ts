// The script screen measures a streaming edit script after every delta: its narration length and
// how far it has got through the copy. A 40 KB script in 4,000 deltas, measured per delta by the
// stream meter, against one measure of the final text (the baseline) and against measuring the
// whole text again per delta.
import { bench, describe } from 'vitest'
import {
  matchProgressInText,
  ScriptStreamMeter,
  scriptNarrationLength,
  scriptNarrationText,
} from '../../frontend/src/writing/ai/scriptMeasures'

const DELTAS = 4000

function makeScript(): { script: string; copy: string } {
  const items: { clip_id: string; shot_id: string; text: string; start: string; end: string }[] = []
  let n = 0
  while (new TextEncoder().encode(JSON.stringify(items)).length < 40 * 1024) {
    items.push({ clip_id: `c${n}`, shot_id: `S${n}`, text: `第${n}个镜头，雨夜里他推开门，"灯"亮了${n % 7}次。`, start: '00:00:01.000', end: '00:00:03.500' })
    n++
  }
  const script = JSON.stringify(items)
  return { script, copy: scriptNarrationText(script) }
}

const { script, copy } = makeScript()
const deltas: string[] = []
for (let i = 0; i < DELTAS; i++) deltas.push(script.slice(Math.floor((i * script.length) / DELTAS), Math.floor(((i + 1) * script.length) / DELTAS)))

function perDelta(): number {
  const m = new ScriptStreamMeter(copy)
  let last = 0
  for (const d of deltas) {
    m.push(d)
    last = m.length + m.progress
  }
  return last
}

function rescanPerDelta(): number {
  let text = ''
  let last = 0
  for (const d of deltas) {
    text += d
    last = scriptNarrationLength(text) + matchProgressInText(copy, scriptNarrationText(text))
  }
  return last
}

function once(): number {
  return scriptNarrationLength(script) + matchProgressInText(copy, scriptNarrationText(script))
}

if (perDelta() !== once()) throw new Error('the stream meter differs from the whole-text measures')

describe(`script of ${Math.round(new TextEncoder().encode(script).length / 1024)} KB in ${deltas.length} deltas`, () => {
  bench('baseline: one measure of the final text', () => {
    once()
  })
  bench('measures per delta, stream meter', () => {
    perDelta()
  })
  bench('measures per delta, whole text again', () => {
    rescanPerDelta()
  }, { iterations: 3, time: 0 })
})
