// The recognition's progress reads the "end_time" values out of each piece's streamed analysis
// after every delta. 3,000 deltas into a buffer that already holds 20,000 characters must cost
// about what 3,000 into an empty one do (at most 1.5x): each delta is read once, never the buffer.
import { bench, describe } from 'vitest'
import { EndTimeScanner } from '../../frontend/src/analysis/endTimes'

const DELTAS = 3000

function analysisText(): string {
  let s = '{"scenes":['
  for (let i = 0; s.length < 90000; i++) {
    const t = (n: number) => `00:${String(Math.floor(n / 60) % 60).padStart(2, '0')}:${String(n % 60).padStart(2, '0')}.000`
    s += `{"start_time":"${t(i * 5)}","end_time":"${t(i * 5 + 5)}","visual_description":"雨夜里他推开门，灯光落在旧照片上。","subtitles":[]},`
  }
  return s + ']}'
}

const text = analysisText()
const deltas: string[] = []
for (let i = 0; i < DELTAS; i++) deltas.push(text.slice(Math.floor((i * text.length) / DELTAS), Math.floor(((i + 1) * text.length) / DELTAS)))
const prefill = text.slice(0, 20000)

function run(prefilled: boolean): number {
  const s = new EndTimeScanner()
  if (prefilled) s.push(prefill)
  for (const d of deltas) s.push(d)
  return s.largest
}

if (!(run(false) > 0) || run(true) !== run(false)) throw new Error('scanner results differ')

describe(`${DELTAS} deltas of ${text.length} characters`, () => {
  bench('into an empty buffer', () => {
    run(false)
  })
  bench('into a 20,000-character buffer', () => {
    run(true)
  })
})
