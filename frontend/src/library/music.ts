// What the materials screen's music tab and the montage's music dialog share: adding an audio
// file to the user's music library, and the local copy a listed track plays from.
import { apiRequest, buildApiUrl, getToken } from '../services/backendApi'
import { MAX_UPLOAD_BYTES, errorText, failText, nativeJson, text, toInt, withoutExtension, type Row } from './materials'

export interface UploadOutcome {
  ok: boolean
  title: string
  message: string
}

const failed = (title: string, message: string): UploadOutcome => ({ ok: false, title, message })

// The file picked in a file input; the input is emptied so that the same file can be picked again.
export function takeChosenFile(e: Event): File | null {
  const input = e.target as HTMLInputElement
  const file = input.files?.[0] ?? null
  input.value = ''
  return file
}

// The file as multipart "file" with the stored token as it is (no refresh), then its material
// record named after the file. `uploadFailKeys`: where a refused upload's reason is read;
// `busy` is told while the requests run.
export async function uploadMusic(file: File, uploadFailKeys: string[], busy: (on: boolean) => void = () => {}): Promise<UploadOutcome> {
  if (file.size > MAX_UPLOAD_BYTES) return failed('上传失败', '文件大小不能超过 50MB')
  busy(true)
  try {
    const form = new FormData()
    form.append('file', file, file.name)
    const token = getToken()
    const headers: Record<string, string> = token ? { Authorization: `Bearer ${token}` } : {}
    const res = await fetch(buildApiUrl('/desktop/voice-material/upload'), { method: 'POST', headers, body: form })
    const up = ((await res.json()) ?? {}) as Row
    const d = (up.data ?? {}) as Row
    // Without an address the record would name no file.
    if (up.success !== true || !text(d.url)) return failed('上传失败', failText(up, uploadFailKeys, '上传失败'))
    const created = await apiRequest('POST', '/desktop/voice-material/create', {
      name: withoutExtension(file.name),
      audio_url: d.url,
      oss_key: d.oss_key,
      file_size: d.file_size,
      mime: d.mime,
      ext: d.ext,
      duration: 0,
      sort_order: 0,
      status: 1,
    })
    if (!created.success) return failed('失败', failText(created as unknown as Row, ['msg', 'message'], '保存失败'))
    return { ok: true, title: '成功', message: '' }
  } catch (e) {
    return failed('上传失败', `网络错误：${errorText(e)}`)
  } finally {
    busy(false)
  }
}

// The voice-material cache's copy of a listed track: its "url" (to play) and "local_path".
export function ensureMusicLocal(row: { audio_url?: unknown; id?: unknown; ext?: unknown }): Promise<Row> {
  return nativeJson('EnsureVoiceMaterialLocal', text(row.audio_url), toInt(row.id, 0), text(row.ext))
}

export function cachedPlayUrl(answer: Row): string {
  return answer.success === true && typeof answer.url === 'string' ? answer.url : ''
}
