// The copy generator shows the copy while the answer streams: the member is read out of the JSON
// after every delta. A 60 KB copy arriving in 3,000 deltas, read piece by piece, against one
// reading of the final text (the baseline) and against reading the whole text again per delta.
import { bench, describe } from 'vitest'
import { extractPartialJsonString, PartialJsonString } from '../../frontend/src/writing/ai/partialJson'

const DELTAS = 3000

function copyText(): string {
  const line = '雨夜里他推开门，灯光落在旧照片上，"他"没有回头。\n'
  let s = ''
  while (new TextEncoder().encode(s).length < 60 * 1024) s += line
  return s
}

const copy = copyText()
const answer = JSON.stringify({ outline: copy, model_notes: 'done' })
const deltas: string[] = []
for (let i = 0; i < DELTAS; i++) {
  deltas.push(answer.slice(Math.floor((i * answer.length) / DELTAS), Math.floor(((i + 1) * answer.length) / DELTAS)))
}

function perDelta(): string {
  const r = new PartialJsonString('outline')
  let shown = ''
  for (const d of deltas) shown = r.push(d)
  return shown
}

function rescanPerDelta(): string {
  let text = ''
  let shown = ''
  for (const d of deltas) {
    text += d
    shown = extractPartialJsonString(text, 'outline')
  }
  return shown
}

if (perDelta() !== copy || extractPartialJsonString(answer, 'outline') !== copy) throw new Error('extraction differs')

describe(`copy of ${copy.length} characters in ${deltas.length} deltas`, () => {
  bench('baseline: one extraction of the final text', () => {
    extractPartialJsonString(answer, 'outline')
  })
  bench('extraction per delta, piece by piece', () => {
    perDelta()
  })
  bench('extraction per delta, whole text again', () => {
    rescanPerDelta()
  }, { iterations: 5, time: 0 })
})
