import { describe, expect, it } from 'vitest'
import { nextTick, ref } from 'vue'
import { useStagePicture } from './stagePicture'

// Loads that the test finishes by hand, in any order.
function manualLoads() {
  const pending = new Map<string, (failed: boolean) => void>()
  const load = (src: string) => new Promise<boolean>((resolve) => pending.set(src, resolve))
  const finish = async (src: string, failed = false) => {
    pending.get(src)!(failed)
    await nextTick()
  }
  return { load, finish }
}

const view = (p: ReturnType<typeof useStagePicture>) => ({ shown: p.shown.value, failed: p.failed.value, spinning: p.spinning.value })

describe('the stage picture', () => {
  it('a project without pictures shows the empty picture at once and never spins', () => {
    const p = useStagePicture(ref(true), manualLoads().load)
    p.request('')
    expect(view(p)).toEqual({ shown: '', failed: false, spinning: false })
  })

  it('spins only while a picture is on its way with nothing on show', async () => {
    const { load, finish } = manualLoads()
    const p = useStagePicture(ref(true), load)
    p.request('a.png')
    expect(view(p)).toEqual({ shown: '', failed: false, spinning: true })
    await finish('a.png')
    expect(view(p)).toEqual({ shown: 'a.png', failed: false, spinning: false })
    // the next picture of a slideshow loads behind the one on show
    p.request('b.png')
    expect(view(p)).toEqual({ shown: 'a.png', failed: false, spinning: false })
    await finish('b.png', true)
    expect(view(p)).toEqual({ shown: 'b.png', failed: true, spinning: false })
  })

  it('a newer request voids an older one, the empty one too', async () => {
    const { load, finish } = manualLoads()
    const p = useStagePicture(ref(true), load)
    p.request('old.png')
    p.request('new.png')
    await finish('old.png')
    expect(view(p)).toEqual({ shown: '', failed: false, spinning: true })
    await finish('new.png')
    expect(p.shown.value).toBe('new.png')
    p.request('late.png')
    p.request('')
    await finish('late.png')
    expect(view(p)).toEqual({ shown: '', failed: false, spinning: false })
  })

  it('without a project nothing spins; after disposal nothing arrives', async () => {
    const { load, finish } = manualLoads()
    const p = useStagePicture(ref(false), load)
    p.request('cover.png')
    expect(p.spinning.value).toBe(false)
    p.dispose()
    await finish('cover.png')
    expect(p.shown.value).toBe('')
  })
})
