// The credit usage log of the account panel: pages of 20 appended in order, the usage summary,
// one load at a time. Hiding the panel drops everything, and pages still on their way then.
// A failed page keeps what was loaded and says why, so that it is never shown as an empty log.
import { reactive } from 'vue'
import { errorText, numberOf, readFailedText, textOf } from '../answers'
import { usageSummaryOf, type UsageEntry, type UsageSummary } from './account'

export const USAGE_PAGE_SIZE = 20

export interface UsagePage {
  success: boolean
  list?: unknown[]
  total?: unknown
  [key: string]: unknown
}

export const USAGE_FAILED = '获取积分流水失败'

export type FetchUsagePage = (page: number, pageSize: number) => Promise<UsagePage>

export function createUsageLog(fetchPage: FetchUsagePage) {
  const state = reactive({
    entries: [] as UsageEntry[],
    total: 0,
    page: 0, // pages loaded so far
    summary: null as UsageSummary | null,
    loading: false,
    error: '', // why the last page could not be loaded
  })
  let generation = 0

  const hasMore = () => state.entries.length < state.total

  async function loadPage(page: number): Promise<void> {
    if (state.loading) return
    const gen = generation
    state.loading = true
    state.error = ''
    try {
      const r = await fetchPage(page, USAGE_PAGE_SIZE)
      if (gen !== generation) return
      if (!r.success) {
        state.error = readFailedText(USAGE_FAILED, textOf(r.message))
        return
      }
      const list = (Array.isArray(r.list) ? r.list : []).filter((e): e is UsageEntry => e !== null && typeof e === 'object')
      state.entries = page === 1 ? list : [...state.entries, ...list]
      state.page = page
      state.total = r.total === undefined || r.total === null ? state.entries.length : numberOf(r.total)
      state.summary = usageSummaryOf(r)
    } catch (e) {
      if (gen === generation) state.error = readFailedText(USAGE_FAILED, errorText(e))
    } finally {
      if (gen === generation) state.loading = false
    }
  }

  return {
    state,
    hasMore,
    // Opening the log while it is empty loads page 1.
    open(): Promise<void> {
      return state.entries.length === 0 ? loadPage(1) : Promise.resolve()
    },
    loadMore(): Promise<void> {
      return hasMore() ? loadPage(state.page + 1) : Promise.resolve()
    },
    // The page that failed, again.
    retry(): Promise<void> {
      return state.error ? loadPage(state.page + 1) : Promise.resolve()
    },
    setBalance(points: unknown): void {
      if (state.summary && typeof points === 'number' && Number.isFinite(points)) state.summary.balance = points
    },
    reset(): void {
      generation += 1
      state.entries = []
      state.total = 0
      state.page = 0
      state.summary = null
      state.loading = false
      state.error = ''
    },
  }
}

export type UsageLog = ReturnType<typeof createUsageLog>
