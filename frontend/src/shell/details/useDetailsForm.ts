// The details form's state: the project it shows, its load, its checks and its save, the marks of
// pictures that failed to load, and the one status line under the form.
import { computed, onBeforeUnmount, reactive, ref, toRaw, watch } from 'vue'
import { projectService } from '../../services/backendApi'
import { errorText } from '../answers'
import {
  charCount,
  emptyForm,
  formFromProject,
  keepEdited,
  hasErrors,
  noErrors,
  resetFilmFacts,
  saveBody,
  validateForm,
  type DetailsForm,
  type FieldErrors,
  type PosterEntry,
} from '../projectDetails'
import { usePictureMarks } from './pictureMarks'

export type StatusTone = 'success' | 'error' | 'info'
export type SetStatus = (text: string, tone: StatusTone, ms?: number) => void

function useStatusLine() {
  const status = ref<{ text: string; tone: StatusTone }>({ text: '', tone: 'info' })
  let timer: ReturnType<typeof setTimeout> | null = null
  const setStatus: SetStatus = (text, tone, ms) => {
    if (timer) clearTimeout(timer)
    timer = null
    status.value = { text, tone }
    if (ms) {
      timer = setTimeout(() => {
        timer = null
        status.value = { text: '', tone: 'info' }
      }, ms)
    }
  }
  onBeforeUnmount(() => {
    if (timer) clearTimeout(timer)
  })
  return { status, setStatus }
}

// `onSaved` hears the project name every successful save sent, so the shell can show it.
export function useDetailsForm(projectId: () => unknown, onSaved: (projectName: string) => void = () => {}) {
  const form = reactive<DetailsForm>(emptyForm())
  const posters = ref<PosterEntry[]>([])
  const fileInfo = ref<unknown>(null)
  const errors = reactive<FieldErrors>(noErrors())
  const saving = ref(false)
  const loading = ref(false) // a load of the stored record is on its way
  const marks = usePictureMarks()
  const { status, setStatus } = useStatusLine()

  const hasProject = () => {
    const id = projectId()
    return id !== null && id !== undefined && id !== ''
  }

  let loadSeq = 0
  async function loadProject(): Promise<void> {
    const mine = ++loadSeq
    // The form shows the stored record afresh (its tab chosen again, say): a notice about what was
    // done before no longer speaks of it.
    setStatus('', 'info')
    if (!hasProject()) {
      loading.value = false
      Object.assign(form, resetFilmFacts(toRaw(form)))
      return
    }
    loading.value = true
    // what the user types while the record is on its way is not overwritten by it
    const before = JSON.parse(JSON.stringify(toRaw(form))) as DetailsForm
    const postersBefore = JSON.stringify(posters.value)
    try {
      const r = await projectService.sharedDetail(projectId())
      if (mine !== loadSeq || !r.success || !r.project || typeof r.project !== 'object') return
      const loaded = formFromProject(r.project)
      Object.assign(form, keepEdited(before, toRaw(form), loaded.form))
      if (loaded.posters && JSON.stringify(posters.value) === postersBefore) posters.value = loaded.posters
      fileInfo.value = loaded.fileInfo
      marks.clear()
    } catch {
      // the form stays as it was
    } finally {
      if (mine === loadSeq) loading.value = false
    }
  }

  watch(projectId, () => void loadProject())

  async function validateAndSave(): Promise<boolean> {
    Object.assign(errors, noErrors())
    const e = validateForm(form)
    Object.assign(errors, e)
    if (hasErrors(e)) return false
    if (!hasProject()) return false
    saving.value = true
    try {
      const name = form.projectName
      const r = await projectService.update(projectId(), saveBody(toRaw(form), toRaw(posters.value), fileInfo.value))
      if (r.success) {
        setStatus('✓ 保存成功', 'success')
        onSaved(name)
        return true
      }
      setStatus('保存失败：' + (r.message || '未知错误'), 'error')
      return false
    } catch (err) {
      setStatus('保存失败：' + (errorText(err) || '未知错误'), 'error')
      return false
    } finally {
      saving.value = false
    }
  }

  const synopsisCount = computed(() => charCount(form.synopsis))

  onBeforeUnmount(() => {
    loadSeq++
  })

  return { form, posters, errors, saving, loading, status, setStatus, marks, synopsisCount, loadProject, validateAndSave }
}

export type DetailsFormState = ReturnType<typeof useDetailsForm>
