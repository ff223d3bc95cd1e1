import { beforeEach, describe, expect, it, vi } from 'vitest'
import { dragKindOf, installDragRegionsWith, resetDragForTesting } from './drag'

beforeEach(() => {
  document.body.innerHTML = `
    <style>
      .bar { widows: 1; --quimbrel-drag: drag; }
      .buttons { widows: 0; --quimbrel-drag: no-drag; }
      .legacy { widows: 1; }
    </style>
    <div class="bar"><span id="title">t</span><div class="buttons"><button id="btn">x</button></div></div>
    <div class="legacy"><span id="legacy">l</span></div>
    <p id="plain">p</p>`
  resetDragForTesting()
})

describe('drag regions', () => {
  it.each([
    ['title', 'drag'],
    ['btn', 'no-drag'],
    ['legacy', 'drag'],
    ['plain', null],
  ])('%s is %s', (id, kind) => {
    expect(dragKindOf(document.getElementById(id))).toBe(kind)
  })

  it('starts a move on the first movement after a press in the region', () => {
    const start = vi.fn(() => Promise.resolve())
    installDragRegionsWith(start)
    const press = (id: string) =>
      document.getElementById(id)!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }))
    const move = (buttons: number) => document.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, buttons }))

    press('btn')
    move(1)
    expect(start).not.toHaveBeenCalled()

    press('title')
    move(0) // released already: a plain click
    expect(start).not.toHaveBeenCalled()

    press('title')
    move(1)
    move(1)
    expect(start).toHaveBeenCalledOnce()
  })
})
