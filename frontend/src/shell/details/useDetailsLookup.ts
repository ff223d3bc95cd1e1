// The film lookup of the details form: the search by film title, the candidate pick, the detail
// written into the form (with the cast's role names translated after) and the dialog's state.
import { computed, onBeforeUnmount, reactive, ref } from 'vue'
import { projectService } from '../../services/backendApi'
import { errorText } from '../answers'
import { applyDetailToForm, castNeedsTranslation, lookupTexts, translationTitle, withTranslatedRoles, type Candidate } from '../filmLookup'
import type { DetailsFormState } from './useDetailsForm'

export function useDetailsLookup(details: Pick<DetailsFormState, 'form' | 'posters' | 'errors' | 'setStatus'>) {
  const { form, posters, errors, setStatus } = details
  const lookupRunning = ref(false)
  const pickingId = ref<unknown>(0)
  const dialog = reactive({
    open: false,
    mode: 'text' as 'candidates' | 'text',
    candidates: [] as Candidate[],
    content: '',
    detail: null as unknown,
    source: '',
  })
  let dialogSeq = 0
  let pickSeq = 0
  const titleBlank = computed(() => form.movieTitle.trim() === '')

  function openDialog(mode: 'candidates' | 'text', content: string, candidates: Candidate[], detail: unknown, source: string): void {
    dialogSeq++
    Object.assign(dialog, { open: true, mode, content, candidates, detail, source })
  }

  function closeDialog(): void {
    dialogSeq++
    pickSeq++
    Object.assign(dialog, { open: false, mode: 'text', candidates: [], content: '', detail: null, source: '' })
    pickingId.value = 0
  }

  async function translateCast(detail: unknown): Promise<void> {
    if (!castNeedsTranslation(form.castList)) return
    const sent = form.castList.map((c) => ({ name: c.name, character: c.character, profile_path: c.profile_path, still_path: c.still_path }))
    try {
      const r = await projectService.translateCast(sent, translationTitle(detail, form.movieTitle))
      if (!r.success) {
        console.warn('translateCast failed:', r.message)
        return
      }
      const next = withTranslatedRoles(form.castList, sent.length, r.castList)
      if (!next) return
      next.forEach((c, i) => {
        const row = form.castList[i]
        if (row && row.character !== c.character) row.character = c.character
      })
    } catch (e) {
      console.warn('translateCast failed:', e)
    }
  }

  function applyTmdbDetailToForm(detail: unknown, options: { keepExisting?: boolean } = {}): number | false {
    const r = applyDetailToForm(form, detail, options?.keepExisting !== false)
    if (!r) return false
    if (r.posters) posters.value = r.posters
    void translateCast(detail)
    return r.changed
  }

  async function runLookup(): Promise<void> {
    if (lookupRunning.value) return
    const title = form.movieTitle.trim()
    if (!title) {
      errors.movieTitle = '请先填写电影原片名称，再使用 AI 识别'
      return
    }
    errors.movieTitle = ''
    lookupRunning.value = true
    try {
      const r = await projectService.searchMovieDetail(title)
      if (!r.success) {
        setStatus('AI识别失败：' + (r.message || '未知错误'), 'error', 4000)
        return
      }
      const t = lookupTexts(r)
      if (r.selectionRequired) {
        openDialog('candidates', t.content, r.candidates, null, t.source)
      } else {
        openDialog('text', t.content, [], r.detail ?? null, t.source)
        if (r.detail) applyTmdbDetailToForm(r.detail, { keepExisting: true })
      }
    } catch (e) {
      setStatus('AI识别异常：' + errorText(e), 'error', 4000)
    } finally {
      lookupRunning.value = false
    }
  }

  async function pickCandidate(c: Candidate): Promise<void> {
    if (pickingId.value !== 0 && pickingId.value !== null) return
    const mine = dialogSeq
    const pick = ++pickSeq
    pickingId.value = c.tmdb_id ?? 0
    try {
      const r = await projectService.getMovieDetail(form.movieTitle.trim(), c.tmdb_id)
      if (mine !== dialogSeq) return // the dialog was closed meanwhile
      if (!r.success) {
        setStatus('获取详情失败：' + (r.message || '未知错误'), 'error', 4000)
        return
      }
      const t = lookupTexts(r)
      openDialog('text', t.content, [], r.detail ?? null, t.source || 'tmdb')
      if (r.detail) applyTmdbDetailToForm(r.detail, { keepExisting: true })
    } catch (e) {
      if (mine === dialogSeq) setStatus('获取详情异常：' + errorText(e), 'error', 4000)
    } finally {
      // a pick that opened the text mode ends too; one forgotten by a close leaves a newer pick alone
      if (pick === pickSeq) pickingId.value = 0
    }
  }

  function applyAll(): void {
    if (!dialog.detail) {
      setStatus('当前结果无可应用的结构化资料', 'info', 3000)
      return
    }
    const n = applyTmdbDetailToForm(dialog.detail, { keepExisting: false })
    setStatus('✓ 已将 ' + (n === false ? 0 : n) + ' 项资料写入表单', 'success', 3000)
    closeDialog()
  }

  onBeforeUnmount(() => {
    dialogSeq++
  })

  return { lookupRunning, pickingId, dialog, titleBlank, runLookup, pickCandidate, applyAll, closeDialog, applyTmdbDetailToForm }
}
