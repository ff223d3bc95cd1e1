// The clone dialog's microphone take: webm/opus (or the first supported type) in 250-ms pieces,
// stopping by itself at 60 s, converted in the page into a 16-bit WAV.
import { reactive } from 'vue'
import { errorText } from '../../shell/answers'
import { encodeWav } from '../wav'

export const CLONE_RECORDER_TYPES = ['audio/webm;codecs=opus', 'audio/webm', 'audio/ogg;codecs=opus', 'audio/mp4']
export const SAMPLE_TEXT = '在这里，我们将一起探索那些令人惊叹的故事与风景。无论是清晨第一缕阳光洒落山间，还是夜晚繁星点亮整个天空，每一个瞬间都值得被记录。'
export const MIN_SECONDS = 3
export const MAX_SECONDS = 60

export type RecState = 'idle' | 'recording' | 'processing' | 'recorded'

export function clockText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds))
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`
}

export function useCloneRecorder(alert: (m: string, t: string) => Promise<unknown>) {
  const st = reactive({ state: 'idle' as RecState, seconds: 0, error: '', file: null as File | null, url: '' })
  let rec: MediaRecorder | null = null
  let stream: MediaStream | null = null
  let chunks: Blob[] = []
  let ticker: ReturnType<typeof setInterval> | null = null
  let startedAt = 0

  function release(): void {
    if (ticker) clearInterval(ticker)
    ticker = null
    stream?.getTracks().forEach((t) => t.stop())
    stream = null
  }

  async function start(): Promise<void> {
    st.error = ''
    if (typeof navigator === 'undefined' || !navigator.mediaDevices?.getUserMedia) {
      st.error = '当前环境不支持录音，请使用上传模式'
      return
    }
    if (typeof MediaRecorder === 'undefined') {
      st.error = '当前环境不支持 MediaRecorder，请使用上传模式'
      return
    }
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } })
    } catch (e) {
      st.error = `无法访问麦克风：${errorText(e)}`
      return
    }
    try {
      const type = CLONE_RECORDER_TYPES.find((t) => MediaRecorder.isTypeSupported(t))
      rec = type ? new MediaRecorder(stream, { mimeType: type }) : new MediaRecorder(stream)
    } catch (e) {
      release()
      st.error = `录音器初始化失败：${errorText(e)}`
      return
    }
    chunks = []
    rec.ondataavailable = (ev) => {
      if (ev.data && ev.data.size > 0) chunks.push(ev.data)
    }
    rec.onerror = (ev) => {
      st.error = `录音出错：${errorText((ev as unknown as { error?: unknown }).error ?? '未知错误')}`
    }
    rec.onstop = () => void finish()
    rec.start(250)
    startedAt = Date.now()
    st.seconds = 0
    st.state = 'recording'
    ticker = setInterval(() => {
      st.seconds = Math.floor((Date.now() - startedAt) / 1000)
      if (st.seconds >= MAX_SECONDS) stop()
    }, 200)
  }

  function stop(): void {
    if (!rec || rec.state === 'inactive') return
    try {
      st.state = 'processing'
      st.seconds = Math.min(MAX_SECONDS, Math.floor((Date.now() - startedAt) / 1000))
      rec.stop()
    } catch (e) {
      st.error = `停止录音失败：${errorText(e)}`
    }
  }

  async function finish(): Promise<void> {
    const type = rec?.mimeType || 'audio/webm'
    rec = null
    release()
    if (st.seconds < MIN_SECONDS) {
      reset()
      await alert('录音时长过短（少于 3 秒），请重新录制 10~20 秒的样本', '录音太短')
      return
    }
    if (chunks.length === 0) {
      reset()
      st.error = '未捕获到录音数据，请重试'
      return
    }
    try {
      const blob = new Blob(chunks, { type })
      const wav = await toWav(blob)
      if (!wav || wav.size <= 44) {
        reset()
        st.error = '录音转 WAV 失败，请尝试上传模式'
        return
      }
      st.file = new File([wav], `recording_${Date.now()}.wav`, { type: 'audio/wav' })
      st.url = URL.createObjectURL(st.file)
      st.state = 'recorded'
    } catch (e) {
      reset()
      st.error = `录音处理失败：${errorText(e)}`
    }
  }

  function reset(): void {
    if (rec && rec.state !== 'inactive') {
      rec.onstop = null
      rec.stop()
    }
    rec = null
    release()
    if (st.url) URL.revokeObjectURL(st.url)
    Object.assign(st, { state: 'idle', seconds: 0, file: null, url: '' })
  }

  return { st, start, stop, reset }
}

// Decoded at the audio engine's own rate and channel count.
export async function toWav(blob: Blob): Promise<Blob | null> {
  const Ctx = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext
  if (!Ctx) return null
  const ctx = new Ctx()
  try {
    const audio = await ctx.decodeAudioData(await blob.arrayBuffer())
    const channels = Array.from({ length: audio.numberOfChannels }, (_, i) => audio.getChannelData(i))
    return new Blob([encodeWav(channels, audio.sampleRate)], { type: 'audio/wav' })
  } finally {
    void ctx.close()
  }
}
