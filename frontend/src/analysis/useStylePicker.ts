// The style step's picker: the back end's narration styles and the project's choice of one. The
// styles are made on the 风格 page, so the list is read again whenever the picker is shown or
// opened; the first read goes out with the project's opening, beside the rest of its loading.
import { computed, ref } from 'vue'
import { styleItemOf, type StyleItem } from './oneClickInputs'

export interface StylePickerHost {
  // the back end's style list
  read(): Promise<unknown[]>
  // settles once the opened project's record (its stored style) has been read
  recordRead(): Promise<void>
  storedId(): number
  save(id: number): Promise<void>
  // moves on with each project switch: a list read for an older project is dropped
  generation(): number
  stepDone(done: boolean): void
}

export function useStylePicker(host: StylePickerHost) {
  const styles = ref<StyleItem[]>([])
  const styleId = ref(0)
  const styleName = computed(() => styles.value.find((s) => s.id === styleId.value)?.name ?? '')
  let reading: { g: number; done: Promise<void> } | null = null

  async function readOnce(): Promise<void> {
    const g = host.generation()
    const [list] = await Promise.all([
      host.read().then(
        (l) => l.filter((s): s is Record<string, unknown> => !!s && typeof s === 'object').map(styleItemOf),
        () => null,
      ),
      host.recordRead(),
    ])
    if (g !== host.generation() || list === null) return
    styles.value = list
    const known = (id: number) => id > 0 && list.some((s) => s.id === id)
    // the choice made here since the record was read, else the stored one, else the default
    let pick: StyleItem | undefined
    if (!known(styleId.value)) {
      if (known(host.storedId())) styleId.value = host.storedId()
      else {
        pick = list.find((s) => s.isDefault) ?? list[0]
        styleId.value = pick ? pick.id : 0
      }
    }
    host.stepDone(styleId.value > 0)
    if (pick) await host.save(pick.id)
  }

  // Reads the list now; a read under way for the same project is the one answered.
  function sync(): Promise<void> {
    const g = host.generation()
    if (reading?.g === g) return reading.done
    const r = { g, done: readOnce() }
    reading = r
    r.done.finally(() => reading === r && (reading = null)).catch(() => undefined)
    return r.done
  }

  function choose(id: number): void {
    styleId.value = id
    host.stepDone(id > 0)
  }

  // Another project: nothing of the last one's choice is kept.
  function reset(): void {
    styles.value = []
    styleId.value = 0
  }

  return { styles, styleId, styleName, sync, choose, reset }
}

export type StylePicker = ReturnType<typeof useStylePicker>
