// The shots and tracks of a montage as labelled entries, each with its place on the time line.
import { lastPathElement, montageLength, type MontageDoc } from './montageDoc'
import { clockText } from './montageEdit'

export type MaterialKind = 'seg' | 'aud' | 'sub' | 'mos' | 'bgm'

export interface MaterialEntry {
  kind: MaterialKind
  id: string
  label: string
  start: number
  end: number
}

const range = (start: number, end: number) => `${clockText(start)} - ${clockText(end)}`

export function materialEntries(doc: MontageDoc): MaterialEntry[] {
  const total = montageLength(doc.segments)
  const out: MaterialEntry[] = []
  const add = (kind: MaterialKind, id: string, head: string, what: string, start: number, dur: number) => {
    const end = start + Math.max(0, dur)
    out.push({ kind, id, label: `${head}：${what}（${range(start, end)}）`, start, end })
  }
  doc.segments.forEach((s, i) => {
    if (s.type === 'image') add('seg', s.id, `图片 ${i + 1}`, s.imageName || '图片', s.start, s.dur)
    else add('seg', s.id, `片段 ${i + 1}`, `${lastPathElement(s.inputPath) || '视频'} ${range(s.srcStart, s.srcEnd)}`, s.start, s.dur)
  })
  doc.audios.forEach((a, i) => add('aud', a.id, `配音 ${i + 1}`, a.path ? a.name : `${a.name}（无音频）`, a.start, a.dur))
  doc.subtitles.forEach((s, i) => add('sub', s.id, `字幕 ${i + 1}`, s.text.trim() || '（空）', s.start, s.dur))
  doc.mosaics.forEach((m, i) => add('mos', m.id, `打码 ${i + 1}`, `${m.name} · ${m.regions.length} 个区域`, m.start, m.dur))
  doc.bgms.forEach((b, i) => add('bgm', b.id, `BGM ${i + 1}`, b.name, b.start, b.dur > 0 ? b.dur : Math.max(0, total - b.start)))
  return out
}
