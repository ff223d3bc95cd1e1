// The field anchors beside the details form: a click scrolls to its field, and the scroll marks the
// field at the top.
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue'
import { FIELD_ANCHORS, activeAnchorIndex } from '../projectDetails'

// `formArea` is the scrolling element that holds the fields.
export function useFieldAnchors(formArea: Ref<HTMLElement | null>) {
  const activeAnchor = ref<string>(FIELD_ANCHORS[0].id)

  // A hidden form (its workspace tab not shown) has every field at 0: nothing to measure then.
  const shown = (area: HTMLElement) => area.getClientRects().length > 0 && area.clientHeight > 0

  function fieldTop(id: string): number | null {
    const area = formArea.value
    const el = area?.querySelector<HTMLElement>(`#${id}`)
    if (!area || !el) return null
    return el.getBoundingClientRect().top - area.getBoundingClientRect().top
  }

  function scrollToField(id: string): void {
    const area = formArea.value
    const top = fieldTop(id)
    if (!area || top === null || !shown(area)) return
    area.scrollTo({ top: area.scrollTop + top - 12, behavior: 'smooth' })
    activeAnchor.value = id
  }

  function markFieldInView(): void {
    const area = formArea.value
    if (!area || !shown(area)) return
    const tops = FIELD_ANCHORS.map((a) => fieldTop(a.id) ?? Infinity)
    const atEnd = area.scrollTop > 0 && area.scrollTop + area.clientHeight >= area.scrollHeight - 1
    activeAnchor.value = FIELD_ANCHORS[activeAnchorIndex(tops, 24, atEnd)].id
  }

  let scrollTimer: ReturnType<typeof setTimeout> | null = null
  function onFormScroll(): void {
    if (scrollTimer) clearTimeout(scrollTimer)
    scrollTimer = setTimeout(() => {
      scrollTimer = null
      markFieldInView()
    }, 80)
  }

  // Shown again (its tab chosen) or resized: what is at the top may have changed.
  let observer: ResizeObserver | null = null
  onMounted(() => {
    if (typeof ResizeObserver === 'undefined' || !formArea.value) return
    observer = new ResizeObserver(() => onFormScroll())
    observer.observe(formArea.value)
  })

  onBeforeUnmount(() => {
    if (scrollTimer) clearTimeout(scrollTimer)
    observer?.disconnect()
  })

  return { activeAnchor, scrollToField, onFormScroll }
}
