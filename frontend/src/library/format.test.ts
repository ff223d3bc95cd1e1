import { describe, expect, it } from 'vitest'
import { formatBytes, formatSpeed, materialSize, musicDuration, shortDigest, tagTriggerText, videoDuration } from './format'

describe('dialog sizes and speeds', () => {
  it.each([
    [undefined, '0 B', '0 B/s'],
    [null, '0 B', '0 B/s'],
    [Number.NaN, '0 B', '0 B/s'],
    [-5, '0 B', '0 B/s'],
    [0, '0 B', '0 B/s'],
    [1023, '1023 B', '1023 B/s'],
    [1024, '1.00 KB', '1.00 KB/s'],
    [1.5 * 1024 * 1024, '1.50 MB', '1.50 MB/s'],
    [3 * 1024 ** 3, '3.00 GB', '3.00 GB/s'],
    [2048 * 1024 ** 3, '2048.00 GB', '2048.00 GB/s'],
  ])('%s', (v, bytes, speed) => {
    expect(formatBytes(v)).toBe(bytes)
    expect(formatSpeed(v)).toBe(speed)
  })
})

describe('materials texts', () => {
  it.each([
    [undefined, '-'],
    [0, '-'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024, '1.00 MB'],
    [51 * 1024 * 1024 + 512 * 1024, '51.50 MB'],
  ])('size %s', (v, text) => expect(materialSize(v)).toBe(text))

  it.each([
    [undefined, '--:--'],
    [0, '--:--'],
    [-3, '--:--'],
    [5.9, '0:05'],
    [65, '1:05'],
    [3725, '62:05'],
  ])('music duration %s', (v, text) => expect(musicDuration(v)).toBe(text))

  it.each([
    [undefined, '0:00'],
    [Number.POSITIVE_INFINITY, '0:00'],
    [0, '0:00'],
    [59.9, '0:59'],
    [61, '1:01'],
    [3600, '1:00:00'],
    [3725.4, '1:02:05'],
  ])('video duration %s', (v, text) => expect(videoDuration(v)).toBe(text))

  it.each([
    [[], '全部'],
    [['摇滚'], '摇滚'],
    [['摇滚', '轻快', '史诗'], '摇滚 等3项'],
  ])('tag trigger %j', (chosen, text) => expect(tagTriggerText(chosen)).toBe(text))

  it.each([
    ['', ''],
    ['abcdef', 'abcdef'],
    ['0123456789ab', '0123456789ab'],
    ['0123456789abcdef', '0123456789ab…'],
  ])('digest %s', (sha, text) => expect(shortDigest(sha)).toBe(text))
})
