// What the picture viewer of the details form shows: the cover, one cast row's picture, or the
// stills to step through.
import { computed, ref, watch } from 'vue'
import { castPhoto, type DetailsForm } from '../projectDetails'

export type ViewerState = { kind: 'cover' } | { kind: 'cast'; index: number } | { kind: 'stills'; index: number }

type Pictures = Pick<DetailsForm, 'coverImage' | 'castList' | 'stills'>

// A cast row shows its still, else its profile picture in the larger size.
export function viewerPictures(v: ViewerState | null, form: Pictures): string[] {
  if (!v) return []
  if (v.kind === 'cover') return form.coverImage ? [form.coverImage] : []
  if (v.kind === 'cast') {
    const c = form.castList[v.index]
    if (!c) return []
    const url = c.still_path || castPhoto(c, 'w300')
    return url ? [url] : []
  }
  return form.stills
}

export function viewerIndex(v: ViewerState | null, stillCount: number): number {
  return v?.kind === 'stills' ? Math.min(v.index, Math.max(0, stillCount - 1)) : 0
}

// The stills viewer moved by `delta`, wrapping at both ends; any other view stays.
export function steppedViewer(v: ViewerState | null, delta: number, stillCount: number): ViewerState | null {
  if (v?.kind !== 'stills' || stillCount === 0) return v
  return { kind: 'stills', index: (v.index + delta + stillCount) % stillCount }
}

export function useDetailsViewer(form: DetailsForm) {
  const viewer = ref<ViewerState | null>(null)
  const pictures = computed(() => viewerPictures(viewer.value, form))
  const index = computed(() => viewerIndex(viewer.value, form.stills.length))
  const cast = computed(() => (viewer.value?.kind === 'cast' ? form.castList[viewer.value.index] : undefined))
  function open(v: ViewerState): void {
    viewer.value = v
  }
  function close(): void {
    viewer.value = null
  }
  function step(delta: number): void {
    viewer.value = steppedViewer(viewer.value, delta, form.stills.length)
  }
  // a view whose pictures went away closes
  watch(pictures, (list) => {
    if (viewer.value && list.length === 0) viewer.value = null
  })
  return { viewer, pictures, index, cast, open, close, step }
}
