// Which App operations are called: the names from the registrations in the sources, the ones
// skipped, and the Cancel* operation that stops each long job.
import fs from 'node:fs'
import path from 'node:path'

// Operations that would leave the sandbox for real and are that very job.
export const SKIPPED = {
  OpenInExplorer: 'opens the desktop file manager',
  RevealFileInExplorer: 'opens the desktop file manager',
  OpenPlatformAccount: 'starts an external browser',
  RefreshAccountLogin: 'starts an external browser',
  ApplyUpdate: 'starts an installer and quits the process',
}
// The bridge's window commands are no App operations; none is called.
export const SKIPPED_WINDOW_COMMANDS = ['quit', 'minimise', 'toggleMaximise', 'startMove', 'startResize', 'isMaximised']

// A long job's start and the operation that stops it.
export const CANCELS = {
  GenerateProxyVideo: 'CancelProxyVideo',
  DetectScenes: 'CancelDetectScenes',
  DetectShots: 'CancelDetectShots',
  StartChunkedAnalysis: 'CancelChunkedAnalysis',
  ResumeChunkedAnalysis: 'CancelChunkedAnalysis',
  AnalyzeSegmentVideo: 'CancelAnalyzeSegmentVideo',
  ApplyMosaicAndAnalyze: 'CancelAnalyzeSegmentVideo',
  ApplyMosaicAndAnalyzeScenes: 'CancelAnalyzeSegmentVideo',
  ExportVideoChunks: 'CancelExportChunks',
  ExtractRoleFrames: 'CancelRoleExtraction',
  ExtractAndDetectRoleFrames: 'CancelRoleExtraction',
  ClusterRoleFaces: 'CancelRoleExtraction',
  DetectRoleFaces: 'CancelRoleExtraction',
  StartCropVideo: 'CancelCropVideo',
  ExportMontageVideo: 'CancelMontageVideo',
  ExportClipVideo: 'CancelExportClipVideo',
  TranscribeVideo: 'CancelTranscribeVideo',
  DownloadBinFiles: 'CancelBinDownload',
  DownloadUpdate: 'CancelUpdate',
}

const SOURCE_DIRS = ['shell', 'media', 'roles', 'speech', 'writing', 'analysis', 'export', 'library', 'platform']

// The operations: names from the registrations in the sources, with the lambdas' parameter
// names as hints for benign values. Arity and kinds come from the harness itself.

export function readOperations(root) {
  const found = new Map()
  for (const d of SOURCE_DIRS) {
    let names = []
    try {
      names = fs.readdirSync(path.join(root, d)).filter((f) => /\.(cpp|h)$/.test(f)).sort()
    } catch {
      continue
    }
    for (const f of names) {
      const src = fs.readFileSync(path.join(root, d, f), 'utf8')
      const re = /\badd\("([A-Za-z0-9_]+)"\s*,/g
      let m
      while ((m = re.exec(src))) {
        const rest = src.slice(re.lastIndex, re.lastIndex + 3000)
        const lm = /^\s*\[[^\]]*\]\s*(?:\(([^()]*)\))?/.exec(rest)
        const params = lm?.[1]?.trim() ? lm[1].split(',').map((p) => /([A-Za-z_][A-Za-z0-9_]*)\s*$/.exec(p.trim())?.[1] ?? '') : []
        if (!found.has(m[1])) found.set(m[1], { name: m[1], file: `${d}/${f}`, params })
      }
    }
  }
  return [...found.values()]
}
