// Chains narration files of the project audio folder into one "merged_{id}.mp3", pairwise in
// playing order through the native join.
import { callApp } from '../../bridge'
import { parseJson } from '../../shell/answers'

export type ChainTempStyle = 'tmp' | 'step'

export type ChainResult = { ok: true; name: string } | { ok: false; step: number; error: string }

export function chainTempName(id: string, k: number, style: ChainTempStyle): string {
  return style === 'tmp' ? `merged_tmp_${id}_${k}.mp3` : `merged_${id}_step${k}.mp3`
}

// A failed chain leaves the temporary files it made (the caller saves nothing then).
export async function chainAudioFiles(projectDir: string, names: readonly string[], id: string, style: ChainTempStyle): Promise<ChainResult> {
  const final = `merged_${id}.mp3`
  if (names.length < 2) return { ok: false, step: 0, error: '至少需要两个音频文件' }
  const temps: string[] = []
  let current = names[0]
  for (let k = 1; k < names.length; k++) {
    const output = k === names.length - 1 ? final : chainTempName(id, k, style)
    let r: { success?: boolean; filename?: string; error?: string } | null = null
    try {
      r = parseJson(await callApp('ConcatAudioFiles', projectDir, current, names[k], output))
    } catch (e) {
      return { ok: false, step: k, error: e instanceof Error ? e.message : String(e) }
    }
    if (!r?.success) return { ok: false, step: k, error: r?.error || '未知错误' }
    current = typeof r.filename === 'string' && r.filename ? r.filename : output
    if (k < names.length - 1) temps.push(current)
  }
  for (const t of temps) {
    try {
      await callApp('DeleteAudioFile', projectDir, t)
    } catch {
      // a leftover temporary file is harmless
    }
  }
  return { ok: true, name: final }
}
