// Pictures for the browser tests, drawn here as PNG files: a landscape that reads as a film still
// in screenshots, in the colours asked for.
import { deflateSync } from 'node:zlib'

const CRC_TABLE = (() => {
  const t = new Uint32Array(256)
  for (let n = 0; n < 256; n++) {
    let c = n
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    t[n] = c >>> 0
  }
  return t
})()

function crc32(buf) {
  let c = 0xffffffff
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function chunk(type, data) {
  const len = Buffer.alloc(4)
  len.writeUInt32BE(data.length)
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(body))
  return Buffer.concat([len, body, crc])
}

// An RGB PNG; `pixel(x, y)` answers [r, g, b].
export function png(width, height, pixel) {
  const raw = Buffer.alloc((width * 3 + 1) * height)
  let o = 0
  for (let y = 0; y < height; y++) {
    raw[o++] = 0
    for (let x = 0; x < width; x++) {
      const [r, g, b] = pixel(x, y)
      raw[o++] = r
      raw[o++] = g
      raw[o++] = b
    }
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(width, 0)
  ihdr.writeUInt32BE(height, 4)
  ihdr[8] = 8 // bit depth
  ihdr[9] = 2 // RGB
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
  return Buffer.concat([signature, chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))])
}

const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16))
const mix = (a, b, t) => a.map((v, i) => Math.round(v + (b[i] - v) * t))

// Sky from `top` to `bottom`, a sun, two rows of hills.
export function landscape(width, height, { top = '#1d2b53', bottom = '#ff7b54', sun = '#ffd56b', hills = '#2a1b3d', phase = 0 } = {}) {
  const [cTop, cBottom, cSun, cHills] = [top, bottom, sun, hills].map(rgb)
  const sx = width * 0.68
  const sy = height * 0.48
  const sr = height * 0.13
  const ridge = (x, k, amp, base) => height * (base + amp * Math.sin((x / width) * Math.PI * 2 * k + phase) + amp * 0.4 * Math.sin((x / width) * Math.PI * 9.3 + phase * 2))
  return png(width, height, (x, y) => {
    const far = ridge(x, 1.3, 0.05, 0.62)
    const near = ridge(x, 0.8, 0.07, 0.76)
    if (y > near) return mix(cHills, [0, 0, 0], Math.min(1, (y - near) / height) * 0.9)
    if (y > far) return mix(cHills, cBottom, 0.35)
    let c = mix(cTop, cBottom, y / height)
    const d = Math.hypot(x - sx, y - sy)
    if (d < sr) return cSun
    if (d < sr * 2.6) c = mix(c, cSun, ((sr * 2.6 - d) / (sr * 1.6)) ** 2 * 0.45)
    return c
  })
}
