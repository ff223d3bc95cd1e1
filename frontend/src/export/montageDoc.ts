// The montage document: its items, the saved form (version 3) read tolerantly and written back,
// the request of the montage export, and the default names of its files.

type Rec = Record<string, unknown>

export interface VideoFile { id: string; path: string; name: string; duration: number }
export interface MosaicBox { x: number; y: number; w: number; h: number; start_sec: number; end_sec: number; mode: string }
export interface Shot {
  id: string
  type: 'video' | 'image'
  inputPath: string
  srcStart: number
  srcEnd: number
  imagePath: string
  imageName: string
  dur: number
  start: number
  mosaic: MosaicBox[]
}
export interface DubTrack { id: string; name: string; path: string; start: number; dur: number; recording: boolean; muteOriginal: boolean }
export interface SubTrack { id: string; text: string; start: number; dur: number; fontColor: string; fontSize: number; bottomMargin: number }
export interface MosaicTrack { id: string; name: string; start: number; dur: number; regions: MosaicBox[]; confirmed: boolean }
export interface BgmTrack { id: string; name: string; path: string; start: number; dur: number; volume: number }
export interface SubtitleStyle { fontSize: number; fontColor: string; bottomMargin: number }

export interface MontageDoc {
  videoFiles: VideoFile[]
  segments: Shot[]
  audios: DubTrack[]
  subtitles: SubTrack[]
  mosaics: MosaicTrack[]
  bgms: BgmTrack[]
}

export const DEFAULT_SUB_STYLE: SubtitleStyle = { fontSize: 22, fontColor: '#FFFFFF', bottomMargin: 5 }

export function emptyDoc(): MontageDoc {
  return { videoFiles: [], segments: [], audios: [], subtitles: [], mosaics: [], bgms: [] }
}

let counter = 0
export type IdKind = 'seg' | 'file' | 'aud' | 'sub' | 'mos' | 'bgm'
export function newId(kind: IdKind, now = Date.now()): string {
  counter += 1
  return `${kind}_${now}_${counter}`
}

export function lastPathElement(path: string): string {
  const parts = path.split(/[\\/]/)
  return parts[parts.length - 1] ?? ''
}

// "or" of the saved form: the stored value unless it is missing or not a non-zero number.
function numOr(v: unknown, fallback: number): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN
  return Number.isFinite(n) && n !== 0 ? n : fallback
}
function textOr(v: unknown, fallback: string): string {
  return typeof v === 'string' && v !== '' ? v : fallback
}
function list(v: unknown): Rec[] {
  return Array.isArray(v) ? v.filter((x): x is Rec => !!x && typeof x === 'object' && !Array.isArray(x)) : []
}

function boxOf(r: Rec): MosaicBox {
  return {
    x: Number(r.x) || 0,
    y: Number(r.y) || 0,
    w: Number(r.w) || 0,
    h: Number(r.h) || 0,
    start_sec: numOr(r.start_sec, 0),
    end_sec: numOr(r.end_sec, 5),
    mode: textOr(r.mode, 'mosaic'),
  }
}

export class DocFormatError extends Error {}

// Reads a saved document; throws DocFormatError("数据格式不正确") when "segments" is not a list.
export function readDoc(raw: unknown, hostInputPath: string): MontageDoc {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) throw new DocFormatError('数据格式不正确')
  const d = raw as Rec
  if (d.segments !== undefined && !Array.isArray(d.segments)) throw new DocFormatError('数据格式不正确')
  const doc = emptyDoc()
  doc.videoFiles = list(d.videoFiles).map((f) => {
    const path = typeof f.path === 'string' ? f.path : ''
    return { id: newId('file'), path, name: lastPathElement(path), duration: numOr(f.duration, 0) }
  })
  doc.segments = list(d.segments).map((s): Shot => {
    if (s.type === 'image') {
      const imagePath = typeof s.imagePath === 'string' ? s.imagePath : ''
      return {
        id: newId('seg'),
        type: 'image',
        inputPath: '',
        srcStart: 0,
        srcEnd: 0,
        imagePath,
        imageName: lastPathElement(imagePath) || '图片',
        dur: numOr(s.dur, 5),
        start: numOr(s.start, 0),
        mosaic: [],
      }
    }
    const srcStart = numOr(s.srcStart, 0)
    const srcEnd = numOr(s.srcEnd, 0)
    return {
      id: newId('seg'),
      type: 'video',
      inputPath: textOr(s.inputPath, hostInputPath),
      srcStart,
      srcEnd,
      imagePath: '',
      imageName: '',
      dur: numOr(srcEnd - srcStart, numOr(s.dur, 0)),
      start: numOr(s.start, 0),
      mosaic: list(s.mosaic).map(boxOf),
    }
  })
  doc.audios = list(d.audios).map((a) => ({
    id: newId('aud'),
    name: textOr(a.name, '配音'),
    path: textOr(a.path, ''),
    start: numOr(a.start, 0),
    dur: numOr(a.dur, 5),
    recording: false,
    muteOriginal: !!a.muteOriginal,
  }))
  doc.subtitles = list(d.subtitles).map((s) => ({
    id: newId('sub'),
    text: textOr(s.text, ''),
    start: numOr(s.start, 0),
    dur: numOr(s.dur, 5),
    fontColor: textOr(s.fontColor, '#FFFFFF'),
    fontSize: numOr(s.fontSize, 22),
    // Only a missing margin takes the default: 0 is a margin.
    bottomMargin: s.bottomMargin === undefined || s.bottomMargin === null ? 5 : Number(s.bottomMargin) || 0,
  }))
  doc.mosaics = list(d.mosaics).map((m, i) => ({
    id: newId('mos'),
    name: textOr(m.name, '打码 ' + (i + 1)),
    start: numOr(m.start, 0),
    dur: numOr(m.dur, 5),
    regions: list(m.regions).map(boxOf),
    confirmed: true,
  }))
  doc.bgms = list(d.bgms).map((b) => ({
    id: newId('bgm'),
    name: textOr(b.name, '背景音乐'),
    path: textOr(b.path, ''),
    start: numOr(b.start, 0),
    dur: numOr(b.dur, 0),
    volume: b.volume === undefined || b.volume === null ? 80 : Number(b.volume) || 0,
  }))
  layOut(doc.segments)
  return doc
}

// Shots play back to back; a negative length counts as 0.
export function layOut(shots: Shot[]): void {
  let t = 0
  for (const s of shots) {
    s.start = t
    t += Math.max(0, s.dur)
  }
}

export function montageLength(shots: Shot[]): number {
  return shots.reduce((a, s) => a + Math.max(0, s.dur), 0)
}

export function savedDoc(doc: MontageDoc, host: { inputPath: string; fileName: string }): Rec {
  return {
    version: 3,
    inputPath: host.inputPath,
    sourceFile: host.fileName,
    videoFiles: doc.videoFiles.map((f) => ({ name: f.name, path: f.path, duration: f.duration })),
    segments: doc.segments.map((s) => ({
      type: s.type,
      srcStart: s.srcStart,
      srcEnd: s.srcEnd,
      dur: s.dur,
      start: s.start,
      mosaic: s.mosaic,
      imagePath: s.type === 'image' ? s.imagePath : '',
      inputPath: s.type === 'video' ? s.inputPath : '',
    })),
    audios: doc.audios.map((a) => ({ name: a.name, path: a.path, start: a.start, dur: a.dur, muteOriginal: a.muteOriginal })),
    subtitles: doc.subtitles.map((s) => ({ text: s.text, start: s.start, dur: s.dur, fontColor: s.fontColor, fontSize: s.fontSize, bottomMargin: s.bottomMargin })),
    mosaics: doc.mosaics.filter((m) => m.confirmed).map((m) => ({ name: m.name, start: m.start, dur: m.dur, regions: m.regions })),
    bgms: doc.bgms.map((b) => ({ name: b.name, path: b.path, start: b.start, dur: b.dur, volume: b.volume })),
  }
}

const n0 = (v: number) => (Number.isFinite(v) ? v : 0)
const or = (v: number, d: number) => (Number.isFinite(v) && v !== 0 ? v : d)
// Integer keys go out whole: a fraction there fails the whole request.
const int = (v: number) => Math.round(n0(v))

function boxesOut(boxes: MosaicBox[], dur: number) {
  return boxes.map((b) => ({ x: b.x, y: b.y, w: b.w, h: b.h, start_sec: or(b.start_sec, 0), end_sec: or(b.end_sec, dur), mode: b.mode || 'mosaic' }))
}

export function montageRequest(doc: MontageDoc, o: { inputPath: string; outputPath: string; width?: number; height?: number; fps?: number }): Rec {
  return {
    inputPath: o.inputPath,
    outputPath: o.outputPath,
    workDir: '',
    shots: doc.segments.map((s) => ({
      type: s.type,
      inputPath: s.type === 'video' ? s.inputPath : '',
      imagePath: s.type === 'image' ? s.imagePath : '',
      srcStart: s.type === 'video' ? n0(s.srcStart) : 0,
      srcEnd: s.type === 'video' ? n0(s.srcEnd) : 0,
      dur: n0(s.dur),
      mosaic: boxesOut(s.mosaic, s.dur),
    })),
    audios: doc.audios.filter((a) => a.path).map((a) => ({ path: a.path, start: n0(a.start), dur: n0(a.dur), muteOriginal: a.muteOriginal })),
    subtitles: doc.subtitles
      .filter((s) => s.text.trim() !== '')
      .map((s) => ({
        text: s.text,
        start: n0(s.start),
        dur: n0(s.dur),
        fontColor: s.fontColor || '#FFFFFF',
        fontSize: int(or(s.fontSize, 22)),
        bottomOffset: int(s.bottomMargin === undefined || s.bottomMargin === null ? 5 : s.bottomMargin),
      })),
    mosaics: doc.mosaics
      .filter((m) => m.confirmed && m.regions.length > 0)
      .map((m) => ({ id: m.id, start: n0(m.start), dur: n0(m.dur), regions: boxesOut(m.regions, m.dur) })),
    bgmTracks: doc.bgms.filter((b) => b.path).map((b) => ({ path: b.path, start: n0(b.start), dur: n0(b.dur), volume: int(b.volume ?? 80) })),
    width: int(o.width ?? 0),
    height: int(o.height ?? 0),
    fps: int(o.fps ?? 0),
    subtitle: {
      maskHeight: 0,
      maskAuto: 0,
      videoZoomExtra: 0,
      fontColor: '#FFFFFF',
      strokeColor: '#000000',
      fontSize: 22,
      bottomOffset: 10,
      previewRefHeight: 400,
      subtitleMode: 'black_bar',
    },
    audioVolume: 100,
  }
}

export function withoutExtension(name: string): string {
  const i = name.lastIndexOf('.')
  return i > 0 ? name.slice(0, i) : name
}

// The auto-save key: the host's key, else the file name without its extension; empty: none.
export function autoSaveKey(projectKey: string, fileName: string): string {
  return projectKey || withoutExtension(fileName)
}

const pad = (n: number) => String(n).padStart(2, '0')
export function localStamp(d: Date): string {
  return `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}_${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}`
}

export function exportFileName(fileName: string, d: Date): string {
  return `${withoutExtension(fileName) || 'montage'}_montage_${localStamp(d)}.mp4`
}

export function saveFileName(fileName: string): string {
  return `${withoutExtension(fileName) || 'montage'}_montage`
}

// A new project's key is its creation time; a key already in use gets "_2", "_3", ...
export function freshProjectKey(d: Date, taken: string[]): string {
  const base = localStamp(d)
  if (!taken.includes(base)) return base
  for (let i = 2; ; i++) if (!taken.includes(`${base}_${i}`)) return `${base}_${i}`
}
