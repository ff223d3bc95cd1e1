// Access tokens are JWTs; the page reads only their expiry.

export type TokenPayload = Record<string, unknown>

function base64UrlDecode(part: string): string {
  let b64 = part.replace(/-/g, '+').replace(/_/g, '/')
  while (b64.length % 4 !== 0) b64 += '='
  const bin = atob(b64)
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0))
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes)
}

// The payload of a three-part token, or null.
export function decodeTokenPayload(token: unknown): TokenPayload | null {
  if (typeof token !== 'string') return null
  const parts = token.split('.')
  if (parts.length !== 3) return null
  try {
    const v: unknown = JSON.parse(base64UrlDecode(parts[1]))
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as TokenPayload) : null
  } catch {
    return null
  }
}

// True when the token expires within `marginSeconds`, or when its expiry cannot be read.
export function isTokenExpiring(token: unknown, marginSeconds = 60, nowMs: number = Date.now()): boolean {
  const payload = decodeTokenPayload(token)
  const exp = payload?.exp
  if (typeof exp !== 'number' || !Number.isFinite(exp)) return true
  return exp * 1000 <= nowMs + marginSeconds * 1000
}
