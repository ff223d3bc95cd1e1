// Naming passes of the role step: AI naming through the back end, the de-duplication after it,
// and the batch reconcile of role codes against the analysed scenes.
import { emitEvent } from '../bridge'
import { apiConfig, authService, notifyInsufficientTokens, INSUFFICIENT_DEFAULT } from '../services/backendApi'
import { addDebugLog } from '../ui/debugLog'
import type { DialogService } from '../ui/dialog'
import type { RoleStepHost } from './roleHost'
import { collectRoleEvidence } from './roleEvidence'
import { readFailedText } from '../shell/answers'
import { backendFetch, callJson, readRoles, renameStoredRole, saveRoles, scenesPath } from './roleStore'
import { announceRolesChanged } from './rolesChanged'
import { errorText, isInvalidReconcileName, isRec, namingActive, planDedupe, type RoleRecord, type StepFlags } from './roleText'

export const MIN_FACES_FOR_NAMING = 3

export interface NamingContext {
  host: RoleStepHost
  state: StepFlags
  dialog: DialogService
  projectDir: () => Promise<string>
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

function num(v: unknown, fallback = 0): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback
}

export async function dedupeRoleNames(ctx: NamingContext): Promise<void> {
  const dir = await ctx.projectDir()
  if (!dir) return
  let roles: RoleRecord[] | null
  try {
    roles = await readRoles(dir)
  } catch (e) {
    addDebugLog('warn', `【角色去重】读取角色列表失败: ${errorText(e)}`)
    return
  }
  if (!roles || roles.length === 0) return
  try {
    const plan = planDedupe(roles)
    if (plan.changes.length === 0) {
      addDebugLog('info', '【角色去重】未发现同名重复,无需改名')
      return
    }
    const saved = await saveRoles(dir, plan.roles)
    if (!saved.ok) {
      addDebugLog('error', `【角色去重】保存失败: ${saved.message}`)
      return
    }
    announceRolesChanged(ctx.host.projectCode())
    const list = plan.changes.map((c) => `#${c.id}「${c.oldName}」→「${c.newName}」`).join(', ')
    addDebugLog('success', `【角色去重】完成,共改名 ${plan.changes.length} 个: ${list}`)
    await ctx.host.loadProjectData()
  } catch (e) {
    addDebugLog('error', `【角色去重】异常: ${errorText(e)}`)
  }
}

function logAnchorAnswer(a: Record<string, unknown>, kept: number): void {
  for (const r of Array.isArray(a.renamed) ? a.renamed.filter(isRec) : []) {
    addDebugLog('success', `【AI识别】角色 #${String(r.id)}「${str(r.oldName)}」→「${str(r.newName)}」`)
  }
  if (Array.isArray(a.unknow) && a.unknow.length > 0) {
    addDebugLog('warn', `【AI识别】${a.unknow.length} 个角色未锚定(unknow),保持原名: ${a.unknow.map(String).join(', ')}`)
  }
  if (a.partial_error !== undefined && a.partial_error !== null && a.partial_error !== '') {
    addDebugLog('warn', `【AI识别角色名】部分批次失败: ${String(a.partial_error)}`)
  }
  const skipped = num(a.skippedLowFaces)
  addDebugLog(
    'info',
    `【AI识别角色名】批量锚定完成: 成功 ${num(a.anchored)}/${num(a.total, kept)}, 共 ${num(a.batches, 1)} 批` +
      (skipped > 0 ? `, 跳过低戏份 ${skipped} 个` : ''),
  )
}

interface NamingPlan {
  dir: string
  kept: RoleRecord[]
  code: string
  title: string
  evidence: Awaited<ReturnType<typeof collectRoleEvidence>>
}

// The roles worth naming and their evidence; null when there is nothing to name.
async function prepareNaming(ctx: NamingContext): Promise<NamingPlan | null> {
  const dir = await ctx.projectDir()
  if (!dir) return null
  let roles: RoleRecord[]
  try {
    roles = (await readRoles(dir)) ?? []
  } catch (e) {
    addDebugLog('warn', `【AI识别角色名】读取角色列表失败: ${errorText(e)}`)
    return null
  }
  if (roles.length === 0) {
    addDebugLog('info', '【AI识别角色名】角色列表为空,无需识别')
    return null
  }
  const kept = roles.filter((r) => num(r.faceCount) >= MIN_FACES_FOR_NAMING)
  const left = roles.length - kept.length
  if (left > 0) {
    addDebugLog('info', `【AI识别角色名】跳过 ${left} 个人脸少于 ${MIN_FACES_FOR_NAMING} 张的低戏份角色（识别易误判，可在角色管理页手动识别）`)
  }
  if (kept.length === 0) {
    addDebugLog('info', '【AI识别角色名】过滤后无可识别角色')
    return null
  }
  const code = ctx.host.projectCode()
  const evidence = await collectRoleEvidence(code, ctx.host.projectId())
  addDebugLog(
    'info',
    `【AI识别角色名】证据聚合: 演员表候选${evidence.castJSON !== '[]' ? '可用' : '无（跳过候选比对）'}, 分段标注 ${Object.keys(evidence.byRoleCode).length} 个角色`,
  )
  return { dir, kept, code, title: ctx.host.originalTitle().trim(), evidence }
}

export async function runAiRoleNaming(ctx: NamingContext): Promise<void> {
  const s = ctx.state
  if (namingActive(s)) return
  // the pass counts as running from here: its preparation reads files and the back end
  s.namingStarting = true
  let plan: NamingPlan | null
  try {
    plan = await prepareNaming(ctx)
  } finally {
    s.namingStarting = false
  }
  if (!plan) return
  const { dir, kept, code, title, evidence } = plan
  const base = apiConfig.baseURL.replace(/\/+$/, '')
  s.namingRunning = true
  s.namingProgress = { current: 0, total: kept.length }
  addDebugLog('info', `【AI识别角色名】开始批量锚定: ${kept.length} 个角色,电影名=${title || '(空)'}`)
  try {
    // Fresh right before the call: a pass may start minutes after the token was read.
    const token = await authService.getValidToken()
    const a = await callJson('AnchorRoleNames', dir, code, title, evidence.castJSON, JSON.stringify(evidence.byRoleCode), token, base)
    if (a.insufficient_tokens) {
      // The shell answers the notice with the credit alert ("积分余额不足"); a second alert of
      // our own would replace that one and cut its follow-up short.
      notifyInsufficientTokens(str(a.error) || INSUFFICIENT_DEFAULT)
    } else if (a.success === true) {
      logAnchorAnswer(a, kept.length)
    } else {
      addDebugLog('error', `【AI识别角色名】批量锚定失败: ${str(a.error) || '未知错误'}`)
    }
  } catch (e) {
    addDebugLog('error', `【AI识别角色名】批量锚定异常: ${errorText(e)}`)
  } finally {
    s.namingRunning = false
    s.namingProgress = { current: kept.length, total: kept.length }
    s.namingDone = true
    announceRolesChanged(code)
  }
  await dedupeRoleNames(ctx)
}

export interface ReconcileState {
  reconcileRunning: boolean
  reconcileResult: string
}

const RECONCILE = '/desktop/video/analysis/reconcileRoleCharacter'

export async function reconcileRoleCharacters(ctx: NamingContext, r: ReconcileState): Promise<void> {
  const code = ctx.host.projectCode()
  if (r.reconcileRunning || !code) return
  r.reconcileRunning = true
  try {
    const dir = await ctx.projectDir()
    if (!dir) {
      r.reconcileResult = '失败：缺少项目目录'
      return
    }
    r.reconcileResult = ''
    ctx.host.taskLog('info', '正在进行人物对账（按人脸图从多到少逐个识别，准确率≥80 才更名）...')
    await reconcileCandidates(ctx, r, dir, code)
  } catch (e) {
    r.reconcileResult = `异常：${errorText(e)}`
    addDebugLog('warn', `【人物对账】异常: ${errorText(e)}`)
  } finally {
    r.reconcileRunning = false
  }
}

async function reconcileCandidates(ctx: NamingContext, r: ReconcileState, dir: string, code: string): Promise<void> {
  let roles: RoleRecord[]
  try {
    roles = (await readRoles(dir)) ?? []
  } catch (e) {
    throw new Error(readFailedText('读取角色库失败', errorText(e)))
  }
  const candidates = roles
    .filter((x) => str(x.roleCode).trim() !== '')
    .sort((a, b) => num(b.faceCount) - num(a.faceCount))
  if (candidates.length === 0) {
    r.reconcileResult = '角色库为空，无法对账'
    return
  }
  const exclude: string[] = []
  let accepted = 0
  let kept = 0
  let failed = 0
  let stored = 0
  for (const [i, role] of candidates.entries()) {
    const rc = str(role.roleCode).trim()
    r.reconcileResult = `正在对账 ${i + 1}/${candidates.length}：${rc}（人脸 ${num(role.faceCount)} 张）...`
    let a
    try {
      a = await backendFetch('POST', RECONCILE, { project_code: code, role_code: rc, exclude_list: [...exclude] })
    } catch (e) {
      failed++
      addDebugLog('warn', `[人物对账] ${rc} 请求异常: ${errorText(e)}`)
      continue
    }
    const data = a.body.data
    if (a.body.success !== true || !isRec(data)) {
      failed++
      addDebugLog('warn', `[人物对账] ${rc} 识别失败: ${str(a.body.message) || '未知错误'}`)
      continue
    }
    const accuracy = Number(data.accuracy ?? 0) || 0
    const name = str(data.name).trim()
    const invalid = isInvalidReconcileName(name)
    if (accuracy >= 80 && !invalid) {
      role.name = name
      const saved = await renameStoredRole(dir, Number(role.id), name)
      if (saved.ok) stored++
      else addDebugLog('warn', `[人物对账] 保存角色库失败: ${saved.message}`)
      exclude.push(name)
      accepted++
      addDebugLog('info', `[人物对账] ${rc} → 「${name}」(准确率 ${accuracy.toFixed(1)}%)`)
    } else {
      kept++
      addDebugLog('warn', `[人物对账] ${rc} 不更名(准确率 ${accuracy.toFixed(1)}%${invalid ? '，名称无效' : ''})${name ? `：${name}` : ''}`)
    }
  }
  if (stored > 0) announceRolesChanged(code)
  r.reconcileResult = `人物对账完成：${accepted} 个角色更名，${kept} 个准确率<80 保持原名${failed > 0 ? `，${failed} 个失败` : ''}`
  ctx.host.taskLog('info', `✓ 人物对账完成: 更名 ${accepted} 个, 低准确率保持 ${kept} 个${failed > 0 ? `, 失败 ${failed} 个` : ''}`)
  await announceScenes(code)
}

// Tells the scene list that the scenes changed; nothing when there are none or on failure.
export async function announceScenes(code: string): Promise<void> {
  try {
    const a = await backendFetch('GET', scenesPath(code))
    const data = a.body.data
    if (a.ok && a.body.success === true && isRec(data) && Array.isArray(data.scenes) && data.scenes.length > 0) {
      emitEvent('scenes-updated', JSON.stringify({ code, scenes: data.scenes }))
    }
  } catch {
    // the scene list reloads on its own later
  }
}
