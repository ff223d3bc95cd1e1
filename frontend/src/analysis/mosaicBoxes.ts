// Mosaic boxes drawn over a rejected scene: fractions of the shown picture (the player fits the
// film inside its box, so bars are not picture) and seconds from the scene's start.

export interface Box {
  x: number
  y: number
  w: number
  h: number
  start_sec: number
  end_sec: number
}

export interface Rect {
  x: number
  y: number
  w: number
  h: number
}

export interface Point {
  x: number
  y: number
}

export const MIN_BOX_PX = 8

export function round1(x: number): number {
  return Math.round(x * 10) / 10
}

// Where a contain-fitted film of videoW x videoH sits in a canvas of canvasW x canvasH.
export function pictureRect(canvasW: number, canvasH: number, videoW: number, videoH: number): Rect {
  if (!(videoW > 0 && videoH > 0 && canvasW > 0 && canvasH > 0)) return { x: 0, y: 0, w: Math.max(0, canvasW), h: Math.max(0, canvasH) }
  const scale = Math.min(canvasW / videoW, canvasH / videoH)
  const w = videoW * scale
  const h = videoH * scale
  return { x: (canvasW - w) / 2, y: (canvasH - h) / 2, w, h }
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))

// The box a drag from a to b makes, or null when it is under 8 canvas pixels either way.
export function boxFromDrag(a: Point, b: Point, picture: Rect, position: number, sceneLength: number): Box | null {
  if (!(picture.w > 0 && picture.h > 0)) return null
  const x0 = clamp(Math.min(a.x, b.x), picture.x, picture.x + picture.w)
  const x1 = clamp(Math.max(a.x, b.x), picture.x, picture.x + picture.w)
  const y0 = clamp(Math.min(a.y, b.y), picture.y, picture.y + picture.h)
  const y1 = clamp(Math.max(a.y, b.y), picture.y, picture.y + picture.h)
  if (x1 - x0 < MIN_BOX_PX || y1 - y0 < MIN_BOX_PX) return null
  const start = round1(Math.max(0, Number.isFinite(position) ? position : 0))
  return {
    x: (x0 - picture.x) / picture.w,
    y: (y0 - picture.y) / picture.h,
    w: (x1 - x0) / picture.w,
    h: (y1 - y0) / picture.h,
    start_sec: start,
    end_sec: round1(Math.max(start + 0.5, sceneLength)),
  }
}

// A box in canvas pixels, for drawing.
export function boxToCanvas(box: Box, picture: Rect): Rect {
  return { x: picture.x + box.x * picture.w, y: picture.y + box.y * picture.h, w: box.w * picture.w, h: box.h * picture.h }
}

export function isBoxActive(box: Box, position: number): boolean {
  return box.start_sec <= position && position <= box.end_sec
}

// One time of a box edited: rounded to 0.1, never below 0; when start no longer lies before end,
// a changed start pushes the end, a changed end pulls the start (a typed edit always pushes).
export function editBoxTime(box: Box, field: 'start_sec' | 'end_sec', value: number, typed = false): Box {
  if (!Number.isFinite(value)) return box
  const out = { ...box, [field]: Math.max(0, round1(value)) }
  if (out.start_sec >= out.end_sec) {
    if (field === 'start_sec' || typed) out.end_sec = round1(out.start_sec + 0.5)
    else out.start_sec = Math.max(0, round1(out.end_sec - 0.5))
  }
  return out
}

// Boxes are kept per (segment, local scene index): flat positions move when the list reloads.
export function boxKey(segment: number, local: number): string {
  return `${segment}:${local}`
}

export interface Region extends Box {
  scene_local_index: number
}

export function regionsOf(boxes: Map<string, Box[]>, segment: number): Region[] {
  const out: Region[] = []
  const prefix = `${segment}:`
  for (const [k, list] of boxes) {
    if (!k.startsWith(prefix)) continue
    const local = Number(k.slice(prefix.length)) || 0
    for (const b of list) out.push({ ...b, scene_local_index: local })
  }
  return out
}

export function boxCount(boxes: Map<string, Box[]>, segment: number): number {
  return regionsOf(boxes, segment).length
}

// After a re-analysis: only the boxes of scenes that still violate stay.
export function keepViolatingBoxes(boxes: Map<string, Box[]>, segment: number, violating: number[]): void {
  const keep = new Set(violating.map((l) => boxKey(segment, l)))
  for (const k of [...boxes.keys()]) if (k.startsWith(`${segment}:`) && !keep.has(k)) boxes.delete(k)
}
