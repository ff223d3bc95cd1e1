import { describe, expect, it } from 'vitest'
import { ref } from 'vue'
import { useControlChange } from './pipelineProject'

describe('a control that changes in place', () => {
  it('drops a click within 500 ms of the change and takes one before any change or after', () => {
    let now = 1000
    const shown = ref('stop')
    const row = useControlChange(shown, () => now)
    const clicks: string[] = []
    const click = row.guard((what: string) => clicks.push(what))
    click('first')
    shown.value = 'rerun'
    now += 499
    click('just after the change')
    now += 1
    click('after')
    expect(clicks).toEqual(['first', 'after'])
  })

  it('takes a click just after a change made while the screen settles', () => {
    let now = 1000
    let settling = true
    const shown = ref('start')
    const row = useControlChange(shown, () => now, () => settling)
    shown.value = 'rerun'
    settling = false
    now += 10
    expect(row.tooSoon()).toBe(false)
  })
})
