// Dubbing by speech synthesis: the text cut into sentences, each sentence's subtitle text, and
// the file names of its clips.

const MARKS = '，。！？；、：（）【】《》“”‘’…·—～,.!?;:()[]<>"\''

// Runs that end with a mark (the mark stays with its run), trimmed, empty ones dropped.
export function splitSentences(text: string): string[] {
  const out: string[] = []
  let run = ''
  for (const ch of Array.from(text)) {
    run += ch
    if (MARKS.includes(ch)) {
      out.push(run)
      run = ''
    }
  }
  if (run) out.push(run)
  return out.map((s) => s.trim()).filter((s) => s !== '')
}

// Only CJK ideographs, ASCII letters, digits and blanks, trimmed.
export function subtitleTextOf(sentence: string): string {
  return sentence.replace(/[^\u4e00-\u9fa5A-Za-z0-9 \t]/g, '').trim()
}

// The back end's format goes into a file name: only a short lower-case word, else mp3.
export function safeAudioFormat(v: unknown, fallback = 'mp3'): string {
  return typeof v === 'string' && /^[a-z0-9]{1,5}$/.test(v) ? v : fallback
}

export function ttsClipName(clock: number, index: number, format: unknown, fallback = 'mp3'): string {
  return `tts_${clock}_${index}.${safeAudioFormat(format, fallback)}`
}

export function recordingName(clock: number): string {
  return `rec_${clock}`
}

// The MIME type of a synthesised preview by its format.
export function audioMime(format: string): string {
  if (format === 'wav') return 'audio/wav'
  if (format === 'pcm') return 'audio/pcm'
  if (format === 'ogg_opus') return 'audio/ogg'
  return 'audio/mpeg'
}

export function sizeText(bytes: number): string {
  if (!(bytes > 0)) return ''
  if (bytes < 1024 * 1024) return Math.round(bytes / 1024) + ' KB'
  return (bytes / 1024 / 1024).toFixed(1) + ' MB'
}
