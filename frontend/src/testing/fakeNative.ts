// Test helper: a stand-in for what the window shell injects, answering operations from a table
// and recording every call in order.
import { resetBridgeForTesting } from '../bridge'

export type Answer = unknown | ((...args: unknown[]) => unknown)

export interface FakeNative {
  calls: { name: string; args: unknown[] }[]
  windowCommands: string[]
  names(): string[]
  set(name: string, answer: Answer): void
}

export class NativeError extends Error {}

export function installFakeNative(table: Record<string, Answer> = {}): FakeNative {
  const answers = new Map<string, Answer>(Object.entries(table))
  const fake: FakeNative = {
    calls: [],
    windowCommands: [],
    names: () => fake.calls.map((c) => c.name),
    set: (name, answer) => answers.set(name, answer),
  }
  window.__quimbrelNative = {
    async call(name, args) {
      fake.calls.push({ name, args })
      if (!answers.has(name)) return JSON.stringify({ ok: false, error: `no such operation: ${name}` })
      const a = answers.get(name)
      try {
        const v = typeof a === 'function' ? await (a as (...x: unknown[]) => unknown)(...args) : a
        return JSON.stringify({ ok: true, value: v ?? null })
      } catch (e) {
        return JSON.stringify({ ok: false, error: e instanceof Error ? e.message : String(e) })
      }
    },
    emit: async () => JSON.stringify({ ok: true }),
    async win(cmd) {
      fake.windowCommands.push(cmd)
      return JSON.stringify({ ok: true, value: cmd === 'isMaximised' ? false : null })
    },
    listen: () => {},
  }
  resetBridgeForTesting()
  return fake
}

export function removeFakeNative(): void {
  delete window.__quimbrelNative
  resetBridgeForTesting()
}

export const flush = (ms = 0) => new Promise((r) => setTimeout(r, ms))

export function jsonResponse(status: number, body: unknown): Response {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json' },
  })
}
