// The subtitle display settings kept in the project record: loaded at mount and on request,
// saved 500 ms after the last change (at once when the panel closes or the screen is left).
import { reactive, ref } from 'vue'
import { projectService } from '../../services/backendApi'
import { errorText } from '../../shell/answers'
import { addDebugLog } from '../../ui/debugLog'
import { DEFAULT_SETTINGS, settingsFromRecord, settingsUpdate, type PlayerSettings } from './subtitleLayout'

export const SETTINGS_SAVE_DELAY_MS = 500

type Service = Pick<typeof projectService, 'detail' | 'update'>

// the record as the workspace's screens share it; the saves go straight
const shown: Service = { detail: (id) => projectService.sharedDetail(id), update: (id, fields) => projectService.update(id, fields) }

export function usePlayerSettings(projectId: () => unknown, service: Service = shown) {
  const settings = reactive<PlayerSettings>({ ...DEFAULT_SETTINGS })
  const loaded = ref(false)
  let applying = false
  let timer: ReturnType<typeof setTimeout> | null = null

  const hasId = () => {
    const id = projectId()
    return id !== undefined && id !== null && id !== ''
  }

  async function load(): Promise<void> {
    if (!hasId()) {
      loaded.value = true
      return
    }
    const id = projectId()
    addDebugLog('info', `【智能剪辑】loadPlayerSettings 开始: projectId=${id}`)
    try {
      const r = await service.detail(id)
      if (r.success) {
        const rec = r.project as Record<string, unknown>
        addDebugLog('info', `【智能剪辑】loadPlayerSettings 后端返回: ${JSON.stringify(settingsUpdate(settingsFromRecord(rec)))}`)
        applying = true
        Object.assign(settings, settingsFromRecord(rec))
        applying = false
        addDebugLog('info', `【智能剪辑】loadPlayerSettings 应用后: ${JSON.stringify(settingsUpdate(settings))}`)
      } else addDebugLog('warn', `【智能剪辑】loadPlayerSettings detail 失败: success=${r.success}`)
    } catch (e) {
      addDebugLog('error', `【智能剪辑】loadPlayerSettings 异常: ${errorText(e)}`)
    } finally {
      applying = false
      loaded.value = true
    }
  }

  async function saveNow(): Promise<void> {
    if (timer) clearTimeout(timer)
    timer = null
    if (!loaded.value || !hasId()) return
    try {
      const r = await service.update(projectId(), settingsUpdate(settings))
      if (!r.success) addDebugLog('warn', `【智能剪辑】保存字幕设置失败: ${r.message ?? ''}`)
    } catch (e) {
      addDebugLog('error', `【智能剪辑】保存字幕设置异常: ${errorText(e)}`)
    }
  }

  // Every change a user makes goes through here; loading itself saves nothing.
  function change(patch: Partial<PlayerSettings>): void {
    Object.assign(settings, patch)
    if (applying || !loaded.value || !hasId()) return
    if (timer) clearTimeout(timer)
    timer = setTimeout(() => void saveNow(), SETTINGS_SAVE_DELAY_MS)
  }

  // Manual band changes turn the automatic centring off.
  function setBand(height: number): void {
    change({ subtitle_mask_height: Math.round(Math.min(100, Math.max(0, height))), subtitle_mask_auto: 0 })
  }

  function setOffset(v: number): void {
    const value = Math.min(100, Math.max(0, v))
    change(settings.subtitle_mode === 'video_zoom' ? { subtitle_bottom_offset_zoom: value } : { subtitle_bottom_offset_black: value, subtitle_mask_auto: 0 })
  }

  function dispose(): void {
    if (timer) void saveNow()
  }

  return { settings, loaded, load, change, setBand, setOffset, saveNow, dispose }
}

export type PlayerSettingsState = ReturnType<typeof usePlayerSettings>
