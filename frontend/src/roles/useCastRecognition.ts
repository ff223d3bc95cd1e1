// Cast binding (match the cast with the roles, confirm each in a picker) and the AI recognition
// of one role from the scenes its code appears in, on the role management screen.
import { reactive } from 'vue'
import { projectService } from '../services/backendApi'
import type { ToastService } from '../ui/toast'
import { announceScenes } from './roleNaming'
import { backendFetch, callJson, faceImage } from './roleStore'
import { decodeCast, errorText, isRec, projectSubdir, recognitionNames, type Rec, type RoleRecord } from './roleText'
import type { RoleManagement } from './useRoleManagement'

export interface ScreenIds {
  projectId: () => unknown
  projectDir: () => string
  projectCode: () => string
}

export type Banner = { message: string; kind: 'info' | 'error' | 'success' }

const MISSING_OP = (name: string) => `当前运行环境未提供 ${name}，请重新生成页面绑定后再试`

function isMissingOperation(e: unknown): boolean {
  return /unknown operation/i.test(errorText(e))
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

// `alert`: the page's dialog service, told without waiting for its answer.
export function useCastBinding(ids: ScreenIds, screen: RoleManagement, alert: (m: string) => void) {
  const bind = reactive({
    running: false,
    answer: null as Rec | null,
    manualRunning: false,
    bestFaces: {} as Record<string, string>,
    bestLoading: {} as Record<string, boolean>,
    picker: { open: false, row: -1, actor: '', character: '', search: '', bestId: null as number | null },
    banner: { message: '', kind: 'info' } as Banner,
  })
  let bannerTimer: ReturnType<typeof setTimeout> | undefined

  function setBanner(message: string, kind: Banner['kind']): void {
    clearTimeout(bannerTimer)
    bind.banner = { message, kind }
    if (kind === 'success') {
      bannerTimer = setTimeout(() => {
        if (bind.banner.kind === 'success') bind.banner = { message: '', kind: 'info' }
      }, 4000)
    }
  }

  const results = () => (Array.isArray(bind.answer?.results) ? (bind.answer!.results as unknown[]).filter(isRec) : [])
  const skipped = () => (Array.isArray(bind.answer?.skipped) ? (bind.answer!.skipped as unknown[]).filter(isRec) : [])

  function loadBestFaces(): void {
    const folder = projectSubdir(ids.projectDir(), 'role_faces')
    const met = new Set<string>()
    for (const r of results()) {
      const file = str(r.bestFile)
      if (!file || !r.bestRoleID) continue
      const key = `${String(r.bestRoleID)}::${file}`
      if (met.has(key) || bind.bestFaces[key] || bind.bestLoading[key]) continue
      met.add(key)
      bind.bestLoading[key] = true
      void faceImage(folder, file).then((url) => {
        if (url) bind.bestFaces[key] = url
        else console.log('[RoleManagement] best face not readable:', file)
        bind.bestLoading[key] = false
      })
    }
  }

  async function runBinding(): Promise<void> {
    const projectId = ids.projectId()
    const dir = ids.projectDir()
    const code = ids.projectCode()
    if (projectId === undefined || projectId === null || projectId === '' || !dir || !code) {
      alert('缺少 projectId / projectDir / projectCode，无法绑定')
      return
    }
    if (bind.running) return
    bind.running = true
    try {
      const d = await projectService.detail(projectId)
      if (!d.success) {
        alert(`加载项目详情失败：${d.message || '未知错误'}`)
        return
      }
      const cast = decodeCast((d.project as Rec).cast_list)
      if (cast.length === 0) {
        alert('项目设置-主要演员为空，请先去「项目设置」里添加主要演员')
        return
      }
      const kept = cast.filter((c) => str(c.character).trim() && (str(c.still_path) || str(c.profile_path)))
      if (kept.length === 0) {
        alert('主要演员中没有任何带头像（剧照/TMDB）+ 角色名的条目（需要先去项目设置里补全演员信息）')
        return
      }
      const body = kept.map((c) => ({ name: str(c.name), character: str(c.character), profile_path: str(c.profile_path), still_path: str(c.still_path) }))
      let a: Rec
      try {
        a = await callJson('BindRolesToCast', dir, code, JSON.stringify(body))
      } catch (e) {
        alert(isMissingOperation(e) ? MISSING_OP('BindRolesToCast') : `绑定异常：${errorText(e)}`)
        return
      }
      if (a.success !== true) {
        alert(`绑定失败：${str(a.error) || '未知错误'}`)
        return
      }
      bind.answer = a
      loadBestFaces()
      await screen.loadRoles()
    } catch (e) {
      alert(`绑定异常：${errorText(e)}`)
    } finally {
      bind.running = false
    }
  }

  function closeResults(): void {
    bind.answer = null
  }

  function openPicker(i: number): void {
    const r = results()[i]
    if (!r) return
    const best = Number(r.bestRoleID)
    bind.picker = { open: true, row: i, actor: str(r.actorName), character: str(r.character), search: '', bestId: best > 0 ? best : null }
  }

  function closePicker(): void {
    bind.picker = { open: false, row: -1, actor: '', character: '', search: '', bestId: null }
  }

  async function manualBind(role: RoleRecord): Promise<void> {
    const row = results()[bind.picker.row]
    if (bind.manualRunning || !role.id || !bind.picker.open || !row) return
    bind.manualRunning = true
    const id = Number(role.id)
    const nameBefore = str(role.name)
    const actor = bind.picker.actor
    const character = bind.picker.character
    try {
      const a = await callJson('ManualBindCastToRole', ids.projectDir(), actor, character, id)
      if (a.success === false) {
        setBanner(`手动绑定失败：${str(a.message) || '未知错误'}`, 'error')
        return
      }
      Object.assign(row, { bound: true, boundRoleName: str(a.newName) || nameBefore, boundRoleID: id })
      closePicker()
      setBanner(`已手动绑定：${actor} 饰「${character}」→ 角色 #${id}「${nameBefore}」`, 'success')
      await screen.loadRoles()
    } catch (e) {
      setBanner(isMissingOperation(e) ? MISSING_OP('ManualBindCastToRole') : `手动绑定异常：${errorText(e)}`, 'error')
    } finally {
      bind.manualRunning = false
    }
  }

  return { bind, results, skipped, runBinding, closeResults, openPicker, closePicker, manualBind, setBanner }
}

export interface RecognitionRow {
  code: string
  apply_name: string
  status: string
  note: string
}

export function useRecognition(ids: ScreenIds, screen: RoleManagement, toast: ToastService) {
  const rec = reactive({
    open: false,
    running: false,
    applying: false,
    done: false,
    error: '',
    stage: '',
    role: null as RoleRecord | null,
    results: [] as RecognitionRow[],
    applied: '',
  })
  // A closed dialog makes the answers of its run late.
  let gen = 0

  const applyName = () => rec.results[0]?.apply_name ?? ''

  async function openFor(role: RoleRecord): Promise<void> {
    if (rec.running || rec.applying || !role.id) return
    if (!ids.projectCode()) {
      toast.error('缺少项目标识，无法识别')
      return
    }
    if (!str(role.roleCode).trim()) {
      toast.error('该角色没有角色ID（聚簇编码），无法识别')
      return
    }
    gen++
    Object.assign(rec, { open: true, role, done: false, error: '', results: [], applied: '', stage: '' })
    await run()
  }

  async function run(): Promise<void> {
    const role = rec.role
    const code = ids.projectCode()
    if (!role || rec.running || !code) return
    const rc = str(role.roleCode).trim()
    if (!rc) return
    const mine = gen
    Object.assign(rec, { running: true, done: false, error: '', applied: '', stage: '读取角色库…' })
    const names = recognitionNames(rc, role.name)
    rec.stage = '传入该人物出场场景的剧情与对白，LLM 识别中…'
    try {
      const a = await backendFetch('POST', '/desktop/video/analysis/reconcile', { project_code: code, role_names: names, role_codes: [rc] })
      if (mine !== gen) return
      if (!a.ok || a.body.success !== true) {
        rec.error = str(a.body.message) || `识别请求失败（HTTP ${a.status}）`
      } else {
        const data = a.body.data
        const list = isRec(data) && Array.isArray(data.results) ? data.results.filter(isRec) : []
        rec.results = list.map((r) => ({ code: str(r.code), apply_name: str(r.apply_name), status: str(r.status), note: str(r.note) }))
        rec.stage = ''
      }
    } catch (e) {
      if (mine === gen) rec.error = errorText(e)
    } finally {
      if (mine === gen) {
        rec.running = false
        rec.done = true
      }
    }
  }

  async function apply(): Promise<void> {
    const role = rec.role
    const row = rec.results[0]
    const name = applyName()
    const code = ids.projectCode()
    if (rec.applying || !role || !row || !name || !code) return
    rec.applying = true
    rec.applied = ''
    try {
      const a = await backendFetch('POST', '/desktop/video/analysis/reconcileApply', { project_code: code, names: { [row.code]: name } })
      if (!a.ok || a.body.success !== true) {
        rec.applied = `应用失败：${str(a.body.message) || `HTTP ${a.status}`}`
        return
      }
      const data = a.body.data
      const rows = isRec(data) && typeof data.renamed_rows === 'number' ? data.renamed_rows : 0
      rec.applied = `已应用：识别结果统一 ${rows} 条场景记录，角色名改为「${name}」`
      const shown = screen.roles.value.find((r) => Number(r.id) === Number(role.id)) ?? role
      await screen.renameRole(shown, name)
      await announceScenes(code)
    } catch (e) {
      rec.applied = `应用异常：${errorText(e)}`
    } finally {
      rec.applying = false
    }
  }

  function close(): void {
    if (rec.running || rec.applying) return
    gen++
    Object.assign(rec, { open: false, role: null })
  }

  return { rec, applyName, openFor, run, apply, close }
}
