// The field anchors beside the details form: a click scrolls to its field, and the scroll marks the
// field at the top.
import { onBeforeUnmount, ref, type Ref } from 'vue'
import { FIELD_ANCHORS, activeAnchorIndex } from '../projectDetails'

// `formArea` is the scrolling element that holds the fields.
export function useFieldAnchors(formArea: Ref<HTMLElement | null>) {
  const activeAnchor = ref<string>(FIELD_ANCHORS[0].id)

  function fieldTop(id: string): number | null {
    const area = formArea.value
    const el = area?.querySelector<HTMLElement>(`#${id}`)
    if (!area || !el) return null
    return el.getBoundingClientRect().top - area.getBoundingClientRect().top
  }

  function scrollToField(id: string): void {
    const area = formArea.value
    const top = fieldTop(id)
    if (!area || top === null) return
    area.scrollTo({ top: area.scrollTop + top - 12, behavior: 'smooth' })
    activeAnchor.value = id
  }

  let scrollTimer: ReturnType<typeof setTimeout> | null = null
  function onFormScroll(): void {
    if (scrollTimer) clearTimeout(scrollTimer)
    scrollTimer = setTimeout(() => {
      scrollTimer = null
      const tops = FIELD_ANCHORS.map((a) => fieldTop(a.id) ?? Infinity)
      activeAnchor.value = FIELD_ANCHORS[activeAnchorIndex(tops)].id
    }, 80)
  }

  onBeforeUnmount(() => {
    if (scrollTimer) clearTimeout(scrollTimer)
  })

  return { activeAnchor, scrollToField, onFormScroll }
}
