// The inspiration assistant's store: the signed-in account's conversations and pick list, kept
// in that account's file. Switching accounts forgets the previous account's state, and a save
// still pending for it.
import { ref } from 'vue'
import { callApp } from '../bridge'
import { readFailedText, readStore } from '../shell/answers'

type Rec = Record<string, unknown>

export interface StoredMessage {
  role: 'user' | 'assistant'
  content: string
}

export interface Conversation {
  id: string
  title: string
  createdAt: number
  updatedAt: number
  messages: StoredMessage[]
}

export interface PickEntry {
  id: number
  title: string
  detail: Rec
  existsInProject?: boolean
  projectId?: unknown
}

export const NEW_TITLE = '新对话'
export const SAVE_DELAY_MS = 500

const userId = ref('')
const loaded = ref(false)
// Why the account's file could not be read; while set, nothing is saved over it.
const loadError = ref('')
const conversations = ref<Conversation[]>([])
const currentId = ref<string | null>(null)
const movieList = ref<PickEntry[]>([])
let pendingSave: ReturnType<typeof setTimeout> | null = null
let loadedFor: string | null = null

function dropPendingSave(): void {
  if (pendingSave) clearTimeout(pendingSave)
  pendingSave = null
}

export function setUserId(id: unknown): void {
  const next = id === null || id === undefined ? '' : String(id)
  if (next === userId.value) return
  userId.value = next
  conversations.value = []
  movieList.value = []
  currentId.value = null
  loaded.value = false
  loadError.value = ''
  loadedFor = null
  dropPendingSave()
}

export function newConversationId(now = Date.now(), random: () => number = Math.random): string {
  let tail = ''
  for (let i = 0; i < 6; i++) tail += Math.floor(random() * 36).toString(36)
  return now.toString(36) + tail
}

function conversationOf(v: unknown): Conversation | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null
  const c = v as Rec
  if (typeof c.id !== 'string' || c.id === '') return null
  const messages = Array.isArray(c.messages)
    ? (c.messages as Rec[])
        .filter((m) => m && (m.role === 'user' || m.role === 'assistant'))
        .map((m) => ({ role: m.role as 'user' | 'assistant', content: typeof m.content === 'string' ? m.content : '' }))
    : []
  return {
    id: c.id,
    title: typeof c.title === 'string' ? c.title : NEW_TITLE,
    createdAt: Number(c.createdAt) || 0,
    updatedAt: Number(c.updatedAt) || 0,
    messages,
  }
}

function pickOf(v: unknown): PickEntry | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null
  const e = v as Rec
  const detail = e.detail && typeof e.detail === 'object' && !Array.isArray(e.detail) ? (e.detail as Rec) : {}
  return { id: Number(e.id) || 0, title: typeof e.title === 'string' ? e.title : '', detail }
}

// The stored file: {"conversations", "movieList"}, or a bare list of conversations whose first
// one may carry the pick list.
export function readStoredFile(text: unknown): { conversations: Conversation[]; movieList: PickEntry[] } {
  let v: unknown
  try {
    v = typeof text === 'string' && text.trim() !== '' ? JSON.parse(text) : null
  } catch {
    v = null
  }
  let convs: unknown[] = []
  let picks: unknown = []
  if (Array.isArray(v)) {
    convs = v
    const first = v[0] as Rec | undefined
    picks = first && typeof first === 'object' ? first.movieList : []
  } else if (v && typeof v === 'object') {
    convs = Array.isArray((v as Rec).conversations) ? ((v as Rec).conversations as unknown[]) : []
    picks = (v as Rec).movieList
  }
  return {
    conversations: convs.map(conversationOf).filter(Boolean) as Conversation[],
    movieList: Array.isArray(picks) ? (picks.map(pickOf).filter(Boolean) as PickEntry[]) : [],
  }
}

export function storedFileText(): string {
  return JSON.stringify({
    conversations: conversations.value,
    movieList: movieList.value.map((e) => ({ id: e.id, title: e.title, detail: e.detail })),
  })
}

async function saveNow(): Promise<void> {
  dropPendingSave()
  if (!userId.value || loadError.value) return
  try {
    await callApp('SaveInspirationConversations', userId.value, storedFileText())
  } catch {
    // best effort
  }
}

function scheduleSave(): void {
  dropPendingSave()
  pendingSave = setTimeout(() => {
    pendingSave = null
    void saveNow()
  }, SAVE_DELAY_MS)
}

export async function flushSave(): Promise<void> {
  if (pendingSave) await saveNow()
}

export async function load(): Promise<void> {
  const uid = userId.value
  if (loadedFor === uid && loaded.value) return
  loadedFor = uid
  const read = await readStore('LoadInspirationConversations', uid)
  if (userId.value !== uid) return
  if (!read.ok) {
    // tried again on the next load
    loadError.value = readFailedText('读取灵感对话失败', read.error)
    return
  }
  const file = readStoredFile(read.raw)
  conversations.value = file.conversations
  movieList.value = file.movieList
  loadError.value = ''
  loaded.value = true
}

export function createConversation(now = Date.now()): Conversation {
  const c: Conversation = { id: newConversationId(now), title: NEW_TITLE, createdAt: now, updatedAt: now, messages: [] }
  conversations.value = [c, ...conversations.value]
  currentId.value = c.id
  scheduleSave()
  return c
}

export function deleteConversation(id: string): void {
  conversations.value = conversations.value.filter((c) => c.id !== id)
  if (currentId.value === id) currentId.value = conversations.value[0]?.id ?? null
  scheduleSave()
}

export function switchTo(id: string): void {
  if (conversations.value.some((c) => c.id === id)) currentId.value = id
}

export function getCurrentConversation(): Conversation | null {
  return conversations.value.find((c) => c.id === currentId.value) ?? null
}

// The messages of one conversation, whichever is shown now.
export function updateConversation(id: string | null, messages: readonly StoredMessage[], now = Date.now()): void {
  const c = conversations.value.find((x) => x.id === id)
  if (!c) return
  c.messages = messages.map((m) => ({ role: m.role, content: m.content }))
  c.updatedAt = now
  if (c.title === NEW_TITLE) {
    const first = c.messages.find((m) => m.role === 'user' && m.content.trim() !== '')
    if (first) c.title = first.content.slice(0, 30)
  }
  conversations.value = [...conversations.value]
  scheduleSave()
}

export function updateCurrentConversation(messages: readonly StoredMessage[], now = Date.now()): void {
  updateConversation(currentId.value, messages, now)
}

export function updateMovieList(list: PickEntry[]): void {
  movieList.value = list
  scheduleSave()
}

export function useInspirationStore() {
  return {
    userId,
    loaded,
    loadError,
    conversations,
    currentId,
    movieList,
    setUserId,
    load,
    createConversation,
    deleteConversation,
    switchTo,
    getCurrentConversation,
    updateCurrentConversation,
    updateConversation,
    updateMovieList,
    flushSave,
  }
}
