// 16-bit PCM WAV of decoded audio: a 44-byte header and interleaved samples.
export function clampSample(x: number): number {
  const c = Math.max(-1, Math.min(1, Number.isFinite(x) ? x : 0))
  return Math.trunc(c < 0 ? c * 32768 : c * 32767)
}

export function encodeWav(channels: readonly Float32Array[], sampleRate: number): ArrayBuffer {
  const n = channels.length
  const frames = n > 0 ? channels[0].length : 0
  const dataSize = frames * n * 2
  const buf = new ArrayBuffer(44 + dataSize)
  const v = new DataView(buf)
  const text = (at: number, s: string) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)))
  text(0, 'RIFF')
  v.setUint32(4, 36 + dataSize, true)
  text(8, 'WAVE')
  text(12, 'fmt ')
  v.setUint32(16, 16, true)
  v.setUint16(20, 1, true)
  v.setUint16(22, n, true)
  v.setUint32(24, sampleRate, true)
  v.setUint32(28, sampleRate * n * 2, true)
  v.setUint16(32, n * 2, true)
  v.setUint16(34, 16, true)
  text(36, 'data')
  v.setUint32(40, dataSize, true)
  let at = 44
  for (let f = 0; f < frames; f++) {
    for (let c = 0; c < n; c++) {
      v.setInt16(at, clampSample(channels[c][f]), true)
      at += 2
    }
  }
  return buf
}
