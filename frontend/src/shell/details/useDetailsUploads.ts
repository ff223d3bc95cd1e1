// Picture uploads of the details form: stills (several at once), the cover and one cast row's still.
// Each kind runs one at a time; the outcome goes to the status line.
import { reactive, ref } from 'vue'
import { callApp } from '../../bridge'
import { apiConfig, authService } from '../../services/backendApi'
import { errorText, parseJson } from '../answers'
import type { DetailsForm } from '../projectDetails'
import type { SetStatus } from './useDetailsForm'

// The chosen files; throws when the dialog call fails.
async function chooseImages(): Promise<string[]> {
  const r = parseJson<{ cancelled?: boolean; paths?: unknown }>(await callApp('SelectImageFiles'))
  if (!r || r.cancelled || !Array.isArray(r.paths)) return []
  return r.paths.filter((p): p is string => typeof p === 'string' && p !== '')
}

// The upload's answer; throws when the native call fails.
async function uploadImage(path: string): Promise<{ success: boolean; url: string; error: string }> {
  const token = await authService.getValidToken()
  const r = parseJson<{ success?: boolean; url?: string; error?: string }>(await callApp('UploadImage', path, token, apiConfig.baseURL))
  return { success: r?.success === true && typeof r.url === 'string' && r.url !== '', url: r?.url ?? '', error: r?.error ?? '' }
}

export function useDetailsUploads(form: DetailsForm, setStatus: SetStatus) {
  const stillsUploading = ref(false)
  async function addStills(): Promise<void> {
    if (stillsUploading.value) return
    stillsUploading.value = true
    try {
      let paths: string[]
      try {
        paths = await chooseImages()
      } catch (e) {
        setStatus('剧照上传失败：' + '调用 SelectImageFiles 失败: ' + errorText(e), 'error')
        return
      }
      if (paths.length === 0) return
      let done = 0
      let lastError = ''
      for (const p of paths) {
        try {
          const r = await uploadImage(p)
          if (r.success) {
            form.stills.push(r.url)
            done++
          } else lastError = r.error
        } catch (e) {
          lastError = '调用 UploadImage 失败: ' + errorText(e)
        }
      }
      if (done > 0) setStatus('已上传 ' + done + ' 张剧照', 'success', 3000)
      else setStatus('剧照上传失败：' + (lastError || '未知原因'), 'error')
    } finally {
      stillsUploading.value = false
    }
  }

  const coverUploading = ref(false)
  async function uploadCover(): Promise<void> {
    if (coverUploading.value) return
    coverUploading.value = true
    try {
      const paths = await chooseImages()
      if (paths.length === 0) return
      const r = await uploadImage(paths[0])
      if (r.success) {
        form.coverImage = r.url
        setStatus('封面图片已上传', 'success', 3000)
      } else setStatus('封面上传失败：' + (r.error || '未知错误'), 'error')
    } catch (e) {
      setStatus('封面上传异常: ' + errorText(e), 'error')
    } finally {
      coverUploading.value = false
    }
  }

  // The index of the cast row whose still is uploading, else -1.
  const castUploading = ref(-1)
  async function uploadCastStill(i: number): Promise<void> {
    if (castUploading.value >= 0) return
    const entry = form.castList[i]
    if (!entry) return
    castUploading.value = i
    try {
      const paths = await chooseImages()
      if (paths.length === 0) return
      const r = await uploadImage(paths[0])
      if (r.success) {
        entry.still_path = r.url
        setStatus('已上传 ' + ((entry.name ?? '').trim() || '演员') + ' 的剧照', 'success', 2500)
      } else setStatus('剧照上传失败：' + (r.error || '未知错误'), 'error', 3500)
    } catch (e) {
      setStatus('剧照上传异常：' + errorText(e), 'error', 3500)
    } finally {
      castUploading.value = -1
    }
  }

  // reactive, so templates read the busy flags without .value
  return reactive({ stillsUploading, coverUploading, castUploading, addStills, uploadCover, uploadCastStill })
}

export type DetailsUploads = ReturnType<typeof useDetailsUploads>
