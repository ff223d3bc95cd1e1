// State and actions of the role management screen: the role grid, profile cards with faces and
// shots, renaming, and the garbage clusters with their move into a role.
import { reactive, ref } from 'vue'
import type { DialogService } from '../ui/dialog'
import type { ToastService } from '../ui/toast'
import { readFailedText } from '../shell/answers'
import { backendFetch, callJson, faceImage, readRoles, renameStoredRole } from './roleStore'
import { errorText, isRec, projectSubdir, shotsOfRole, type RoleRecord, type Shot } from './roleText'

export interface FacePic {
  fileName: string
  dataUrl: string
}

export interface GarbageFace {
  key: string
  fileName: string
  clusterId: number
  reason: string
  dataUrl: string
  loaded: boolean
}

export const GARBAGE_WORKERS = 8

export interface ScreenProps {
  projectDir: () => string
  projectCode: () => string
}

function log(...a: unknown[]): void {
  console.log('[RoleManagement]', ...a)
}

export function roleTitle(r: RoleRecord | undefined, id: number): string {
  if (!r) return `#${id}`
  return typeof r.name === 'string' && r.name ? r.name : '未命名'
}

export function useRoleManagement(p: ScreenProps, toast: ToastService, dialog: DialogService) {
  const roles = ref<RoleRecord[]>([])
  const loading = ref(false)
  const loadError = ref('')
  const expandedId = ref<number | null>(null)
  const facePics = reactive<Record<number, FacePic[]>>({})
  const faceLoading = reactive<Record<number, boolean>>({})
  const profileTab = ref<'faces' | 'shots'>('faces')
  const shots = ref<Shot[]>([])
  const shotsLoaded = ref(false)
  const shotsLoading = ref(false)
  const zoom = reactive({ open: false, src: '', caption: '' })
  // A reload of the roles makes every face answer still under way late.
  let rolesGen = 0

  function clearFaces(): void {
    for (const k of Object.keys(facePics)) delete facePics[Number(k)]
    for (const k of Object.keys(faceLoading)) delete faceLoading[Number(k)]
  }

  // null when the library could not be read: said, never shown as a library without roles.
  async function readList(dir: string, gen: number): Promise<RoleRecord[] | null> {
    try {
      const list = (await readRoles(dir)) ?? []
      if (gen === rolesGen) loadError.value = ''
      return list
    } catch (e) {
      if (gen !== rolesGen) return null
      loadError.value = readFailedText('读取角色库失败', errorText(e))
      toast.error(loadError.value)
      return null
    }
  }

  async function loadRoles(): Promise<void> {
    const dir = p.projectDir()
    if (!dir) return
    const gen = ++rolesGen
    loading.value = true
    const list = await readList(dir, gen)
    if (gen !== rolesGen) return
    roles.value = list ?? []
    expandedId.value = null
    clearFaces()
    loading.value = false
  }

  // A read nobody on this screen asked for (another tab changed the roles, or the tab is shown
  // again): the grid stays until the new list is in, and an open profile stays open while its
  // role is still there, its faces read again.
  async function rereadRoles(): Promise<void> {
    const dir = p.projectDir()
    if (!dir) return
    const gen = ++rolesGen
    const list = await readList(dir, gen)
    if (gen !== rolesGen) return
    if (!list) {
      // the grid stays as it was
      loading.value = false
      return
    }
    roles.value = list
    clearFaces()
    loading.value = false
    const open = list.find((r) => Number(r.id) === expandedId.value)
    if (open) void loadFaces(open)
    else expandedId.value = null
  }

  async function loadFaces(role: RoleRecord): Promise<void> {
    const id = Number(role.id)
    const faces = Array.isArray(role.faces) ? role.faces : []
    const gen = rolesGen
    if (faces.length === 0) {
      facePics[id] = []
      return
    }
    faceLoading[id] = true
    const folder = projectSubdir(p.projectDir(), 'role_faces')
    const out: FacePic[] = []
    for (const f of faces) {
      const url = await faceImage(folder, f)
      if (gen !== rolesGen) return
      if (url) out.push({ fileName: f, dataUrl: url })
    }
    facePics[id] = out
    faceLoading[id] = false
  }

  async function loadShots(): Promise<void> {
    const code = p.projectCode()
    if (!code || shotsLoading.value) return
    shotsLoading.value = true
    try {
      const a = await backendFetch('GET', `/desktop/video/analysis/storyboardList?project_code=${encodeURIComponent(code)}`)
      if (a.decoded) {
        shotsLoaded.value = true
        const data = a.body.data
        if (a.ok && a.body.success === true && isRec(data) && Array.isArray(data.shots)) shots.value = data.shots.filter(isRec)
      }
    } catch (e) {
      log('storyboardList failed:', errorText(e))
    } finally {
      shotsLoading.value = false
    }
  }

  function toggleProfile(role: RoleRecord): void {
    const id = Number(role.id)
    if (expandedId.value === id) {
      expandedId.value = null
      return
    }
    expandedId.value = id
    profileTab.value = 'faces'
    if (!facePics[id] && !faceLoading[id]) void loadFaces(role)
    if (!shotsLoaded.value) void loadShots()
  }

  // The screen is shown again: the roles are read afresh and the shots on the next profile, since
  // the pipeline may have changed both while another tab was shown.
  async function reshow(): Promise<void> {
    if (!shotsLoading.value) {
      shots.value = []
      shotsLoaded.value = false
    }
    await rereadRoles()
  }

  const roleShots = (role: RoleRecord | undefined) => (role ? shotsOfRole(shots.value, role.roleCode) : [])

  function openZoom(src: string, caption: string): void {
    Object.assign(zoom, { open: true, src, caption })
  }

  // Gives a role its new name on screen and on disk; a failed save puts the stored name back.
  async function renameRole(role: RoleRecord, text: string): Promise<boolean> {
    const name = text.trim()
    if (!name) return false
    const before = role.name
    role.name = name
    const r = await renameStoredRole(p.projectDir(), Number(role.id), name)
    if (!r.ok) {
      role.name = before
      toast.error(`保存角色名失败：${r.message}`)
    }
    return r.ok
  }

  const garbage = reactive({
    open: false,
    loading: false,
    clusters: [] as Record<string, unknown>[],
    faces: [] as GarbageFace[],
    selected: new Set<string>(),
    targetId: null as number | null,
    moving: false,
  })
  let garbageGen = 0

  async function readGarbage(): Promise<void> {
    const gen = ++garbageGen
    garbage.loading = true
    let clusters: Record<string, unknown>[] = []
    try {
      const a = await callJson('GetGarbageClusters', p.projectDir())
      if (a.success === true && Array.isArray(a.clusters)) clusters = a.clusters.filter(isRec)
    } catch (e) {
      log('GetGarbageClusters failed:', errorText(e))
    }
    if (gen !== garbageGen) return
    garbage.clusters = clusters
    garbage.faces = clusters.flatMap((c) =>
      (Array.isArray(c.faces) ? c.faces : []).map((f) => ({
        key: `${String(c.id)}::${String(f)}`,
        fileName: String(f),
        clusterId: Number(c.id),
        reason: typeof c.reason === 'string' ? c.reason : '',
        dataUrl: '',
        loaded: false,
      })),
    )
    garbage.loading = false
    void loadGarbagePictures(gen)
  }

  async function loadGarbagePictures(gen: number): Promise<void> {
    const folder = projectSubdir(p.projectDir(), 'role_faces')
    const list = garbage.faces
    let next = 0
    const worker = async () => {
      while (next < list.length && gen === garbageGen) {
        const face = list[next++]
        const url = await faceImage(folder, face.fileName)
        if (gen !== garbageGen) return
        if (url) Object.assign(face, { dataUrl: url, loaded: true })
      }
    }
    await Promise.all(Array.from({ length: GARBAGE_WORKERS }, worker))
  }

  async function openGarbage(): Promise<void> {
    Object.assign(garbage, { open: true, selected: new Set<string>(), targetId: null, moving: false })
    await readGarbage()
  }

  function closeGarbage(): void {
    if (garbage.moving) return
    Object.assign(garbage, { open: false, selected: new Set<string>(), targetId: null })
    garbageGen++
  }

  function toggleGarbage(key: string): void {
    const s = new Set(garbage.selected)
    if (s.has(key)) s.delete(key)
    else s.add(key)
    garbage.selected = s
  }

  function selectAllGarbage(): void {
    const all = garbage.faces.length > 0 && garbage.faces.every((f) => garbage.selected.has(f.key))
    garbage.selected = all ? new Set() : new Set(garbage.faces.map((f) => f.key))
  }

  async function moveGarbage(): Promise<void> {
    const target = garbage.targetId
    if (target === null || garbage.selected.size === 0 || garbage.moving) return
    const names = [...new Set(garbage.faces.filter((f) => garbage.selected.has(f.key)).map((f) => f.fileName))]
    const name = roleTitle(
      roles.value.find((r) => Number(r.id) === target),
      target,
    )
    const ok = await dialog.confirm(
      `确定将选中的 ${names.length} 张人脸图从垃圾簇移动到角色「${name}」吗？\n移动后这些图将归入该角色，并从垃圾簇中移除。`,
      '归类确认',
      { confirmText: '确认归类', cancelText: '取消' },
    )
    if (!ok) return
    garbage.moving = true
    try {
      const a = await callJson('MoveGarbageFacesToRole', p.projectDir(), target, JSON.stringify(names))
      if (a.success === true) {
        await loadRoles()
        garbage.selected = new Set()
        garbage.targetId = null
        await readGarbage()
        const moved = typeof a.movedCount === 'number' ? a.movedCount : names.length
        const now = typeof a.newFaceCount === 'number' ? `，该角色现有 ${a.newFaceCount} 张` : ''
        toast.success(`已将 ${moved} 张人脸图归类到「${name}」${now}`)
      } else {
        toast.error(typeof a.message === 'string' && a.message ? a.message : '归类失败')
      }
    } catch (e) {
      toast.error(`归类失败: ${errorText(e)}`)
    } finally {
      garbage.moving = false
    }
  }

  return {
    roles,
    loading,
    loadError,
    expandedId,
    facePics,
    faceLoading,
    profileTab,
    shots,
    shotsLoaded,
    shotsLoading,
    zoom,
    garbage,
    loadRoles,
    rereadRoles,
    reshow,
    toggleProfile,
    roleShots,
    openZoom,
    renameRole,
    openGarbage,
    closeGarbage,
    toggleGarbage,
    selectAllGarbage,
    moveGarbage,
  }
}

export type RoleManagement = ReturnType<typeof useRoleManagement>
