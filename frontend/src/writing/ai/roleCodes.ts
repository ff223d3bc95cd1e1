// Role codes in texts from the analysis, replaced by the roles' names in one pass: a name put in
// never has its own letters taken for another code.
export type RoleMap = Record<string, string>

// What one occurrence becomes, given the characters just before and after it ('' at an end).
export type RoleFormat = (code: string, name: string, before: string, after: string) => string

const BRACKETS = new Set(['(', '（', '）', ')'])

// "(name)", or the bare name where a bracket already stands beside the code.
export const nameInBrackets: RoleFormat = (_code, name, before, after) =>
  BRACKETS.has(before) || BRACKETS.has(after) ? name : `(${name})`

// The code kept, the name after it in full-width brackets: A1B2 becomes A1B2（李雷）.
export const codeWithName: RoleFormat = (code, name) => `${code}（${name}）`

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
}

// Longest codes are tried first, so a code inside a longer one is only replaced on its own.
export function replaceRoleCodes(text: string, roles: RoleMap, format: RoleFormat = nameInBrackets): string {
  if (!text) return text
  const codes = Object.keys(roles).filter((c) => c !== '' && typeof roles[c] === 'string' && roles[c] !== '')
  if (codes.length === 0) return text
  codes.sort((a, b) => b.length - a.length)
  const pattern = new RegExp(codes.map(escapeRegExp).join('|'), 'g')
  return text.replace(pattern, (code: string, offset: number) =>
    format(code, roles[code], offset > 0 ? text[offset - 1] : '', text[offset + code.length] ?? ''),
  )
}

// The map of trimmed role codes to trimmed names from GetRoles' roles; entries missing either
// are left out.
export function roleMapOf(roles: unknown): RoleMap {
  const map: RoleMap = {}
  if (!Array.isArray(roles)) return map
  for (const r of roles) {
    if (!r || typeof r !== 'object') continue
    const code = typeof r.roleCode === 'string' ? r.roleCode.trim() : ''
    const name = typeof r.name === 'string' ? r.name.trim() : ''
    if (code && name) map[code] = name
  }
  return map
}
