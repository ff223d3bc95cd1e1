import { expect, test } from 'vitest'
import { tmdbImageBase } from '../../services/config'
import { emptyForm, type CastEntry } from '../projectDetails'
import { steppedViewer, viewerIndex, viewerPictures, type ViewerState } from './detailsViewer'

const cast = (more: Partial<CastEntry>): CastEntry => ({ name: 'A', character: 'B', profile_path: '', still_path: '', ...more })
const form = {
  ...emptyForm(),
  coverImage: 'c.jpg',
  stills: ['s0.jpg', 's1.jpg', 's2.jpg'],
  castList: [cast({ still_path: 'still.jpg', profile_path: '/p.jpg' }), cast({ profile_path: '/p.jpg' }), cast({})],
}

test.each<[string, ViewerState | null, Partial<typeof form>, string[]]>([
  ['nothing open', null, {}, []],
  ['the cover', { kind: 'cover' }, {}, ['c.jpg']],
  ['no cover', { kind: 'cover' }, { coverImage: '' }, []],
  ['a cast still wins over the photo', { kind: 'cast', index: 0 }, {}, ['still.jpg']],
  ['a cast photo in the large size', { kind: 'cast', index: 1 }, {}, [`${tmdbImageBase}/t/p/w300/p.jpg`]],
  ['a cast row with no picture', { kind: 'cast', index: 2 }, {}, []],
  ['a removed cast row', { kind: 'cast', index: 3 }, {}, []],
  ['the stills', { kind: 'stills', index: 1 }, {}, ['s0.jpg', 's1.jpg', 's2.jpg']],
])('the viewer shows %s', (_, v, patch, want) => {
  expect(viewerPictures(v, { ...form, ...patch })).toEqual(want)
})

test('stepping through the stills wraps at both ends and keeps other views', () => {
  expect(steppedViewer({ kind: 'stills', index: 2 }, 1, 3)).toEqual({ kind: 'stills', index: 0 })
  expect(steppedViewer({ kind: 'stills', index: 0 }, -1, 3)).toEqual({ kind: 'stills', index: 2 })
  const cover: ViewerState = { kind: 'cover' }
  expect(steppedViewer(cover, 1, 3)).toBe(cover)
  expect(steppedViewer({ kind: 'stills', index: 0 }, 1, 0)).toEqual({ kind: 'stills', index: 0 })
})

test('the shown still stays inside a list that shrank', () => {
  expect([viewerIndex({ kind: 'stills', index: 5 }, 3), viewerIndex({ kind: 'stills', index: 1 }, 0), viewerIndex({ kind: 'cover' }, 3)]).toEqual([2, 0, 0])
})
