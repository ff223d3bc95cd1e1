// The platform accounts screen's texts and marks, apart from its component.
export interface Platform {
  key: string
  name: string
  loginUrl?: string
  color?: string
}

export interface Account {
  id: string
  name: string
  platform: string
  platformCn: string
  createdAt?: string
  lastOpenAt?: string
  running?: boolean
}

// Our own marks for the known platforms: the platform's colour and a short glyph.
const GLYPHS: Record<string, string> = {
  douyin: '抖',
  bilibili: 'B',
  xiaohongshu: '书',
  wechat: '视',
  kuaishou: '快',
  xigua: '西',
  youtube: '▶',
}

export function platformMark(key: string, platforms: readonly Platform[]): { color: string; glyph: string } {
  const p = platforms.find((x) => x.key === key)
  const color = p?.color || '#666'
  const glyph = GLYPHS[key] ?? (p?.name ? Array.from(p.name)[0] : '?')
  return { color, glyph }
}

function accountLine(a: Account): string {
  return `账号：${a.name}（${a.platformCn}）`
}

export function refreshConfirmText(a: Account): string {
  return `将关闭该账号的浏览器并清除登录数据，重新打开登录页。\n\n${accountLine(a)}\n\n确认刷新登录态？`
}

export function deleteConfirmText(a: Account): string {
  return `将永久删除该账号及其登录数据（无法恢复）。\n\n${accountLine(a)}\n\n确认删除？`
}

// The poll copies only the running flags of accounts that are shown and answered.
export function mergeRunning(shown: Account[], answered: readonly Account[]): void {
  const byId = new Map(answered.map((a) => [a.id, a.running === true]))
  for (const a of shown) if (byId.has(a.id)) a.running = byId.get(a.id)
}

// The form's own check before any call; empty when it may be sent.
export function formError(name: string, adding: boolean, platform: string): string {
  if (!name.trim()) return '账号名称不能为空'
  if (adding && !platform) return '请选择平台'
  return ''
}
