import { describe, expect, it } from 'vitest'
import { decodeTokenPayload, isTokenExpiring } from './token'

const b64url = (s: string) =>
  btoa(String.fromCharCode(...new TextEncoder().encode(s)))
    .replace(/\+/g, '-')
    .replace(/\//g, '_')
    .replace(/=+$/, '')
const jwt = (payload: unknown) => `eyJhbGciOiJIUzI1NiJ9.${b64url(JSON.stringify(payload))}.c2ln`

describe('decodeTokenPayload', () => {
  it.each([
    ['a three-part token', jwt({ exp: 1700000000, sub: 'u1' }), { exp: 1700000000, sub: 'u1' }],
    ['url-safe characters and missing padding', jwt({ n: '>>>???', name: '张三' }), { n: '>>>???', name: '张三' }],
    ['two parts', 'a.b', null],
    ['four parts', `${jwt({ exp: 1 })}.x`, null],
    ['not base64', 'a.@@@.c', null],
    ['base64 of no JSON', `a.${b64url('not json')}.c`, null],
    ['a JSON number', `a.${b64url('42')}.c`, null],
    ['an empty text', '', null],
    ['no text', 12345, null],
    ['null', null, null],
  ])('%s', (_what, token, want) => {
    expect(decodeTokenPayload(token)).toEqual(want)
  })
})

describe('isTokenExpiring', () => {
  const now = 1_700_000_000_000
  it.each([
    ['far from expiry', jwt({ exp: now / 1000 + 3600 }), 60, false],
    ['61 s ahead with a 60 s margin', jwt({ exp: now / 1000 + 61 }), 60, false],
    ['exactly at the margin', jwt({ exp: now / 1000 + 60 }), 60, true],
    ['already expired', jwt({ exp: now / 1000 - 1 }), 60, true],
    ['no exp', jwt({ sub: 'x' }), 60, true],
    ['exp as text', jwt({ exp: String(now / 1000 + 3600) }), 60, true],
    ['not a token', 'opaque-token', 60, true],
    ['margin 0 and 1 s ahead', jwt({ exp: now / 1000 + 1 }), 0, false],
  ])('%s', (_what, token, margin, want) => {
    expect(isTokenExpiring(token, margin, now)).toBe(want)
  })
})
