// The inspiration assistant's store: what belongs to the signed-in account. Switching accounts
// forgets the previous account's conversations so the next load reads the new one's file.
import { ref } from 'vue'

const userId = ref('')
const conversations = ref<unknown[]>([])
const movies = ref<unknown[]>([])
const currentConversationId = ref<string | null>(null)
let pendingSave: ReturnType<typeof setTimeout> | null = null

export function setUserId(id: unknown): void {
  const next = id === null || id === undefined ? '' : String(id)
  if (next === userId.value) return
  userId.value = next
  conversations.value = []
  movies.value = []
  currentConversationId.value = null
  if (pendingSave) clearTimeout(pendingSave)
  pendingSave = null
}

export function useInspirationStore() {
  return { userId, conversations, movies, currentConversationId, setUserId }
}
