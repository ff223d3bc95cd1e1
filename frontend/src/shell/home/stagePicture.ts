// The home stage's picture on show: a picture appears only once it has loaded (or failed) in the
// background, a newer request voids an older one, and the empty picture is shown at once.
import { computed, ref, type Ref } from 'vue'

// Loads `src` in the background; resolves true when it failed.
export type PictureLoader = (src: string) => Promise<boolean>

export function loadInBackground(src: string): Promise<boolean> {
  return new Promise((resolve) => {
    const img = new Image()
    img.onload = () => resolve(false)
    img.onerror = () => resolve(true)
    img.src = src
  })
}

export function useStagePicture(hasProject: Ref<boolean>, load: PictureLoader = loadInBackground) {
  const shown = ref('')
  const failed = ref(false)
  // a picture is on its way; the empty picture never is
  const loading = ref(false)
  let seq = 0

  function request(src: string): void {
    const mine = ++seq
    if (!src) {
      shown.value = ''
      failed.value = false
      loading.value = false
      return
    }
    loading.value = true
    void load(src).then((didFail) => {
      if (mine !== seq) return // a newer picture was asked for
      shown.value = src
      failed.value = didFail
      loading.value = false
    })
  }

  // Nothing asked for so far arrives any more.
  function dispose(): void {
    seq++
  }

  // Only a picture on its way with nothing on show yet spins; a project without pictures shows
  // its plain background at once.
  const spinning = computed(() => hasProject.value && loading.value && !shown.value)

  return { shown, failed, loading, spinning, request, dispose }
}
