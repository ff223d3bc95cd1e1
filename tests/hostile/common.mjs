// Paths of the tree and small helpers that the runner's modules share.
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

// This folder is tests/hostile, as is run.mjs's.
export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..')
export const BUILD = path.join(ROOT, 'build/debug')
export const NOBODY = 65534
export const MB = 1 << 20

export function setEnvDefaults(dirs) {
  const e = process.env
  const firstThere = (...ps) => ps.find((p) => fs.existsSync(p)) ?? ps[0]
  e.QUIMBREL_HARNESS ||= path.join(BUILD, 'tests/harness/quimbrel-harness')
  e.QUIMBREL_FAKE_BACKEND ||= firstThere(path.join(BUILD, 'tests/fakes/backend/fake-backend'), path.join(BUILD, 'tests/fake-backend'))
  e.QUIMBREL_FAKE_BROWSER ||= path.join(BUILD, 'tests/fakes/library/fake-browser')
  e.QUIMBREL_FAKE_INSTALLER ||= path.join(BUILD, 'tests/fakes/library/fake-installer')
  e.QUIMBREL_FAKE_SHERPA_TTS ||= path.join(BUILD, 'tests/fakes/speech/fake-sherpa-tts')
  e.QUIMBREL_FAKE_SHERPA_ASR ||= path.join(BUILD, 'tests/fakes/speech/fake-sherpa-asr')
  e.QUIMBREL_SCREENSHOTS ||= path.join(dirs.tmp, 'screenshots')
  e.QUIMBREL_ROLE_SCREENS ||= path.join(BUILD, 'fixtures/role-screens')
  e.QUIMBREL_ROLE_FILMS ||= path.join(BUILD, 'fixtures/role-films')
  e.QUIMBREL_FACE_MODEL ||= path.join(BUILD, 'fixtures/face-models/random_projection.onnx')
  e.QUIMBREL_ORT_LIBRARY ||= path.join(ROOT, '.cache/onnxruntime-1.20.1/libonnxruntime.so.1')
  e.QUIMBREL_TEST_EXAMINE_NICE ||= '0'
  e.NO_COLOR ||= '1'
  // Whatever the harness and its tools keep under home stays in the sandbox.
  e.HOME = dirs.home
  e.XDG_CACHE_HOME = path.join(dirs.home, '.cache')
  e.XDG_DATA_HOME = path.join(dirs.home, '.local/share')
}

export function parseMaybe(v) {
  if (typeof v !== 'string') return null
  try {
    return JSON.parse(v)
  } catch {
    return null
  }
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms))
}

export function mulberry32(a) {
  return () => {
    a |= 0
    a = (a + 0x6d2b79f5) | 0
    let t = Math.imul(a ^ (a >>> 15), 1 | a)
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}
