// The scene list screen's state: segments, scenes and status from the back end, the selection and
// detail, saving, deleting the last segment and the film's address. Answers for a project the
// screen no longer shows are dropped.
import { computed, reactive, ref, shallowRef } from 'vue'
import { callApp, emitEvent, onEvent } from '../bridge'
import { projectService } from '../services/backendApi'
import { forgetSharedReads, scenesKey } from '../services/sharedReads'
import { errorText, parseJson, readFailedText, readStore, textOf } from '../shell/answers'
import { addDebugLog } from '../ui/debugLog'
import type { DialogService } from '../ui/dialog'
import type { RoleMap } from '../writing/ai/roleCodes'
import { analysisApi } from './analysisApi'
import { filmPathOf } from './subtitleMask'
import {
  buildDetail,
  completeScenes,
  groupScenes,
  infoPanelOf,
  isRejectedScene,
  isTrue,
  localIndexOf,
  rebuildViolationMarks,
  roleNamesFromRoles,
  saveSceneId,
  sceneId,
  segmentOf,
  segmentRecordIndex,
  type Group,
  type InfoPanel,
  type Scene,
  type SceneDetail,
  type SegmentStatus,
  type Shot,
} from './sceneList'

type Rec = Record<string, unknown>

export interface SceneListProps {
  projectId?: unknown
  projectCode?: string
  projectDir?: string
}

export function useSceneList(props: SceneListProps, dialog: DialogService) {
  const segments = ref<Map<number, Rec>>(new Map())
  const scenes = ref<Scene[]>([])
  const status = ref<SegmentStatus>({})
  const marks = ref<Map<number, Set<number>>>(new Map())
  const contexts = reactive(new Map<number, string>())
  const cache = reactive(new Map<number, Rec>())
  const loadingResult = new Set<number>()
  const roleNames = ref<RoleMap>({})
  const shots = ref<Shot[]>([])
  const filmUrl = ref('')
  const loading = ref(false)
  const deleting = ref(false)
  const saving = ref(false)
  const selected = ref<number | null>(null)
  const detail = shallowRef<SceneDetail | null>(null)
  const detailRecord = shallowRef<Rec | null>(null)
  const info = shallowRef<InfoPanel | null>(null)
  const expanded = ref<number | null>(null)
  const mosaicScene = ref<number | null>(null)
  let generation = 0

  const code = () => props.projectCode ?? ''
  const stale = (g: number) => g !== generation

  const groups = computed<Group[]>(() => groupScenes(scenes.value, status.value))
  const sceneTotal = computed(() => groups.value.reduce((n, g) => n + g.scenes.length, 0))
  const lastSegment = computed(() => (groups.value.length ? groups.value[groups.value.length - 1].segmentIndex : -1))

  const segmentViolating = (i: number) => isTrue(status.value[String(i)]?.violation)
  const sceneMarked = (s: Scene) => marks.value.get(segmentOf(s))?.has(localIndexOf(s)) === true
  const sceneRejected = (s: Scene) => isRejectedScene(s, segmentViolating(segmentOf(s)), sceneMarked(s))

  function clearAll(): void {
    segments.value = new Map()
    scenes.value = []
    status.value = {}
  }

  async function loadSegments(g: number): Promise<void> {
    try {
      const env = await analysisApi.segments(code())
      if (stale(g)) return
      const list = env.success && Array.isArray(env.data?.segments) ? (env.data.segments as Rec[]) : []
      if (!env.success) addDebugLog('warn', '加载段落列表失败: ' + (env.message ?? ''))
      const m = new Map<number, Rec>()
      for (const s of list) {
        const i = s && typeof s === 'object' ? segmentRecordIndex(s) : null
        if (i !== null) m.set(i, s)
      }
      segments.value = m
    } catch (e) {
      if (!stale(g)) {
        segments.value = new Map()
        addDebugLog('warn', '加载段落列表失败: ' + errorText(e))
      }
    }
  }

  function setScenes(list: unknown): void {
    const done = completeScenes(list)
    scenes.value = done
    marks.value = rebuildViolationMarks(done, marks.value)
  }

  // `fresh`: after native work that changed the scenes; else the workspace's shared read.
  async function loadScenes({ fresh = false } = {}): Promise<void> {
    const g = generation
    if (!code()) {
      clearAll()
      return
    }
    loading.value = true
    try {
      await loadSegments(g)
      if (stale(g)) return
      if (fresh) forgetSharedReads(scenesKey(code()))
      const env = await analysisApi.sharedScenesEnvelope(code())
      if (stale(g)) return
      if (env.success && Array.isArray(env.data?.scenes)) setScenes(env.data.scenes)
      else {
        scenes.value = []
        addDebugLog('info', '场景列表为空: ' + (env.message || '无场景数据'))
      }
      const st = await analysisApi.status(code())
      if (stale(g)) return
      if (st.success) {
        const s = st.data?.status
        status.value = s && typeof s === 'object' ? (s as SegmentStatus) : {}
        for (const [k, v] of Object.entries(status.value)) {
          const i = Number(k)
          if (isTrue(v?.violation) && textOf(v?.violation_context)) contexts.set(i, textOf(v.violation_context))
          else if (isTrue(v?.violation)) contexts.delete(i)
        }
      } else {
        status.value = {}
        addDebugLog('warn', '读取段落分析状态失败: ' + (st.message || ''))
      }
    } catch (e) {
      if (!stale(g)) {
        clearAll()
        addDebugLog('warn', '加载场景列表失败: ' + errorText(e))
      }
    } finally {
      if (!stale(g)) loading.value = false
    }
  }

  async function preloadVideo(): Promise<void> {
    const g = generation
    let path = ''
    try {
      path = await analysisApi.getVideoPathSetting(code())
    } catch {
      path = ''
    }
    if (stale(g)) return
    if (!path && props.projectId !== undefined && props.projectId !== null && props.projectId !== '') {
      const d = await projectService.sharedDetail(props.projectId).catch(() => null)
      if (stale(g)) return
      path = d?.success ? filmPathOf((d.project as Rec).file_info) : ''
      if (path) void analysisApi.saveVideoPathSetting(code(), path).catch(() => undefined)
    }
    if (!path) return
    try {
      const url = await callApp<string>('GetOriginalVideoURL', path)
      if (!stale(g) && typeof url === 'string' && url) filmUrl.value = url
    } catch (e) {
      addDebugLog('warn', '获取原视频地址失败: ' + errorText(e))
    }
  }

  async function loadRoleNames(): Promise<void> {
    const g = generation
    const read = await readStore('GetRoles', props.projectDir ?? '')
    if (stale(g)) return
    // an unreadable library leaves the names as they were
    if (read.ok) roleNames.value = roleNamesFromRoles(read.answer)
    else addDebugLog('warn', readFailedText('读取角色库失败', read.error))
  }

  async function loadResult(segment: number): Promise<void> {
    if (cache.has(segment) || loadingResult.has(segment)) return
    const g = generation
    loadingResult.add(segment)
    try {
      const env = await analysisApi.result(code(), segment)
      const r = env.success ? env.data?.results : null
      if (!stale(g) && r && typeof r === 'object') cache.set(segment, r as Rec)
    } catch {
      /* an uncached segment shows its scene records */
    } finally {
      loadingResult.delete(segment)
    }
  }

  function clearSelection(): void {
    selected.value = null
    detail.value = null
    detailRecord.value = null
    shots.value = []
    mosaicScene.value = null
  }

  async function clickGroup(g: Group): Promise<void> {
    const open = expanded.value !== g.segmentIndex
    expanded.value = open ? g.segmentIndex : null
    info.value = infoPanelOf(g, segments.value.get(g.segmentIndex))
    clearSelection()
    await loadResult(g.segmentIndex)
  }

  function cachedRecord(scene: Scene): Rec | null {
    const c = cache.get(segmentOf(scene))
    const list = c && Array.isArray(c.scenes) ? (c.scenes as Rec[]) : []
    const r = list[localIndexOf(scene)]
    return r && typeof r === 'object' ? r : null
  }

  async function selectScene(flatIndex: number): Promise<void> {
    const scene = scenes.value[flatIndex]
    if (!scene) return
    const g = generation
    void loadRoleNames()
    selected.value = flatIndex
    if (sceneRejected(scene)) {
      detail.value = null
      mosaicScene.value = flatIndex
      return
    }
    mosaicScene.value = null
    const seg = segmentOf(scene)
    if (!cache.has(seg) && isTrue(status.value[String(seg)]?.analyzed)) await loadResult(seg)
    if (stale(g) || selected.value !== flatIndex) return
    const record = cachedRecord(scene)
    detailRecord.value = record
    detail.value = record ? buildDetail(record, sceneId(scene.index)) : buildDetail(scene, sceneId(flatIndex + 1))
    shots.value = []
    if (scene.scene_index !== undefined && scene.scene_index !== null) {
      const env = await analysisApi.shots(code(), scene.scene_index).catch(() => null)
      if (!stale(g) && selected.value === flatIndex && env?.success && Array.isArray(env.data?.shots)) shots.value = env.data.shots as Shot[]
    }
  }

  async function saveScene(): Promise<void> {
    const d = detail.value
    if (!d || !code()) {
      addDebugLog('warn', '缺少场景或 projectCode，无法保存')
      return
    }
    const scene = selected.value !== null ? scenes.value[selected.value] : undefined
    if (!scene) {
      addDebugLog('warn', '找不到当前场景')
      return
    }
    const g = generation
    saving.value = true
    try {
      const cached = cachedRecord(scene)
      const r = await analysisApi.updateScene({
        project_code: code(),
        segment_id: segmentOf(scene),
        scene_id: saveSceneId(cached, scene),
        visual_description: d.plot,
      })
      if (stale(g)) return
      if (!r.success) {
        addDebugLog('warn', '保存场景剧情失败: ' + (r.message ?? ''))
        return
      }
      if (shots.value.length > 0) {
        const s = await analysisApi.updateShots({
          project_code: code(),
          shots: shots.value.map((x) => ({ shot_id: x.shot_id, visual_description: textOf(x.visual_description) })),
        })
        if (stale(g)) return
        if (!s.success) {
          addDebugLog('warn', '保存分镜内容失败: ' + (s.message ?? ''))
          return
        }
      }
      if (cached) cached.visual_description = d.plot
      scene.plot = d.plot
      scene.visual_description = d.plot
    } finally {
      saving.value = false
    }
  }

  async function deleteSegment(index: number, onDeleted: () => void): Promise<void> {
    if (deleting.value) return
    if (!code()) {
      await dialog.alert('缺少项目标识，无法删除段落', '删除失败')
      return
    }
    if (index !== lastSegment.value) {
      await dialog.alert('只能删除最后一个段落（删除中间段落会造成内容不连贯）', '不允许的操作')
      return
    }
    const count = info.value?.segmentIndex === index ? info.value.sceneCount : 0
    const ok = await dialog.confirm(
      `确定要删除"段落 ${index + 1}"吗？\n该段落下所有 ${count} 个场景及其分析结果将被一并删除，且无法恢复。`,
      '删除段落',
      { variant: 'danger' },
    )
    if (!ok) return
    const g = generation
    deleting.value = true
    try {
      const env = await analysisApi.deleteSegment({ project_code: code(), segment_id: index, segment_index: index })
      if (stale(g)) return
      if (env.success !== true) {
        const e = textOf(env.message) || textOf((env as unknown as Rec).error) || 'HTTP ' + textOf(env.code)
        await dialog.alert('删除段落失败：' + e, '删除失败')
        return
      }
      cache.delete(index)
      const st = { ...status.value }
      delete st[String(index)]
      status.value = st
      if (expanded.value === index) expanded.value = null
      if (info.value?.segmentIndex === index) info.value = null
      const sel = selected.value !== null ? scenes.value[selected.value] : undefined
      if (sel && segmentOf(sel) === index) clearSelection()
      await loadScenes()
      onDeleted()
      emitEvent('segment-deleted', JSON.stringify({ projectCode: code(), segmentIndex: index }))
      await dialog.alert(`已删除段落 ${index + 1} 及其所有场景`, '删除成功')
    } finally {
      deleting.value = false
    }
  }

  function forProject(payload: unknown): Rec | null {
    const d = parseJson<Rec>(payload)
    return d && typeof d === 'object' && textOf(d.code) === code() && code() !== '' ? d : null
  }

  const offs: (() => void)[] = []
  function attach(): void {
    offs.push(
      onEvent('scenes-updated', (p) => {
        const d = forProject(p)
        if (d && Array.isArray(d.scenes) && d.scenes.length > 0) setScenes(d.scenes)
      }),
    )
    offs.push(
      onEvent('segments-updated', (p) => {
        const d = forProject(p)
        if (!d) return
        // The native event carries no list: reload, never clear.
        if (Array.isArray(d.segments) && d.segments.length === 0) {
          clearAll()
          clearSelection()
          info.value = null
          expanded.value = null
          return
        }
        void loadSegments(generation)
      }),
    )
    offs.push(
      onEvent('analysis-chunk-done', async (p) => {
        const d = forProject(p)
        if (!d || !Array.isArray(d.scenes)) return
        const seg = typeof d.segmentIndex === 'number' ? d.segmentIndex : Number(d.segmentIndex)
        if (!Number.isInteger(seg)) return
        const g = generation
        await loadSegments(g)
        if (stale(g)) return
        cache.set(seg, { scenes: d.scenes })
        const violation = d.violation === true || isTrue(segments.value.get(seg)?.violation)
        status.value = { ...status.value, [String(seg)]: { ...(status.value[String(seg)] ?? {}), analyzed: true, scene_count: d.sceneCount, violation } }
        await loadScenes()
        if (stale(g)) return
        if (violation) {
          status.value = { ...status.value, [String(seg)]: { ...(status.value[String(seg)] ?? {}), violation: true } }
          if (textOf(d.violation_context)) contexts.set(seg, textOf(d.violation_context))
        }
      }),
    )
  }
  function detach(): void {
    for (const off of offs.splice(0)) off()
  }

  function projectChanged(): void {
    generation++
    clearAll()
    clearSelection()
    cache.clear()
    contexts.clear()
    marks.value = new Map()
    info.value = null
    expanded.value = null
    filmUrl.value = ''
  }

  return {
    segments,
    scenes,
    status,
    marks,
    contexts,
    cache,
    roleNames,
    shots,
    filmUrl,
    loading,
    deleting,
    saving,
    selected,
    detail,
    detailRecord,
    info,
    expanded,
    mosaicScene,
    groups,
    sceneTotal,
    lastSegment,
    segmentViolating,
    sceneRejected,
    code,
    generation: () => generation,
    loadScenes,
    preloadVideo,
    loadRoleNames,
    loadResult,
    clickGroup,
    selectScene,
    saveScene,
    deleteSegment,
    clearSelection,
    attach,
    detach,
    projectChanged,
  }
}

export type SceneListState = ReturnType<typeof useSceneList>
